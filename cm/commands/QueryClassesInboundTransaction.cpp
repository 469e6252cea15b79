/*
 * Answers the class query by walking the current machines and adding up, class by class, what each
 * can offer. do_command first collects referenced machines, then gives each one heard from to
 * AddMachineClasses under that machine's shared lock, and sends the lists only after the last lock
 * is released. A class met on several machines shares one place in the lists, and its cluster-wide
 * limit can take away the free slots a machine alone would report.
 */
#include "cm/commands/QueryClassesInboundTransaction.h"

#include <memory>
#include <vector>

#include "api/CmdParms.h"
#include "cm/commands/QueryAnswer.h"
#include "cm/records/ClassRec.h"
#include "cm/records/RecordState.h"
#include "cm/records/SchedulerType.h"
#include "cm/records/cmMachine.h"
#include "log/Log.h"
#include "model/QwRunclass.h"
#include "model/QwRunpolicy.h"
#include "stream/QwStream.h"
#include "thread/NamedLock.h"

namespace {

constexpr const char* kFn = "QueryClassesInboundTransaction::do_command";

// A null filter lets every class pass, while an empty one passes none.
bool named(const Vector<string>* filter, const string& name) {
    if (!filter) return true;
    for (int i = 0; i < filter->size(); ++i)
        if ((*filter)[i] == name) return true;
    return false;
}

void lockShared(cmMachine& m) {
    dprintfx(dbg::LOCKING, " LOCK: Requested shared lock for cm_machine for machine %s in %s\n",
             m.name().c_str(), kFn);
    m.lockMachineRead(kFn);
    dprintfx(dbg::LOCKING, " LOCK: Acquired shared lock for cm_machine for machine %s in %s\n",
             m.name().c_str(), kFn);
}

void unlockShared(cmMachine& m) {
    m.unlockMachine(kFn);
    dprintfx(dbg::LOCKING, " LOCK: Released shared lock for cm_machine for machine %s in %s\n",
             m.name().c_str(), kFn);
}

bool unavailableState(const string& state) {
    return state == "Drain" || state == "Suspend" || state == "Flush";
}

}  // namespace

QueryClassesInboundTransaction::~QueryClassesInboundTransaction() = default;

void QueryClassesInboundTransaction::AddMachineClasses(cmMachine& machine, ClassSlotLists& lists,
                                                       const Vector<string>* filter) {
    QwRunpolicy* policy = machine.runpolicy();
    // A machine that is down or has no run policy adds nothing, not even to the maximum.
    if (machine.get_startd_state() == "Down" || !policy) return;
    const bool unavailable = unavailableState(machine.get_startd_state());
    RecordState& records = RecordState::the();
    for (QwRunclass* entry : policy->classes().records()) {
        if (!named(filter, entry->name())) continue;
        RunClassRec* rc = machine.find_runclass(entry->name().c_str());
        // Data-staging classes draw on starters of their own, so the limit and the usage below
        // must both come from the same pool. A class without a run-class record is counted as an
        // ordinary one with 0 running.
        const bool dataStaging = rc && rc->class_rec && rc->class_rec->is_data_stage;
        class_slots::MachineClass mc;
        mc.slots = entry->max();
        mc.running = rc ? rc->count.getReal() : 0;
        mc.limit = dataStaging ? policy->max_dstg_starters() : policy->max_starters();
        mc.inUse = dataStaging ? machine.dstg_initiator_usage.getReal()
                               : machine.initiator_usage.getReal();
        mc.drained = entry->closed();
        mc.unavailable = unavailable;
        class_slots::Share share = class_slots::machineShare(mc);
        {
            // Taken inside the machine's lock and held until the last read of cls, which belongs
            // to the tree this lock guards.
            ReadGuard g(records.classpath.lock(), kFn);
            BT_Path::NodePath p(0, 5);
            ClassRec* cls = records.classpath.path().locate_value(
                p, const_cast<char*>(entry->name().c_str()));
            if (cls && class_slots::classLimitReached(cls->maxjobs, cls->steps_running.getReal())) {
                // The reason is added to those machineShare found, and only the free count drops
                // to 0; the class's maximum stays as it was. This comes after machineShare because
                // the limit counts steps in the whole cluster, not on this machine.
                share.constraint |= class_slots::FREE_BY_CLASS_LIMIT;
                share.free = 0;
                dprintfx(dbg::ALWAYS,
                         "QueryClasses: class %s: steps_running: %d ; max_steps_running: %d\n",
                         cls->name, cls->steps_running.getReal(), cls->maxjobs);
            }
        }
        bool isNew = false;
        // The index is the same for every machine that has this class, so their shares meet in one
        // entry.
        const int index = lists.indexOf(entry->name(), &isNew);
        if (isNew) dprintfx(dbg::ALWAYS, "QueryClasses: %s added to class_names\n", entry->name().c_str());
        lists.add(index, share);
    }
}

void QueryClassesInboundTransaction::do_command() {
    dprintfx(dbg::PARAMS, "Got Query classes command\n");
    dprintfx(dbg::TIMER, "@@@ QueryClasses\n");
    // What was decoded is used even when the rest of the request did not read.
    std::unique_ptr<QueryParms, query_answer::Discard> parms(query_answer::decodeQueryParms(*stream_));
    const Vector<string>* filter = nullptr;
    // The filter points into parms, which therefore has to live until the walk is over. Without
    // the flag, or without a decoded record, the filter stays null and every class is reported.
    if (parms && (parms->flags() & QueryParms::BY_CLASSES)) filter = &parms->classes();

    stream_->setRouteFlag(0x38000077);
    stream_->encode();
    {
        // The machines are taken with a reference under "MachineSync" and
        // looked at one at a time under their own locks after it.
        std::vector<cmMachine*> current;
        Machine::forEach([&](Machine& m) {
            auto* cmm = dynamic_cast<cmMachine*>(&m);
            if (cmm && cmm->isCurrent()) {
                // The reference keeps the machine alive once the walk's lock is gone and until its
                // turn comes below.
                cmm->get_ref(kFn);
                current.push_back(cmm);
            }
        });
        for (cmMachine* m : current) {
            lockShared(*m);
            if (m->flagIsSet(cmMachine::HEARD_FROM)) AddMachineClasses(*m, lists_, filter);
            unlockShared(*m);
            // The lock belongs to the machine, so it is released before the reference that keeps
            // the machine alive.
            m->rel_ref(kFn);
        }
    }
    // The client reads the lists in this order. A list that fails is logged and the next is still
    // tried.
    if (!lists_.names.route(*stream_))
        dprintfx(dbg::ALWAYS, "QueryClasses: failed to send class_names\n");
    if (!lists_.maximum.route(*stream_))
        dprintfx(dbg::ALWAYS, "QueryClasses: failed to send maximum_slots\n");
    if (!lists_.free.route(*stream_))
        dprintfx(dbg::ALWAYS, "QueryClasses: failed to send free_slots\n");
    if (!lists_.constraints.route(*stream_))
        dprintfx(dbg::ALWAYS, "QueryClasses: failed to send constraints\n");
    setStatus(query_answer::sendEndingInteger(*stream_));
    stream_->setRouteFlag(0);
}
