/*
 * Builds, numbers and tears down the daemon's machine records, and keeps their run classes,
 * machine group and reservations. The constructor claims a number and a slot in the MachineIndex,
 * and the destructor empties the slot before it frees the rest. A new run class, a new group or a
 * configuration read again is announced through noteChange, so that results computed earlier are
 * seen to be stale. When a record is sent, fetch builds the reservation list, the step list and
 * the schedd's counts from the live indexes and leaves other fields to the library.
 */
#include "cm/records/cmMachine.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "base/CString.h"
#include "cm/records/ClassRec.h"
#include "cm/records/MachineIndex.h"
#include "cm/records/ProcessorFactories.h"
#include "cm/records/RecordChanges.h"
#include "cm/records/RecordOrders.h"
#include "cm/records/RecordState.h"
#include "cm/records/cmMachineGroup.h"
#include "cm/records/cmStep.h"
#include "log/Fatal.h"
#include "log/Log.h"
#include "model/ModelFields.h"
#include "model/QwMachineGroup.h"
#include "thread/TracedHold.h"
#include "util/ElementValue.h"

namespace {

constexpr uint64_t kRefTraceBit = 0x10000;
const LockTexts kMachineNumberTexts = {
    " LOCK: Update MachineNumber lock requested for %s\n",
    " LOCK: Update MachineNumber lock was acquired for %s\n",
    " LOCK: MachineNumber lock was released for %s\n"};
constexpr uint64_t kHeartbeatTraceBit = 0x2000000;
// Reservations entering and leaving the machine's index.
constexpr uint64_t kReservationIndex = 0x104000000ULL;

// Both bits must be on: REFCOUNT alone, which is enough for the job traces, prints nothing for
// machines.
bool refTracing() {
    return dprintf_flag_is_set(dbg::REFCOUNT) && dprintf_flag_is_set(kRefTraceBit);
}

// This wrapper and the next differ only in return type, because the two factories they are handed
// to expect different function types.
Machine* makeMachine() {
    return RecordState::alloccmMachine();
}

Context* makeMachineRecord() {
    return RecordState::alloccmMachine();
}

}  // namespace

cmMachine* RecordState::alloccmMachine() {
    return new cmMachine;
}

// The library's registration goes first, so the assignment to _allocFcn after it has the last
// word. The 6 matches what sub_type() answers.
void cmMachine::registerFactories() {
    QwMachine::register_factories();
    Machine::_allocFcn = makeMachine;
    ContextFactory::add_context_allocator(6, makeMachineRecord);
    register_processor_factories();
    QwMachineGroupInstance::register_factory();
}

cmMachine::cmMachine()
    : pending_tree_(32, step_compare),
      running_tree_(32, step_compare),
      runclass_tree_(32, runclass_name_compare),
      machine_steps_tree_(32, step_compare),
      pending_steps(&pending_tree_),
      running_steps(&running_tree_),
      runclasses(&runclass_tree_),
      machine_steps(&machine_steps_tree_),
      schedd_steppath(step_compare, "schedd_steppath"),
      reservation_path(reservation_compare, "reservation_path") {
    const char* const who = "cmMachine constructor";
    // Stored before the record is filed in the index, so nobody reaches it there without
    // NOT_VERIFIED.
    state_flags_.store(NOT_VERIFIED);
    // Without an index the number stays -1, which clearMachineNumber takes as nothing to undo.
    if (MachineIndex* index = MachineIndex::installed()) {
        TracedHold held(index->machine_number_lock, HoldMode::EXCLUSIVE,
                        kMachineNumberTexts, who);
        // The count is both the next number and its slot: at machine_count 5 the record becomes
        // number 5 in slot 5 and the count goes to 6. Reading and raising it under one exclusive
        // hold keeps two constructors from sharing a number.
        machine_number = index->machine_count;
        index->machines[machine_number] = this;
        index->machine_count += 1;
    }
    set_schedd_state(7);
    set_startd_state("Down");
    register_processor_factories();
    // Every machine belongs to the cluster's machine group until a program
    // assigns another.
    setConfiguredMachineGroup(QwMachineGroup::defaultGroup());
}

