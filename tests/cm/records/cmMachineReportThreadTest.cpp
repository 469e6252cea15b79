// Startd reports read from memory streams as a startd sends them, and the
// server path they keep: the first report makes the startd available,
// builds the initiators, verifies the machine and files it by MACHPRIO then
// name through the server-path thread; later reports re-sort it, take it
// off, or change nothing; a thread that cannot start is tried again by the
// next report; reservations and recovering steps are settled once; reports
// that cannot be read change nothing they should not; many machines report
// at once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "cm/records/ClassRec.h"
#include "cm/records/ServerPathBatch.h"
#include "cm/records/FairShareRecord.h"
#include "cm/records/cmMachine.h"
#include "cm/records/cmMachineGroup.h"
#include "cm/records/cmStep.h"
#include "cm/reservation/cmReservation.h"
#include "cm/support/ClassUserSupport.h"
#include "cm/support/StartdReportSupport.h"
#include "cm/timeline/ClusterAvailabilityVSpace.h"
#include "log/Log.h"
#include "model/FairShare.h"
#include "model/QwMachine.h"
#include "thread/NamedLock.h"
#include "thread/Thread.h"
#include "trans/MachineQueue.h"

using srtest::MachineWorld;
using srtest::specOf;

namespace {

const char* const kNode = "cpus=4 classes=small:2 load=1.0";

class StartdReports : public MachineWorld {
  protected:
    // Reads the machine's flag, not the path itself. The two are kept separately, so tests that
    // care about the order compare serverPath() as well.
    bool onPath(cmMachine* m) { return m->flagIsSet(cmMachine::ON_SERVERPATH); }
};

// Follows one report through both stages: the report itself marks the startd up and verified, and
// the server-path thread then works out MACHPRIO and files the machine. The checks come after
// settle() because the second stage runs on its own thread.
TEST_F(StartdReports, TheFirstReportMakesTheMachineAvailableAndFilesIt) {
    cmMachine* m = machine("first1");
    cutest::LogCapture log(dbg::DISPATCH);
    // The starting state matters: without it, the check further down that the flag is gone would
    // prove nothing.
    EXPECT_TRUE(m->flagIsSet(cmMachine::NOT_VERIFIED));
    ASSERT_EQ(report(m, "cpus=4 classes=small:2,large:1 load=1.5 heartbeat=0"), 1);
    ASSERT_TRUE(settle());
    EXPECT_TRUE(m->flagIsSet(cmMachine::STARTD_UP));
    EXPECT_TRUE(m->flagIsSet(cmMachine::STARTD_SEEN));
    EXPECT_FALSE(m->flagIsSet(cmMachine::NOT_VERIFIED));
    EXPECT_FALSE(m->flagIsSet(cmMachine::SERVERPATH_CHANGE));
    // Two small and one large starter add up to 3.
    EXPECT_EQ(m->max_starters, 3);
    EXPECT_FLOAT_EQ(m->adjusted_loadavg, 1.5f);
    EXPECT_TRUE(onPath(m));
    // With the configuration used here MACHPRIO is the negated load: 1.5 gives -1.5. A larger
    // value is filed nearer the front, so the least loaded machine comes first.
    EXPECT_FLOAT_EQ(m->machprio, -1.5f);
    EXPECT_EQ(serverPath(), (std::vector<std::string>{"first1"}));
    EXPECT_TRUE(log.contains("Marking startd available in machine object for first1"));
    EXPECT_TRUE(log.contains("Adding machine first1 to server list with priority -1.5"));
    // The machine that joined asks for one cycle, from the thread that filed it.
    EXPECT_EQ(log.count("requests NEGOTIATOR CYCLE"), 1);
    // Together with the count of one above, this names the sole requester. The report's own
    // request, which is made when nothing joins, must therefore be absent here.
    EXPECT_TRUE(log.contains("do_update_server_path requests NEGOTIATOR CYCLE"));
    EXPECT_TRUE(takeCycleRequest());
    EXPECT_NE(m->lastUpdateTime(), 0);
}

// The loads give MACHPRIO 0 for d1, -0.5 for a1 and b1, and -2 for c1, which is the expected
// order. b1 reports before a1, so the tie can come out right only by name, not by order of
// arrival.
TEST_F(StartdReports, TheServerPathOrdersByMachprioThenNameAndFollowsTheLoad) {
    struct {
        const char* name;
        double load;
    } machines[] = {{"b1", 0.5}, {"a1", 0.5}, {"c1", 2.0}, {"d1", 0.0}};
    std::vector<cmMachine*> ms;
    for (const auto& m : machines) {
        ms.push_back(machine(m.name));
        ASSERT_EQ(report(ms.back(), std::string(kNode) + " load=" + std::to_string(m.load)), 1);
    }
    ASSERT_TRUE(settle());
    EXPECT_EQ(serverPath(), (std::vector<std::string>{"d1", "a1", "b1", "c1"}));
    // Uses up the request left by the four joins. The log is opened after it, so the count below
    // covers the re-sort alone.
    takeCycleRequest();

    // A heavier load re-sorts the machine; a re-sort asks for no cycle.
    cutest::LogCapture log(dbg::DISPATCH);
    // ms[3] is d1. Its load goes from 0.0 to 3.0, so its key drops from 0 to -3 and it moves from
    // the front of the path to the end.
    ASSERT_EQ(report(ms[3], std::string(kNode) + " load=3.0"), 1);
    ASSERT_TRUE(settle());
    EXPECT_EQ(serverPath(), (std::vector<std::string>{"a1", "b1", "c1", "d1"}));
    EXPECT_EQ(log.count("do_update_server_path requests NEGOTIATOR CYCLE"), 0);

    // A startd that is down takes its machine off, its MACHPRIO as it was.
    ASSERT_EQ(report(ms[0], std::string(kNode) + " load=0.5 state=Down"), 1);
    ASSERT_TRUE(settle());
    EXPECT_EQ(serverPath(), (std::vector<std::string>{"a1", "c1", "d1"}));
    // The flag has to go together with the entry, since other code asks the flag whether the
    // machine is on the path.
    EXPECT_FALSE(onPath(ms[0]));
    EXPECT_FLOAT_EQ(ms[0]->machprio, -0.5f);
}

// The report names no classes, so the starters add up to 0. START is TRUE to show that the missing
// starters alone keep the machine off.
TEST_F(StartdReports, AMachineWithoutStartersNeverJoinsWhateverStartSays) {
    cmMachine* m = machine("nostart");
    cutest::LogCapture log(dbg::DISPATCH);
    ASSERT_EQ(report(m, "cpus=4 start=TRUE"), 1);
    ASSERT_TRUE(settle());
    EXPECT_EQ(m->max_starters, 0);
    EXPECT_FALSE(onPath(m));
    // The absent line shows that the starter count is looked at before START: the expression is
    // not even evaluated.
    EXPECT_FALSE(log.contains("START expression evaluates"));
    // Nothing joined, so the report itself asks for the cycle.
    EXPECT_TRUE(log.contains("StartdInfoInboundTx::do_command requests NEGOTIATOR CYCLE"));
    EXPECT_TRUE(takeCycleRequest());
}

// The first report of a machine builds its initiators, so each case counts at least 1. After that
// both parts of the time are compared: 5/1 followed by 5/1 adds nothing, 5/1 followed by 5/2 adds
// one. A time of 0 counts as changed whenever it is reported, so three such reports give 3.
TEST_F(StartdReports, InitiatorsAreRebuiltOnlyWhenTheStartdConfigurationChanged) {
    struct {
        const char* name;
        std::vector<std::string> configs;  // config_time=... microsec=... of each report
        int rebuilds;
    } cases[] = {
        {"same times twice", {"config_time=5 microsec=1", "config_time=5 microsec=1"}, 1},
        {"new microseconds", {"config_time=5 microsec=1", "config_time=5 microsec=2"}, 2},
        {"configuration time 0 every time", {"config_time=0", "config_time=0", "config_time=0"}, 3},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs a machine of its own. On a shared one the times left by the case before
        // would decide whether the first report rebuilds.
        cmMachine* m = machine("cfg" + std::to_string(n++));
        cutest::LogCapture log(dbg::DISPATCH);
        for (const std::string& cfg : c.configs)
            ASSERT_EQ(report(m, std::string(kNode) + " " + cfg), 1);
        ASSERT_TRUE(settle());
        EXPECT_EQ(log.count("Updating initiators for " + m->name().str()), c.rebuilds);
    }
}

// The last field of the adapter text is the window count, 16 and then 8, the two numbers the
// logged line must show. The two reports differ in nothing else, so the change has to be noticed
// on the path that does not rebuild the initiators.
TEST_F(StartdReports, AChangedAdapterWindowIsLoggedWhenTheConfigurationStayed) {
    cmMachine* m = machine("win1");
    ASSERT_EQ(report(m, std::string(kNode) + " adapters=sw0/switch/7/16"), 1);
    // Opened after the first report, so the line can come only from the comparison the second one
    // makes.
    cutest::LogCapture log(dbg::DISPATCH);
    ASSERT_EQ(report(m, std::string(kNode) + " adapters=sw0/switch/7/8"), 1);
    ASSERT_TRUE(settle());
    EXPECT_TRUE(log.contains("Adapter window count of sw0 on win1 has changed from 16 to 8"));
}

// Walks the verification through three reports. The first finds VERIFY_STARTD set, sends
// VerifyJobs and swaps that flag for VERIFY_SENT. The second still shows two starters in use, so
// the machine stays unverified. The third shows none in use, which ends the wait and lets the
// machine join the path.
TEST_F(StartdReports, AStartdBackFromDownVerifiesItsJobsBeforeItGetsWork) {
    cmMachine* m = machine("verify1");
    m->setFlag(cmMachine::VERIFY_STARTD);
    // Two starters in use that no step the daemon knows accounts for.
    ASSERT_EQ(report(m, "cpus=4 classes=small:4:0:2 heartbeat=0"), 1);
    ASSERT_TRUE(settle());
    // The order is delivered apart from the report, so the test waits for it, up to 10 seconds,
    // before it reads the captured records.
    ASSERT_TRUE(capture->waitFor(1, 10000));
    auto sent = capture->records();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].number, AllCommands::VerifyJobs);
    EXPECT_EQ(sent[0].kind, QueueKind::Startd);
    EXPECT_EQ(sent[0].target, "verify1");
    // Cleared once the order is queued; if it stayed set, the next report would ask for the jobs
    // again.
    EXPECT_FALSE(m->flagIsSet(cmMachine::VERIFY_STARTD));
    EXPECT_TRUE(m->flagIsSet(cmMachine::VERIFY_SENT));
    EXPECT_TRUE(m->flagIsSet(cmMachine::NOT_VERIFIED));
    EXPECT_FALSE(m->flagIsSet(cmMachine::ON_SERVERPATH));

    // The steps it runs become known: still off the path while they run.
    m->lockMachine("test");
    // Raises the daemon's own count to the 2 starters the startd reports as used, so the two sides
    // agree. The machine must still wait: agreement alone does not end the verification. The cast
    // is there because locate_value takes a plain char pointer.
    m->runclasses.locate_value(const_cast<char*>("small"))->count.increaseReal(2);
    m->unlockMachine("test");
    ASSERT_EQ(report(m, "cpus=4 classes=small:4:0:2 heartbeat=0"), 1);
    ASSERT_TRUE(settle());
    EXPECT_TRUE(m->flagIsSet(cmMachine::VERIFY_SENT));
    EXPECT_TRUE(m->flagIsSet(cmMachine::NOT_VERIFIED));
    EXPECT_FALSE(m->flagIsSet(cmMachine::ON_SERVERPATH));

    // Its starters are free again: the machine has verified and joins.
    m->lockMachine("test");
    // Gives back the same 2, so that the count matches the 0 used starters in the next report.
    m->runclasses.locate_value(const_cast<char*>("small"))->count.decreaseReal(2);
    m->unlockMachine("test");
    ASSERT_EQ(report(m, "cpus=4 classes=small:4:0:0 heartbeat=0"), 1);
    ASSERT_TRUE(settle());
    EXPECT_FALSE(m->flagIsSet(cmMachine::VERIFY_SENT));
    EXPECT_FALSE(m->flagIsSet(cmMachine::NOT_VERIFIED));
    EXPECT_TRUE(m->flagIsSet(cmMachine::ON_SERVERPATH));
    // Still the one order from the first report: the two later ones did not send VerifyJobs again.
    EXPECT_EQ(capture->size(), 1u);
}

