/*
 * Registers the two task allocation records with the context factory and moves a node group's
 * three integers over a stream. A static registrar does the registration during static
 * initialisation. Contexts added through hold stay counted until the group is destroyed.
 */
#include "cm/records/TaskAllocation.h"

#include "log/Log.h"
#include "stream/QwStream.h"

namespace {
struct Registrar {
    Registrar() { TaskAllocation::registerFactories(); }
} registrar;

struct Field {
    const char* name;
    QW_Specification spec;
    int TaskNodeAllocation::*member;
};
}  // namespace

void TaskAllocation::registerFactories() {
    ContextFactory::add_context_allocator(TaskAllocation::kType, TaskAllocation::createNew);
    ContextFactory::add_context_allocator(TaskNodeAllocation::kType, TaskNodeAllocation::createNew);
    Element::add_specification_name(TaskNodeAllocation::kNodeCount, "_node_count");
    Element::add_specification_name(TaskNodeAllocation::kTasksPerNode, "_tasks_per_node");
    Element::add_specification_name(TaskNodeAllocation::kNodeSetId, "_node_set_id");
}

Element* TaskAllocation::key() const {
    return Element::allocate_int(0);
}

TaskNodeAllocation::~TaskNodeAllocation() {
    for (int i = 0; i < records_.size(); ++i) {
        if (records_[i]) records_[i]->rel_ref("virtual TaskNodeAllocation::~TaskNodeAllocation()");
    }
}

// Duplicates are not looked for: a context held twice is counted twice and released twice by the
// destructor.
void TaskNodeAllocation::hold(Context* r) {
    if (!r) return;
    r->get_ref("void TaskNodeAllocation::hold(Context*)");
    records_.insert(r);
}

int TaskNodeAllocation::routeFastPath(QwStream& s) {
    const char* const fn = "virtual int TaskNodeAllocation::routeFastPath(QwStream&)";
    // The order of the rows is the order on the stream, so sender and receiver must agree on it;
    // swapping two rows on one side would exchange their values unnoticed.
    static constexpr Field kFields[] = {
        {"_node_count", kNodeCount, &TaskNodeAllocation::_node_count},
        {"_tasks_per_node", kTasksPerNode, &TaskNodeAllocation::_tasks_per_node},
        {"_node_set_id", kNodeSetId, &TaskNodeAllocation::_node_set_id},
    };
    for (const Field& f : kFields) {
        // When decoding, a failure at _tasks_per_node leaves _node_count already replaced, so
        // after a 0 the record may be half filled.
        if (!s.route(this->*f.member)) {
            dprintfx(0x83, 31, 2, "%1$s: Failed to route %2$s (%3$ld) in %4$s", qw_program_name(),
                     Element::specification_name(f.spec), static_cast<long>(f.spec), fn);
            return 0;
        }
        dprintfx(dbg::FULLDEBUG, "%s: Routed %s (%ld) in %s", qw_program_name(), f.name,
                 static_cast<long>(f.spec), fn);
    }
    return 1;
}