// The number's slot is emptied, so that the machine array never points at a
// record that is gone; the number itself is not handed out again.
void cmMachine::clearMachineNumber() {
    MachineIndex* index = MachineIndex::installed();
    if (!index || machine_number < 0) return;
    const char* const who = "cmMachine destructor";
    TracedHold held(index->machine_number_lock, HoldMode::EXCLUSIVE,
                    kMachineNumberTexts, who);
    // The bounds test and the comparison with this keep the destructor from clearing a slot that
    // does not exist or names another record.
    if (machine_number < index->machines.size() && index->machines[machine_number] == this)
        index->machines[machine_number] = nullptr;
}

cmMachine::~cmMachine() {
    // Comes first, so that the array stops naming the record before its parts are freed.
    clearMachineNumber();
    delete cpu_mgr_;
    cpu_mgr_ = nullptr;
    delete mcm_mgr_;
    mcm_mgr_ = nullptr;
    delete pcore_mgr_;
    pcore_mgr_ = nullptr;
    cleanAllSummary();
    // The machine leaves its group instance; the instance stays with its
    // group for the other machines that report it.
    if (machine_group_instance_) machine_group_instance_->removeMachine(this);
    // Must follow removeMachine, since it drops the reference that kept the instance alive for
    // that call.
    setMachineGroupInstance(nullptr);
    setConfiguredMachineGroup(nullptr);
    // The run-class records are the machine's alone.
    forget_runclass();
    // Each round starts again from the first record, since a removal changes the tree under the
    // path. The record leaves the index before it is deleted, so the tree never holds a freed one.
    for (RunClassRec* rc = runclasses.locate_first(); rc; rc = runclasses.locate_first()) {
        runclasses.delete_element();
        delete rc;
    }
    // The group holds a reference on each member, so a member that goes
    // has normally left its group already.
    if (machine_group) machine_group->rel_ref("virtual cmMachine::~cmMachine()");
    machine_group = nullptr;
    // A reservation still listed here (entered from the machine's side
    // alone) would keep a reference nobody gives back.
    reservation_path.clear();
    // The step indexes go without releasing what they hold.
}

int cmMachine::get_ref(const char* label) {
    int count = QwMachine::get_ref(label);
    if (refTracing()) {
        dprintfx(dbg::REFCOUNT, "+REF(MACHINE): %s: count incremented to %d, label %s.\n",
                 name().c_str(), count, label ? label : "NULL");
    }
    return count;
}

int cmMachine::rel_ref(const char* label) {
    if (!refTracing()) return QwMachine::rel_ref(label);
    string who = name();  // the record may be gone after the release
    int count = QwMachine::rel_ref(label);
    dprintfx(dbg::REFCOUNT, "-REF(MACHINE): %s: count decremented to %d, label %s.\n", who.c_str(),
             count, label ? label : "NULL");
    return count;
}

void cmMachine::cmInit(const string& name) {
    noteChange();  // the stanza was read again
    dprintfx(dbg::PARAMS, "Machine Number index is %d, adapter list size is %d\n", machine_number,
             adapters().count());
    for (QwAdapter* a : adapters().records()) {
        dprintfx(dbg::PARAMS,
                 "The adapter \"%s\" is in machine %s with type %s and isCurrent = %d\n",
                 a->adapterName().c_str(), name.c_str(), a->networkType().c_str(),
                 a->isCurrent() ? 1 : 0);
    }
    // A machine without the resource gets 0, so an amount kept from an earlier reading of the
    // stanza does not survive.
    QwResource* cpus = resources().find("ConsumableCpus");
    config_consumable_cpus = cpus ? static_cast<int>(cpus->initial()) : 0;
    RecordChanges::tell().machineConfigured(this);
}

// Looks before it inserts, so a class name gets one record per machine however often it is asked
// for. Only the insertion counts as a change; finding an existing record does not. A null class
// yields null, while running out of memory is fatal.
RunClassRec* cmMachine::get_runclass(ClassRec* cls) {
    if (!cls) return nullptr;
    char* name = cls->name;
    if (RunClassRec* rc = find_runclass(name)) return rc;
    auto* rc = new (std::nothrow) RunClassRec(cls);
    if (!rc) QW_FATAL("No storage for a runclass.");
    runclasses.insert_element(rc);
    noteChange();
    return rc;
}