// Work left over from before the startd was heard is done by the first report alone. Two reports
// are sent, and each count below would come out too high if the second one repeated any of it.
TEST_F(StartdReports, TheFirstReportSettlesReservationsAndRecoveringStepsOnce) {
    // Of the two reservations only res.1 lists rr1, so only it may gain the machine. res.2 shows
    // that the node names are really compared.
    auto* naming = new cmReservation(string("res.1"));
    naming->reserved_nodes = {string("other"), string("rr1")};
    auto* notNaming = new cmReservation(string("res.2"));
    notNaming->reserved_nodes = {string("other")};
    string id1("res.1"), id2("res.2");
    daemon->global_reservation_path.enqueue(naming, &id1);
    daemon->global_reservation_path.enqueue(notNaming, &id2);

    cmMachine* m = machine("rr1");
    // One step sits on both recovery lists and the other on one only, so the report has to clear
    // each list by itself and give back a reference for each entry.
    cmStep* both = newStep("rr.1.0");
    cmStep* one = newStep("rr.2.0");
    for (cmStep* s : {both, one}) {
        // An entry on a recovery list stands for one reference. It is taken by hand here because
        // the test fills the lists directly, and the report gives it back when it removes the
        // entry.
        s->get_ref("recovery list");
        m->unaccounted_recovery_steps.insert_last(s);
    }
    both->get_ref("recovery list");
    m->preemption_recovery_steps.insert_last(both);
    // Taken after both references are held, so the report must bring the count down by exactly 2.
    const int refsBoth = both->display_ref();

    // The total is a static member that outlives a test, so the check uses the difference: the 4
    // processors of this machine are added once, not 8 for two reports.
    const int processors = cmFairShare::number_of_processors;
    cutest::LogCapture log(dbg::DISPATCH);
    ASSERT_EQ(report(m, kNode), 1);
    ASSERT_EQ(report(m, kNode), 1);
    ASSERT_TRUE(settle());
    // Linking the machine to the reservation must leave the list of node names alone, in content
    // and in order.
    EXPECT_EQ(naming->reserved_nodes, (std::vector<string>{"other", "rr1"}));
    EXPECT_EQ(naming->resnodespath.count(), 1);
    EXPECT_EQ(m->build_reservation_list(), (std::vector<string>{"res.1"}));
    EXPECT_EQ(notNaming->resnodespath.count(), 0);
    EXPECT_EQ(m->unaccounted_recovery_steps.count(), 0);
    EXPECT_EQ(m->preemption_recovery_steps.count(), 0);
    EXPECT_EQ(both->display_ref(), refsBoth - 2);
    EXPECT_EQ(log.count("Removing step rr.1.0 from preemption_recovery_steps_list."), 1);
    EXPECT_EQ(log.count("Removing step rr.1.0 from unaccounted_recovery_steps_list."), 1);
    EXPECT_EQ(log.count("Removing step rr.2.0 from unaccounted_recovery_steps_list."), 1);
    EXPECT_EQ(cmFairShare::number_of_processors, processors + 4);

    // Undoes the link between rr1 and res.1 before the reservations leave the global path, so the
    // machine is not left tied to a reservation that has been taken out.
    naming->removeAllMachines();
    daemon->global_reservation_path.dequeue(&id1);
    daemon->global_reservation_path.dequeue(&id2);
}

