// Between a local cluster's placements and the records it speaks to the main
// cluster in: a placement becomes an offer (createMap), an assignment takes
// its machines back out of the offer as a placement (trim).
#include "cm/records/Accumulator.h"
#include "cm/records/cmMachine.h"
#include "cm/records/cmStep.h"
#include "cm/scaleacross/MetaResourceAllocation.h"
#include "log/Log.h"
#include "model/Node.h"
#include "model/QwMCluster.h"
#include "model/ResourceReqList.h"
#include "model/Task.h"

namespace {

constexpr long kDetail = 0x20000;

// Host lists and task geometries place the whole step by name or by
// position; no group of an offer can stand for a part of them.
bool unsupported(const cmStep& step, const char* fn) {
    // Both must be empty for a step to pass. Either one alone makes createMap and trim return null
    // before they touch the placement.
    if (step.stepVars().hostList().size() == 0 && step.taskGeometry().empty()) return false;
    dprintfx(kDetail, "%s: step %s has a host list or a task geometry: no allocation record.\n",
             fn, step.id().c_str());
    return true;
}

}  // namespace

// The task count doubles as the group's id. It is unique within an offer because createMap opens a
// group only when none with that count exists, and trim later matches on this id.
LocalTaskNodeAllocation::LocalTaskNodeAllocation(int tasksPerNode) {
    _tasks_per_node = tasksPerNode;
    _node_set_id = tasksPerNode;
}

// Drops the references addMachine took on machines still in the group. A machine already handed
// out by takeFirstMachine has left machines_ and is not released here.
LocalTaskNodeAllocation::~LocalTaskNodeAllocation() {
    for (Machine_Allocation* a : machines_)
        a->rel_ref("virtual LocalTaskNodeAllocation::~LocalTaskNodeAllocation()");
}

// The count rises with the list, and takeFirstMachine lowers both again. Change one without the
// other and an offer would state a different number of machines than it holds.
void LocalTaskNodeAllocation::addMachine(Machine_Allocation* a) {
    a->get_ref("static MetaResourceAllocation* MetaResourceAllocation::createMap(cmStep*, Accumulator*)");
    machines_.push_back(a);
    ++_node_count;
}

// Takes machines in the order they were added and returns null once the group is empty. The
// reference taken by addMachine is not released, so it goes to the caller along with the pointer.
Machine_Allocation* LocalTaskNodeAllocation::takeFirstMachine() {
    if (machines_.empty()) return nullptr;
    Machine_Allocation* a = machines_.front();
    machines_.erase(machines_.begin());
    --_node_count;
    return a;
}

// An index out of range and an entry without a machine both give an empty string.
string LocalTaskNodeAllocation::machineName(int i) const {
    if (i < 0 || i >= machineCount() || !machines_[i]->machine) return string();
    return machines_[i]->machine->name();
}

MetaResourceAllocation* MetaResourceAllocation::createMap(cmStep* step, Accumulator* placement) {
    const char* const fn = "createMap";
    if (!step || !placement || unsupported(*step, fn)) return nullptr;
    auto* m = new MetaResourceAllocation;
    if (QwMCluster* own = QwMCluster::getMCluster()) {
        m->_cluster_name = own->name();
        own->rel_ref(
            "static MetaResourceAllocation* MetaResourceAllocation::createMap(cmStep*, Accumulator*)");
    }
    const bool blocking = step->blocking() != 0;
    // Bounded by both counts: the step may have more nodes than the placement has run lists, and
    // runlist[n] must exist.
    for (int n = 0; n < step->nodeCount() && n < placement->max_nodes; ++n) {
        const Node* node = step->node(n);
        UiLink<Machine_Allocation>* cur = nullptr;
        while (Machine_Allocation* a = placement->runlist[n]->next(cur)) {
            // Groups form by tasks per machine, not by node. In a non-blocking step, node 0 with
            // initiator count 4 on three machines and node 1 with 2 on one machine give group 4
            // with three machines and group 2 with one. Had both counts been 4, a single group of
            // four would result. A blocking step uses each machine's own num_tasks instead.
            const int t = blocking || !node ? a->num_tasks : node->initiatorCount();
            dprintfx(kDetail, "%s: Node=%d, machine=\"%s\", numTasks=%d.\n", fn, n,
                     a->machine ? a->machine->name().c_str() : "", t);
            LocalTaskNodeAllocation* group = nullptr;
            for (TaskNodeAllocation* g : m->groups())
                if (g->_tasks_per_node == t) {
                    group = static_cast<LocalTaskNodeAllocation*>(g);
                    break;
                }
            if (!group) {
                group = new LocalTaskNodeAllocation(t);
                ContextList<TaskAllocation>::cursor_t at = nullptr;
                m->_task_allocations.insert_last(group, at);
            }
            group->addMachine(a);
        }
    }
    // The placement keeps the offer made from it: an assignment is trimmed
    // out of that offer.
    placement->setMetaResourceAllocation(m);
    return m;
}

