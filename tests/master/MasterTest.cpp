// The master's own logic without child processes: its command line, the
// daemon set a configuration gives, each daemon's argument vector, the
// restart window, the settings checks, the start-up script's safety and the
// log excerpts of its mail.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "api/CtlParms.h"
#include "config/QwConfig.h"
#include "log/Log.h"
#include "master/LocalDaemonOrders.h"
#include "master/Master.h"
#include "master/support/MasterConfigFixture.h"
#include "thread/Clock.h"
#include "thread/SemaphoreConfig.h"
#include "trans/Machine.h"
#include "trans/MachineQueue.h"
#include "trans/QueueCapture.h"

namespace {

using mastertest::MasterConfigTest;
using mastertest::readFile;
using mastertest::writeFile;

// Asks Master, MasterOptions and the DaemonProcess kinds directly and compares their answers with
// tables of cases; no daemon is started. Tests on the fixture call configure first, which writes
// the configuration that master_ then works from. The log sink, the queue capture and the
// configuration lock belong to the whole process, so a test that installs a sink or a capture
// takes it out at its end. Where the master works on other threads, the tests poll or wait with a
// limit before they compare.
std::vector<std::string> argv(std::initializer_list<const char*> l) {
    return std::vector<std::string>(l.begin(), l.end());
}

}  // namespace

TEST(MasterOptionsTest, CommandLines) {
    // The expected numbers are counts or levels, not plain flags: two -f give foreground 2, and
    // listing is 1 after -V but 2 after -E. -t is accepted but changes none of the compared
    // fields.
    struct Case {
        std::vector<std::string> args;
        bool ok;
        int foreground, noDaemons, debug, quiet, listing, restarts;
        const char* dir;
    } cases[] = {
        {{"-f"}, true, 1, 0, 0, 0, 0, 0, ""},
        {{"-d", "-f"}, true, 1, 0, 1, 0, 0, 0, ""},
        {{"-f", "-f", "-n"}, true, 2, 1, 0, 0, 0, 0, ""},
        {{"-qxyz", "-V"}, true, 0, 0, 0, 1, 1, 0, ""},  // the second character alone counts
        {{"-E", "-r", "-r"}, true, 0, 0, 0, 0, 2, 2, ""},
        {{"-C", "/var/q", "-f"}, true, 1, 0, 0, 0, 0, 0, "/var/q"},
        {{"-f", "-d", "-q", "-t", "-n"}, true, 1, 1, 1, 1, 0, 0, ""},  // five are accepted
        {{"-f", "-d", "-q", "-t", "-n", "-V"}, false, 0, 0, 0, 0, 0, 0, ""},  // six are not
        {{"f"}, false, 0, 0, 0, 0, 0, 0, ""},
        {{"-"}, false, 0, 0, 0, 0, 0, 0, ""},
        {{"-x"}, false, 0, 0, 0, 0, 0, 0, ""},
        {{"-A"}, false, 0, 0, 0, 0, 0, 0, ""},  // below "C"
        {{"-z"}, false, 0, 0, 0, 0, 0, 0, ""},  // above "v"
        {{"-C"}, false, 0, 0, 0, 0, 0, 0, ""},
    };
    for (const Case& c : cases) {
        std::vector<char*> a = {const_cast<char*>("Quern_master")};
        for (const std::string& s : c.args) a.push_back(const_cast<char*>(s.c_str()));
        // The vector is laid out as main's argv, with a null after the last argument that the
        // count leaves out. For "-C /var/q -f" it has five entries and parse is told four.
        a.push_back(nullptr);
        MasterOptions o;
        std::string what = c.args.empty() ? "" : c.args[0] + "...";
        ASSERT_EQ(o.parse(static_cast<int>(a.size()) - 1, a.data()), c.ok) << what;
        // After a refusal only the return value matters, so the zeros in the refused rows are
        // never compared.
        if (!c.ok) continue;
        EXPECT_EQ(o.foreground, c.foreground) << what;
        EXPECT_EQ(o.noDaemons, c.noDaemons) << what;
        EXPECT_EQ(o.debugFlag, c.debug) << what;
        EXPECT_EQ(o.quiet, c.quiet) << what;
        EXPECT_EQ(o.listing, c.listing) << what;
        EXPECT_EQ(o.restarts, c.restarts) << what;
        EXPECT_EQ(o.directory, c.dir) << what;
    }
    // -v acts as soon as it is seen, whatever follows.
    char* v[] = {const_cast<char*>("m"), const_cast<char*>("-q"), const_cast<char*>("-v"),
                 const_cast<char*>("bad"), nullptr};
    MasterOptions o;
    EXPECT_TRUE(o.parse(4, v));
    EXPECT_EQ(o.versionOnly, 1);
}