TEST_F(StartdReports, AMachineRecordThatCannotBeReadChangesOnlyWhatComesBeforeIt) {
    cmMachine* m = machine("trunc1");
    // Gives the report something to do before it reaches the machine record. The VerifyJobs order
    // at the end shows that this earlier part is carried out even though the record then fails.
    m->setFlag(cmMachine::VERIFY_STARTD);
    // Built by hand instead of through report(), because the bytes have to be shortened before
    // they are delivered.
    std::string bytes = srtest::startdReport(specOf("trunc1 " + std::string(kNode)));
    // The record ends in the middle of the machine record.
    std::string cut = srtest::truncated(bytes, srtest::unframe(bytes).size() - 40);
    cutest::LogCapture log;
    // 0 tells the caller that the report failed; a report that was read returns 1.
    EXPECT_EQ(reportBytes(m, cut), 0);
    ASSERT_TRUE(settle());
    EXPECT_TRUE(log.contains("Cannot receive machine update info from startd at trunc1"));
    // The machine must look as if it had not reported: neither flag may be set before the whole
    // record has been read.
    EXPECT_FALSE(m->flagIsSet(cmMachine::STARTD_UP));
    EXPECT_FALSE(m->flagIsSet(cmMachine::STARTD_SEEN));
    EXPECT_TRUE(m->flagIsSet(cmMachine::NOT_VERIFIED));
    EXPECT_FALSE(m->flagIsSet(cmMachine::ON_SERVERPATH));
    // VerifyJobs still went out.
    EXPECT_TRUE(capture->waitFor(1, 10000));
    EXPECT_TRUE(m->flagIsSet(cmMachine::VERIFY_SENT));
}