RunClassRec* cmMachine::find_runclass(const char* name) {
    if (!name) return nullptr;
    // A hit is recognised by the same name pointer first, then by equal text, and skips the tree
    // search. The remembered record is read here, so one that was deleted without being forgotten
    // would be used after its end.
    RunClassRec* last = last_runclass_.load(std::memory_order_relaxed);
    if (last && last->class_rec && last->class_rec->name &&
        (last->class_rec->name == name || strcmp(last->class_rec->name, name) == 0))
        return last;
    RunClassRec* rc = runclasses.locate_value(const_cast<char*>(name));
    // A miss is not remembered: the former record stays, and a class filed later is found by the
    // search.
    if (rc) last_runclass_.store(rc, std::memory_order_relaxed);
    return rc;
}

int cmMachine::hasAdapter(QwAdapter* adapter) {
    if (!adapter) return 0;
    for (QwAdapter* a : adapters().records()) {
        if (a->matchesAdapter(*adapter)) return 1;
    }
    return 0;
}

void cmMachine::setMachineGroup(cmMachineGroup* group) {
    // Setting the same group again must stop here: the release below could drop the group's last
    // reference before the new one is taken.
    if (group == machine_group) return;
    const char* const label = "void cmMachine::setMachineGroup(cmMachineGroup*)";
    noteChange();
    if (machine_group) machine_group->rel_ref(label);
    machine_group = group;
    if (group) group->get_ref(label);
}

HeartbeatStatus_t cmMachine::machineHeartbeatStatusValue() {
    HeartbeatStatus_t status = QwMachine::machineHeartbeatStatusValue();
    if (dprintf_flag_is_set(kHeartbeatTraceBit)) {
        dprintfx(kHeartbeatTraceBit, "HB: %s: %s heartbeat state is %d\n", __PRETTY_FUNCTION__,
                 name().c_str(), static_cast<int>(status));
    }
    return status;
}

void cmMachine::setMachineHeartbeatStatusValue(HeartbeatStatus_t status) {
    QwMachine::setMachineHeartbeatStatusValue(status);
    if (dprintf_flag_is_set(kHeartbeatTraceBit)) {
        dprintfx(kHeartbeatTraceBit, "%s: %s heartbeat state is set to  %d\n", __PRETTY_FUNCTION__,
                 name().c_str(), static_cast<int>(status));
    }
}

std::vector<string> cmMachine::build_reservation_list() {
    std::vector<string> ids;
    // The ids are copied, so the list stays usable after reservations leave the index.
    reservation_path.scan([&ids](Reservation* r, void*, void*) { ids.push_back(r->id()); });
    return ids;
}

void cmMachine::addReservation(Reservation* r) {
    const char* const fn = "void cmMachine::addReservation(cmReservation*)";
    if (!r) {
        dprintfx(dbg::RESERVATION, "RES: cmMachine::addReservation: machine %s: cm_res==NULL\n",
                 name().c_str());
        return;
    }
    lockMachine(fn);
    // find_r hands back a counted reference, so this branch releases it after the log line.
    // Without that, each repeated add would leave one reference behind.
    if (Reservation* there = reservation_path.find_r(r)) {
        dprintfx(kReservationIndex,
                 "RES: ATTENTION: cmMachine::addReservation: reservation %s was already enqueued "
                 "to reservation_path of machine %s(%s).\n",
                 r->id().c_str(), name().c_str(), "FAILED");
        there->rel_ref(fn);
    } else {
        const int ok = reservation_path.enqueue(r, nullptr);
        dprintfx(kReservationIndex,
                 "RES: cmMachine::addReservation: reservation %s has been enqueued to "
                 "reservation_path of machine %s(%s).\n",
                 r->id().c_str(), name().c_str(), ok ? "OK" : "FAILED");
    }
    unlockMachine(fn);
}

void cmMachine::removeReservation(Reservation* r) {
    const char* const fn = "void cmMachine::removeReservation(cmReservation*)";
    if (!r) {
        dprintfx(dbg::RESERVATION,
                 "RES: cmMachine::removeReservation: machine %s: cm_res==NULL\n", name().c_str());
        return;
    }
    lockMachine(fn);
    if (Reservation* there = reservation_path.find_r(r)) {
        // The index's reference may be the last one: the log names a copy.
        const string id = r->id();
        const int ok = reservation_path.dequeue(r);
        // Gives back the reference find_r took; the one the index held goes with the dequeue.
        there->rel_ref(fn);
        dprintfx(kReservationIndex,
                 "RES: cmMachine::removeReservation: reservation %s has been dequeued from "
                 "reservation_path of machine %s(%s).\n",
                 id.c_str(), name().c_str(), ok ? "OK" : "FAILED");
    } else {
        dprintfx(kReservationIndex,
                 "RES: ATTENTION: cmMachine::removeReservation: reservation %s is not enqueued "
                 "to reservation_path of machine %s.\n",
                 r->id().c_str(), name().c_str());
    }
    unlockMachine(fn);
}

