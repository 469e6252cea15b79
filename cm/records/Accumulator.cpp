/*
 * Keeps the books of machines and CPU usages gathered for a step: allocations counted by
 * reference, sorted lists of slots and machine tasks, and an accumulator that holds them for each
 * node. Allocations and accumulators delete themselves when their count reaches 0, so whoever
 * stores one takes a reference and gives it back later. The sorted lists own their elements, and
 * each element may hold a reference on an allocation that deleting the list gives back. An
 * accumulator can also be linked to a next one, which it keeps alive by a reference of its own.
 */
#include "cm/records/Accumulator.h"

#include <cstdlib>
#include <new>

#include "cm/ks/cmKsPartition.h"
#include "cm/records/StepNeighbours.h"
#include "log/Fatal.h"
#include "log/Log.h"
#include "util/Context.h"
#include "model/CpuUsage.h"

namespace {

const char* labelText(const char* label) {
    // A null label is allowed, but printing a null pointer with %s is undefined.
    return label ? label : "NULL";
}

// One step of a labelled count under its lock; a count below 0 is a
// programming fault and ends the program at once.
int stepCount(Semaphore& lock, int& refs, int delta, const void* self, const char* cls,
              const char* label) {
    lock.p();
    refs += delta;
    // The result is copied under the lock, so just one caller sees the step to 0 and deletes the
    // object. After the unlock only this copy is used, since another thread may then drop the last
    // reference.
    const int count = refs;
    lock.v();
    if (count < 0) abort();
    if (dprintf_flag_is_set(dbg::REFCOUNT)) {
        dprintfx(dbg::REFCOUNT, "%cREF(%s): %p: count %s to %d, label %s.\n", delta > 0 ? '+' : '-',
                 cls, self, delta > 0 ? "incremented" : "decremented", count, labelText(label));
    }
    return count;
}

}  // namespace

// ---------------------------------------------------------------- Machine_Allocation

Machine_Allocation::Machine_Allocation() = default;

Machine_Allocation::~Machine_Allocation() {
    clearUsages();
}

void Machine_Allocation::addUsages(std::vector<CpuUsage*>::const_iterator first,
                                   std::vector<CpuUsage*>::const_iterator last, int affinityTasks,
                                   int prefLevel) {
    // The usages are collected and referenced in a separate vector first, so the range may even
    // lie in cpu_usages_ itself. Null entries are dropped. They go in front of those already held:
    // adding A, null, B to C, D gives A, B, C, D.
    std::vector<CpuUsage*> added;
    for (auto it = first; it != last; ++it) {
        if (!*it) continue;
        (*it)->get_ref(nullptr);
        added.push_back(*it);
    }
    cpu_usages_.insert(cpu_usages_.begin(), added.begin(), added.end());
    affinity_tasks = affinityTasks;
    pref_level = prefLevel;
}

void Machine_Allocation::scrubUsages() {
    // A negative task count is taken as 0, since the cast would turn it into a huge size. With 2
    // tasks, A, B, C, D is cut from the back to A, B, so the usages added last are the ones that
    // stay.
    const size_t keep = num_tasks > 0 ? static_cast<size_t>(num_tasks) : 0;
    while (cpu_usages_.size() > keep) {
        cpu_usages_.back()->rel_ref(nullptr);
        cpu_usages_.pop_back();
    }
}

void Machine_Allocation::clearUsages() {
    for (CpuUsage* u : cpu_usages_) u->rel_ref(nullptr);
    cpu_usages_.clear();
}

int Machine_Allocation::get_ref(const char* label) {
    return stepCount(lock_, refs_, 1, this, "Machine_Allocation", label);
}

int Machine_Allocation::rel_ref(const char* label) {
    const int count = stepCount(lock_, refs_, -1, this, "Machine_Allocation", label);
    if (count == 0) delete this;
    return count;
}

int Machine_Allocation::display_ref() const {
    return refs_;
}

Machine_Allocation& Machine_Allocation::operator=(const Machine_Allocation& other) {
    // The count and the lock are not copied, as they belong to the object and not to its contents.
    if (this == &other) return *this;
    machine = other.machine;
    num_tasks = other.num_tasks;
    affinity_tasks = other.affinity_tasks;
    pref_level = other.pref_level;
    // The new references are taken before the old ones go, so a usage in both lists cannot drop to
    // 0 in between.
    for (CpuUsage* u : other.cpu_usages_) u->get_ref(nullptr);
    clearUsages();
    cpu_usages_ = other.cpu_usages_;
    return *this;
}

// ---------------------------------------------------------------- sorted lists

void Slot::order_insert(Slot** head) {
    // The walk moves along the links themselves, so inserting at the head needs no special case.
    // Keys ascend and an equal key goes behind those already there: a new 3 in 1, 3, 5 lands
    // before the 5.
    Slot** at = head;
    while (*at && (*at)->key <= key) at = &(*at)->next;
    next = *at;
    *at = this;
}

int Slot::within_bound(Slot** head, int n) {
    // At least one slot stays, even for n of 0 or less. Of five slots, n = 3 frees two and n = 0
    // frees four.
    const int keep = n < 1 ? 1 : n;
    Slot** at = head;
    for (int i = 0; i < keep && *at; ++i) at = &(*at)->next;
    Slot* rest = *at;
    if (!rest) return 0;
    *at = nullptr;
    int freed = 0;
    // Counted before the deletion, which leaves nothing to count; the list kept has already been
    // cut off from the rest.
    for (Slot* s = rest; s; s = s->next) ++freed;
    rest->delete_list();
    return freed;
}