TEST_F(StartdReports, AMachineWithoutAMachineGroupStillReports) {
    cmMachine* m = machine("nogroup1");
    // Takes away the group the machine was configured with. The missing group is only logged, and
    // availability and filing go on without it.
    m->setConfiguredMachineGroup(nullptr);
    cutest::LogCapture log;
    ASSERT_EQ(report(m, kNode), 1);
    ASSERT_TRUE(settle());
    EXPECT_TRUE(log.contains("Machine nogroup1 has a NULL machine group."));
    EXPECT_TRUE(m->flagIsSet(cmMachine::ON_SERVERPATH));
}

// The pending mark lasts only from the report until the grouping has handled the machine. After
// settle() it is gone again, so the log is the place where both halves can be seen.
TEST_F(StartdReports, AReportMarksTheMachinePendingInItsGroupAndTheGroupingClearsIt) {
    cmMachine* a = machine("pend1");
    ASSERT_EQ(report(a, kNode), 1);
    ASSERT_TRUE(settle());
    cmMachineGroup* g = a->getMachineGroup();
    ASSERT_NE(g, nullptr);
    EXPECT_FALSE(g->isPending(a));
    cutest::LogCapture log(dbg::PARAMS);
    ASSERT_EQ(report(a, kNode), 1);
    ASSERT_TRUE(settle());
    EXPECT_TRUE(log.contains("set machine, [\"pend1\":S], pending in group"));
    EXPECT_TRUE(log.contains("unset machine, [\"pend1\":S], pending in group"));
    // The second report describes the same machine, so the grouping must find the same group
    // again, not replace it.
    EXPECT_EQ(a->getMachineGroup(), g);
    EXPECT_FALSE(g->isPending(a));
}