Element* cmMachine::fetch(QW_Specification spec) {
    if (spec == machine_spec::RESERVATION_LIST)
        return model_fields::element(build_reservation_list(), 1);
    // The counts travel as the steps stand when the record is sent.
    if (spec == machine_spec::SCHEDD_JOBS) return model_fields::element(scheddJobCounts());
    // The steps placed here as this daemon filed them: a startd's report,
    // read into the record, may carry a list of its own (or none).
    if (spec == machine_spec::STEP_LIST) {
        std::vector<string> ids;
        BT_Path::NodePath p(0, 5);
        for (cmStep* s = machine_steps.locate_first(p); s; s = machine_steps.locate_next(p))
            ids.push_back(s->id());
        return model_fields::element(ids);
    }
    return QwMachine::fetch(spec);
}

// Sorts each step into at most one position by its state. For an idle step, an idle one with a
// hold bit and a NOTRUN one the answer has IDLE 1, HELD 1 and TOTAL 3.
std::vector<int> cmMachine::scheddJobCounts() {
    const char* const fn = "std::vector<int> cmMachine::scheddJobCounts()";
    std::vector<int> counts(static_cast<size_t>(schedd_jobs::COUNT), 0);
    BT_Path::NodePath p(0, 5);
    const int steps = schedd_steppath.scan(p, [&](cmStep* step, void*, void*) {
        // One hold covers both reads, so the state and the hold bits belong to the same moment.
        cmStep::readLock(step, fn, __LINE__);
        const int state = step->state();
        const bool held = (step->flags() & Step::HOLD_BITS) != 0;
        cmStep::unlock(step, fn, __LINE__);
        int at = -1;
        switch (state) {
            // Hold bits matter only for idle steps: a running step with one still counts as
            // running.
            case Step::STATE_IDLE: at = held ? schedd_jobs::HELD : schedd_jobs::IDLE; break;
            case Step::UNEXPANDED: at = schedd_jobs::UNEXPANDED; break;
            case Step::HOLD: at = schedd_jobs::HELD; break;
            case Step::PENDING: at = schedd_jobs::PENDING; break;
            case Step::STARTING: at = schedd_jobs::STARTING; break;
            case Step::RUNNING: at = schedd_jobs::RUNNING; break;
            case Step::REMOVE_PENDING: at = schedd_jobs::REMOVE_PENDING; break;
            case Step::REMOVED:
            case Step::CANCELED: at = schedd_jobs::REMOVED; break;
            case Step::COMPLETED: at = schedd_jobs::COMPLETED; break;
            default: break;
        }
        if (at >= 0) ++counts[static_cast<size_t>(at)];
    });
    // A schedd without steps is answered with an empty list, not with a row of zeros.
    if (steps == 0) return {};
    // Steps whose state has no position are included, so the total can exceed the sum of the
    // others.
    counts[schedd_jobs::TOTAL] = steps;
    return counts;
}

// Comparing instead of subtracting cannot overflow. Records without a number carry -1, so they
// sort after the numbered ones and compare equal to each other.
int machine_index_compare(void* a, void* b) {
    int x = static_cast<cmMachine*>(a)->machine_number;
    int y = static_cast<cmMachine*>(b)->machine_number;
    if (x > y) return -1;
    if (x < y) return 1;
    return 0;
}

void print_machine_entry(cmMachine* m) {
    // Declared before the hold and so destroyed after it: the text is still there when the release
    // of the lock is traced.
    const string name = m->name();
    TracedHold held(
        m->recordLock(), HoldMode::SHARED,
        {" LOCK: Requested shared lock for cmMachine for machine %s in print_contents\n",
         " LOCK: Acquired shared lock for cmMachine for machine %s in print_contents\n",
         " LOCK: Released shared lock for cmMachine for machine %s in print_contents\n\n"},
        name.c_str());
    dprintfx(dbg::ALWAYS, "\t\tmachine %s   priority=%f   loadavg=%f\n", m->name().c_str(),
             static_cast<double>(m->machprio), static_cast<double>(m->adjusted_loadavg));
}
