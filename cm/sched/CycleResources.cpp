/*
 * Counts, at the start of a cycle, what the machines can still take and adds it up per class.
 * Hard::initializeResources first empties the class records and the idle counts, then walks the
 * server path: freeOf turns limits and usage into free starters, runClassShare turns those into
 * one run class's share, and the share is added to the ClassRec that the run class points to.
 * Because the walk only adds, the reset has to come before it. The remaining preparations follow
 * once the counts are complete.
 */
#include "cm/sched/CycleResources.h"

#include <algorithm>

#include "cm/preempt/StepPreemptDependencies.h"
#include "cm/queues/QueueState.h"
#include "cm/records/ClassRec.h"
#include "cm/records/MachineIndex.h"
#include "cm/records/RecordState.h"
#include "cm/records/cmMachine.h"
#include "cm/resources/ConsumableInventory.h"
#include "cm/sched/Hard.h"
#include "cm/timeline/JobStartPreemptCollection.h"
#include "cm/timeline/TimelineServices.h"
#include "cm/timeline/TimelineState.h"
#include "log/Log.h"
#include "model/VirtualSpaces.h"
#include "thread/NamedLock.h"
#include "util/BTreeManager.h"

// The real figure goes to the virtual spaces as well, and the correction then brings V0 to its own
// figure. With a=4, a0=2, c=3, c0=5, n is 3 and v is 2: inits is 3 and inits0 is -1, which leaves
// 2 at V0, while nodes is 1 and nodes0 is 0.
RunClassShare runClassShare(int a, int a0, int c, int c0) {
    RunClassShare r;
    // Without a real free initiator the share stays all zero, whatever a0 is.
    if (a <= 0) return r;
    int n = 0;
    if (c > 0) {
        r.nodes = 1;
        if (c0 <= 0 || a0 <= 0) r.nodes0 = -1;
        n = std::min(a, c);
    }
    const int v = (a0 > 0 && c0 > 0) ? std::min(a0, c0) : 0;
    r.inits = n;
    // The correction can be positive too: with c=0 and a, a0 and c0 all 2, n is 0 and V0 still
    // gets 2.
    r.inits0 = v - n;
    return r;
}

namespace {

constexpr uint64_t kCheckTrace = 0x40000000000ULL;

// free = limit - used, in 64 bits so that extreme counts cannot wrap, then
// held within int.
int freeOf(int limit, int used) {
    // Usage above the limit gives a negative result, 5 - 8 = -3, which is kept; the callers test
    // for greater than zero, so it counts as nothing free.
    const int64_t f = static_cast<int64_t>(limit) - used;
    return static_cast<int>(std::clamp<int64_t>(f, -2147483647LL, 2147483647LL));
}

void resetClass(ClassRec* c) {
    c->num_node_avail.setReal(0);
    c->num_node_avail.resetVirtual(0);
    c->num_init_avail.setReal(0);
    c->num_init_avail.resetVirtual(0);
    c->top_dogs = 0;
}

}  // namespace