// ---------------------------------------------------------------- the thread

class ServerPathThread : public StartdReports {
  protected:
    // A startd that is up and a machine that may be on the path.
    void ready(cmMachine* m, double load, const char* start = "TRUE") {
        // Puts the machine in the state a good report leaves behind without sending one, so these
        // tests exercise update_serverpath() alone. The load is set after the fill because kNode
        // carries a load of its own that would overwrite it. MACHPRIO follows adjusted_loadavg,
        // which is why both load fields are set.
        m->lockMachine("test");
        qwpeers::fillSimMachine(specOf(m->name().str() + " " + kNode + " start=" + start), *m);
        m->set_load_average(load);
        m->adjusted_loadavg = static_cast<float>(load);
        m->setFlag(cmMachine::STARTD_UP);
        m->clearFlag(cmMachine::NOT_VERIFIED);
        m->max_starters = 2;
        m->unlockMachine("test");
    }
    void update(cmMachine* m) {
        // update_serverpath() is called with the machine locked. It leaves the filing to a thread,
        // so callers have to settle() before they look at the path.
        m->lockMachine("test");
        m->update_serverpath();
        m->unlockMachine("test");
    }
};

TEST_F(ServerPathThread, TwoChangesBeforeTheThreadRunsStartOneThreadThatFilesTheLater) {
    cmMachine* m = machine("twice1");
    cutest::LogCapture log(dbg::DISPATCH);
    {
        // The thread waits for the server path while the test reads it.
        ReadGuard hold(daemon->serverpath.lock(), "test");
        // As long as this read hold lasts the thread cannot file the machine, which makes sure the
        // second change arrives while the first is still waiting.
        ready(m, 1.0);
        update(m);
        m->lockMachine("test");
        // Only the load changes here, from 1.0 to 4.0. The final MACHPRIO of -4.0 shows that the
        // thread reads the machine when it files it, not when it was started.
        m->adjusted_loadavg = 4.0f;
        m->unlockMachine("test");
        update(m);
        EXPECT_FALSE(m->flagIsSet(cmMachine::ON_SERVERPATH));
    }
    // Must come after the block has released the path: waiting inside it would mean waiting for a
    // thread that the test itself holds up.
    ASSERT_TRUE(settle());
    EXPECT_EQ(log.count("update server path thread with machine twice1"), 1);
    EXPECT_TRUE(m->flagIsSet(cmMachine::ON_SERVERPATH));
    EXPECT_FLOAT_EQ(m->machprio, -4.0f);
    EXPECT_EQ(serverPath(), (std::vector<std::string>{"twice1"}));
}