TEST(MasterRestartWindowTest, TimerPeriodAndDeathCount) {
    // The period is an hour in milliseconds divided by the restarts allowed per hour: 3600000 /
    // 120 = 30000, and 7 gives 514285, rounded down. A limit of 0 cannot be a divisor and gets a
    // fixed period instead.
    EXPECT_EQ(Master::restartTimerPeriod(120), 30000);
    EXPECT_EQ(Master::restartTimerPeriod(7), 3600000 / 7);
    EXPECT_EQ(Master::restartTimerPeriod(0), 32767);
    EXPECT_EQ(Master::restartTimerPeriod(1), 3600000);

    // With a limit of N, N deaths in quick succession are restarted and the
    // next gives up; each decay step lets one more death pass.
    for (int limit : {0, 2, 3}) {
        std::unique_ptr<DaemonProcess> d(DaemonProcess::allocateDaemonProcess(DaemonProcess::SCHEDD));
        d->restartsPerHour = limit;
        // With limit 2 the calls answer false, false, true. With limit 0 the loop does not run and
        // the very first death gives up.
        for (int i = 0; i < limit; ++i) EXPECT_FALSE(d->countDeath()) << limit << " death " << i;
        EXPECT_TRUE(d->countDeath()) << limit;
        // The count is set to the limit so that the decay starts from a known value, whatever the
        // refused death left there. With limit 3 it goes from 3 to 2, which leaves room for one
        // death. Limit 0 has no room to regain, so the check is skipped for it.
        d->restartCount = limit;
        d->decrementRestartCount();
        if (limit > 0) {
            EXPECT_FALSE(d->countDeath()) << limit;
        }
        d->restartCount = 0;
        d->decrementRestartCount();
        EXPECT_EQ(d->restartCount, 0) << "a count never decays below 0";
    }
}

// The order of the arguments depends on the kind: the startd puts -d and -C before -c, while the
// central manager and the schedd put -C after it. The vectors are compared whole, so a moved
// argument fails as much as a missing one.
TEST(DaemonArgumentsTest, EachKindsVector) {
    struct Case {
        int kind;
        int debug;
        const char* dir;
        std::vector<std::string> expected;
    } cases[] = {
        {DaemonProcess::CM, 0, "", argv({"Quern_negotiator", "-f", "-c", "/c"})},
        {DaemonProcess::CM, 0, "/d", argv({"Quern_negotiator", "-f", "-c", "/c", "-C", "/d"})},
        {DaemonProcess::SCHEDD, 0, "/d", argv({"Quern_schedd", "-f", "-c", "/c", "-C", "/d"})},
        {DaemonProcess::QRYHELPER, 0, "", argv({"Quern_qryhelper", "-f", "-c", "/c"})},
        {DaemonProcess::KBDD, 0, "", argv({"Quern_kbdd", "-f", "-c", "/c"})},
        {DaemonProcess::STARTD, 0, "", argv({"Quern_startd", "-f", "-c", "/c"})},
        {DaemonProcess::STARTD, 1, "", argv({"Quern_startd", "-f", "-d", "-c", "/c"})},
        {DaemonProcess::STARTD, 0, "/d", argv({"Quern_startd", "-f", "-C", "/d", "-c", "/c"})},
        {DaemonProcess::STARTD, 1, "/d",
         argv({"Quern_startd", "-f", "-d", "-C", "/d", "-c", "/c"})},
    };
    for (const Case& c : cases) {
        std::unique_ptr<DaemonProcess> d(DaemonProcess::allocateDaemonProcess(c.kind));
        ASSERT_TRUE(d);
        d->commDirectory = "/c";
        d->cDirectory = c.dir;
        // Only StartdProcess has its debug flag set here; for the other kinds the cast gives null
        // and the flag in the row is ignored.
        if (auto* s = dynamic_cast<StartdProcess*>(d.get())) s->debugFlag = c.debug;
        EXPECT_EQ(d->argumentVector(), c.expected) << c.kind << " " << c.debug << " " << c.dir;
    }
    // A number that is no kind gives null instead of a record, so a caller with an index from
    // elsewhere has to check the result.
    EXPECT_EQ(DaemonProcess::allocateDaemonProcess(7), nullptr);
    EXPECT_EQ(DaemonProcess::allocateDaemonProcess(-1), nullptr);
}

