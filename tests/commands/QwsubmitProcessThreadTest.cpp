// qwsubmit as a user runs it, against a simulated schedd on loopback: the
// command lines it takes and what reaches the schedd, its messages and exit
// statuses, the dump of the parsed job, refused jobs, and the wait for the
// steps' notifications with its listener, token and time limit.
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "peers/ChildProcess.h"
#include "peers/RunProgram.h"
#include "peers/SimSchedd.h"
#include "peers/SimSubmissions.h"
#include "stream/Socket.h"

namespace {

using qwpeers::ProgramResult;
using qwpeers::ProgramRun;

// Runs the built qwsubmit program as a child process against a simulated schedd, and checks its
// two output streams, its exit status and what the schedd recorded. SetUp starts the schedd before
// it writes the configuration, because admin.cfg carries the schedd's port. The command line and
// environment come from options(): run() takes them for a run to its end, while the waiting tests
// start a ProgramRun themselves so that they can act during the wait. Those tests go in a fixed
// order: start, wait for acceptance, read the monitor argument, report the steps, then collect the
// result.
class Qwsubmit : public ::testing::Test {
  protected:
    void SetUp() override {
        // Port 0 lets the system choose a free port, which writeConfig then reads back from
        // schedd_.port(). The call must therefore come before writeConfig.
        ASSERT_TRUE(schedd_.listen(0));
        subs_.setForward(false);
        writeConfig("");
        file_ = dir_.file("job.cmd");
        std::ofstream(file_) << "executable = /opt/sim/solver\nclass = small\n";
        multi_ = dir_.file("multi.cmd");
        // The three labels become steps .0, .1 and .2 of the job, the numbers under which the
        // waiting test reports their ends.
        std::ofstream(multi_) << "executable = /bin/true\n[step a]\n[step b]\n[step c]\n";
    }

    // Both files are written anew, so a second call in a test replaces the earlier globals instead
    // of adding to them. The streams are temporaries that close at the end of their statements, so
    // the files are complete before a program is started.
    void writeConfig(const std::string& globals) {
        std::ofstream(dir_.file("quern.cfg"))
            << "ADMIN_FILE = admin.cfg\n"
            << "STEP_NOTIFIER = " << QW_BIN_DIR << "/qwstepnotify\n"
            << globals;
        // c1 is the one cluster configured. A list with c1 and c2 is still taken, while the list
        // c9 alone is refused because none of its clusters is configured.
        std::ofstream(dir_.file("admin.cfg"))
            << "sub1: type = machine\n    run_schedd = true\n    address = 127.0.0.1\n"
            << "    schedd_port = " << schedd_.port() << "\n"
            << "c1: type = cluster\n    local = true\n";
    }

    ProgramRun::Options options(const std::vector<std::string>& args,
                                const std::vector<std::string>& env = {},
                                const std::string& input = "") {
        ProgramRun::Options o;
        o.program = std::string(QW_BIN_DIR) + "/qwsubmit";
        o.args = args;
        // The tests lean on these values: tester is the submit host expected at the schedd, TMPDIR
        // is where the copy of standard input must appear, and UTC keeps dates independent of the
        // machine's time zone.
        o.env = {"QW_CONFIG=" + dir_.file("quern.cfg"), "QW_MACHINE_NAME=tester", "TZ=UTC",
                 "TMPDIR=" + dir_.path(), "QW_CATALOG=" QW_BUILD_DIR "/share/quern.cat"};
        o.env.insert(o.env.end(), env.begin(), env.end());
        o.input = input;
        return o;
    }
    ProgramResult run(const std::vector<std::string>& args,
                      const std::vector<std::string>& env = {}, const std::string& input = "") {
        return qwpeers::runProgram(options(args, env, input));
    }

