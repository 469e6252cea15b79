/*
 * Keeps a task's fields and requirement records, and moves them between memory and a stream.
 * Outgoing, encode writes the plain fields and then each requirement as a nested record. Incoming,
 * decode takes requirement records itself and leaves other specifications to Context, while
 * do_insert stores single values. Requirements join through addResourceReq, which takes the
 * reference that clearing or destruction later gives back. What the task runs sits in an optional
 * TaskVars, so readers test for it first and writers go through taskVars(), which creates it.
 */
#include "model/Task.h"

#include "base/CString.h"
#include "log/Log.h"
#include "model/ModelSpecs.h"

namespace {
const char* const kHeld = "Task::resource requirement";
Context* createTask() {
    return new Task;
}
// Its constructor runs during static initialisation, so the factory knows how to make a task
// without an explicit call.
struct Registrar {
    Registrar() { ContextFactory::add_context_allocator(model_type::TASK, createTask); }
} registrar;
}  // namespace

Task::Task() {
    register_model_spec_names();
}

Task::~Task() {
    for (QwResourceReq* r : reqs_) r->rel_ref(kHeld);
}

QW_Type Task::sub_type() const {
    return model_type::TASK;
}

QwResourceReq* Task::resourceReq(int i) const {
    return i >= 0 && i < resourceReqCount() ? reqs_[static_cast<size_t>(i)] : nullptr;
}

void Task::addResourceReq(QwResourceReq* req) {
    if (!req) return;
    req->get_ref(kHeld);
    reqs_.push_back(req);
}

void Task::clearResourceReqs() {
    for (QwResourceReq* r : reqs_) r->rel_ref(kHeld);
    reqs_.clear();
}

QwResourceReq* Task::getResourceReq(const string& name, int mpl) {
    for (QwResourceReq* r : reqs_) {
        if (r->name().compareNoCase(name) == 0) {
            // The lookup changes what it finds: the entry is selected on the task's own record,
            // not on a copy, and stays selected after the return.
            r->set_mpl_id(mpl);
            return r;
        }
    }
    return nullptr;
}

int Task::encode(QwStream& s) {
    using namespace model_route;
    int ok = intField(s, task_spec::KIND, kind_) && intField(s, task_spec::INSTANCES, instances_) &&
             stringField(s, task_spec::NAME, name_);
    // Sent only when it differs from the default. A newly made task on the receiving side already
    // holds DSTG_NODE_ANY, so leaving the field out loses nothing.
    if (ok && dstgNode_ != DSTG_NODE_ANY) ok = intField(s, task_spec::DSTG_NODE, dstgNode_);
    if (ok && vars_ && !vars_->executable.empty())
        ok = stringField(s, task_spec::EXECUTABLE, vars_->executable);
    if (ok && vars_ && !vars_->execArgs.empty())
        ok = stringField(s, task_spec::EXEC_ARGS, vars_->execArgs);
    for (size_t i = 0; ok && i < reqs_.size(); ++i)
        ok = recordField(s, task_spec::RESOURCE_REQ, *reqs_[i]);
    return ok;
}

int Task::decode(QW_Specification spec, QwStream& s) {
    if (spec != task_spec::RESOURCE_REQ) return Context::decode(spec, s);
    auto* r = model_route::decodeRecord<QwResourceReq>(s, spec, "Task::decode");
    if (!r) return 0;
    addResourceReq(r);
    return 1;
}

Element* Task::fetch(QW_Specification spec) {
    switch (spec) {
        case task_spec::KIND:
            return Element::allocate_int(kind_);
        case task_spec::INSTANCES:
            return Element::allocate_int(instances_);
        case task_spec::NAME:
            return Element::allocate_string(name_);
        case task_spec::DSTG_NODE:
            return Element::allocate_int(dstgNode_);
        case task_spec::EXECUTABLE:
            // A task without TaskVars answers with an empty string rather than null, and the fetch
            // does not create the object.
            return Element::allocate_string(vars_ ? vars_->executable : string());
        case task_spec::EXEC_ARGS:
            return Element::allocate_string(vars_ ? vars_->execArgs : string());
        default:
            return nullptr;
    }
}

int Task::do_insert(QW_Specification spec, Element* e) {
    using namespace model_route;
    switch (spec) {
        case task_spec::KIND:
            return toInt(e, kind_);
        case task_spec::INSTANCES:
            return toInt(e, instances_);
        case task_spec::NAME:
            return toString(e, name_);
        case task_spec::DSTG_NODE:
            return toInt(e, dstgNode_);
        case task_spec::EXECUTABLE: {
            string exe;
            if (!toString(e, exe)) return 0;
            // The receiver names what the task runs; it does not look at the
            // file, which is the submitting machine's.
            taskVars().setExecutableName(exe);
            return 1;
        }
        case task_spec::EXEC_ARGS:
            return toString(e, taskVars().execArgs);
        default:
            return Context::do_insert(spec, e);
    }
}

// Zero instances pass; only a negative number is refused. The staging mode must lie in 0..2, so 3
// and -1 are both refused.
int Task::verify_content() {
    if (instances_ < 0) {
        dprintfx(dbg::ERROR, "Task: a task of %d instances is refused.\n", instances_);
        return 0;
    }
    if (dstgNode_ < DSTG_NODE_ANY || dstgNode_ > DSTG_NODE_ALL) {
        dprintfx(dbg::ERROR, "Task: a data-staging node mode of %d is refused.\n", dstgNode_);
        return 0;
    }
    return 1;
}

Task* Task::clone() const {
    auto* t = new Task;
    t->kind_ = kind_;
    t->instances_ = instances_;
    t->name_ = name_;
    t->dstgNode_ = dstgNode_;
    // Each requirement is cloned rather than shared, and addResourceReq takes the new task's own
    // reference on the clone.
    for (QwResourceReq* r : reqs_) t->addResourceReq(r->clone());
    if (vars_) t->vars_ = std::make_unique<TaskVars>(*vars_);
    return t;
}

TaskVars& Task::taskVars() {
    if (!vars_) vars_ = std::make_unique<TaskVars>();
    return *vars_;
}
