/*
 * Keeps the node groups of one cluster's offer or assignment, and routes, totals, copies and
 * prints them. addGroup stores counts as given; getNodeCount and computeTotalTasks apply usable()
 * when they read the list through groups(). The pointers that groups() and addGroup hand out still
 * belong to _task_allocations, so they must not be used once the list is emptied, as decoding in
 * routeFastPath does.
 */
#include "cm/scaleacross/MetaResourceAllocation.h"

#include "cm/scaleacross/MetaRouting.h"
#include "stream/QwStream.h"

using meta_route::logged;

Element* MetaResourceAllocation::key() const {
    return Element::allocate_int(0);
}

int MetaResourceAllocation::routeFastPath(QwStream& s) {
    const char* const fn = "virtual int MetaResourceAllocation::routeFastPath(QwStream&)";
    // The order is the wire order in both directions. The && chain stops at the first failure, so
    // when a delta cannot be read the list keeps its old groups: only routeList empties it.
    return logged(s.route(_start_time_delta), "_start_time_delta", kStartTimeDelta, fn) &&
           logged(s.route(_index_start_time_delta), "_index_start_time_delta", kIndexStartTimeDelta,
                  fn) &&
           logged(meta_route::routeList(_task_allocations, s), "_task_allocations",
                  kTaskAllocations, fn);
}

std::vector<TaskNodeAllocation*> MetaResourceAllocation::groups() const {
    std::vector<TaskNodeAllocation*> out;
    UiLink<TaskAllocation>* cur = nullptr;
    while (TaskAllocation* a = _task_allocations.list.next(cur)) {
        // The type check is what makes the downcast valid.
        if (a->sub_type() == TaskNodeAllocation::kType) out.push_back(static_cast<TaskNodeAllocation*>(a));
    }
    return out;
}

TaskNodeAllocation* MetaResourceAllocation::addGroup(int nodes, int tasksPerNode, int nodeSetId) {
    auto* g = new TaskNodeAllocation;
    g->_node_count = nodes;
    g->_tasks_per_node = tasksPerNode;
    g->_node_set_id = nodeSetId;
    ContextList<TaskAllocation>::cursor_t cur = nullptr;
    _task_allocations.insert_last(g, cur);
    return g;
}

long long MetaResourceAllocation::getNodeCount() const {
    long long n = 0;
    for (TaskNodeAllocation* g : groups())
        if (usable(*g)) n += g->_node_count;
    return n;
}

long long MetaResourceAllocation::computeTotalTasks() const {
    long long n = 0;
    // One factor is widened before multiplying: two counts at the limit of 2^20 give 2^40, past a
    // 32-bit int.
    for (TaskNodeAllocation* g : groups())
        if (usable(*g)) n += static_cast<long long>(g->_node_count) * g->_tasks_per_node;
    return n;
}

MetaResourceAllocation* MetaResourceAllocation::emptyCopy() const {
    // Copying is deleted, so the fields are carried over one by one, and a new field that copies
    // need must be added here. The caller owns the result.
    auto* m = new MetaResourceAllocation;
    m->_cluster_name = _cluster_name;
    m->_start_time_delta = _start_time_delta;
    m->_index_start_time_delta = _index_start_time_delta;
    return m;
}

string& MetaResourceAllocation::format(string& out, string& indent) const {
    auto line = [&](const char* label, const string& value) {
        out += indent;
        out += label;
        out += value;
        out += "\n";
    };
    line(">>>>>>>>>>>>>> MetaResourceAllocation <<<<<<<<<<<<<<<", string(""));
    line("Cluster Name          = ", _cluster_name);
    line("Start time            = ", std::to_string(_start_time_delta));
    line("Index start time      = ", std::to_string(_index_start_time_delta));
    // The lambda holds indent by reference, so the group lines get the longer one. It stays longer
    // on return; a caller that reuses it must restore it.
    indent += "\t>>>";
    UiLink<TaskAllocation>* cur = nullptr;
    while (TaskAllocation* a = _task_allocations.list.next(cur)) {
        if (a->sub_type() != TaskNodeAllocation::kType) break;
        auto* g = static_cast<TaskNodeAllocation*>(a);
        line("NodeSetId    = ", std::to_string(g->_node_set_id));
        line("TasksPerNode = ", std::to_string(g->_tasks_per_node));
        line("NodeCount    = ", std::to_string(g->_node_count));
        for (int i = 0; i < g->machineCount(); ++i) {
            out += "\t";
            out += indent;
            out += ">> [";
            out += std::to_string(i + 1);
            out += "] \"";
            out += g->machineName(i);
            out += "\" <<\n";
        }
        out += "\n";
    }
    return out;
}