TEST_F(ServerPathThread, AThreadThatCannotStartIsStartedByTheNextReport) {
    cmMachine* m = machine("retry1");
    cutest::LogCapture log(dbg::DISPATCH);
    // Lets every start under this name fail with -11 until clearStartFailures() is called.
    Thread::failStarts("start_update_serverpath", -11);
    ready(m, 1.0);
    update(m);
    EXPECT_TRUE(log.contains("Cannot start thread for start_update_serverpath. rc = -11"));
    // The flag keeps the change on record. Without it the next update could not tell that a filing
    // is still owed.
    EXPECT_TRUE(m->flagIsSet(cmMachine::SERVERPATH_CHANGE));
    // A start that failed must not stay counted as running, as no thread exists that would take
    // the count down again.
    EXPECT_EQ(cmMachine::serverpathThreadsRunning(), 0);
    Thread::clearStartFailures();
    update(m);
    ASSERT_TRUE(settle());
    EXPECT_TRUE(m->flagIsSet(cmMachine::ON_SERVERPATH));
    EXPECT_FALSE(m->flagIsSet(cmMachine::SERVERPATH_CHANGE));
    // The line is written for each attempt, the failed one included, so 2 means one failure and
    // one success.
    EXPECT_EQ(log.count("update server path thread with machine retry1"), 2);
}

// The columns show the order of the checks. A Down or Drain state or a startd that is not up ends
// the work before MACHPRIO is evaluated, so 7.0 stays. Missing starters or a pending verification
// end it after MACHPRIO (-1.0) but before START. Only then does START decide, and a START that
// cannot be determined keeps the machine off just as FALSE does.
TEST_F(ServerPathThread, AvailabilityDecidesWhetherTheMachineIsFiled) {
    struct {
        const char* name;
        const char* state;
        bool startdUp;
        int starters;
        bool notVerified;
        const char* start;
        bool filed;
        bool startEvaluated;
        float newPrio;  // 7.0: left as it was
    } cases[] = {
        {"idle", "Idle", true, 2, false, "TRUE", true, true, -1.0f},
        {"running", "Running", true, 2, false, "TRUE", true, true, -1.0f},
        {"busy", "Busy", true, 2, false, "TRUE", true, true, -1.0f},
        {"down state", "Down", true, 2, false, "TRUE", false, false, 7.0f},
        {"drained state", "Drain", true, 2, false, "TRUE", false, false, 7.0f},
        {"startd down", "Idle", false, 2, false, "TRUE", false, false, 7.0f},
        {"no starters", "Idle", true, 0, false, "TRUE", false, false, -1.0f},
        {"not verified", "Idle", true, 2, true, "TRUE", false, false, -1.0f},
        {"start false", "Idle", true, 2, false, "FALSE", false, true, -1.0f},
        {"start undetermined", "Idle", true, 2, false, "\"Unknown > 1\"", false, false, -1.0f},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cmMachine* m = machine("av" + std::to_string(n++));
        ready(m, 1.0, c.start);
        m->lockMachine("test");
        m->set_startd_state(string(c.state));
        if (!c.startdUp) m->clearFlag(cmMachine::STARTD_UP);
        m->max_starters = c.starters;
        if (c.notVerified) m->setFlag(cmMachine::NOT_VERIFIED);
        // A value that a load of 1.0 cannot produce, since that gives -1.0. Whether MACHPRIO was
        // evaluated can thus be read from the number.
        m->machprio = m->new_machprio = 7.0f;
        m->unlockMachine("test");
        cutest::LogCapture log(dbg::DISPATCH);
        update(m);
        ASSERT_TRUE(settle());
        EXPECT_EQ(m->flagIsSet(cmMachine::ON_SERVERPATH), c.filed);
        EXPECT_EQ(log.contains("START expression evaluates"), c.startEvaluated);
        EXPECT_FLOAT_EQ(m->new_machprio, c.newPrio);
        // The thread carries the new key over to machprio even when the machine is not filed.
        EXPECT_FLOAT_EQ(m->machprio, m->new_machprio);
        if (std::string(c.start).find("Unknown") != std::string::npos) {
            EXPECT_TRUE(log.contains("start expression cannot be evaluated"));
        }
    }
}

class FailingMachprio : public ServerPathThread {
  protected:
    // The name in the expression stands for nothing the machine or the configuration defines, so
    // the evaluation fails for each machine in this cluster.
    std::string clusterText() const override { return "MACHPRIO = NoSuchValue * 2"; }
};

// A failed MACHPRIO does not keep the machine off the path. It is filed under -1000000000, far
// below what a load would give, so that it is considered last but can still be used.
TEST_F(FailingMachprio, AMachprioThatCannotBeEvaluatedSortsTheMachineLast) {
    cutest::LogCapture log(dbg::DISPATCH);
    cmMachine* m = machine("aa-fail");
    ASSERT_EQ(report(m, kNode), 1);
    ASSERT_TRUE(settle());
    EXPECT_TRUE(log.contains("Cannot evaluate \"MACHPRIO\"for machine aa-fail"));
    EXPECT_FLOAT_EQ(m->machprio, -1000000000.0f);
    EXPECT_TRUE(m->flagIsSet(cmMachine::ON_SERVERPATH));
}