    // The order of the members matters: subs_ is built on schedd_, so schedd_ must be declared
    // first. It is then also destroyed after subs_.
    qwpeers::PrivateDir dir_{"qwsubmit"};
    qwpeers::SimSchedd schedd_{"sub1"};
    qwpeers::SimSubmissions subs_{schedd_};
    std::string file_, multi_;
};

TEST_F(Qwsubmit, CommandLinesAndWhatReachesTheSchedd) {
    const std::string job = "executable = /opt/sim/solver\n";
    // FILE and MULTI in args stand for the paths of the two job files, which are put in just
    // before the run.
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::vector<std::string> env;
        std::string input;
        std::string out;  // exactly; %N stands for the job's number
        // As it reaches the schedd, with a blank after each name: c1 and c2 give "c1 c2 ". It is
        // empty without -X, even when the environment sets a list.
        std::string clusters;
        std::string option;
    } cases[] = {
        {"a file", {"FILE"}, {}, "", "qwsubmit: The job \"sub1.%N\" has been submitted.\n", "", ""},
        {"quiet", {"-q", "FILE"}, {}, "", "", "", ""},
        {"quiet, doubled letter", {"-qq", "FILE"}, {}, "", "", "", ""},
        {"three steps",
         {"MULTI"},
         {},
         "",
         "qwsubmit: The job \"sub1.%N\" with 3 job steps has been submitted.\n",
         "",
         ""},
        {"two clusters",
         {"-X", "c1", "c2", "FILE"},
         {},
         "",
         "qwsubmit: The job \"sub1.%N\" has been submitted.\n",
         "c1 c2 ",
         ""},
        {"a cluster and standard input",
         {"-X", "c1", "-"},
         {},
         job,
         "qwsubmit: The job \"sub1.%N\" has been submitted.\n",
         "c1 ",
         ""},
        {"quiet among the clusters", {"-X", "c1", "-q", "FILE"}, {}, "", "", "c1 ", ""},
        {"scale across",
         {"-S", "FILE"},
         {},
         "",
         "qwsubmit: The job \"sub1.%N\" has been submitted.\n",
         "",
         "scale_across"},
        {"inherited settings do not count",
         {"FILE"},
         {"QW_CLUSTER_LIST=zz ", "QW_CLUSTER_OPTION=scale_across"},
         "",
         "qwsubmit: The job \"sub1.%N\" has been submitted.\n",
         "",
         ""},
    };
    // Counts over the whole table, because the rows share one schedd. The third row waits for the
    // third acceptance, so back() is then that row's own submission.
    size_t accepted = 0;
    for (const Case& c : cases) {
        std::vector<std::string> args;
        for (const std::string& a : c.args)
            args.push_back(a == "FILE" ? file_ : a == "MULTI" ? multi_ : a);
        ProgramResult r = run(args, c.env, c.input);
        ASSERT_TRUE(r.ended) << c.what;
        EXPECT_EQ(r.status, 0) << c.what << "\n" << r.err;
        ASSERT_TRUE(subs_.waitAccepted(++accepted, 30000)) << c.what;
        qwpeers::SimSubmission s = subs_.submissions().back();
        std::string out = c.out;
        // The job's number is known only from the submission, so it is put in here. The quiet rows
        // expect no output and have no mark to replace.
        if (size_t at = out.find("%N"); at != std::string::npos)
            out.replace(at, 2, std::to_string(s.number));
        EXPECT_EQ(r.out, out) << c.what;
        EXPECT_EQ(s.clusterList, c.clusters) << c.what;
        EXPECT_EQ(s.clusterOption, c.option) << c.what;
        EXPECT_EQ(s.submitHost, "tester") << c.what;
        EXPECT_EQ(s.monitorProgram, "") << c.what;
        // With standard input the error stream names the temporary file, whose path differs from
        // run to run. Such a row checks instead that the job's text reached the schedd unchanged.
        if (c.input.empty()) {
            EXPECT_EQ(r.err, "") << c.what;
        } else {
            EXPECT_EQ(s.jobCommandFile, c.input) << c.what;
        }
    }
}