void Hard::initializeResources(int64_t& start, int& freeInitiators, int& freeDstgInitiators,
                               int& domains, bool skipTopDogs, string* reservationId) {
    const char* const fn = "void Hard::initializeResources(long&, int&, int&, int&, bool, string*)";
    RecordState& records = RecordState::the();
    MachineIndex& machines = MachineIndex::the();
    JobStartPreemptCollection::theInstance();
    dprintfx(kCheckTrace, "initializeResources: Entered\n");

    // 2. Only V0, at the cycle's start; the availability space is gathered
    // afresh when the cycle first asks for it.
    virtual_spaces().reset(start);
    TimelineState::the().deleteClusterAvailabilityVSpace();

    // 4. The classes start from nothing.
    {
        // The guard's block ends before the machine walk, so the class path lock is not held while
        // machine locks are taken.
        WriteGuard g(records.classpath.lock(), "classpath", fn);
        BT_Path::NodePath p(0, 5);
        for (ClassRec* c = records.classpath.path().locate_first(p); c;
             c = records.classpath.path().locate_next(p))
            resetClass(c);
    }

    // 5.
    freeInitiators = 0;
    freeDstgInitiators = 0;
    idle_machines.setReal(0);
    idle_machines.resetVirtual(0);

    // 6. The machines of the server path (the caller holds it for write),
    // one machine lock at a time.
    BT_Path::NodePath sp(0, 5);
    for (cmMachine* m = machines.serverpath.path().locate_first(sp); m;
         m = machines.serverpath.path().locate_next(sp)) {
        dprintfx(dbg::LOCKING, "%s: Requesting shared lock for machine %s.\n", fn,
                 m->name().c_str());
        m->lockMachineRead(fn);
        dprintfx(dbg::LOCKING, "%s: Acquired shared lock for machine %s.\n", fn, m->name().c_str());
        dprintfx(dbg::DISPATCH, "Machine %s with index number %d\n", m->name().c_str(),
                 m->machine_number);
        m->topdog_usage.destroy();

        const int free = freeOf(m->max_starters, m->initiator_usage.getReal());
        const int free0 = freeOf(m->max_starters, m->initiator_usage.getVirtual(0));
        const int dfree = freeOf(m->max_dstg_starters, m->dstg_initiator_usage.getReal());
        const int dfree0 = freeOf(m->max_dstg_starters, m->dstg_initiator_usage.getVirtual(0));

        // Real and V0 are tested apart, so a machine can be idle in one count and busy in the
        // other.
        if (m->steps_running.getReal() == 0) idle_machines.increaseReal(1, -1);
        if (m->steps_running.getVirtual(0) == 0) idle_machines.increaseVirtual(1, 0, 0);
        // This counts machines, not initiators: a machine with 4 free starters adds 1.
        if (free > 0) ++freeInitiators;
        if (dfree > 0) ++freeDstgInitiators;

        BT_Path::NodePath rp(0, 5);
        for (RunClassRec* r = m->runclasses.locate_first(rp); r;
             r = m->runclasses.locate_next(rp)) {
            ClassRec* c = r->class_rec;
            // A run class that is tied to no class record has nowhere to add its share.
            if (!c) continue;
            // Data-staging classes draw on the machine's separate staging starters, so a machine
            // full of ordinary work can still count for them.
            const bool dstg = c->is_data_stage != 0;
            const int a = dstg ? dfree : free;
            const int a0 = dstg ? dfree0 : free0;
            const RunClassShare s = runClassShare(a, a0, freeOf(r->max, r->count.getReal()),
                                                  freeOf(r->max, r->count.getVirtual(0)));
            if (s.nodes) {
                c->num_node_avail.increaseReal(s.nodes);
                if (s.nodes0) c->num_node_avail.increaseVirtual(s.nodes0, 0, 0);
            }
            if (s.inits) c->num_init_avail.increaseReal(s.inits);
            if (s.inits0) c->num_init_avail.increaseVirtual(s.inits0, 0, 0);
        }
        printResourceInventoryForMachine(m);
        m->unlockMachine(fn);
        dprintfx(dbg::LOCKING, "%s: Released lock for machine %s.\n", fn, m->name().c_str());
    }

    // 7. The Kestrane machine, after the machines it runs beside.
    {
        // The Kestrane resources are left out only when timeline services exist and report
        // scaleAcrossMain; without services they are set up here.
        TimelineServices* services = TimelineServices::get();
        if (!(services && services->scaleAcrossMain()))
            initializeKestraneResources(reservationId, skipTopDogs);
    }

    // 8.
    initializeStepJustArrived();

    // 9.
    printResourceInventoryForCluster();
    ClusterResources::publishFloating();
    dprintfx(dbg::DISPATCH, "\t\t# of idle machines available (R, V0): (%d, %d) \n",
             idle_machines.getReal(), idle_machines.getVirtual(0));
    dprintfx(dbg::DISPATCH, "\t\t# of machines which have free initiators: %d \n", freeInitiators);
    dprintfx(dbg::DISPATCH, "\t\t# of machines which have free dstg initiators: %d \n",
             freeDstgInitiators);
    dprintfx(dbg::ALWAYS, "QW: Resource inventory completed\n");
    dprintfx(dbg::DISPATCH, "num_domains is %d, NumberOfBits %d\n", domains, NumberOfBits);

    // 10. The victims whose preemption completed leave the job-start
    // collection; the reservations' occurrences come with their scheduling.
    JobStartPreemptCollection::theInstance()->removePreemptSuccessCMSteps();
    // 12. Scale-across state comes with the part that keeps it.
    computeLongestWallClockLimit();
    // 14.
    if (!skipTopDogs) initializePersistentTopDogs();
    // 15.
    initializeStepPreemptDependencies();
    // The alternate occurrences of recurring reservations hold their
    // resources again (a reservation being changed parks its own).
    recover_alt_resource_reservation_occurrence(reservationId);
    dprintfx(kCheckTrace, "initializeResources: Exiting(%d)\n", 0);
}

void Hard::initializeStepPreemptDependencies() {
    QueueState& queues = QueueState::the();
    // The object is a temporary that works on the two step paths during this call, so this method
    // keeps nothing of it between cycles.
    StepPreemptDependencies(queues.systempreemptedpath, queues.globalwaitpath).initialize();
}