TEST_F(ServerPathThread, TheCloudServerPathFollowsTheKeyOfItsMachines) {
    cmMachine* a = machine("cloud-a");
    cmMachine* b = machine("cloud-b");
    cmMachine* idle = machine("cloud-c");  // never on the server path: no starters
    // Applied to the machine record before it is sent, so the provisioning node arrives with the
    // report like any other value.
    auto provisioned = [](QwMachine& q) { q.set_provision_node(1); };
    ASSERT_EQ(report(a, std::string(kNode) + " load=1.0", provisioned), 1);
    ASSERT_EQ(report(b, std::string(kNode) + " load=2.0", provisioned), 1);
    ASSERT_EQ(report(idle, "cpus=4 load=2.5", provisioned), 1);
    ASSERT_TRUE(settle());
    // Machines with a provisioning node, as the configuration files them.
    for (cmMachine* m : {a, b, idle}) {
        ASSERT_TRUE(m->onCloudServerPath());
        daemon->cloudserverpath.enqueue(m, nullptr);
    }
    EXPECT_EQ(cloudServerPath(), (std::vector<std::string>{"cloud-a", "cloud-b", "cloud-c"}));

    // Re-sorted on the server path by its thread; moved off the path by a
    // report; moved by a started step.
    ASSERT_EQ(report(a, std::string(kNode) + " load=3.0", provisioned), 1);
    ASSERT_TRUE(settle());
    EXPECT_EQ(cloudServerPath(), (std::vector<std::string>{"cloud-b", "cloud-c", "cloud-a"}));
    ASSERT_EQ(report(idle, "cpus=4 load=0.5", provisioned), 1);
    ASSERT_TRUE(settle());
    EXPECT_EQ(cloudServerPath(), (std::vector<std::string>{"cloud-c", "cloud-b", "cloud-a"}));
    // As the load adjustment after a start does it: out of the server path
    // while the key changes.
    daemon->serverpath.dequeue(b);
    b->clearFlag(cmMachine::ON_SERVERPATH);
    b->lockMachine("test");
    b->adjust_loadavg(8);
    b->unlockMachine("test");
    daemon->serverpath.enqueue(b, nullptr);
    b->setFlag(cmMachine::ON_SERVERPATH);
    EXPECT_EQ(cloudServerPath(), (std::vector<std::string>{"cloud-c", "cloud-a", "cloud-b"}));
    EXPECT_EQ(serverPath(), (std::vector<std::string>{"cloud-a", "cloud-b"}));
    // Each is found under the key it is filed by.
    for (cmMachine* m : {a, b, idle}) {
        // find_r searches by key, so it also proves that the entry sits where its present key
        // says. It returns the machine with a reference held, which is given back below.
        cmMachine* found = daemon->cloudserverpath.find_r(m);
        EXPECT_EQ(found, m);
        if (found) found->rel_ref(nullptr);
    }
}