TEST_F(Qwsubmit, AJobFromStandardInputIsKeptInAFileOfItsOwnUntilSubmitted) {
    ProgramResult r = run({"-"}, {}, "executable = /bin/true\n");
    ASSERT_TRUE(r.ended);
    EXPECT_EQ(r.status, 0) << r.err;
    std::smatch m;
    // regex_match must cover the whole error text, so an extra line fails the test. The match
    // holds iterators into r.err and is usable only until r is assigned again below.
    ASSERT_TRUE(std::regex_match(
        r.err, m, std::regex("qwsubmit: Stdin job command file written to \"(.*)\"\\.\n")))
        << r.err;
    // rfind from position 0 can match only at the start, which makes this a test of the prefix.
    EXPECT_EQ(m[1].str().rfind(dir_.path() + "/qwsubmit.", 0), 0u);
    EXPECT_NE(access(m[1].str().c_str(), F_OK), 0) << "the file is removed";
    // Quiet: no line about the file.
    r = run({"-q", "-"}, {}, "executable = /bin/true\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err + r.out, "");
}

TEST_F(Qwsubmit, RefusedJobsPrintWhyAndEndWithTheRefusalsCode) {
    const std::string bad = dir_.file("bad.cmd");
    std::ofstream(bad) << "executable = /bin/true\nnodes = lots\n";
    const std::string notSubmitted =
        "qwsubmit: 7430-051 This job has not been submitted to "
        "Quernwright.\n";
    // An exit status keeps the low eight bits of the code, so -3 is seen as 256 - 3 = 253. The
    // faulty keyword stands on the second line of the file, hence the :2: in the message.
    ProgramResult r = run({bad});
    EXPECT_EQ(r.status, 253) << "a wrong job command file (-3)";
    EXPECT_EQ(r.err, "qwsubmit: " + bad +
                         ":2: nodes: \"lots\" is not N or MIN,MAX (1 to 100000).\n" + notSubmitted);
    EXPECT_EQ(r.out, "");

    r = run({dir_.file("missing.cmd")});
    EXPECT_EQ(r.status, 254) << "a file that cannot be read (-2)";
    // Only the end is compared: the closing line must be there, whatever the reason before it
    // says.
    EXPECT_EQ(r.err.substr(r.err.size() - notSubmitted.size()), notSubmitted);

    r = run({"-X", "c9", file_});
    EXPECT_EQ(r.status, 252) << "no schedd takes the job (-4)";
    EXPECT_EQ(r.err,
              "qwsubmit: No schedd takes the job: no cluster of the list c9 is configured "
              "with an inbound schedd.\n" +
                  notSubmitted);

    // A refusal whose code is a multiple of 256 still fails in the shell.
    subs_.setRefusal(-256, "the schedd is draining");
    // The low eight bits of -256 are 0, which a shell would take for success, so the program has
    // to end with another status, here 255.
    r = run({file_});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, "qwsubmit: The schedd sub1 refused the job: the schedd is draining.\n" +
                         notSubmitted);
    subs_.setRefusal(-7, "not now");
    r = run({"-q", file_});
    EXPECT_EQ(r.status, 249) << "quiet keeps the error messages";
    EXPECT_EQ(r.err, "qwsubmit: The schedd sub1 refused the job: not now.\n" + notSubmitted);
    // Five runs have been refused by now, and none may have been counted as accepted.
    EXPECT_EQ(subs_.accepted(), 0u);

    // The refusal is cleared first, so that the failure below comes from the stopped schedd and
    // not from a refusal still set.
    subs_.setRefusal(0, "");
    schedd_.stop();
    r = run({file_});
    EXPECT_EQ(r.status, 251) << "the schedd cannot be reached (-5)";
    EXPECT_NE(r.err.find("Cannot submit the job to the schedd sub1"), std::string::npos) << r.err;
}

// The dump with the addresses and the submitting user masked.
std::string masked(std::string text) {
    text = std::regex_replace(text, std::regex("0x[0-9a-f]+"), "ADDRESS");
    // The dot does not match a line end, so only the rest of the same line is replaced:
    // "Credential::uid  :1000" becomes "Credential::uid  :USER".
    text =
        std::regex_replace(text, std::regex("(Credential::(uname|uid|gname|gid) *:).*"), "$1USER");
    return text;
}

TEST_F(Qwsubmit, TheDumpOfASubmittedJobMatchesItsGoldenText) {
    // The queue date and the job number are fixed so that the golden text can hold them as
    // constants.
    subs_.setQueueDate(1700000000);
    subs_.setNextJobNumber(7);
    const std::string jcf = dir_.file("dump.cmd");
    std::ofstream(jcf) << "executable = /opt/sim/solver\n"
                          "class = small\n"
                          "group = physics\n"
                          "wall_clock_limit = 00:10:00\n"
                          "environment = MODE=batch; DEBUG=0\n"
                          "[step prepare]\n"
                          "arguments = --stage in\n"
                          "hold = user\n"
                          "[step solve]\n"
                          "job_type = parallel\n"
                          "nodes = 2,3\n"
                          "tasks_per_node = 4\n"
                          "dependency = prepare == 0\n"
                          "requirements = Memory >= 1024\n"
                          "node_usage = not_shared\n"
                          "data_limit = 1gb\n"
                          "startdate = 2024-01-02 03:04:05\n";
    // A child inherits the umask, so the program runs with 022 whatever the caller's shell has
    // set. The old value is put back before the assertion, which could leave the test early.
    mode_t old = umask(022);
    ProgramResult r = run({"-P", jcf});
    umask(old);
    ASSERT_EQ(r.status, 0) << r.err;
    std::ifstream golden(std::string(QW_SOURCE_DIR) + "/tests/commands/golden/submit-dump.txt");
    std::stringstream expected;
    expected << golden.rdbuf();
    EXPECT_EQ(masked(r.out), expected.str());
}

