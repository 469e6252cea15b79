#include "model/Node.h"

#include "log/Log.h"
#include "model/ModelSpecs.h"
#include "trans/Machine.h"

namespace {
const char* const kHeld = "Node::member";
Context* createNode() {
    return new Node;
}
struct Registrar {
    Registrar() { ContextFactory::add_context_allocator(model_type::NODE, createNode); }
} registrar;

template <class T>
T* at(const std::vector<T*>& v, int i) {
    return i >= 0 && i < static_cast<int>(v.size()) ? v[static_cast<size_t>(i)] : nullptr;
}

template <class T>
void add(std::vector<T*>& v, T* r) {
    if (!r) return;
    r->get_ref(kHeld);
    v.push_back(r);
}
}  // namespace

Node::Node() {
    register_model_spec_names();
}

Node::~Node() {
    for (Task* t : tasks_) t->rel_ref(kHeld);
    for (QwResourceReq* r : reqs_) r->rel_ref(kHeld);
    for (NodeMachineUsage* u : usages_) u->rel_ref(kHeld);
}

QW_Type Node::sub_type() const {
    return model_type::NODE;
}

Task* Node::task(int i) const {
    return at(tasks_, i);
}

void Node::addTask(Task* t) {
    add(tasks_, t);
}

QwResourceReq* Node::resourceReq(int i) const {
    return at(reqs_, i);
}

void Node::addResourceReq(QwResourceReq* r) {
    add(reqs_, r);
}

void Node::clearResourceReqs() {
    for (QwResourceReq* r : reqs_) r->rel_ref(kHeld);
    reqs_.clear();
}

Node* Node::copyRequirements() const {
    auto* n = new Node;
    n->minInstances_ = minInstances_;
    n->maxInstances_ = maxInstances_;
    n->initiatorCount_ = initiatorCount_;
    n->taskCount_ = taskCount_;
    n->requirements_ = requirements_;
    n->preferences_ = preferences_;
    for (Task* t : tasks_) n->addTask(t->clone());
    for (QwResourceReq* r : reqs_) n->addResourceReq(r->clone());
    return n;
}

NodeMachineUsage* Node::usage(int i) const {
    return at(usages_, i);
}

Machine* Node::machine(int i) const {
    NodeMachineUsage* u = usage(i);
    return u ? u->machine() : nullptr;
}

NodeMachineUsage* Node::addMachine(Machine* m, int tasks) {
    auto* u = new NodeMachineUsage(m, tasks);
    add(usages_, u);
    return u;
}

int Node::removeMachine() {
    if (usages_.empty()) return 0;
    NodeMachineUsage* u = usages_.back();
    usages_.pop_back();
    u->rel_ref(kHeld);
    return 1;
}

bool Node::hasMachine(const Machine* m) const {
    if (!m) return false;
    for (NodeMachineUsage* u : usages_) {
        if (u->machine() == m) return true;
    }
    return false;
}

int Node::encode(QwStream& s) {
    using namespace model_route;
    int ok = intField(s, node_spec::MIN_INSTANCES, minInstances_) &&
             intField(s, node_spec::MAX_INSTANCES, maxInstances_) &&
             intField(s, node_spec::INITIATOR_COUNT, initiatorCount_) &&
             intField(s, node_spec::TASK_COUNT, taskCount_) &&
             stringField(s, node_spec::REQUIREMENTS, requirements_);
    if (ok && !preferences_.empty())
        ok = stringField(s, node_spec::PREFERENCES, preferences_);
    for (size_t i = 0; ok && i < tasks_.size(); ++i)
        ok = recordField(s, node_spec::TASK, *tasks_[i]);
    for (size_t i = 0; ok && i < reqs_.size(); ++i)
        ok = recordField(s, node_spec::RESOURCE_REQ, *reqs_[i]);
    for (size_t i = 0; ok && i < usages_.size(); ++i)
        ok = recordField(s, node_spec::MACHINE_USAGE, *usages_[i]);
    return ok;
}

int Node::decode(QW_Specification spec, QwStream& s) {
    using model_route::decodeRecord;
    switch (spec) {
        case node_spec::TASK: {
            Task* t = decodeRecord<Task>(s, spec, "Node::decode");
            if (!t) return 0;
            addTask(t);
            return 1;
        }
        case node_spec::RESOURCE_REQ: {
            auto* r = decodeRecord<QwResourceReq>(s, spec, "Node::decode");
            if (!r) return 0;
            addResourceReq(r);
            return 1;
        }
        case node_spec::MACHINE_USAGE: {
            auto* u = decodeRecord<NodeMachineUsage>(s, spec, "Node::decode");
            if (!u) return 0;
            add(usages_, u);
            return 1;
        }
        default:
            return Context::decode(spec, s);
    }
}

Element* Node::fetch(QW_Specification spec) {
    switch (spec) {
        case node_spec::MIN_INSTANCES:
            return Element::allocate_int(minInstances_);
        case node_spec::MAX_INSTANCES:
            return Element::allocate_int(maxInstances_);
        case node_spec::INITIATOR_COUNT:
            return Element::allocate_int(initiatorCount_);
        case node_spec::TASK_COUNT:
            return Element::allocate_int(taskCount_);
        case node_spec::REQUIREMENTS:
            return Element::allocate_string(requirements_);
        case node_spec::PREFERENCES:
            return Element::allocate_string(preferences_);
        default:
            return nullptr;
    }
}

int Node::do_insert(QW_Specification spec, Element* e) {
    using namespace model_route;
    switch (spec) {
        case node_spec::MIN_INSTANCES:
            return toInt(e, minInstances_);
        case node_spec::MAX_INSTANCES:
            return toInt(e, maxInstances_);
        case node_spec::INITIATOR_COUNT:
            return toInt(e, initiatorCount_);
        case node_spec::TASK_COUNT:
            return toInt(e, taskCount_);
        case node_spec::REQUIREMENTS:
            return toString(e, requirements_);
        case node_spec::PREFERENCES:
            return toString(e, preferences_);
        default:
            return Context::do_insert(spec, e);
    }
}

int Node::verify_content() {
    if (minInstances_ < 0 || maxInstances_ < 0 || minInstances_ > maxInstances_ ||
        initiatorCount_ < 0 || taskCount_ < 0) {
        dprintfx(dbg::ERROR,
                 "Node: a node of %d to %d instances, %d initiators and %d tasks is refused.\n",
                 minInstances_, maxInstances_, initiatorCount_, taskCount_);
        return 0;
    }
    return 1;
}