// The report runners apply reports in batches that hold the server path
// shared throughout (a cycle waiting to write gets in only after the batch),
// and the batch files the machines that joined once it gave that hold up,
// together, with no thread each.
TEST_F(ServerPathThread, ABatchOfReportsHoldsThePathOnceAndFilesItsMachinesAtItsEnd) {
    std::vector<cmMachine*> ms;
    for (int i = 0; i < 10; ++i) ms.push_back(machine("batch" + std::to_string(i)));
    // The starting point for showing that the ten reports add no threads.
    const int threadsBefore = Thread::running_thread_count();
    ServerPathBatch::begin();
    std::atomic<bool> wrote{false};
    // Stands in for a negotiation cycle: a writer that arrives while the batch holds the path
    // shared.
    std::thread cycle([&] {
        WriteGuard g(daemon->serverpath.lock(), "test cycle");
        wrote = true;
    });
    // The cycle waits for the batch.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // A negative value shows that the writer is now waiting behind the batch's hold. From here on
    // the reports run with a writer in line, and they must rely on the hold the batch already has.
    // The 30 seconds only keep a failure from hanging.
    while (daemon->serverpath.lock().value() >= 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_LT(daemon->serverpath.lock().value(), 0);
    for (size_t i = 0; i < ms.size(); ++i)
        ASSERT_EQ(report(ms[i], std::string(kNode) + " load=" + std::to_string(0.1 * i)), 1);
    // Applied but not filed: the changes wait in the batch, counted as pending.
    EXPECT_FALSE(wrote.load());
    // All ten changes are counted although no thread was started for them, so whoever waits for
    // the count to reach 0 also waits for the batch.
    EXPECT_EQ(cmMachine::serverpathThreadsRunning(), 10);
    EXPECT_EQ(Thread::running_thread_count(), threadsBefore);  // no server-path thread
    for (cmMachine* m : ms) {
        EXPECT_TRUE(m->flagIsSet(cmMachine::STARTD_UP));
        EXPECT_FALSE(onPath(m));
    }
    // Gives up the shared hold and files the ten machines on this thread. The count is therefore
    // back at 0 on return, and no settle() is needed before the path is read.
    ServerPathBatch::end();
    EXPECT_FALSE(ServerPathBatch::active());
    EXPECT_EQ(cmMachine::serverpathThreadsRunning(), 0);
    // Can only come after the end of the batch: the writer gets the path no earlier, so an earlier
    // join would wait for good.
    cycle.join();
    EXPECT_TRUE(wrote.load());
    std::vector<std::string> expected;
    // The loads rise from 0.0 to 0.9 with the index, so the order by MACHPRIO is the order of
    // creation.
    for (int i = 0; i < 10; ++i) expected.push_back("batch" + std::to_string(i));
    EXPECT_EQ(serverPath(), expected);
}

// Four threads report 48 machines three times over, each thread keeping to its own 12 (thread 1
// has 12 to 23). No machine is reported by two threads, but the server path and the groups are
// shared by all of them.
TEST_F(ServerPathThread, ManyMachinesReportAtOnce) {
    constexpr int kThreads = 4;
    constexpr int kPerThread = 12;
    std::vector<cmMachine*> ms;
    for (int i = 0; i < kThreads * kPerThread; ++i) {
        char name[16];
        // Two digits keep the order by name the same as the order by number, so many09 comes
        // before many10.
        snprintf(name, sizeof name, "many%02d", i);
        ms.push_back(machine(name));
    }
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 3; ++round) {
                for (int i = t * kPerThread; i < (t + 1) * kPerThread; ++i) {
                    // Gives five different loads in a round, so there are many ties, and shifts
                    // them in the next round so that machines are re-sorted while others join.
                    // Machine 7 ends at 0.5 + 0.2 = 0.7.
                    double load = (i % 5) * 0.25 + round * 0.1;
                    if (report(ms[i], std::string(kNode) + " load=" + std::to_string(load)) != 1)
                        ++failures;
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    ASSERT_TRUE(settle());
    EXPECT_EQ(failures.load(), 0);
    std::vector<std::string> path = serverPath();
    ASSERT_EQ(path.size(), ms.size());
    // Larger MACHPRIO (smaller load) first, ties by name.
    std::vector<std::pair<float, std::string>> expected;
    // The negated key sorts ascending with the name as second part, which is the order of the
    // path. It uses the MACHPRIO the machines ended with, so the test checks the sorting and not
    // the arithmetic.
    for (cmMachine* m : ms) expected.push_back({-m->machprio, m->name().str()});
    std::sort(expected.begin(), expected.end());
    for (size_t i = 0; i < path.size(); ++i) EXPECT_EQ(path[i], expected[i].second) << i;
    // Alike machines share a group.
    EXPECT_EQ(ms[0]->getMachineGroup(), ms[47]->getMachineGroup());
}

// The space is made on first demand, so eight first callers race to make it. All must get the same
// pointer, and the one the daemon keeps must be that same one.
TEST(ClusterAvailabilitySpace, ThreadsAskingAtOnceGetTheOneSpace) {
    cm daemon;
    constexpr int kThreads = 8;
    std::vector<ClusterAvailabilityVSpace*> got(kThreads, nullptr);
    std::vector<std::thread> threads;
    // Each thread writes only its own slot of the vector, so the results need no lock until the
    // joins.
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&, i] { got[i] = daemon.getClusterAvailabilityVSpace(); });
    for (auto& t : threads) t.join();
    ASSERT_NE(got[0], nullptr);
    for (ClusterAvailabilityVSpace* s : got) EXPECT_EQ(s, got[0]);
    EXPECT_EQ(daemon.availability_vspace, got[0]);
    EXPECT_TRUE(got[0]->initialized());
    // The values a new space starts with, before any search has set an index.
    EXPECT_EQ(got[0]->current_index, -1);
    EXPECT_EQ(got[0]->best_index, 100000000);
}

}  // namespace