void Slot::delete_list() {
    Slot* s = this;
    while (s) {
        // The link is read before the element is deleted. As this deletes the object it is called
        // on, the caller must drop its own pointer to it.
        Slot* after = s->next;
        if (s->allocation) s->allocation->rel_ref(nullptr);
        delete s;
        s = after;
    }
}

void Machine_Tasks::order_insert(Machine_Tasks** head) {
    // The opposite order to the slots: keys descend, and equal keys again keep their order of
    // arrival, so a new 5 in 9, 5, 2 goes before the 2.
    Machine_Tasks** at = head;
    while (*at && (*at)->key >= key) at = &(*at)->next;
    next = *at;
    *at = this;
}

void Machine_Tasks::delete_list() {
    Machine_Tasks* t = this;
    while (t) {
        Machine_Tasks* after = t->next;
        if (t->allocation) t->allocation->rel_ref("void Machine_Tasks::delete_list()");
        delete t;
        t = after;
    }
}

// ---------------------------------------------------------------- Accumulator

Accumulator::Accumulator(int nodes) : max_nodes(nodes < 0 ? 0 : nodes) {
    // A negative node count has become 0 here, which leaves every per-node array empty.
    dprintfx(dbg::PARAMS, "max_nodes from totalTasks requested %d \n", max_nodes);
    runlist.reserve(max_nodes);
    non_pref_list.reserve(max_nodes);
    for (int i = 0; i < max_nodes; ++i) {
        runlist.push_back(std::make_unique<AllocationList>());
        non_pref_list.push_back(std::make_unique<AllocationList>());
    }
    // The pointers start as null, and the destructor relies on it: it skips a null slot list, and
    // deleting a null pointer does nothing.
    slots.assign(max_nodes, nullptr);
    num_slot.assign(max_nodes, 0);
    checkHistory.assign(max_nodes, nullptr);
    reusable.assign(max_nodes, nullptr);
}

Accumulator::~Accumulator() {
    for (int n = 0; n < max_nodes; ++n) {
        releaseAllocations(*runlist[n], "Accumulator::~Accumulator()");
        releaseAllocations(*non_pref_list[n], "Accumulator::~Accumulator()");
        if (slots[n]) slots[n]->delete_list();
        delete checkHistory[n];
        delete reusable[n];
    }
    delete unusable;
    if (partition_) partition_->rel_ref(nullptr);
    if (metaAllocation_) metaAllocation_->rel_ref("Accumulator::~Accumulator()");
    // The rest of the chain goes with its last reference, which may be
    // held elsewhere.
    if (next) next->rel_ref("Accumulator::~Accumulator(), next in chain");
}

int Accumulator::get_ref(const char* label) {
    return stepCount(lock_, refs_, 1, this, "Accumulator", label);
}

int Accumulator::rel_ref(const char* label) {
    const int count = stepCount(lock_, refs_, -1, this, "Accumulator", label);
    if (count == 0) delete this;
    return count;
}

int Accumulator::display_ref() const {
    return refs_;
}

void Accumulator::setMetaResourceAllocation(Context* record) {
    const char* const label = "void Accumulator::setMetaResourceAllocation(MetaResourceAllocation*)";
    // The new reference comes first, so setting the record already held does not destroy it. Null
    // just clears the field.
    if (record) record->get_ref(label);
    if (metaAllocation_) metaAllocation_->rel_ref(label);
    metaAllocation_ = record;
}

void Accumulator::ksPartition(cmKsPartition* p) {
    if (partition_) partition_->rel_ref(nullptr);
    partition_ = p;
    if (partition_) partition_->get_ref(nullptr);
}

void Accumulator::appendToChain(Accumulator* p) {
    if (!p) return;
    // p goes behind the last element and brings its own followers along. It must not be in this
    // chain already: the chain would become a ring and the next walk would not end.
    Accumulator* tail = this;
    while (tail->next) tail = tail->next;
    tail->next = p;
    p->get_ref("Accumulator::appendToChain");
}

void releaseAllocations(Accumulator::AllocationList& list, const char* label) {
    while (Machine_Allocation* a = list.delete_first()) a->rel_ref(label);
}

bool removeMachineAllocation(Accumulator::AllocationList& list, cmMachine* machine,
                             const char* label) {
    UiLink<Machine_Allocation>* cur = nullptr;
    while (Machine_Allocation* a = list.next(cur)) {
        // Only the first allocation for the machine is removed. The walk ends right there, so the
        // cursor is not used after its element has been unlinked.
        if (a->machine != machine) continue;
        list.delete_elem(a);
        a->rel_ref(label);
        return true;
    }
    return false;
}

Machine_Allocation* newMachineAllocation(cmMachine* machine, const char* label) {
    auto* a = new (std::nothrow) Machine_Allocation;
    if (!a) QW_FATAL("No storage for a Machine_Allocation.");
    // This reference belongs to the caller, who must release it or pass it on to a list that
    // releaseAllocations empties.
    a->get_ref(label);
    a->machine = machine;
    return a;
}
