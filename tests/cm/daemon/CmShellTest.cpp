// The central manager's process shell inside one process: the command line,
// the parameters and their bounds, the scheduler chosen by type, the
// reconfiguration that SIGHUP asks for, and the small helpers.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cfloat>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "cm/daemon/cm.h"
#include "cm/records/FairShareRecord.h"
#include "cm/records/FairShareTable.h"
#include "cm/records/JobKeys.h"
#include "cm/sched/API_scheduler.h"
#include "cm/sched/Hard.h"
#include "cm/sched/HoldandDefer.h"
#include "cm/sched/Scheduler.h"
#include "cm/support/CmTestSupport.h"
#include "config/QwCluster.h"
#include "config/QwConfig.h"
#include "config/QwMasterConfig.h"
#include "peers/PrivateMunge.h"
#include "support/FileText.h"
#include "trans/Machine.h"
#include "trans/TransActionCounter.h"

using cmtest::ShellFixture;
using qwtest::readFile;

// ---------------------------------------------------------------- wall-clock extension

TEST(CmWallClockLimit, ExtensionsShortenLengthenAndSaturateOnlyOnOverflow) {
    // The results lie in the range of a signed 32-bit number. An old limit of 2147483647 is still
    // a limit and survives an extension of 0, while 2147483648, one more, already answers -1. A
    // negative sum ends at 0 and not below: 100 - 1000 = -900 gives 0, because -1 would read as no
    // limit at all.
    struct Case {
        int64_t oldLimit;
        int64_t extension;
        // Either -1 for no limit, or 0 to 2147483647. 2147483646 + 5 = 2147483651 is therefore cut
        // to 2147483647.
        int64_t expected;
    } cases[] = {
        {2147483648LL, 0, -1},  // beyond 32 bits: no limit to extend
        {2147483648LL, -100, -1},
        {100, 50, 150},
        {2147483646LL, 5, 2147483647LL},  // carried past the largest limit
        {100, -10, 90},                   // a shortened limit stays a limit
        {100, -100, 0},
        {100, -1000, 0},  // used up, never "no limit"
        {0, 0, 0},
        {2147483647LL, 0, 2147483647LL},
        {100, INT64_MAX, 2147483647LL},  // the sum overflows 64 bits
        {100, INT64_MIN, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(extend_wall_clock_limit(c.oldLimit, c.extension), c.expected)
            << c.oldLimit << " + " << c.extension;
}

// ---------------------------------------------------------------- command line

TEST(CmCommandLine, OptionsAndTheirFaults) {
    // The members after ok have defaults, so a row for a refused command line needs only its
    // arguments and false.
    struct Case {
        std::vector<std::string> args;
        bool ok;
        std::string config = "", log = "", machine = "", bind = "", failThread = "";
        // -99 is what the options hold when no result was given, both without --fail-thread-start
        // and with a thread name that has no colon and number after it.
        int failRc = -99;
    } cases[] = {
        {{}, true, "", "", "", "", "", -99},
        {{"-f", "a.cfg", "-l", "-", "-n", "node07", "-b", "127.0.0.1"},
         true,
         "a.cfg",
         "-",
         "node07",
         "127.0.0.1",
         "",
         -99},
        {{"--fail-thread-start", "negotiateThread"}, true, "", "", "", "", "negotiateThread", -99},
        {{"--fail-thread-start", "negotiateThread:-11"},
         true,
         "",
         "",
         "",
         "",
         "negotiateThread",
         -11},
        {{"--fail-thread-start", "negotiateThread:5"}, false},  // not a failure result
        {{"--fail-thread-start", ":-11"}, false},
        // A master's command line: -f alone or before an option is the foreground.
        {{"-f"}, true},
        {{"-f", "-c", "/var/comm", "-C", "/tmp"}, true},
        {{"-f", "-c"}, false},
        {{"-C"}, false},
        {{"-f", ""}, false},
        {{"-x"}, false},
        {{"extra"}, false},
    };
    // The parser also takes the configuration file and the machine name from these variables.
    // Values left in the environment would turn up in the rows that expect empty strings.
    unsetenv("QW_CONFIG");
    unsetenv("QW_MACHINE_NAME");
    for (const Case& c : cases) {
        // Element 0 is the program's name, as in a real argv; the rows list only what follows it.
        std::vector<std::string> args = {"Quern_negotiator"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        // The pointers lead into the strings of args, so args must not grow or be reassigned while
        // argv is in use. There is no null entry at the end: only the count handed to parse()
        // bounds the array.
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        CmOptions o;
        std::string why;
        bool ok = o.parse(static_cast<int>(argv.size()), argv.data(), &why);
        std::string shown = args.size() > 1 ? args[1] : "(none)";
        ASSERT_EQ(ok, c.ok) << shown << ": " << why;
        // A refused command line has to come with a reason. Its other fields are not compared,
        // since parsing may have stopped halfway.
        if (!ok) {
            EXPECT_FALSE(why.empty());
            continue;
        }
        EXPECT_EQ(o.configFile, c.config) << shown;
        EXPECT_EQ(o.logFile, c.log) << shown;
        EXPECT_EQ(o.machineName, c.machine) << shown;
        EXPECT_EQ(o.bindAddress, c.bind) << shown;
        EXPECT_EQ(o.failThread, c.failThread) << shown;
        EXPECT_EQ(o.failThreadRc, c.failRc) << shown;
    }
    // The table has no columns for the two directories, so the master's command line is parsed
    // once more to see them. The -f is followed by another option and so does not take "-c" as a
    // file name: configFile stays empty. The null third argument shows that a caller may do
    // without the reason.
    char a0[] = "Quern_negotiator", a1[] = "-f", a2[] = "-c", a3[] = "/var/comm", a4[] = "-C",
         a5[] = "/tmp";
    char* argv[] = {a0, a1, a2, a3, a4, a5};
    CmOptions o;
    ASSERT_TRUE(o.parse(6, argv, nullptr));
    EXPECT_EQ(o.configFile, "");
    EXPECT_EQ(o.commDirectory, "/var/comm");
    EXPECT_EQ(o.directory, "/tmp");
}

// Both blocks run with the two variables set and differ only in their arguments. Each makes its
// own CmOptions, so that nothing of the first parse is carried into the second.
TEST(CmCommandLine, EnvironmentGivesConfigurationAndNameAndOptionsWin) {
    setenv("QW_CONFIG", "/env/quern.cfg", 1);
    setenv("QW_MACHINE_NAME", "envnode", 1);
    {
        char a0[] = "Quern_negotiator";
        char* argv[] = {a0};
        CmOptions o;
        ASSERT_TRUE(o.parse(1, argv, nullptr));
        EXPECT_EQ(o.configFile, "/env/quern.cfg");
        EXPECT_EQ(o.machineName, "envnode");
    }
    {
        // Here -f is followed by a word that is not an option and therefore names the
        // configuration file.
        char a0[] = "Quern_negotiator", a1[] = "-f", a2[] = "mine.cfg", a3[] = "-n", a4[] = "me";
        char* argv[] = {a0, a1, a2, a3, a4};
        CmOptions o;
        ASSERT_TRUE(o.parse(5, argv, nullptr));
        EXPECT_EQ(o.configFile, "mine.cfg");
        EXPECT_EQ(o.machineName, "me");
    }
    // The environment belongs to the whole process; left set, the variables would reach the tests
    // that run after this one.
    unsetenv("QW_CONFIG");
    unsetenv("QW_MACHINE_NAME");
}

// ---------------------------------------------------------------- parameters

TEST(CmParameters, IntervalsBelowTheCycleDelayAndTimerPeriods) {
    // D in the rows is MIN_CM_CYCLE_DELAY. With D = 10 a rescan interval of 5 is replaced by 3 *
    // 10 = 30 and a hold interval of 0 by 5 * 10 = 50. With D = 1000000000 the products 3000000000
    // and 5000000000 pass the largest 32-bit number and are held at 2147483647.
    struct Case {
        const char* lines;
        int rescan;
        int hold;
        const char* rescanMessage;  // null: none expected
        const char* holdMessage;
        // Configured in seconds, kept in milliseconds: 60 becomes 60000 and 7 becomes 7000.
        // 3000000 seconds would be 3000000000 ms and is held at 2147483647.
        int machineUpdateMs;
        int rebalanceMs;
    } cases[] = {
        // A rescan interval below D becomes 3 D; exactly D stays.
        {"MIN_CM_CYCLE_DELAY = 10\nCM_RESCAN_QUEUE_INTERVAL = 5\nCM_PARALLEL_HOLD_INTERVAL = 0", 30,
         50, "Invalid Negotiator Rescan Queue Interval = 5 specified",
         "Negotiator Parallel Hold Interval not specified, default of 50 will be used.", 300000, 0},
        {"MIN_CM_CYCLE_DELAY = 10\nCM_RESCAN_QUEUE_INTERVAL = 10\nCM_PARALLEL_HOLD_INTERVAL = 10",
         10, 10, nullptr, nullptr, 300000, 0},
        // D = 0: every interval is at least D.
        {"MIN_CM_CYCLE_DELAY = 0\nCM_RESCAN_QUEUE_INTERVAL = 0\nCM_PARALLEL_HOLD_INTERVAL = 0", 0,
         0, nullptr, nullptr, 300000, 0},
        // 3 D and 5 D, and periods in milliseconds, held at what a timer takes.
        {"MIN_CM_CYCLE_DELAY = 1000000000\nCM_RESCAN_QUEUE_INTERVAL = 1\n"
         "CM_PARALLEL_HOLD_INTERVAL = 1\nMACHINE_UPDATE_INTERVAL = 2147483647\n"
         "CM_RECALCULATE_SYSPRIO_INTERVAL = 3000000",
         2147483647, 2147483647, "Invalid Negotiator Rescan Queue Interval = 1 specified",
         "default of 2147483647 will be used", 2147483647, 2147483647},
        {"MACHINE_UPDATE_INTERVAL = 60\nCM_RECALCULATE_SYSPRIO_INTERVAL = 7", 15, 25, nullptr,
         nullptr, 60000, 7000},
        {"MACHINE_UPDATE_INTERVAL = 0", 15, 25, nullptr, nullptr, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lines);
        // Each row gets a fixture, and with it a daemon and a log, of its own, so the counts below
        // see the messages of one configuration only.
        ShellFixture f(c.lines);
        ASSERT_EQ(f.initialize(), 0);
        ASSERT_EQ(f.daemon().config(), 0);
        cm& d = f.daemon();
        EXPECT_EQ(d.rescan_interval, c.rescan);
        EXPECT_EQ(d.assigned_queue.delay(), c.hold);
        EXPECT_EQ(d.monitor_machines.interval(), c.machineUpdateMs);
        EXPECT_EQ(d.rebalance.interval(), c.rebalanceMs);
        // An expected message is looked up with its value. Where none is expected, only its fixed
        // beginning is looked up, so that the message would be noticed whatever value it carried.
        if (c.rescanMessage)
            EXPECT_EQ(f.log().count(c.rescanMessage), 1);
        else
            EXPECT_EQ(f.log().count("Invalid Negotiator Rescan Queue Interval"), 0);
        if (c.holdMessage)
            EXPECT_EQ(f.log().count(c.holdMessage), 1);
        else
            EXPECT_EQ(f.log().count("Negotiator Parallel Hold Interval not specified"), 0);
        // The report shows the interval in force and not the one written in the file: 30 in the
        // first row, where the file says 5.
        EXPECT_EQ(f.log().count("CM Rescan Queue Interval = " + std::to_string(c.rescan)), 1);
    }
}

// The values are checked twice: in the daemon's members, and in the lines the daemon logs about
// them, whose order counts as well. Lines for settings the file leaves out must show the defaults.
TEST(CmParameters, CopiedValuesAndTheirReportLinesInOrder) {
    ShellFixture f(
        "MIN_CM_CYCLE_DELAY = 3\nMAX_CM_CYCLE_DELAY = 40\nCM_REMOVE_COMPLETED_INTERVAL = 77\n"
        "CM_REJECT_DEFER_INTERVAL = 88\nCM_LOADAVG_INCREMENT = 0.25\nRXQ_SUPPORT = true\n"
        "MACHPRIO = 0 - (LoadAvg)\nSYSPRIO = 0 - (QDate)");
    ASSERT_EQ(f.initialize(), 0);
    ASSERT_EQ(f.daemon().config(), 0);
    cm& d = f.daemon();
    EXPECT_EQ(d.min_cycle_delay.load(), 3);
    EXPECT_EQ(d.dispatch_interval.load(), 40);
    EXPECT_EQ(d.inactive_queue.delay(), 77);
    EXPECT_EQ(d.reject_queue.delay(), 88);
    EXPECT_DOUBLE_EQ(d.loadavg_increment, 0.25);
    // The limit of 64 comes with RXQ_SUPPORT = true. With an empty set of lines, as in the next
    // test, the member holds 2147483647 instead.
    EXPECT_EQ(d.max_steps_running_per_machine, 64);

    // Neither the rescan nor the hold interval is set here, and D is 3. Their 15 and 25 are thus
    // defaults of their own and not multiples of D, which would be 9 and 15.
    const char* order[] = {"Min_CM_cycle_delay = 3",
                           "Max_CM_cycle_delay = 40",
                           "The Hold_and_Defer scheduler will be used.",
                           "CM Rescan Queue Interval = 15",
                           "Negotiator Parallel Hold Interval = 25",
                           "CM Remove Completed Interval = 77",
                           "CM Reject Defer Interval = 88",
                           "CM Loadavg Increment = 0.250000",
                           "Machine Update Interval = 300",
                           "CM Recalculate sysprio Interval = 0",
                           "RXQ(init_params): max_steps_running_per_machine is being set to 64.",
                           "QUERN_NEGOTIATOR STARTING UP"};
    // Starting at -1 lets the first text stand at index 0. Each further text must stand strictly
    // later, so two of them on one log line would fail too.
    int last = -1;
    for (const char* text : order) {
        int at = f.log().find(text);
        EXPECT_GT(at, last) << text;
        last = at;
    }
    // Both expressions were written: no default is installed.
    EXPECT_EQ(f.log().count("expression not specified in config file"), 0);
}

TEST(CmParameters, MissingPriorityExpressionsGetTheirDefaults) {
    ShellFixture f("");
    ASSERT_EQ(f.initialize(), 0);
    ASSERT_EQ(f.daemon().config(), 0);
    EXPECT_EQ(f.log().count("\"MACHPRIO\" expression not specified in config file"), 1);
    EXPECT_EQ(f.log().count("\"SYSPRIO\" expression not specified in config file"), 1);
    // The defaults are installed in the cluster record itself, so they are looked for there and
    // not only in the log. Both pointers are checked before anything is read through them.
    QwCluster* c = QwConfig::this_cluster;
    ASSERT_NE(c, nullptr);
    ASSERT_NE(c->machprio(), nullptr);
    ASSERT_NE(c->sysprio(), nullptr);
    // The test wrote neither expression, yet both keyword numbers answer as specified once
    // config() has run: an installed default counts like a written one.
    EXPECT_TRUE(c->keywordSpecified(17023));
    EXPECT_TRUE(c->keywordSpecified(17041));
    // Without RXQ_SUPPORT the number of steps on a machine is bounded only by the largest 32-bit
    // integer.
    EXPECT_EQ(f.daemon().max_steps_running_per_machine, 2147483647);
}

// The value must be the number 1 as a whole: "1x" has a good beginning and still leaves the switch
// off, as do the empty string, "yes" and 2.
TEST(CmParameters, QueryHelperSwitchReadsOnlyTheIntegerOneAndStaysOn) {
    struct Case {
        const char* value;  // null: unset
        char expected;
    } cases[] = {{nullptr, 0}, {"0", 0}, {"2", 0}, {"1x", 0}, {"", 0}, {"yes", 0}, {"1", 1}};
    for (const Case& c : cases) {
        // The variable has to be in place before init_params() runs, since that is where the
        // daemon reads it.
        if (c.value)
            setenv("QRYHELPER_ENABLED", c.value, 1);
        else
            unsetenv("QRYHELPER_ENABLED");
        // A new daemon for each row starts with the switch off. With a shared one, a row that
        // turned it on would decide all rows after it.
        ShellFixture f("");
        ASSERT_EQ(f.initialize(), 0);
        f.daemon().init_params();
        EXPECT_EQ(f.daemon().qryhelper_enabled.load(), c.expected) << (c.value ? c.value : "unset");
        if (c.expected) {
            // Once on, it stays on for the life of the daemon.
            unsetenv("QRYHELPER_ENABLED");
            // The second call finds the variable gone. It may turn the switch on but not off
            // again, so the 1 of the first call must remain.
            f.daemon().init_params();
            EXPECT_EQ(f.daemon().qryhelper_enabled.load(), 1);
        }
    }
    unsetenv("QRYHELPER_ENABLED");
}

// ---------------------------------------------------------------- scheduler

TEST(CmScheduler, MadeOnceByTypeAndKeptAcrossReconfiguration) {
    struct Case {
        const char* type;
        int expectedType;
        int api;
        const char* message;
    } cases[] = {
        {"hold_and_defer", Scheduler::HOLD_AND_DEFER, 0,
         "The Hold_and_Defer scheduler will be used."},
        {"backfill", Scheduler::BACKFILL, 0,
         "The BACKFILL scheduler will be used, the bitmap is currently 32 bit long ."},
        {"api", Scheduler::API, 1,
         "The API scheduler will be used, the bitmap is currently 32 bit long .n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        // The cycle delay of 0 matters for the second half of the test: with it handleSighup()
        // reconfigures within the call, while with a positive one it would only leave a request
        // for the dispatch thread.
        ShellFixture f(std::string("SCHEDULER_TYPE = ") + c.type + "\nMAX_CM_CYCLE_DELAY = 0");
        ASSERT_EQ(f.initialize(), 0);
        ASSERT_EQ(f.daemon().config(), 0);
        Scheduler* s = f.daemon().scheduler;
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->type(), c.expectedType);
        EXPECT_EQ(s->NumberOfBits, 32);
        EXPECT_EQ(f.daemon().api_scheduler, c.api);
        EXPECT_EQ(f.log().count(c.message), 1);
        // type() is what the object says of itself; the casts make sure that the object really is
        // of the class that belongs to the type.
        switch (c.expectedType) {
            case Scheduler::BACKFILL:
                EXPECT_NE(dynamic_cast<Hard*>(s), nullptr);
                break;
            case Scheduler::API:
                EXPECT_NE(dynamic_cast<API_scheduler*>(s), nullptr);
                break;
            default:
                EXPECT_NE(dynamic_cast<HoldandDefer*>(s), nullptr);
        }
        // Another type after a reconfiguration changes nothing until a restart.
        f.rewrite("SCHEDULER_TYPE = backfill\nMAX_CM_CYCLE_DELAY = 0");
        // In the backfill row the file asks for the type already in use. There the comparison of
        // pointers below is what shows that the scheduler was kept and not replaced by another of
        // its kind.
        f.daemon().handleSighup();
        EXPECT_EQ(f.daemon().scheduler, s);
        EXPECT_EQ(f.daemon().scheduler->type(), c.expectedType);
        // The count covers the log from the start of the daemon, so the one line is that of
        // config(), and the reconfiguration must not have added a second.
        EXPECT_EQ(f.log().count("scheduler will be used"), 1);
    }
}

// ---------------------------------------------------------------- reconfiguration

TEST(CmReconfig, SighupWithoutDispatchIntervalReconfiguresAtOnceAndRequestsNoCycle) {
    ShellFixture f("MAX_CM_CYCLE_DELAY = 0\nMIN_CM_CYCLE_DELAY = 2");
    ASSERT_EQ(f.initialize(), 0);
    ASSERT_EQ(f.daemon().config(), 0);
    // This changes only the file. The daemon goes on with the old value of 2 until the signal's
    // handler reads the file again.
    f.rewrite("MAX_CM_CYCLE_DELAY = 0\nMIN_CM_CYCLE_DELAY = 4");
    f.daemon().handleSighup();
    EXPECT_EQ(f.log().count("Re reading config file"), 1);
    EXPECT_EQ(f.daemon().min_cycle_delay.load(), 4);
    EXPECT_EQ(f.daemon().reconfig_pending.load(), 0);
    // Without a dispatch interval there is no cycle to ask for: the event stays unposted, and the
    // log has no request either.
    EXPECT_EQ(f.daemon().dispatch_event.posted(), 0);
    EXPECT_EQ(f.log().count("requests NEGOTIATOR CYCLE"), 0);
}

// The interval in force when the signal arrives decides who reads the file, and the new one
// decides about the cycle. The old 0 makes the handler read it at once; the new 20 then makes it
// request a cycle.
TEST(CmReconfig, ReconfigurationThatTurnsOnTheDispatchIntervalRequestsACycle) {
    ShellFixture f("MAX_CM_CYCLE_DELAY = 0");
    ASSERT_EQ(f.initialize(), 0);
    ASSERT_EQ(f.daemon().config(), 0);
    f.rewrite("MAX_CM_CYCLE_DELAY = 20");
    f.daemon().handleSighup();
    EXPECT_EQ(f.daemon().dispatch_interval.load(), 20);
    EXPECT_EQ(f.log().count("Re reading config file"), 1);
    EXPECT_EQ(f.log().count("cm::handleSighup() requests NEGOTIATOR CYCLE"), 1);
    EXPECT_EQ(f.daemon().dispatch_event.posted(), 1);
    EXPECT_EQ(f.daemon().dispatch_event.code(), 1);
}

TEST(CmReconfig, SighupWithDispatchIntervalLeavesItToTheDispatchThreadOnce) {
    ShellFixture f("MAX_CM_CYCLE_DELAY = 30\nMIN_CM_CYCLE_DELAY = 2");
    ASSERT_EQ(f.initialize(), 0);
    ASSERT_EQ(f.daemon().config(), 0);
    cm& d = f.daemon();
    // Without a request the call does nothing and answers false, so the dispatch thread can call
    // it without checking first.
    EXPECT_FALSE(d.performPendingReconfig());  // nothing pending yet

    f.rewrite("MAX_CM_CYCLE_DELAY = 30\nMIN_CM_CYCLE_DELAY = 5");
    d.handleSighup();
    d.handleSighup();  // several signals before the thread acts: one reconfiguration
    // The handler has only noted the request: the file is unread and the old delay of 2 still
    // holds, although the new file says 5.
    EXPECT_EQ(f.log().count("Re reading config file"), 0);
    EXPECT_EQ(d.min_cycle_delay.load(), 2);
    EXPECT_EQ(d.reconfig_pending.load(), 1);
    // Both signals log their request, but the event counts as posted once, so requests do not pile
    // up before the dispatch thread takes them.
    EXPECT_EQ(f.log().count("cm::handleSighup() requests NEGOTIATOR CYCLE"), 2);
    EXPECT_EQ(d.dispatch_event.posted(), 1);

    // The test stands in for the dispatch thread here. The call reads the file, clears the pending
    // mark and answers true; the next call finds nothing left to do.
    EXPECT_TRUE(d.performPendingReconfig());
    EXPECT_EQ(f.log().count("Reconfig is pending, perform the reconfig in the dispatch thread."),
              1);
    EXPECT_EQ(f.log().count("Re reading config file"), 1);
    EXPECT_EQ(d.min_cycle_delay.load(), 5);
    EXPECT_EQ(d.reconfig_pending.load(), 0);
    EXPECT_FALSE(d.performPendingReconfig());
}

TEST(CmReconfig, FaultyFileKeepsTheConfigurationInForce) {
    ShellFixture f("MAX_CM_CYCLE_DELAY = 0\nMIN_CM_CYCLE_DELAY = 2");
    ASSERT_EQ(f.initialize(), 0);
    ASSERT_EQ(f.daemon().config(), 0);
    // The reference obtained here is held to the end of the test. It keeps the old configuration
    // alive, so an equal pointer later means the same object and not a new one at a reused
    // address.
    QwConfig* before = QwConfig::current();
    // Port numbers end at 65535, so 70000 is the fault. The new delay of 7 is valid in itself but
    // must not be taken over either: a file is accepted as a whole or not at all.
    f.rewrite("MAX_CM_CYCLE_DELAY = 0\nMIN_CM_CYCLE_DELAY = 7\nCM_PORT = 70000");
    f.daemon().handleSighup();
    int at = f.log().find("the configuration was not re-read");
    // The position is used as an index into the log's lines just below, so the test has to stop
    // here if the message is missing.
    ASSERT_GE(at, 0);
    EXPECT_NE(f.log().lines()[at].find("CM_PORT"), std::string::npos);  // the reader's reason
    QwConfig* after = QwConfig::current();
    EXPECT_EQ(after, before);
    EXPECT_EQ(f.daemon().min_cycle_delay.load(), 2);
    // Each call of current() is paired with one rel_ref(), two in all, even though both returned
    // the same object.
    before->rel_ref("test");
    after->rel_ref("test");
}

// ---------------------------------------------------------------- start-up faults

TEST(CmInitialize, FaultsEndStartUpWithTheirOwnStatus) {
    struct Case {
        const char* lines;
        std::vector<std::string> extra;
        // 2 for a command line that cannot be parsed, 1 for a configuration that cannot be read or
        // is faulty. initialize() itself answers just a negative number; the status is asked for
        // separately.
        int status;
    } cases[] = {
        {"", {"-x"}, 2},             // a bad command line
        {"CM_PORT = 70000", {}, 1},  // a faulty configuration
        {"", {"-f", "/nonexistent/quern.cfg"}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lines);
        ShellFixture f(c.lines);
        EXPECT_LT(f.initialize(c.extra), 0);
        EXPECT_EQ(f.daemon().finalStatus(), c.status);
    }
}

TEST(CmInitialize, WithoutFileOptionTheMasterConfigurationNamesTheFile) {
    qwpeers::PrivateDir dir("qwcm");
    std::string cfg = dir.file("named.cfg");
    {
        std::ofstream out(cfg);
        // This test does without the shell fixture and so has to write a complete configuration: a
        // local directory inside the private one, the port that is checked below, and the socket
        // of the test's own munge.
        out << "LOCAL_DIR = " << dir.file("local") << "\nCM_PORT = 24680\nMUNGE_SOCKET = "
            << qwpeers::PrivateMunge::socket() << "\n";
    }
    struct Case {
        std::string masterText;  // empty: no master configuration file
        int rc;
    } cases[] = {{"QuernConfig = " + cfg + "\n", 0}, {"QuernUserid = quern\n", -1}, {"", -1}};
    // The variable would name the configuration file by itself, and the rows that expect a failure
    // would then succeed without the master configuration.
    unsetenv("QW_CONFIG");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.masterText);
        std::string master = dir.file("Quern.cfg");
        // The file of the previous row must go, or the last row, which writes none, would still
        // find the one before it.
        std::remove(master.c_str());
        if (!c.masterText.empty()) {
            std::ofstream out(master);
            out << c.masterText;
        }
        // The path has to be set before initialize() runs, because without -f that is where the
        // file's name is looked up.
        set_quern_cfg(master);
        cm d;
        std::string log = dir.file("cm.log");
        char a1[] = "-l";
        char* argv[] = {cmtest::programName(), a1, log.data(), nullptr};
        cmtest::LogCapture capture(0);
        EXPECT_EQ(d.initialize(3, argv), c.rc);
        if (c.rc == 0) {
            // The name found in the master configuration is entered in the options as if -f had
            // given it. The port shows that the file was also read and not merely named.
            EXPECT_EQ(d.options().configFile, cfg);
            EXPECT_EQ(d.netprocessStreamPort(), 24680);
        } else {
            EXPECT_EQ(d.finalStatus(), 1);
        }
    }
}

TEST(CmInitialize, OwnMachineNameAndPorts) {
    // The name given with -n wins; without it the daemon takes the name of the central manager
    // from the configuration.
    struct Case {
        std::vector<std::string> extra;
        std::string expected;
    } cases[] = {
        {{"-n", "node05"}, "node05"}, {{}, "node01"},  // the configuration's central manager
    };
    for (const Case& c : cases) {
        ShellFixture f("CM_PORT = 23456\nCOLLECTOR_PORT = 23457\nADMIN_FILE = " QW_SOURCE_DIR
                       "/examples/quern_admin.cfg");
        ASSERT_EQ(f.initialize(c.extra), 0);
        EXPECT_EQ(f.daemon().ownMachineName(), c.expected);
        EXPECT_EQ(f.daemon().netprocessStreamPort(), 23456);
        EXPECT_EQ(f.daemon().netprocessCollectorPort(), 23457);
        EXPECT_EQ(std::string(f.daemon().netprocessUnixPath()),
                  f.dir() + "/local/comm/negotiator_stream");
    }
}

TEST(CmInitialize, WithoutConfigurationThePortsAreTheDefaults) {
    // The installed configuration is shared by the whole process, and with one in place the ports
    // would come from it. The defaults can be seen only if no earlier test left one, hence the
    // skip, which first gives back the reference current() took.
    if (QwConfig* installed = QwConfig::current()) {
        installed->rel_ref("test");
        GTEST_SKIP() << "a configuration is installed in this process";
    }
    // The daemon is asked before any initialize(), so the port functions must manage without a
    // configuration.
    cm d;
    EXPECT_EQ(d.netprocessStreamPort(), 9614);
    EXPECT_EQ(d.netprocessCollectorPort(), 9612);
}

TEST(CmInitialize, UnixPathIsBuiltOnce) {
    ShellFixture f("");
    ASSERT_EQ(f.initialize(), 0);
    // A copy of the text is kept, not the pointer. Comparing the pointer with itself later would
    // hide a path rewritten in place.
    std::string first = f.daemon().netprocessUnixPath();
    f.rewrite("COMM = /elsewhere");
    f.daemon().handleSighup();
    EXPECT_EQ(std::string(f.daemon().netprocessUnixPath()), first);
}

// ---------------------------------------------------------------- helpers

TEST(CmHelpers, AdministratorsAreMatchedByName) {
    // The list is split at its commas without the blanks, and a name must match in full and in
    // case: neither "roo" nor "Root" is root. An empty user is no administrator, and without a
    // QUERN_ADMIN line not even root is one.
    struct Case {
        const char* admins;  // null: no QUERN_ADMIN line
        const char* user;
        int expected;
    } cases[] = {
        {nullptr, "root", 0},      {"quern, root", "root", 1}, {"quern, root", "quern", 1},
        {"quern, root", "roo", 0}, {"quern, root", "Root", 0}, {"quern", "", 0},
    };
    for (const Case& c : cases) {
        ShellFixture f(c.admins ? std::string("QUERN_ADMIN = ") + c.admins : "");
        ASSERT_EQ(f.initialize(), 0);
        EXPECT_EQ(f.daemon().admin_uidcmp(string(c.user)), c.expected)
            << (c.admins ? c.admins : "(none)") << " / " << c.user;
    }
}

TEST(CmHelpers, DebugDumpsGoToTheLogDirectoryAndNeverThroughALink) {
    ShellFixture f("");
    ASSERT_EQ(f.initialize(), 0);
    cm& d = f.daemon();
    EXPECT_EQ(d.dumpDirectory(), f.dir());  // the directory of the log file
    EXPECT_EQ(d.dumpPath("CM.QwStep"), f.dir() + "/CM.QwStep");

    FILE* out = d.openDumpFile("CM.QwStep");
    ASSERT_NE(out, nullptr);
    fputs("dump\n", out);
    fclose(out);
    EXPECT_EQ(readFile(f.dir() + "/CM.QwStep"), "dump\n");
    struct stat st {};
    ASSERT_EQ(stat((f.dir() + "/CM.QwStep").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 077, 0u);  // readable by the daemon's user only

    // A link planted at the dump's name is refused and its target untouched.
    std::string target = f.dir() + "/victim";
    {
        std::ofstream v(target);
        v << "keep";
    }
    // The link has to exist before the dump is opened. An open that followed it would write into,
    // or at least empty, the file it points to, which is why the target's text is read back below.
    ASSERT_EQ(symlink(target.c_str(), (f.dir() + "/CM.QwReservation").c_str()), 0);
    EXPECT_EQ(d.openDumpFile("CM.QwReservation"), nullptr);
    EXPECT_EQ(readFile(target), "keep");
}

TEST(CmHelpers, TheReservationDumpIsWrittenWithItsCategoryIntoTheLogDirectory) {
    // The two rows differ only in their debug flags. The test does not ask for the dump itself:
    // start-up writes it, or leaves it out, according to the flags.
    const struct {
        uint64_t flags;
        bool written;
    } cases[] = {{0x400000, true}, {0x100000, false}};
    for (const auto& c : cases) {
        ShellFixture f("", c.flags);
        ASSERT_EQ(f.initialize(), 0);
        ASSERT_EQ(f.daemon().config(), 0);
        const std::string path = f.dir() + "/CM.QwReservation";
        struct stat st {};
        // Compares whether the file exists with whether it should. For the row without a dump this
        // is the entire check, as st holds nothing to look at then.
        ASSERT_EQ(stat(path.c_str(), &st) == 0, c.written) << std::hex << c.flags;
        if (c.written) {
            EXPECT_TRUE(S_ISREG(st.st_mode));
            EXPECT_EQ(st.st_mode & 077, 0u);
        }
    }
}

TEST(CmHelpers, QueuesLockTracesAndExcludes) {
    ShellFixture f("", 0x20);
    ASSERT_EQ(f.initialize(), 0);
    cm& d = f.daemon();
    d.lockQueues("test");
    // The lock's value is 0 while it is held and 1 when it is free.
    EXPECT_EQ(d.queues_lock.value(), 0);
    d.unlockQueues("test");
    EXPECT_EQ(d.queues_lock.value(), 1);
    const char* order[] = {" LOCK: Update Queues lock requested for test",
                           " LOCK: Update Queues lock was acquired for test",
                           " LOCK: Queues lock was released for test"};
    int last = -1;
    for (const char* text : order) {
        int at = f.log().find(text);
        EXPECT_GT(at, last) << text;
        last = at;
    }
}

// ---------------------------------------------------------------- job keys

TEST(CmJobKeys, KeysAreUniqueUntilGivenBackAndDuplicatesKeepThemInUse) {
    JobKeys keys;
    // The addresses are made up and lead to no step. They serve to tell two holders apart, so the
    // key functions may compare these pointers but not read through them.
    auto* a = reinterpret_cast<cmStep*>(0x10);
    auto* b = reinterpret_cast<cmStep*>(0x20);
    // A key is created without naming a step, so its first holder is not on record; only later
    // holders are recorded by name.
    uint32_t k1 = keys.createJobKey();
    uint32_t k2 = keys.createJobKey();
    EXPECT_NE(k1, k2);
    EXPECT_TRUE(keys.inUse(k1));

    // A step that arrives with a key in use is its duplicate.
    keys.recordJobKey(b, k1);
    EXPECT_EQ(keys.duplicates(), 1);
    // No duplicate is recorded for a, so this counts as the first holder's return. The key passes
    // to b, which is then its only holder: still in use, but no longer a duplicate.
    keys.returnJobKey(a, k1);  // the first holder gives it back: b still holds it
    EXPECT_TRUE(keys.inUse(k1));
    EXPECT_EQ(keys.duplicates(), 0);
    keys.returnJobKey(b, k1);
    EXPECT_FALSE(keys.inUse(k1));

    // A duplicate given back first leaves the key with its first holder.
    keys.recordJobKey(b, k2);
    // The reverse order: b is recorded as the duplicate, so its return removes just that record
    // and k2 stays with its first holder.
    keys.returnJobKey(b, k2);
    EXPECT_TRUE(keys.inUse(k2));

    // Keys from outside the pool change nothing.
    int before = keys.keysInUse();
    // JobKeys::KEYS and NO_KEY both lie outside the pool. Recording or returning them must neither
    // take a key nor free one, so the count stays as it was.
    keys.recordJobKey(a, JobKeys::KEYS);
    keys.recordJobKey(a, JobKeys::NO_KEY);
    keys.returnJobKey(a, JobKeys::NO_KEY);
    EXPECT_EQ(keys.keysInUse(), before);
}

TEST(CmJobKeys, AFullPoolAnswersNoKey) {
    JobKeys keys;
    for (int i = 0; i < JobKeys::KEYS; ++i) ASSERT_NE(keys.createJobKey(), JobKeys::NO_KEY);
    EXPECT_EQ(keys.createJobKey(), JobKeys::NO_KEY);
    // The null step matches no recorded duplicate, so the key becomes free at once. It is then the
    // only free one of the pool, which makes 4711 the one possible answer to the next request.
    keys.returnJobKey(nullptr, 4711);
    EXPECT_EQ(keys.createJobKey(), 4711u);
}

// ---------------------------------------------------------------- transaction counts

TEST(CmThreadCount, ReportAddsUpEveryMachineInItsOrderOfKinds) {
    cmtest::LogCapture log(0x20000000 | 0x20000000000ULL);
    struct Counts {
        const char* machine;
        // Indexed by the kind of count, in the counter's own order, which is not the order of the
        // report.
        int perKind[TransActionCounter::KINDS];
    } machines[] = {
        {"count-a", {1, 2, 3, 4, 5, 6}},
        {"count-b", {10, 20, 30, 40, 50, 60}},
    };
    // Machines other tests of this process made count too: start them at 0.
    Machine::forEach([](Machine& m) { m.transactionCounter().clear(); });
    for (const Counts& m : machines) {
        // get_machine() finds or makes the record and hands out a reference, which rel_ref() gives
        // back once the counts are entered.
        Machine* rec = Machine::get_machine(m.machine);
        ASSERT_NE(rec, nullptr);
        rec->transactionCounter().clear();
        for (int kind = 0; kind < TransActionCounter::KINDS; ++kind)
            for (int i = 0; i < m.perKind[kind]; ++i) rec->transactionCounter().incrData(kind);
        rec->rel_ref("test");
    }
    ShowThreadCount report;
    // The action is called directly, so the report does not depend on a timer running out.
    report.IntervalAction();
    // Each total is the sum of both machines for one kind: 1 + 10 = 11, 2 + 20 = 22 and so on up
    // to 66. Since no two sums are equal, mixed-up kinds would show. The outgoing totals, kinds 4
    // and 5, are reported before the incoming ones, kinds 2 and 3.
    const char* lines[] = {"ShowThreadCount::IntervalAction: Entered",
                           "Total Connections = 11.",
                           "Failed Connections = 22.",
                           "Total Out Transactions = 55.",
                           "Failed Out Transactions = 66.",
                           "Total In Transactions = 33.",
                           "Failed In Transactions = 44.",
                           "ShowThreadCount::IntervalAction: Exiting"};
    int last = -1;
    for (const char* text : lines) {
        int at = log.find(text);
        EXPECT_GT(at, last) << text;
        last = at;
    }
}

// ---------------------------------------------------------------- fair share

TEST(CmFairShareRates, SetAtConfigurationAndLoggedWhenTheyChange) {
    const uint64_t flags = ShellFixture::kFlags | 0x2000000000ULL;
    // The rates and processor counts are static and may hold values from other tests. They are set
    // here because the messages below quote the old rate: DBL_MAX is printed as 1.79769313e+308.
    cmFairShare::cpu_per_share = DBL_MAX;
    cmFairShare::cnode_seconds_per_share = DBL_MAX;
    cmFairShare::number_of_processors = 10;
    cmFairShare::number_of_KS_cnodes = 0;

    // Off: no rates are worked out.
    {
        ShellFixture f("FAIR_SHARE_TOTAL_SHARES = 0\nMAX_CM_CYCLE_DELAY = 0", flags);
        ASSERT_EQ(f.initialize(), 0);
        ASSERT_EQ(f.daemon().config(), 0);
        EXPECT_EQ(f.log().count("FAIRSHARE: cm::config"), 0);
        // Exact equality is right here: the value must be untouched, not worked out anew.
        EXPECT_EQ(cmFairShare::cpu_per_share, DBL_MAX);
    }

    ShellFixture f(
        "FAIR_SHARE_TOTAL_SHARES = 100\nFAIR_SHARE_INTERVAL = 24\nMAX_CM_CYCLE_DELAY = 0", flags);
    ASSERT_EQ(f.initialize(), 0);
    ASSERT_EQ(f.daemon().config(), 0);
    // 10 processors * 24 hours * 1200 = 288000 seconds among 100 shares.
    EXPECT_DOUBLE_EQ(cmFairShare::cpu_per_share, 2880.0);
    EXPECT_EQ(f.log().count("FAIRSHARE: cm::config: cpu_per_share has changed from "
                            "1.79769313e+308 seconds to 2880 seconds; total_effective_cpu = "
                            "288000 seconds."),
              1);
    // No Kestrane compute nodes: no compute-node seconds to share.
    EXPECT_EQ(f.log().count("FAIRSHARE: cm::config: cnode_seconds_per_share has changed from "
                            "1.79769313e+308 seconds to 0 seconds; "
                            "total_effective_cnode_seconds = 0 seconds."),
              1);
    EXPECT_EQ(f.log().count("FAIRSHARE: cm::config: number_of_processors=10, "
                            "cpu_per_share=2880 seconds"),
              1);

    // The same settings again: nothing changed, nothing logged as changed.
    f.daemon().handleSighup();
    // Messages name the function they come from, so the lines of config() above do not count here.
    // The summary line is logged at each reconfiguration, the line about a change only when the
    // rate differs.
    EXPECT_EQ(f.log().count("FAIRSHARE: cm::reconfig: cpu_per_share has changed"), 0);
    EXPECT_EQ(f.log().count("FAIRSHARE: cm::reconfig: number_of_processors=10"), 1);

    f.rewrite("FAIR_SHARE_TOTAL_SHARES = 200\nFAIR_SHARE_INTERVAL = 24\nMAX_CM_CYCLE_DELAY = 0");
    f.daemon().handleSighup();
    // The same 288000 seconds are now divided among 200 shares.
    EXPECT_DOUBLE_EQ(cmFairShare::cpu_per_share, 1440.0);
    EXPECT_EQ(f.log().count("FAIRSHARE: cm::reconfig: cpu_per_share has changed from 2880 "
                            "seconds to 1440 seconds"),
              1);
    // Static values outlive the fixture, so they are put back for the tests that follow.
    cmFairShare::number_of_processors = 0;
    cmFairShare::cpu_per_share = DBL_MAX;
}

TEST(CmFairShareRates, TheDaemonHoldsTheGlobalTable) {
    // The capture must be in place before the daemon is made, because the table and its message
    // come from the daemon's construction.
    cmtest::LogCapture log(0x2000000000ULL);
    cm d;
    ASSERT_NE(d.fair_share_table, nullptr);
    EXPECT_EQ(
        log.count("FAIRSHARE: FairShareHashtable globalCMFairShareHashtable has been created."), 1);
}