// Null means the step cannot be handled. A placement without an offer gives an empty placement
// instead, so callers must tell the two apart.
Accumulator* MetaResourceAllocation::trim(cmStep* step, Accumulator* placement) {
    if (!step || !placement || unsupported(*step, "trim")) return nullptr;
    // The cast also turns an allocation of another type into null, which is then treated as no
    // offer.
    auto* source = dynamic_cast<MetaResourceAllocation*>(placement->metaResourceAllocation());
    auto* out = new Accumulator(placement->max_nodes);
    // This reference is taken before the first return of out, so the early returns hand it over
    // just as the last one does.
    out->get_ref("trim");
    out->fabric = placement->fabric;
    // The new placement stands for this assignment.
    out->setMetaResourceAllocation(this);
    if (!source) {
        dprintfx(kDetail, "SA: CONFUSED! The placement of step %s keeps no offer.\n",
                 step->id().c_str());
        return out;
    }
    MetaResourceAllocation& offer = *source;
    const bool blocking = step->blocking() != 0;
    const int t1 = step->nodeCount() > 0 && step->node(0) ? step->node(0)->initiatorCount() : 0;
    if (out->max_nodes < 1) return out;
    std::vector<TaskNodeAllocation*> from = offer.groups();
    for (TaskNodeAllocation* g : groups()) {
        LocalTaskNodeAllocation* o = nullptr;
        for (TaskNodeAllocation* f : from)
            if (f->_node_set_id == g->_node_set_id) {
                o = dynamic_cast<LocalTaskNodeAllocation*>(f);
                break;
            }
        if (!o) {
            dprintfx(kDetail, "SA: CONFUSED! We did not find required node_set_id!\n");
            continue;
        }
        // Checked before the first machine is taken, so a group is served whole or not at all: a
        // request for 3 from a group of 2 leaves both in the offer. It also ensures
        // takeFirstMachine cannot run dry in the loop below.
        if (g->_node_count < 0 || o->machineCount() < g->_node_count) {
            dprintfx(kDetail,
                     "SA: CONFUSED! We did not find sufficient machine for node set id[%d], "
                     "req[%d], has[%d]!\n",
                     g->_node_set_id, g->_node_count, o->machineCount());
            continue;
        }
        // The groups carry no node number, so the task count decides. With t1 = 4 in a
        // non-blocking step, group 4 goes to run list 0 and group 2 to run list 1. Blocking steps,
        // and placements with a single run list, put everything in list 0.
        const int target = blocking || g->_tasks_per_node == t1 || out->max_nodes < 2 ? 0 : 1;
        for (int k = 0; k < g->_node_count; ++k) {
            Machine_Allocation* a = o->takeFirstMachine();
            dprintfx(kDetail, "SA: pick up mach_alloc, %s, from tnAlloc with node set id [%d].\n",
                     a->machine ? a->machine->name().c_str() : "", g->_node_set_id);
            // Must come before the task count is raised: three machines at 4 tasks each then add
            // 12. The record is the same object createMap took from the placement's run list, so
            // the change shows there too.
            if (blocking) a->num_tasks = g->_tasks_per_node;
            out->runlist[target]->insert_last(a);
            out->incrementTaskCount(a->num_tasks);
        }
    }
    // The offer was all node 1's, but the assignment gave node 2 machines of
    // its own: node 2's requirements were never looked at here, so they take
    // what was found of node 1's.
    if (!blocking && step->nodeCount() == 2 && out->max_nodes >= 2 && placement->max_nodes >= 2 &&
        placement->runlist[1]->empty() && !out->runlist[1]->empty()) {
        // Sets a requirement's state in its current space to what the
        // source's requirement of its name holds in any space.
        class Touch : public ResourceReqFunctor {
          public:
            explicit Touch(const ResourceReqList& source) : source_(source) {}
            int operator()(QwResourceReq* q) override {
                QwResourceReq* r = source_.getResourceReq(q->name(), 0);
                if (!r) return 1;
                int combined = 0;
                // State 1 wins outright, 2 beats 3, and 3 beats 0. States 3, 2, 3 combine to 2,
                // while 2, 1 gives 1.
                for (int v = 0; v < r->reqStateCount(); ++v) {
                    const int st = r->reqState(v);
                    if (st == 1) {
                        combined = 1;
                        break;
                    }
                    if (st == 2 || (st == 3 && combined != 2)) combined = st;
                }
                // Writes just the slot of the requirement's current space. A requirement whose
                // name the source lacks returned earlier and keeps its state.
                q->setReqState(q->mpl_id(), combined);
                return 1;
            }

          private:
            const ResourceReqList& source_;
        };
        const Node* first = step->node(0);
        const Node* second = step->node(1);
        if (first && second) {
            const ResourceReqList firstReqs = ResourceReqList::of(*first);
            if (!firstReqs.empty()) {
                Touch touch(firstReqs);
                ResourceReqList::of(*second).traverse(touch);
            }
            const Task* secondTask = second->tasksCount() > 0 ? second->task(0) : nullptr;
            // Takes the first task of node 0 that has requirements and applies them to the first
            // task of node 1. The break keeps later tasks from overwriting those states.
            for (int i = 0; secondTask && i < first->tasksCount(); ++i) {
                const Task* t = first->task(i);
                if (!t || t->resourceReqCount() == 0) continue;
                const ResourceReqList taskReqs = ResourceReqList::of(*t);
                Touch touch(taskReqs);
                ResourceReqList::of(*secondTask).traverse(touch);
                break;
            }
        }
    }
    return out;
}
