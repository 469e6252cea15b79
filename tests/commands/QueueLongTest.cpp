// qwq's long listing of one step from its records: what each value shows
// as (completion by state, the word tables, the checkpoint file under its
// directory, the Corvane lines, the priorities of a schedd query), the
// node section of parallel and PVM steps with its hosts, tasks and host
// tree, and the network usage text.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "commands/lib/frame/CommandFrame.h"
#include "commands/lib/frame/ListingRecords.h"
#include "commands/lib/queue/Queue.h"
#include "commands/lib/queue/QueueHistory.h"
#include "commands/lib/queue/QueueListing.h"
#include "commands/lib/queue/QueueLong.h"
#include "commands/support/CapturedOutput.h"
#include "model/ClusterHosts.h"
#include "model/HierarchicalCommunique.h"
#include "model/Job.h"
#include "model/QwMachine.h"
#include "model/QwNetworkUsage.h"
#include "model/Status.h"
#include "model/Step.h"
#include "model/StepVars.h"

namespace {

using cmdtest::captured;

// A step record and its job's, no library objects behind them.
struct Records {
    // The step points at the job inside the same object. A copied Records would still point at the
    // original's job, so the tests build it in place.
    Records() {
        job.version = 10;
        job.owner = const_cast<char*>("alice");
        step.job = &job;
        step.schedd_host = const_cast<char*>("c1n01");
        step.job_no = 42;
    }
    QWQ_JOB job{};
    QWQ_STEP step{};
};

// The value of the first line with that label; "<none>" without one.
std::string value(const std::string& out, const std::string& label) {
    // The colon belongs to the key, so a label that merely begins like another one does not match.
    const std::string key = label + ":";
    size_t at = 0;
    while ((at = out.find(key, at)) != std::string::npos) {
        size_t begin = out.rfind('\n', at);
        begin = begin == std::string::npos ? 0 : begin + 1;
        // The label must be the first thing on its line apart from blanks. A search for
        // "q_sysprio" thus passes over "Previous q_sysprio: 13", where the hit stands behind
        // another word.
        if (out.find_first_not_of(' ', begin) == at) {
            size_t end = out.find('\n', at);
            size_t from = at + key.size();
            // One blank after the colon is dropped and any further one is kept, so a value that
            // itself starts with a blank can be seen. The comparison with end keeps this from
            // running into the next line.
            if (from < end && out[from] == ' ') ++from;
            return out.substr(from, end - from);
        }
        at += key.size();
    }
    // A missing line differs from a line with an empty value, which gives "".
    return "<none>";
}

class QueueLong : public ::testing::Test {
  protected:
    void SetUp() override {
        setenv("TZ", "UTC", 1);
        frame_start("qwq", 0);
        init_default_disp_recs();
        // The two globals change what the listing prints, so a test starts with both off and
        // switches on what it needs.
        schedd_query = 0;
        query_main = 0;
    }
    void TearDown() override { schedd_query = 0; }