// The test's master acts as n1. A machine runs a startd unless told otherwise, but a schedd only
// when asked. A resource or region manager runs only on the first machine of its list: "n1 n0"
// starts one here, "n0 n1" does not. The query helper needs both the central manager role and the
// exact value "1". A machine without a stanza gets nothing, not even the default startd.
TEST_F(MasterConfigTest, DaemonSetFromTheConfiguration) {
    struct Case {
        const char* name;
        std::string globals;
        std::string stanzas;
        const char* qryhelperEnabled;
        std::vector<int> expected;  // CM, schedd, startd, kbdd, region, resource, qryhelper
    } cases[] = {
        {"central manager with a schedd", "",
         "n1: type = machine\n central_manager = true\n run_schedd = true\n run_startd = false\n",
         nullptr, {1, 1, 0, 0, 0, 0, 0}},
        {"startd only (its default)", "",
         "n0: type = machine\n central_manager = true\nn1: type = machine\n", nullptr,
         {0, 0, 1, 0, 0, 0, 0}},
        {"an alternate central manager runs none", "",
         "n0: type = machine\n central_manager = true\nn1: type = machine\n central_manager = alt\n"
         " run_startd = false\n",
         nullptr, {0, 0, 0, 0, 0, 0, 0}},
        {"query helper beside the central manager", "",
         "n1: type = machine\n central_manager = true\n", "1", {1, 0, 1, 0, 0, 0, 1}},
        {"query helper enabled by another value", "",
         "n1: type = machine\n central_manager = true\n", "yes", {1, 0, 1, 0, 0, 0, 0}},
        {"query helper without the central manager", "",
         "n0: type = machine\n central_manager = true\nn1: type = machine\n", "1",
         {0, 0, 1, 0, 0, 0, 0}},
        {"kbdd and resource manager", "RUN_KBDD = true\nRESOURCE_MGR_LIST = n1 n0\n",
         "n0: type = machine\n central_manager = true\nn1: type = machine\n", nullptr,
         {0, 0, 1, 1, 0, 1, 0}},
        {"second on the resource manager list", "RESOURCE_MGR_LIST = n0 n1\n",
         "n0: type = machine\n central_manager = true\nn1: type = machine\n", nullptr,
         {0, 0, 1, 0, 0, 0, 0}},
        {"first region manager of its region", "",
         "r1: type = region\n region_mgr_list = n1 n0\nn0: type = machine\n central_manager = "
         "true\n region = r1\nn1: type = machine\n region = r1\n",
         nullptr, {0, 0, 1, 0, 1, 0, 0}},
        {"a machine the files do not have", "", "n0: type = machine\n central_manager = true\n",
         nullptr, {0, 0, 0, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        // The environment outlives a case, so a row with nullptr has to remove the variable, or
        // the "1" of an earlier row would still count. The last row leaves it unset.
        if (c.qryhelperEnabled)
            setenv("QRYHELPER_ENABLED", c.qryhelperEnabled, 1);
        else
            unsetenv("QRYHELPER_ENABLED");
        ASSERT_TRUE(configure(c.globals, c.stanzas)) << c.name;
        EXPECT_EQ(runs(), c.expected) << c.name;
    }
}

TEST_F(MasterConfigTest, ValidationNamesWhatIsWrong) {
    // Mode 0644 has no execute bit for anyone, so the program is refused even when the test runs
    // as root, whom other permission bits do not stop.
    std::string noexec = dir_ + "/noexec";
    writeFile(noexec, "#!/bin/sh\n", 0644);
    struct Case {
        const char* name;
        std::string globals;
        int result;
        const char* message;
    } cases[] = {
        {"all good", "", 1, nullptr},
        {"no schedd program", "SCHEDD =\n", -1, "Quern_schedd not specified in config file."},
        {"schedd not executable", "SCHEDD = " + noexec, -1, ": cannot execute."},
        {"no schedd log", "SCHEDD_LOG =\n", -1, "Quern_schedd log not specified in config file."},
        {"startd fine, its starter not", "STARTER = " + noexec, -1, "Quern_starter=" },
    };
    std::string logged;
    Printer::defPrinter().setSink([&](uint64_t, std::string_view l) { logged += l; });
    for (const Case& c : cases) {
        // Without this, a message from an earlier case could satisfy the search of a later one.
        logged.clear();
        ASSERT_TRUE(configure(c.globals, "n1: type = machine\n central_manager = true\n run_schedd "
                                         "= true\n"))
            << c.name;
        std::vector<int> r;
        // One bad setting is enough for -1. The last row shows that the check reaches past the
        // daemon's own program: the startd can be executed, but the starter it relies on cannot.
        EXPECT_EQ(master_->validateRunnableDaemons(r), c.result) << c.name;
        if (c.message) {
            EXPECT_NE(logged.find(c.message), std::string::npos) << c.name << logged;
        }
    }
    // The sink holds a reference to the local string, so it must be gone before the test returns;
    // a later log line would otherwise be appended to a destroyed object.
    Printer::defPrinter().setSink({});
}

TEST_F(MasterConfigTest, QueryHelperTakesTheCentralManagersSettings) {
    ASSERT_TRUE(configure("NEGOTIATOR = /opt/q/bin/Quern_negotiator\nCM_LOG = /v/CMLog\nCM_DIR = /w\n",
                          "n1: type = machine\n central_manager = true\n"));
    QryhelperProcess q;
    q.configParms();
    // The helper has no path of its own in this configuration: it takes the negotiator's directory
    // with its own program name, and the central manager's log name with a suffix, so that the two
    // do not write to one file.
    EXPECT_EQ(q.path, "/opt/q/bin/Quern_qryhelper");
    EXPECT_EQ(q.logFile, "/v/CMLog.qryhelper");
    EXPECT_EQ(q.cDirectory, "/w");
    setenv("QRYHELPER", "/elsewhere/helper", 1);
    // The environment is read at each configParms, not once, so a second call on the same object
    // picks up the new value, which goes before the path derived from NEGOTIATOR.
    q.configParms();
    EXPECT_EQ(q.path, "/elsewhere/helper");
}

// The master's listeners are bounded as every daemon's, and it makes a
// machine record (a queue, a connection) only for a machine of the
// configuration, never for a name a peer writes into a header.
TEST_F(MasterConfigTest, ListenersTakeTheConfiguredBoundsAndRecordsAreOnlyForMachinesOfTheCluster) {
    ASSERT_TRUE(configure("MAX_CONVERSATIONS = 7\nDESCRIPTOR_RESERVE = 9\n"
                          "CONVERSATIONS_PER_USER = 3\nRESERVED_CONVERSATIONS = 2\n"
                          "FIRST_RECORD_TIMEOUT = 4\n",
                          "n1: type = machine\n central_manager = true\ncm2: type = machine\n"));
    // The limits reach the master's getters through init_params, so it has to run after configure
    // and before they are read.
    master_->init_params();
    EXPECT_EQ(master_->maxConversations(), 7);
    EXPECT_EQ(master_->descriptorReserve(), 9);
    EXPECT_EQ(master_->conversationShare(), 3);
    EXPECT_EQ(master_->reservedConversations(), 2);
    EXPECT_EQ(master_->firstRecordTimeout(), 4);

    master_->installQueues();
    for (const char* name : {"n1", "cm2"}) {
        Machine* m = Machine::get_machine(name);
        EXPECT_NE(m, nullptr) << name;
        // get_machine returns the record with a reference for the caller, which has to be given
        // back; the null check keeps a failed expectation from becoming a crash.
        if (m) m->rel_ref("test");
    }
    for (const char* name : {"invented-by-a-user", "default"}) {
        EXPECT_EQ(Machine::get_machine(name), nullptr) << name;
        EXPECT_EQ(Machine::find_machine(name, 1), nullptr) << name;
    }
    master_.reset();
    // Gone with the master.
    Machine* later = Machine::get_machine("invented-after-the-master");
    EXPECT_NE(later, nullptr);
    // Without the master a lookup makes a record for an unknown name again. Releasing the
    // reference does not take the record out of the table, so it is removed by name as well, to
    // leave nothing for later tests.
    if (later) {
        later->rel_ref("test");
        Machine::remove_machine("invented-after-the-master");
    }
}

TEST_F(MasterConfigTest, RestartTimerDecaysTheCountsOfTheManagedDaemons) {
    ASSERT_TRUE(configure("", "n1: type = machine\n central_manager = true\n run_schedd = true\n"));
    // With -n the records are made and listed, but nothing is started.
    master_->moveDaemons();
    DaemonProcess* d = master_->daemon(DaemonProcess::SCHEDD);
    ASSERT_NE(d, nullptr);
    EXPECT_FALSE(d->running());
    // Element 3 is the value after -c (name, -f, -c, directory). moveDaemons has thus filled in
    // the record's settings although the program was not started.
    EXPECT_EQ(d->argumentVector()[3], dir_ + "/comm");
    d->restartCount = 2;
    // From here the clock moves only by advance(). The scope is opened before the interval is set,
    // so the period is counted in manual time: at 120 restarts an hour it is 30000 ms, and one
    // advance of 30000 is exactly one decay step, from 2 to 1.
    Clock::ManualScope manual{1000000};
    master_->restartTimer().update_interval(Master::restartTimerPeriod(120));
    Clock::advance(30000);
    // The decay happens on another thread, so the test polls in real time, at most 500 times 2 ms,
    // about a second.
    for (int i = 0; i < 500 && d->restartCount != 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(d->restartCount, 1);
    master_->restartTimer().update_interval(0);
    d->rel_ref("test");
    // Stopping records that never ran returns at once.
    master_->terminateDaemons();
    EXPECT_EQ(master_->daemon(DaemonProcess::SCHEDD), nullptr);
}

TEST_F(MasterConfigTest, ReconfigurationTradesOnlyTheHoldItsCallerHas) {
    ASSERT_TRUE(configure("", "n1: type = machine\n central_manager = true\n"));
    SemaphoreConfig& config = SemaphoreConfig::process();
    // A caller without a hold (a control request) and one with a read hold
    // (the signal hook): each ends with what it had, and the lock is sound.
    master_->reconfigCmd();
    EXPECT_EQ(config.holds(), 0);
    EXPECT_STREQ(config.state().text, "Unlocked");
    config.pr("test");
    master_->reconfigCmd();
    // The caller must get back the kind of hold it came with: a read hold, and one only. The
    // release after this would leave the lock in some other state than "Unlocked" if the
    // reconfiguration had kept a hold of its own.
    EXPECT_TRUE(config.heldShared());
    EXPECT_EQ(config.holds(), 1);
    config.v("test");
    EXPECT_STREQ(config.state().text, "Unlocked");
    EXPECT_EQ(master_->reconfigCount(), 2);
}

TEST_F(MasterConfigTest, StartupScriptRunsOnlyWhenOnlyRootCouldHaveWrittenIt) {
    if (::geteuid() != 0) GTEST_SKIP() << "changing a file's owner needs root";
    struct Case {
        const char* name;
        mode_t mode;
        uid_t owner;
        bool link;
        bool safe;
    } cases[] = {
        {"root, 0755", 0755, 0, false, true},
        {"root, 0700", 0700, 0, false, true},
        {"group-writable", 0775, 0, false, false},
        {"world-writable", 0757, 0, false, false},
        {"owned by another user", 0755, 65534, false, false},
        {"a link to a safe file", 0755, 0, true, false},
    };
    for (const Case& c : cases) {
        std::string home = dir_ + "/home";
        // The directory is made anew for each case: a "ran" file left by an accepted script would
        // otherwise make a refused one look as if it had run.
        std::system(("rm -rf " + home).c_str());
        ::mkdir(home.c_str(), 0755);
        std::string script = home + "/.qwrc";
        // In the link case the target itself is root's with mode 0755 and would pass the other
        // checks, so a refusal can only come from the link.
        std::string target = c.link ? dir_ + "/real.qwrc" : script;
        writeFile(target, "#!/bin/sh\ntouch " + home + "/ran\n", c.mode);
        // Owner and mode are set again on the finished file. A umask of 022 at creation would turn
        // 0775 into 0755, and the group-writable case would silently become the accepted one.
        ASSERT_EQ(::chown(target.c_str(), c.owner, 0), 0);
        ::chmod(target.c_str(), c.mode);
        if (c.link) {
            ASSERT_EQ(::symlink(target.c_str(), script.c_str()), 0);
        }
        std::string why;
        EXPECT_EQ(Master::quernrcIsSafe(script, &why), c.safe) << c.name << ": " << why;
        Master m;
        // The check is tested twice: by its own answer above and by its effect here, as
        // run_quernrc must follow it. The file "ran" is looked for right after the call, so the
        // script has to be finished when the call returns.
        m.run_quernrc(home);
        EXPECT_EQ(::access((home + "/ran").c_str(), F_OK) == 0, c.safe) << c.name;
    }
}

TEST_F(MasterConfigTest, LogExcerptsUseAFileOfTheirOwnAndLeaveNothingBehind) {
    ASSERT_TRUE(configure("", "n1: type = machine\n"));
    std::string log = dir_ + "/daemon.log";
    std::string text;
    for (int i = 1; i <= 30; ++i) text += "line " + std::to_string(i) + "\n";
    writeFile(log, text);
    // A link planted at a fixed temporary name must not be written through.
    std::string victim = dir_ + "/victim";
    writeFile(victim, "precious\n");
    ASSERT_EQ(::symlink(victim.c_str(), (log + ".temp").c_str()), 0);
    std::vector<std::thread> callers;
    // The vector has its full size before the threads start and each thread writes only its own
    // element, so no lock is needed; the results are read after the joins.
    std::vector<std::string> got(8);
    for (int i = 0; i < 8; ++i)
        callers.emplace_back([&, i] {
            bool ok = false;
            // The eight callers read the same log at once but ask for different lengths, 3 to 10
            // lines, so a temporary file shared between two of them would show as an excerpt of
            // the wrong length.
            got[i] = master_->logTail(log, 3 + i, &ok);
            if (!ok) got[i] = "failed";
        });
    for (auto& t : callers) t.join();
    for (int i = 0; i < 8; ++i) {
        std::string expected;
        for (int l = 30 - (3 + i) + 1; l <= 30; ++l) expected += "line " + std::to_string(l) + "\n";
        EXPECT_EQ(got[i], expected) << i;
    }
    EXPECT_EQ(readFile(victim), "precious\n");
    // grep counts the names in the directory that contain "temp". The planted daemon.log.temp is
    // one; each temporary file left by an excerpt would add another.
    FILE* ls = ::popen(("ls -A " + dir_ + " | grep -c temp").c_str(), "r");
    char buf[16] = {0};
    ASSERT_NE(ls, nullptr);
    fgets(buf, sizeof buf, ls);
    ::pclose(ls);
    EXPECT_EQ(std::string(buf), "1\n") << "only the planted link remains";
}

// The orders of the master go to the daemons it manages on its machine (the
// central manager's flush wherever it runs), each once, as its number; a
// master started with -n sends no drain, resume or log dump. Switches go as
// 1 or 0 and are sent again at most three times.
TEST_F(MasterConfigTest, OrdersGoToTheManagedDaemonsAndMinusNHoldsBackDrainResumeAndDumps) {
    ASSERT_TRUE(configure("", "n1: type = machine\n address = 10.0.0.1\n"
                              "cm1: type = machine\n central_manager = true\n"));
    master_->moveDaemons();  // -n: the startd's record is listed, nothing runs
    auto capture = std::make_shared<QueueCapture>();
    MachineQueue::setCapture(capture);
    master_->installQueues();
    auto* parms = new CtlParms;
    // The test holds a reference of its own on each parameter object, so the object outlives the
    // orders that use it until the rel_ref at the end.
    parms->get_ref("test");
    parms->classes().insert(string("big"));
    auto* empty = new CtlParms;
    empty->get_ref("test");
    empty->classes().insert(string(""));

    // While -n is in force, the two orders here and the log dump after them must leave no trace.
    // The flush, suspend, accounting, class drain and log orders go out all the same, which makes
    // five messages.
    master_->sendDrainCommand(order_target::STARTD);
    master_->sendResumeCommand(order_target::STARTD);
    master_->sendDumplogsCommand();
    master_->sendDrainCommand(order_target::SCHEDD);       // no schedd here
    master_->sendFlushCommand();                           // 47 to cm1
    master_->sendSuspendCommand();                         // 48
    master_->sendAcctEventCommand(parms);                  // 61
    master_->sendDrainClassCommand(order_target::STARTD, parms);  // 85
    master_->sendDrainClassCommand(order_target::SCHEDD, parms);  // no such destination
    master_->sendResumeClassCommand(order_target::STARTD, empty); // an empty first class
    master_->enableAccounting(1);                          // no schedd
    // 5 is neither of the two switch values: it is sent as 0, yet does not turn off the master's
    // own log. That is why the later enableLogs(0) still finds it on and answers 1.
    EXPECT_EQ(master_->enableLogs(5), 1);                  // 111 with 0; the own log stays on
    master_->mutableOptions().noDaemons = 0;
    // The same drain as the first order, now without -n, is the sixth message. It shows that the
    // option held the first one back, not a missing startd record.
    master_->sendDrainCommand(order_target::STARTD);       // 45
    ASSERT_TRUE(capture->waitFor(6, 10000)) << capture->size();
    // waitFor returns as soon as six messages are there. The pause gives a surplus one time to
    // arrive, so that the comparison can catch it.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Messages on different queues may be recorded in any order, which the sorted container evens
    // out; being a multiset, it still shows an order that was sent twice.
    std::multiset<std::string> got;
    std::string logsBytes;
    for (const CapturedTransaction& t : capture->records()) {
        got.insert(std::to_string(number_of(t.number)) + " " + t.target + " " +
                   queue_kind_name(t.kind));
        if (t.number == AllCommands::Logs) logsBytes = t.bytes;
        if (t.number == AllCommands::AcctEvent || t.number == AllCommands::DrainClass) {
            EXPECT_NE(t.bytes.find("big"), std::string::npos) << number_of(t.number);
        }
    }
    const std::string startd = std::string(" n1 ") + queue_kind_name(QueueKind::Startd);
    EXPECT_EQ(got, (std::multiset<std::string>{
                       "45" + startd, "48" + startd, "61" + startd, "85" + startd, "111" + startd,
                       std::string("47 cm1 ") + queue_kind_name(QueueKind::CentralManager)}));
    // The value travels as an integer element of 0.
    ASSERT_GE(logsBytes.size(), 8u);
    // The length is checked first because size() - 8 is unsigned and would wrap for a shorter
    // message. The expected string is given its length of 8, since it would otherwise end at its
    // first zero byte.
    EXPECT_EQ(logsBytes.substr(logsBytes.size() - 8), std::string("\0\0\0\x1d\0\0\0\0", 8));

    // The master's own log: the answer is whether it was on before.
    EXPECT_EQ(master_->enableLogs(0), 1);
    EXPECT_EQ(master_->enableLogs(0), 0);
    EXPECT_EQ(master_->enableLogs(1), 0);
    EXPECT_EQ(master_->enableLogs(1), 1);

    BinaryControlCommand on(AllCommands::Logs, 1);
    // The braces evaluate the four calls from left to right: attempts 1 to 3 allow another sending
    // and the fourth does not. A log dump refuses at the first, so it is never repeated.
    EXPECT_EQ((std::vector<int>{on.reInit(1), on.reInit(2), on.reInit(3), on.reInit(4)}),
              (std::vector<int>{1, 1, 1, 0}));
    DumplogsCommand dump;
    EXPECT_EQ(dump.reInit(1), 0);
    parms->rel_ref("test");
    empty->rel_ref("test");
    master_->terminateDaemons();
    // The records of the two machines are kept by name outside the master, so they are removed
    // here, or a later test would find them.
    Machine::remove_machine("n1");
    Machine::remove_machine("cm1");
    MachineQueue::setCapture(nullptr);
    MachineQueue::setResolver(nullptr);
}

// Which directories the file-system monitor watches: the log directory
// always, the spool and execute directories where their daemons run, a
// history file's directory where accounting is on ("." for a bare name); the
// directories of one file system share its monitors. Interval 0 at a
// reconfiguration ends the watch.
TEST_F(MasterConfigTest, FileSystemMonitorWatchesTheDirectoriesOfTheDaemonsThatRunHere) {
    for (const char* d : {"/log", "/spool", "/execute"}) ::mkdir((dir_ + d).c_str(), 0755);
    // Limits of 0 never act: the test's file system may be as full as it is.
    std::string quiet;
    // The two loops write six settings, from FS_NOTIFY_LOWER to INODE_TERMINATE_LOWER, each 0.
    for (const char* k : {"FS", "INODE"})
        for (const char* t : {"NOTIFY", "SUSPEND", "TERMINATE"})
            quiet += std::string(k) + "_" + t + "_LOWER = 0\n";
    std::string logged;
    Printer& printer = Printer::defPrinter();
    const uint64_t flags = printer.debugFlags();
    printer.setDebugFlags(flags | dbg::PARAMS);
    printer.setSink([&](uint64_t, std::string_view l) { logged += l; });
    // A failed ASSERT returns from the test at once, so the sink and the flags are put back by a
    // destructor. It is declared after the string the sink appends to and therefore runs first,
    // while that string still exists.
    struct Restore {
        Printer& p;
        uint64_t flags;
        ~Restore() {
            p.setSink({});
            p.setDebugFlags(flags);
        }
    } restore{printer, flags};
    ASSERT_TRUE(configure("FS_INTERVAL = 5\nACCOUNTING = true\nHISTORY = history\n" + quiet,
                          "n1: type = machine\n central_manager = true\n run_schedd = true\n"));
    master_->start_fs_monitor();
    // The three directories lie under dir_, so only the first one, the log directory, creates the
    // file system and inode objects; spool and execute find them. The bare name "history" has no
    // directory part and gives ".".
    const std::vector<std::string> expected = {
        "Initializing file system monitor for log directory: " + dir_ + "/log",
        "Create filesystem object for log files",
        "Create inode object for log files",
        "savelogs is empty -- will not monitor",
        "Initializing file system monitor for spool directory: " + dir_ + "/spool",
        "Found existing filesystem object for spool",
        "Found existing inode object for spool",
        "Initializing file system monitor for execute directory: " + dir_ + "/execute",
        "Found existing filesystem object for executable files",
        "Found existing inode object for executable files",
        "Initializing file system monitor for history directory: .",
        "Reservation accounting not enabled here -- will not monitor reservation history file",
    };
    size_t at = 0;
    for (const std::string& line : expected) {
        // Each search starts where the last match ended, so the lines must come in this order,
        // though others may stand between them. The added newline keeps a line from matching the
        // beginning of a longer one.
        size_t found = logged.find(line + "\n", at);
        ASSERT_NE(found, std::string::npos) << line << "\n" << logged;
        at = found + line.size();
    }

    logged.clear();
    // A reconfiguration to interval 0, on the same master.
    std::string text = readFile(dir_ + "/quern.cfg");
    // The new setting goes in before the first stanza, at the end of the global settings. It thus
    // follows FS_INTERVAL = 5, and the later value is the one that counts.
    text.replace(text.find("n1: type"), 0, "FS_INTERVAL = 0\n");
    writeFile(dir_ + "/quern.cfg", text);
    // The configuration is read again under the process-wide lock, which is released before
    // start_fs_monitor is called.
    SemaphoreConfig::process().p("test");
    std::string why;
    EXPECT_TRUE(master_->readConfiguration(&why)) << why;
    SemaphoreConfig::process().v("test");
    master_->start_fs_monitor();
    EXPECT_NE(logged.find("Filesystem monitor interval is 0 minutes so no monitoring will occur."),
              std::string::npos)
        << logged;
}