// Where the waiting qwsubmit listens, and its token, from the job's monitor argument.
struct NoticeAddress {
    std::string host;
    int port = 0;
    std::string token;
};

// Splits host:port:token. The host pattern is greedy, but the last two fields cannot hold a colon,
// so the split is unambiguous. An argument of another form gives an empty host and port 0, which
// the callers' checks of the host catch.
NoticeAddress addressOf(const std::string& argument) {
    NoticeAddress a;
    std::smatch m;
    if (std::regex_match(argument, m, std::regex("(.+):([0-9]+):([0-9a-f]+)"))) {
        a.host = m[1];
        a.port = std::stoi(m[2]);
        a.token = m[3];
    }
    return a;
}

// The IPv4 addresses on which the process listens on the port, from the
// system's socket table: a connection probe of another address would reach
// whatever other test listens there on that port.
std::set<std::string> listeningAddresses(pid_t pid, int port) {
    // Works in two passes: the process's open descriptors give the inodes of its sockets, then the
    // table gives the address for each inode. Matching by inode keeps out listeners of other
    // processes on the same port.
    std::set<std::string> inodes;
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    if (DIR* d = ::opendir(fds.c_str())) {
        while (dirent* e = ::readdir(d)) {
            char target[64];
            // readlink does not end the text with a zero, so one byte is kept free for it. Entries
            // that are not links, such as "." and "..", fail here and are skipped.
            const ssize_t n = ::readlink((fds + "/" + e->d_name).c_str(), target, sizeof target - 1);
            if (n <= 0) continue;
            target[n] = 0;
            unsigned long inode = 0;
            // The link of a socket reads like "socket:[12345]"; files and pipes do not match.
            if (std::sscanf(target, "socket:[%lu]", &inode) == 1) inodes.insert(std::to_string(inode));
        }
        ::closedir(d);
    }
    std::set<std::string> out;
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);  // the heading
    while (std::getline(table, line)) {
        unsigned addr = 0, lport = 0, state = 0;
        char inode[32];
        // Conversions with a star are not counted, so a complete line gives 4: address, port,
        // state and inode. The width 31 leaves room for the closing zero.
        if (std::sscanf(line.c_str(), " %*d: %x:%x %*x:%*x %x %*s %*s %*s %*s %*s %31s", &addr,
                        &lport, &state, inode) != 4)
            continue;
        // State 0A marks a listening socket in Linux's table. The port is printed there in
        // hexadecimal, and %x has already turned it into a number comparable with port.
        if (state != 0x0A || static_cast<int>(lport) != port || !inodes.count(inode)) continue;
        in_addr a{};
        a.s_addr = addr;  // the table holds it in the machine's own order, as the kernel does
        out.insert(::inet_ntoa(a));
    }
    return out;
}