    // Mode 4 prints one step. The tests that ask the schedds pass query mode 2 and set
    // schedd_query as well.
    std::string listing(QWQ_STEP* s, int queryMode = 1) {
        return captured([&] { DisplayStepLong(4, s, queryMode, nullptr); });
    }
};

TEST_F(QueueLong, NoStepOrNoJobPrintsNothing) {
    Records r;
    // A step without a job is treated like no step at all: no partial block is printed.
    r.step.job = nullptr;
    EXPECT_EQ(listing(nullptr), "");
    EXPECT_EQ(listing(&r.step), "");
}

TEST_F(QueueLong, CompletionIsShownByState) {
    // The record carries a date and a code in all cases, so an empty value comes from the state
    // alone. States 9 and 13 show the date without the code; 0 and 3 show neither.
    struct Case {
        int state;
        bool date, code;
    } cases[] = {{3, false, false}, {8, true, true},   {9, true, false}, {10, true, true},
                 {12, true, true},  {13, true, false}, {14, true, true}, {0, false, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.state);
        Records r;
        r.step.state = c.state;
        // 86400 seconds is exactly one day after the epoch, midnight in the UTC zone set by SetUp.
        r.step.completion_date = 86400;  // 1970-01-02 00:00:00
        r.step.completion_code = 7;
        const std::string out = listing(&r.step);
        EXPECT_EQ(value(out, "Completion Date"), c.date ? "Fri Jan  2 00:00:00 1970" : "");
        EXPECT_EQ(value(out, "Completion Code"), c.code ? "7" : "");
    }
}

TEST_F(QueueLong, WordsOfTheValues) {
    // Numbers outside a word table differ by field: notification 5 or -1 gives an empty value,
    // while large page 7 falls back to "N". When both usage flags are set, "slice_not_shared" wins
    // over "not_shared". A negative bulk transfer counts as "No".
    struct Case {
        const char* label;
        // Lambdas without captures convert to this plain function pointer, so a case can change
        // the record in its own way.
        void (*set)(QWQ_STEP&);
        const char* shown;
    } cases[] = {
        {"Notifications", [](QWQ_STEP& s) { s.notification = 0; }, "Always"},
        {"Notifications", [](QWQ_STEP& s) { s.notification = 4; }, "Complete"},
        {"Notifications", [](QWQ_STEP& s) { s.notification = 5; }, ""},
        {"Notifications", [](QWQ_STEP& s) { s.notification = -1; }, ""},
        {"Large Page", [](QWQ_STEP& s) { s.large_page = 0; }, "N"},
        {"Large Page", [](QWQ_STEP& s) { s.large_page = 1; }, "Y"},
        {"Large Page", [](QWQ_STEP& s) { s.large_page = 2; }, "M"},
        {"Large Page", [](QWQ_STEP& s) { s.large_page = 7; }, "N"},
        {"SMT required", [](QWQ_STEP& s) { s.smt_required = 0; }, "no"},
        {"SMT required", [](QWQ_STEP& s) { s.smt_required = 1; }, "yes"},
        {"SMT required", [](QWQ_STEP& s) { s.smt_required = 2; }, "as_is"},
        {"Checkpointable", [](QWQ_STEP& s) { s.checkpoint = 2; }, "no"},
        {"Checkpointable", [](QWQ_STEP& s) { s.checkpoint = 3; }, "yes"},
        {"Checkpointable", [](QWQ_STEP& s) { s.checkpoint = 5; }, "interval"},
        {"Favored Job", [](QWQ_STEP& s) { s.flags = qwq_flag::FAVORED; }, "Yes"},
        {"Favored Job", [](QWQ_STEP&) {}, "No"},
        {"Bulk Transfer", [](QWQ_STEP& s) { s.bulk_transfer = -1; }, "No"},
        {"Bulk Transfer", [](QWQ_STEP& s) { s.bulk_transfer = 2; }, "Yes"},
        {"Virtual Image Size", [](QWQ_STEP& s) { s.image_size = 0; }, "0 b"},
        {"Virtual Image Size", [](QWQ_STEP& s) { s.image_size = 1; }, "1.000 kb"},
        {"Node Usage",
         [](QWQ_STEP& s) { s.flags = qwq_flag::USAGE_NOT_SHARED | qwq_flag::USAGE_SLICE_NOT_SHARED; },
         "slice_not_shared"},
        {"Node Usage", [](QWQ_STEP& s) { s.flags = qwq_flag::USAGE_NOT_SHARED; }, "not_shared"},
        {"Node Usage", [](QWQ_STEP&) {}, "shared"},
        {"Step Type",
         [](QWQ_STEP& s) {
             s.step_type = 1;
             s.mpich = 1;
             s.flags = qwq_flag::INTERACTIVE;
         },
         "MPICH Parallel (Interactive)"},
        {"Step Type",
         [](QWQ_STEP& s) {
             // Type 9 has no word, so the suffix stands alone. Its leading blank survives because
             // value drops just one of the two blanks after the colon.
             s.step_type = 9;
             s.flags = qwq_flag::INTERACTIVE;
         },
         " (Interactive)"},
        {"Step Type", [](QWQ_STEP& s) { s.step_type = 2; }, "PVM3"},
    };
    for (const Case& c : cases) {
        // A new record for each case keeps one case's flags out of the next.
        Records r;
        c.set(r.step);
        EXPECT_EQ(value(listing(&r.step), c.label), c.shown) << c.label << " " << c.shown;
    }
}

TEST_F(QueueLong, TheCheckpointFileStandsUnderItsDirectoryUnlessAbsolute) {
    // The two parts are joined by exactly one slash, whether or not the directory ends in one. An
    // absolute file name ignores the directory, a null or empty directory leaves the name as it
    // is, and a missing file name leaves "/ck/".
    struct Case {
        const char* dir;
        const char* file;
        const char* shown;
    } cases[] = {{"/ck", "f1", "/ck/f1"},
                 {"/ck/", "f1", "/ck/f1"},
                 {"/ck", "/abs/f1", "/abs/f1"},
                 {nullptr, "f1", "f1"},
                 {"", "f1", "f1"},
                 {"/ck", nullptr, "/ck/"}};
    for (const Case& c : cases) {
        Records r;
        r.step.ckpt_dir = const_cast<char*>(c.dir);
        r.step.ckpt_file = const_cast<char*>(c.file);
        EXPECT_EQ(value(listing(&r.step), "Checkpoint File"), c.shown) << c.shown;
    }
}

TEST_F(QueueLong, ACorvaneJobShowsItsIdAndSubdirectory) {
    Records r;
    r.step.ckpt_file = const_cast<char*>("f1");
    std::string out = listing(&r.step);
    EXPECT_EQ(value(out, "Corvane Job"), "no");
    EXPECT_EQ(value(out, "Corvane JobID"), "<none>");
    EXPECT_EQ(value(out, "Checkpoint SubDir"), "<none>");
    EXPECT_EQ(value(out, "Checkpoint File"), "f1");
    // The flag swaps lines rather than adding to them: the same "f1" moves from "Checkpoint File"
    // to "Checkpoint SubDir", and the job id line appears.
    r.step.corvane = 1;
    r.step.corvane_job_id = 77;
    out = listing(&r.step);
    EXPECT_EQ(value(out, "Corvane Job"), "yes");
    EXPECT_EQ(value(out, "Corvane JobID"), "77");
    EXPECT_EQ(value(out, "Checkpoint SubDir"), "f1");
    EXPECT_EQ(value(out, "Checkpoint File"), "<none>");
}

TEST_F(QueueLong, TheSchedulersPrioritiesAreLeftEmptyForTheSchedds) {
    Records r;
    r.step.system_priority = 11;
    r.step.q_sysprio = 12;
    r.step.prev_q_sysprio = 13;
    r.job.queue_key = 42;
    std::string out = listing(&r.step);
    // Matching three whole lines at once also fixes their order and that nothing stands between
    // them.
    EXPECT_NE(out.find("    System Priority: 11\n          q_sysprio: 12\n Previous q_sysprio: 13\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("      Job Queue Key: \n"), std::string::npos);
    // The record is unchanged; the switch and query mode 2 make the priorities empty and let the
    // queue key show, 42 padded with zeros to six digits.
    schedd_query = 1;
    out = listing(&r.step, 2);
    // The blanks count here: "System Priority:" ends at the colon, while the two lines below it
    // keep one blank after theirs.
    EXPECT_NE(out.find("    System Priority:\n          q_sysprio: \n Previous q_sysprio: \n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("      Job Queue Key: 000042\n"), std::string::npos);
}

TEST_F(QueueLong, AStepWithoutReservationOrLimitsShowsEmptyValues) {
    Records r;
    const std::string out = listing(&r.step);
    // Two blanks follow the colon: one belongs to the label, the other separates the id from its
    // binding and stays when both are empty. With both set, the last check of this test reads
    // "c1n01.3.r (soft)".
    EXPECT_NE(out.find("     Reservation ID:  \n"), std::string::npos);
    EXPECT_NE(out.find("  Requested Res. ID:  \n"), std::string::npos);
    EXPECT_NE(out.find("    Ckpt Hard Limit: \n    Ckpt Soft Limit: \n"), std::string::npos);
    EXPECT_NE(out.find("Wall Clk Hard Limit: \nWall Clk Soft Limit: \n"), std::string::npos);
    EXPECT_NE(out.find("Negotiator Messages: \n      Bulk Transfer: No\n"), std::string::npos);
    // A serial step without machines still has its host line, empty.
    EXPECT_EQ(value(out, "Allocated Host"), "");
    // A block of a serial step ends with its networking lines.
    EXPECT_EQ(out.substr(out.size() - 22), "Stripe Min Networks: \n");
    r.step.reservation_id = const_cast<char*>("c1n01.3.r");
    r.step.reservation_binding = const_cast<char*>("(soft)");
    EXPECT_EQ(value(listing(&r.step), "Reservation ID"), "c1n01.3.r (soft)");
}

// ---------------------------------------------------------------- the node section

const std::string kSeparator = std::string(80, '-') + "\n";

// A node of the records with two machines and a task of two instances.
struct ParallelRecords : Records {
    // Links the records from step to node to machines and tasks, by pointers to members of this
    // same object, so it must not be copied or moved. The separate mm records are the instances'
    // own machines, apart from the node's m1 and m2.
    ParallelRecords() {
        step.step_type = 1;
        // With this word the listing shows the node minimum and maximum; "UNLIMITED" replaces them
        // by the total of tasks.
        step.blocking = const_cast<char*>("UNSPECIFIED");
        m1 = {const_cast<char*>("n1"), nullptr, const_cast<char*>("SOME_RUNNING"), 0, nullptr};
        m2 = {const_cast<char*>("n2"), nullptr, const_cast<char*>("RUNNING"), 0, nullptr};
        machines[0] = &m1;
        machines[1] = &m2;
        node.node_min = 2;
        node.node_max = 2;
        node.machine_count = 2;
        node.machines = machines;
        // Only the addresses of mm1 and mm2 are stored here, so filling them on the lines after is
        // in time. The last entry points back to the task.
        i1 = {0, nullptr, &mm1, 0, nullptr, &task};
        i2 = {1, nullptr, &mm2, 0, nullptr, &task};
        mm1 = {const_cast<char*>("n1.example.com"), nullptr, nullptr, 0, nullptr};
        mm2 = {const_cast<char*>("n2"), nullptr, nullptr, 0, nullptr};
        instances[0] = &i1;
        instances[1] = &i2;
        task.task_kind = 0;
        task.instance_count = 2;
        task.instances = instances;
        tasks[0] = &task;
        node.task_count = 1;
        node.tasks = tasks;
        nodes[0] = &node;
        step.node_count = 1;
        step.nodes = nodes;
    }
    QWQ_MACH m1{}, m2{}, mm1{}, mm2{};
    // The arrays have one place more than their counts. It stays null, so a list also ends
    // properly for code that walks up to a null entry.
    QWQ_MACH* machines[3] = {};
    QWQ_TASK_INST i1{}, i2{};
    QWQ_TASK_INST* instances[3] = {};
    QWQ_TASK task{};
    QWQ_TASK* tasks[2] = {};
    QWQ_NODE node{};
    QWQ_NODE* nodes[2] = {};
};

// Returns everything from the marker to the end, so a comparison with it also catches text that
// follows what was expected.
std::string after(const std::string& out, const std::string& from) {
    size_t at = out.find(from);
    return at == std::string::npos ? std::string("<none>") : out.substr(at);
}

TEST_F(QueueLong, AParallelStepListsItsNodeHostsAndTasks) {
    ParallelRecords r;
    // The hosts end in two colons because no state is shown without a schedd query. The task
    // instances read short host, number, CPUs: "n1.example.com" with number 0 and no CPU list
    // becomes "n1:0:".
    const std::string expected = kSeparator +
                                 "Node\n----\n\n"
                                 "   Name            : \n"
                                 "   Requirements    : \n"
                                 "   Preferences     : \n"
                                 "   Node minimum    : 2\n"
                                 "   Node maximum    : 2\n"
                                 "   Node actual     : 2\n"
                                 "   Allocated Hosts : n1::\n"
                                 "                   + n2::\n"
                                 "\n   Task\n   ----\n\n"
                                 "      Num Task Inst: 2\n"
                                 "      Task Instance: n1:0:\n"
                                 "      Task Instance: n2:1:\n" +
                                 kSeparator;
    EXPECT_EQ(after(listing(&r.step), kSeparator), expected);
}

TEST_F(QueueLong, WithTheScheddsTheHostsShowTheirStateAndTree) {
    ParallelRecords r;
    // The tree is printed for this step because a fan-out is set; the end of the test sets it to 0
    // and the tree disappears.
    r.step.fan_out = 2;
    schedd_query = 1;
    const std::string out = listing(&r.step, 2);
    // The first machine's record says "SOME_RUNNING", yet its line shows "RUNNING".
    EXPECT_NE(out.find("   Allocated Hosts : n1:RUNNING:\n                   + n2:RUNNING:\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(after(out, "Job Step Status"),
              "Job Step Status on Allocated Hosts \n----------------------------------\n\n"
              "    n1:RUNNING\n    n2:RUNNING\n");
    // The tree's list is left empty for the next step.
    EXPECT_EQ(step_all_machines.size(), 0);
    // The other records and the schedd query stay as they were, so the missing tree is due to the
    // fan-out alone.
    r.step.fan_out = 0;
    EXPECT_EQ(after(listing(&r.step, 2), "Job Step Status"), "<none>");
}

TEST_F(QueueLong, BlockingShowsTotalTasksInsteadOfTheNodeRange) {
    ParallelRecords r;
    r.step.blocking = const_cast<char*>("UNLIMITED");
    std::string out = listing(&r.step);
    EXPECT_NE(out.find("   Blocking        : UNLIMITED\n   Total Tasks     : 2\n   Node actual"),
              std::string::npos)
        << out;
    // The range and the blocking lines exclude each other, so the absence of one is checked as
    // well as the presence of the other.
    EXPECT_EQ(out.find("Node minimum"), std::string::npos);
    // No blocking word at all is treated like "UNSPECIFIED": the range comes back and no
    // "Blocking" line is printed.
    r.step.blocking = nullptr;
    out = listing(&r.step);
    EXPECT_NE(out.find("Node minimum"), std::string::npos);
    EXPECT_EQ(out.find("Blocking"), std::string::npos);
}

TEST_F(QueueLong, NodesWithoutMachinesTasksOrInstances) {
    ParallelRecords r;
    // The count stays 2 while the list is gone. "Node actual" follows the count, and the host line
    // is still printed, with nothing after its colon.
    r.node.machines = nullptr;
    r.task.instances = nullptr;
    // A task without instances keeps its "Task Instance" line, with an empty value.
    r.task.instance_count = 0;
    std::string out = listing(&r.step);
    EXPECT_NE(out.find("   Node actual     : 2\n   Allocated Hosts :\n\n"), std::string::npos)
        << out;
    EXPECT_NE(out.find("      Num Task Inst: 0\n      Task Instance: \n"), std::string::npos);
    // No nodes: the separator alone.
    r.step.node_count = 0;
    // Count and list are cleared together, so nothing is left to walk; a parallel step still
    // closes with one separator after its last ordinary line.
    r.step.nodes = nullptr;
    out = listing(&r.step);
    EXPECT_EQ(after(out, "Stripe Min Networks"), "Stripe Min Networks: \n" + kSeparator);
}

// A scale-across step listed with -x at its main cluster: one tree for each
// cluster that assigned hosts, in the step's fan-out or, when it names
// none, the default one; the clusters without hosts (none assigned, or no
// assignment known) are named at the end.
TEST_F(QueueLong, AScaleAcrossStepShowsOneTreeACluster) {
    // The orders fit a tree read branch by branch. With fan-out 2, h0 has h1 and h2 below it, h3
    // goes under h1 and h4 under h2, which reads h0 h1 h3 h2 h4. With 4 the other hosts stand
    // directly under h0, and with 1 they form a chain, so both read in plain order.
    struct Case {
        int fanOut;
        const char* east;  // the order of its five hosts
    } cases[] = {
        {0, "h0 h1 h3 h2 h4"},  // the default fan-out, 2
        {4, "h0 h1 h2 h3 h4"},
        {1, "h0 h1 h2 h3 h4"},
    };
    // The first case relies on this default; with another value its expected order would be wrong,
    // so the test stops here.
    ASSERT_EQ(HierarchicalCommunique::global_fanout, 2);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fanOut);
        ParallelRecords r;
        Job* job = Job::createNew();
        // The reference keeps the job, and the step added to it, alive until rel_ref at the end of
        // the loop.
        job->get_ref("test");
        Step* step = Step::createNew();
        step->setId(string("c1n01.42.0"));
        step->stepVars().setFlags(0x200);
        job->addStep(step);
        // The entries pushed to clusterHosts below pair with these names by position: the first is
        // east, the second west, and north has none.
        for (const char* name : {"east", "west", "north"}) step->clusters().insert(string(name));
        auto east = std::make_unique<ClusterHosts>();
        for (int i = 0; i < 5; ++i) {
            auto* m = new QwMachine;
            m->setName(string(("h" + std::to_string(i)).c_str()));
            MachineStatusList::cursor_t at;
            // One host gets a different state, so a tree that printed the same state for all hosts
            // would be noticed.
            east->hosts.insert_last(m, at)->setState(i == 4 ? Status::STARTING : Status::RUNNING);
        }
        east->machineCount = 5;
        // The list takes ownership; east is empty after the move and must not be used again.
        step->clusterHosts().push_back(std::move(east));
        step->clusterHosts().push_back(std::make_unique<ClusterHosts>());  // west: none
        r.step.library_step = step;
        r.step.fan_out = c.fanOut;
        schedd_query = 1;
        query_main = 1;

        const std::string out = listing(&r.step, 2);
        std::string hosts;
        const std::string tree =
            after(out, "\nJob Step Status on Allocated Hosts, from cluster east\n");
        // Collects the two-character host names in the order they are printed. The hit includes
        // four blanks of indentation, so the name starts at + 4, and the next search begins one
        // character further on.
        for (size_t at = tree.find("    h"); at != std::string::npos;
             at = tree.find("    h", at + 1))
            hosts += (hosts.empty() ? "" : " ") + tree.substr(at + 4, 2);
        EXPECT_EQ(hosts, c.east) << out;
        EXPECT_NE(tree.find("    h4:STARTING\n"), std::string::npos) << out;
        EXPECT_EQ(out.find("from cluster west"), std::string::npos);
        // Clusters are named in the step's own order. An entry without hosts (west) and a missing
        // entry (north) are reported alike.
        const std::string last = "\nNo hosts received from the following clusters: west, north\n";
        // Taking the smaller size keeps the subtraction from wrapping below zero when the output
        // is shorter than the line, so the check fails with a message rather than an exception.
        EXPECT_EQ(out.substr(out.size() - std::min(out.size(), last.size())), last);
        EXPECT_EQ(step_all_machines.size(), 0);
        // The record must let go of the step before the job is released, since it would otherwise
        // point at an object that may be gone.
        r.step.library_step = nullptr;
        job->rel_ref("test");
        // TearDown resets schedd_query alone, so this test puts query_main back itself.
        query_main = 0;
    }
}

TEST_F(QueueLong, APvmStepShowsItsMachinesWithoutTasks) {
    ParallelRecords r;
    // The node still has its task and instances, but with this type they are left out, and the
    // hosts get "-1" after their colons.
    r.step.step_type = 2;
    const std::string out = listing(&r.step);
    EXPECT_NE(out.find("   Allocated Hosts : n1::-1\n                   + n2::-1\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("Num Task Inst"), std::string::npos);
    // Nothing follows the last machine.
    const std::string last = "                   + n2::-1\n";
    // A shorter output would make the start of the substring below wrap around, so the test stops
    // here instead.
    ASSERT_GE(out.size(), last.size());
    EXPECT_EQ(out.substr(out.size() - last.size()), last);
}

TEST_F(QueueLong, AMasterTaskShowsWhatItRuns) {
    ParallelRecords r;
    // Kind 1 changes the heading from "Task" to "Master Task" and adds the two lines on the
    // executable above the instance count. The base records use kind 0.
    r.task.task_kind = 1;
    r.task.executable = const_cast<char*>("/bin/run");
    r.task.exec_args = const_cast<char*>("-n 2");
    const std::string out = listing(&r.step);
    EXPECT_NE(out.find("\n   Master Task\n   -----------\n\n      Executable   : /bin/run\n"
                       "      Exec Args    : -n 2\n      Num Task Inst: 2\n"),
              std::string::npos)
        << out;
}

TEST_F(QueueLong, NetworkUsagesStandUnderTheValueColumn) {
    // The text puts the network id before the parentheses and instances, protocol, mode, windows
    // and reserved inside. Mode 0 is written "US" and 1 "IP", so this one becomes
    // "0(1,mpi,US,1,0)".
    QwNetworkUsage a;
    a.network_id = 0;
    a.instances = 1;
    a.protocol = "mpi";
    a.mode_value = 0;
    a.windows_per_instance = 1;
    a.reserved = 0;
    QwNetworkUsage b;
    // A usage that names no particular network shows this constant, printed as -1.
    b.network_id = QwNetworkUsage::BY_TYPE;
    b.instances = 2;
    b.protocol = "lapi";
    b.mode_value = 1;
    b.windows_per_instance = 0;
    b.reserved = 5;
    string out;
    // Entries end in a comma and a newline, the last one too. From the second on they are indented
    // by 21 blanks, the width of a label such as "    System Priority: ", so they line up with the
    // first.
    FormatNetworkUsage({a, b}, out);
    EXPECT_EQ(std::string(out.c_str()),
              "0(1,mpi,US,1,0),\n" + std::string(21, ' ') + "-1(2,lapi,IP,0,5),\n");
    // The string still holds the previous text: an empty list must clear it, not leave it or
    // append to it.
    FormatNetworkUsage({}, out);
    EXPECT_EQ(std::string(out.c_str()), "");
}

}  // namespace