TEST_F(Qwsubmit, WaitingEndsAfterEveryStepsNoticeAndIgnoresOthers) {
    ProgramRun waiting;
    ASSERT_TRUE(waiting.start(options({"-s", multi_})));
    ASSERT_TRUE(subs_.waitAccepted(1, 10000));
    qwpeers::SimSubmission s = subs_.submissions().back();
    EXPECT_EQ(s.monitorProgram, std::string(QW_BIN_DIR) + "/qwstepnotify");
    NoticeAddress at = addressOf(s.monitorArgument);
    // The port is used for the connections below, so a malformed argument has to end the test
    // here.
    ASSERT_EQ(at.host, "127.0.0.1") << s.monitorArgument;
    EXPECT_EQ(at.token.size(), 32u);

    // Connections without the token: a wrong one, a short one, one that says nothing.
    for (const std::string& text :
         {std::string(32, '0') + " " + s.jobId + ".0 0\n", at.token.substr(0, 31), std::string()}) {
        auto c = Socket::connectTcp("127.0.0.1", at.port, 5000);
        ASSERT_TRUE(c);
        if (!text.empty()) c->write(text.data(), static_cast<int>(text.size()));
    }
    subs_.onStepEnd(s.jobId + ".0", 0);
    subs_.onStepEnd(s.jobId + ".1", 0);
    // Both notifiers must have finished before the check that the program still waits; otherwise
    // it might merely not have heard from them yet.
    ASSERT_TRUE(subs_.waitNotifiers(2, 10000));
    EXPECT_EQ(subs_.notifierStatuses(), (std::vector<int>{0, 0}));
    EXPECT_FALSE(waiting.ended(300)) << "one step has not reported yet";
    subs_.onStepEnd(s.jobId + ".2", 0);
    ProgramResult r = waiting.wait(15000);
    ASSERT_TRUE(r.ended);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "qwsubmit: The job \"" + s.jobId + "\" with 3 job steps has been submitted.\n");
    // The connections without a valid token leave no message either.
    EXPECT_EQ(r.err, "");

    // Each run has a token of its own.
    ProgramRun second;
    // This job has a single step, so one notice ends the wait. The schedd's count runs on from the
    // first job, hence the 2 below.
    ASSERT_TRUE(second.start(options({"-s", "-q", file_})));
    ASSERT_TRUE(subs_.waitAccepted(2, 10000));
    qwpeers::SimSubmission s2 = subs_.submissions().back();
    EXPECT_NE(addressOf(s2.monitorArgument).token, at.token);
    subs_.onStepEnd(s2.jobId + ".0", 0);
    r = second.wait(15000);
    EXPECT_EQ(r.status, 0) << r.err;
}

TEST_F(Qwsubmit, TheListenerTakesTheConfiguredAddressAndTimeLimit) {
    // The address, looked at while the listener waits without a limit (one
    // of a second could end before the look): the step's notice ends it.
    writeConfig("SUBMIT_NOTIFY_ADDRESS = 127.0.0.2\n");
    ProgramRun waiting;
    ASSERT_TRUE(waiting.start(options({"-s", "-q", file_})));
    ASSERT_TRUE(subs_.waitAccepted(1, 30000));
    qwpeers::SimSubmission s = subs_.submissions().back();
    NoticeAddress at = addressOf(s.monitorArgument);
    EXPECT_EQ(at.host, "127.0.0.2");
    EXPECT_EQ(listeningAddresses(waiting.pid(), at.port), std::set<std::string>{"127.0.0.2"})
        << "not on other addresses";
    subs_.onStepEnd(s.jobId + ".0", 0);
    ProgramResult r = waiting.wait(30000);
    ASSERT_TRUE(r.ended);
    EXPECT_EQ(r.status, 0) << r.err;

    // The time limit, with no notice coming.
    writeConfig("SUBMIT_NOTIFY_ADDRESS = 127.0.0.2\nSUBMIT_NOTIFY_TIMEOUT = 1\n");
    ProgramRun limited;
    ASSERT_TRUE(limited.start(options({"-s", "-q", file_})));
    ASSERT_TRUE(subs_.waitAccepted(2, 30000));
    r = limited.wait(30000);
    ASSERT_TRUE(r.ended);
    // The job itself was accepted, as waitAccepted has shown; the status reports that the wait
    // failed.
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err,
              "qwsubmit: No notification of job step completion came within 1 seconds; 1 "
              "job step(s) did not report.\n");

    // An address this machine does not have: no listener, no submission.
    writeConfig("SUBMIT_NOTIFY_ADDRESS = 192.0.2.1\n");
    // The address belongs to a range reserved for documentation, so binding to it is expected to
    // fail.
    r = run({"-s", file_});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err,
              "7446-860 qwsubmit cannot create a listen socket.\n"
              "qwsubmit: 7430-051 This job has not been submitted to Quernwright.\n");
    // Still the two jobs from above: the listener has to exist before the job is sent, so a failed
    // listener leaves nothing behind at the schedd.
    EXPECT_EQ(subs_.accepted(), 2u);
}

}  // namespace
