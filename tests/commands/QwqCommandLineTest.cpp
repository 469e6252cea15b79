// qwq's command line as a user types it, without a daemon: the usage and
// help texts, every exclusion between options with its message and status,
// the checks after the last option, and a missing configuration.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "commands/lib/queue/Queue.h"
#include "peers/ChildProcess.h"
#include "peers/RunProgram.h"

namespace {

using qwpeers::ProgramResult;

// The usage is compared whole with standard output, final line end included, and also serves as
// the start of the -H text. A change to the option list of qwq has to be repeated here.
const std::string kUsage =
    "Usage: qwq [ -? ] [ -H ] [ -v ] [ -W ] [ -x [ -d ] ] [ -s ] [ -p ] [ -l ] [ -w ] [ -X "
    "{cluster_list | all} ] [ -j joblist | joblist ] [ -u userlist ] [ -h hostlist ] [ -c "
    "classlist ] [ -R reservationlist ] [ -f category_list ] [ -r category_list ] [ -b ]\n";

const std::string kNoConfig = "qwq: 7430-023 Could not obtain configuration data.\n";

// The order of the arguments matters: a is the option the message names first, which for most
// pairs is the later one on the command line. For example "-l -w" is refused with m038("-w",
// "-l"), and "-w -x" with m038("-x", "-w").
std::string m038(const std::string& a, const std::string& b) {
    return "qwq: 7430-038 The " + a + " option and the " + b + " option are not compatible.\n";
}

// The message names the option, not the job list, whichever came first: both "a.1 -c cls" and "-c
// cls -j a.1" expect m254("-c").
std::string m254(const std::string& a) {
    return "qwq: 7430-254 The " + a + " option can not be used when a job list is also specified.\n";
}

// Gives each test a private directory with a small configuration of its own, and run() to start
// qwq against it. GoogleTest builds a new fixture object for each test, so no test sees the files
// of another.
class QwqCommandLine : public ::testing::Test {
  protected:
    void SetUp() override {
        // The stream is a temporary, so the file is flushed and closed at the end of the
        // statement, before any test starts qwq.
        std::ofstream(dir_.file("quern.cfg")) << "ADMIN_FILE = admin.cfg\n"
                                              << "LOG = " << dir_.path() << "\n";
        // The cluster is c1, marked local, with c2 as a second one, so -X has a name to accept.
        // The central manager cm1 is put on loopback, where the fixture starts nothing to answer
        // it.
        std::ofstream(dir_.file("admin.cfg"))
            << "cm1: type = machine\n    central_manager = true\n    address = 127.0.0.1\n"
            << "c1: type = cluster\n    local = true\n"
            << "c2: type = cluster\n    cm_hosts = cm2\n    inbound_hosts = cm2\n"
            << "    outbound_hosts = cm2\n";
    }

    // With withConfig false, qwq is pointed at a path that does not exist, while the message
    // catalogue and the other settings stay the same. Differences between the two kinds of run
    // therefore come from the configuration alone.
    ProgramResult run(const std::vector<std::string>& args, bool withConfig = true) {
        qwpeers::ProgramRun::Options o;
        o.program = std::string(QW_BIN_DIR) + "/qwq";
        o.args = args;
        o.env = {"QW_CONFIG=" + (withConfig ? dir_.file("quern.cfg") : "/nonexistent/quern.cfg"),
                 "QW_CATALOG=" QW_BUILD_DIR "/share/quern.cat", "QW_MACHINE_NAME=tester",
                 "TZ=UTC"};
        return qwpeers::runProgram(o);
    }

    qwpeers::PrivateDir dir_{"qwq-cmdline"};
};

TEST_F(QwqCommandLine, UsageAndHelp) {
    ProgramResult r = run({"-?"});
    ASSERT_TRUE(r.ended);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, kUsage);
    // The first list is spelled out as a vector because the element type of the range is deduced
    // from it. The second shows that -H wins over what follows: -z alone is refused with status 1,
    // yet here the status is 0.
    for (std::vector<std::string> args : {std::vector<std::string>{"-H"}, {"-H", "-x", "-z"}}) {
        r = run(args);
        ASSERT_TRUE(r.ended);
        EXPECT_EQ(r.status, 0) << testing::PrintToString(args);
        const std::string head = kUsage +
                                 "\nOptions:\n\n -?  Provides a short usage message.\n\n -H  "
                                 "Provides extended help information.\n\n";
        // substr stops at the end of a shorter output, so a truncated help text shows up as a
        // mismatch with head.
        EXPECT_EQ(r.out.substr(0, head.size()), head) << testing::PrintToString(args);
        EXPECT_NE(r.out.find("     %jn    Job Name\n"), std::string::npos);
        EXPECT_NE(r.out.find(" -X {cluster_list | all}\n\n     List of clusters (or all) where "
                             "qwq is to be executed.\n"),
                  std::string::npos);
        // 20 is the length of the expected ending: 18 characters up to the full stop and two line
        // ends. Change the number together with the text.
        EXPECT_EQ(r.out.substr(r.out.size() - 20), "exclusive with -b.\n\n");
        // -w follows -l.
        const size_t l = r.out.find(" -l  Specifies that a long listing");
        const size_t w = r.out.find(" -w  Provides UVR RXQ CPU and memory statistics");
        EXPECT_NE(l, std::string::npos);
        // npos is the largest size_t, so a missing -w paragraph would satisfy the order check
        // below; this line is what catches it.
        EXPECT_NE(w, std::string::npos);
        EXPECT_LT(l, w);
    }
}

TEST_F(QwqCommandLine, EveryRefusalWithItsMessageAndStatus) {
    // Each row is one command line that must end with status 1. The message is the whole of
    // standard error, so "" means that nothing may be printed there, as for -z; withUsage tells
    // whether standard output holds the usage or nothing. The "a.b.c.d" row is the exception,
    // handled in the loop.
    struct Case {
        std::vector<std::string> args;
        std::string message;
        bool withUsage;
    } cases[] = {
        // -x
        {{"-s", "-x"}, "qwq: 7430-267 The -x option is not compatible with the -s, -p, -r, or -f options.\n", true},
        {{"-f", "%id", "-x"}, "qwq: 7430-267 The -x option is not compatible with the -s, -p, -r, or -f options.\n", true},
        {{"-w", "-x"}, m038("-x", "-w"), true},
        // -w
        {{"-l", "-w"}, m038("-w", "-l"), true},
        {{"-b", "-w"}, m038("-w", "-b"), true},
        {{"-x", "-w"}, m038("-w", "-x"), true},
        {{"-c", "cls", "-w"}, m038("-w", "-c"), true},
        // -u
        {{"-s", "-u", "bob"}, "qwq: 7430-253 The -u option and the -s option are incompatible.\n", true},
        {{"-w", "-u", "bob"}, m038("-u", "-w"), true},
        {{"-p", "-u", "bob"}, m038("-u", "-p"), true},
        {{"a.1", "-u", "bob"}, "qwq: 7430-261 The -u option can not be used when a job list has already been specified.\n", true},
        // -s
        {{"-b", "-s"}, m038("-s", "-b"), true},
        {{"-u", "bob", "-s"}, m038("-s", "-u"), true},
        {{"-x", "-s"}, m038("-s", "-x"), true},
        {{"-R", "1", "-s"}, m038("-s", "-R"), true},
        // -r
        {{"-l", "-r", "%id"}, m038("-r", "-l"), true},
        {{"-f", "%id", "-r", "%id"}, m038("-r", "-f"), true},
        // -p
        {{"-h", "localhost", "-p"}, m038("-p", "-h"), true},
        {{"-s", "-p"}, m038("-p", "-s"), true},
        {{"-b", "-p"}, m038("-p", "-b"), true},
        // -d
        {{"-b", "-d"}, m038("-d", "-b"), true},
        {{"-l", "-d"}, "qwq: 7430-039 The -d option is not compatible with any of the following options: -l, -s, -f, -c, -u, -w, -r, -p, -R or -b.\n", true},
        // -c
        {{"-s", "-c", "cls"}, "qwq: 7430-264 The -c option and the -s option are incompatible.\n", true},
        {{"-d", "-c", "cls"}, m038("-c", "-d"), true},
        {{"a.1", "-c", "cls"}, m254("-c"), true},
        // -b
        {{"-l", "-b"}, m038("-b", "-l"), true},
        {{"-d", "-b"}, m038("-b", "-d"), true},
        // -l
        {{"-b", "-l"}, m038("-l", "-b"), true},
        {{"-x", "-d", "-l"}, m038("-l", "-d"), true},
        // -f
        {{"-x", "-f", "%id"}, m038("-f", "-x"), true},
        // -R
        {{"-b", "-R", "1"}, m038("-R", "-b"), true},
        {{"a.1", "-R", "1"}, m254("-R"), true},
        // a job list
        {{"-j", "a.1", "-j", "a.2"}, "qwq: 7430-273 A job list can be specified only once.\n", true},
        {{"-u", "bob", "-j", "a.1"}, "qwq: 7430-274 A job list can not be specified when a user list has also been specified.\n", false},
        {{"-c", "cls", "-j", "a.1"}, m254("-c"), true},
        {{"-R", "1", "-j", "a.1"}, m254("-R"), true},
        // Lists.
        {{"-h"}, "qwq: 7430-250 No hostlist was specified. A hostlist is required with the -h option.\n", true},
        {{"-u"}, "qwq: 7430-251 No userlist was specified. A userlist is required with the -u option.\n", true},
        {{"-c"}, "qwq: 7430-265 No class list was specified. A class list is required with the -c option.\n", true},
        {{"-R"}, "qwq: 7430-249 No reservation list was specified. A reservation list is required with the -R option.\n", true},
        {{"-R", "host.abc"}, "qwq: 7430-252 Encountered one or more errors while processing the list of reservation IDs.\n", false},
        {{"-f"}, "qwq: 7430-271 An error was detected while processing the parameters of the -r or -f option.\n", false},
        {{"-j", "a.b.c.d"}, "", false},
        // After the last option.
        {{"-x", "-b"}, "qwq: 7430-176 Internal errors detected. Exiting.\n", false},
        {{"-d"}, "qwq: 7430-416 The -d option must be specified with the -x option.\n", false},
        {{"-s"}, "qwq: 7430-255 A job list must be specified if the -s option is used.\n", true},
        {{"-p"}, "qwq: 7430-276 A list of job names or step names must be specified when the -p option is specified.\n", true},
        {{"a.1", "-h", "localhost"}, "qwq: 7430-277 The -h option is compatible with a job list only when the -s option is also specified.\n", true},
        {{"-w", "-h", "localhost"}, "qwq: 7430-278 A step id must be specified when the -w and -h options are specified.\n", true},
        {{"-w", "-h", "localhost", "-j", "a.1"}, "qwq: 7430-278 A step id must be specified when the -w and -h options are specified.\n", true},
        {{"-w", "-h", "localhost", "-j", "a.1.0", "a.1.1"}, "qwq: 7430-280 The combination of -w and -h only supports a single step id.\n", true},
        {{"-X", "c1", "-x"}, m038("-X", "-x or -w"), false},
        {{"-z"}, "", true},
    };
    for (const Case& c : cases) {
        // Run with the configuration present, since otherwise the 7430-023 message would come
        // first and the exact comparison of standard error would fail.
        ProgramResult r = run(c.args);
        std::string what = testing::PrintToString(c.args);
        ASSERT_TRUE(r.ended) << what;
        EXPECT_EQ(r.status, 1) << what << "\n" << r.out << r.err;
        // This row is only searched for 7430-275, because another message precedes it. The
        // continue skips both exact comparisons, so the message and withUsage of the row are not
        // read.
        if (c.args == std::vector<std::string>{"-j", "a.b.c.d"}) {
            // The identifier's own message, then 7430-275.
            EXPECT_NE(r.err.find("7430-275 An error was detected while processing the list of job names.\n"), std::string::npos) << r.err;
            continue;
        }
        // The refusal on standard error, the usage on the output.
        EXPECT_EQ(r.err, c.message) << what;
        EXPECT_EQ(r.out, c.withUsage ? kUsage : "") << what;
    }
}

// The checks look back at options already read, so order decides: "-w -u bob" is refused in the
// table above, while "-u bob -w" passes here. Likewise -s alone is refused for want of a job list,
// and "-s -j a.1" goes on to the request.
TEST_F(QwqCommandLine, APairRefusedOnOneSideIsAcceptedInTheOther) {
    // Accepted lines reach the request, which no central manager answers
    // here, or the statistics, which this cluster does not enforce.
    const std::string kNotEnforced =
        "qwq: Consumable resources are not being enforced for this cluster.\n";
    const std::string kNoAnswer =
        "qwq: 7430-301 An error occurred while receiving data from the Quern_negotiator daemon "
        "on host cm1.\n";
    // Status 0 goes with the notice that resources are not enforced, which is no error; status 1
    // goes with the central manager that did not answer.
    const struct {
        std::vector<std::string> args;
        std::string out;
        int status;
    } cases[] = {
        {{"-u", "bob", "-w"}, kNotEnforced, 0},
        {{"-x", "-l"}, kNoAnswer, 1},
        {{"-s", "-j", "a.1"}, kNoAnswer, 1},
    };
    for (const auto& c : cases) {
        ProgramResult r = run(c.args);
        ASSERT_TRUE(r.ended);
        // The error on standard error, the rest on the output.
        EXPECT_EQ(c.out == kNoAnswer ? r.err : r.out, c.out) << testing::PrintToString(c.args);
        EXPECT_EQ(r.status, c.status);
    }
}

// The missing configuration is still reported on standard error, but with -X the run ends with
// status 0, unlike the plain run in the next test, which ends with 1.
TEST_F(QwqCommandLine, WithoutAMultiClusterEnvironmentXEndsQuietly) {
    ProgramResult r = run({"-X", "c1"}, false);
    ASSERT_TRUE(r.ended);
    EXPECT_EQ(r.status, 0);
    // Only the end is compared, so the test does not depend on anything printed before the
    // message.
    EXPECT_TRUE(r.err.ends_with(kNoConfig)) << r.err;
    EXPECT_TRUE(r.out.ends_with("qwq: No multicluster environment found.\n")) << r.out;
}

TEST_F(QwqCommandLine, WithoutAConfigurationNothingIsAskedAndTheStatusIsOne) {
    ProgramResult r = run({}, false);
    ASSERT_TRUE(r.ended);
    EXPECT_TRUE(r.err.ends_with(kNoConfig)) << r.err;
    EXPECT_EQ(r.status, 1);
    // Refusals still come, after the missing configuration is reported.
    r = run({"-b", "-l"}, false);
    // Joining the two texts checks their order as well as their presence: the refusal must
    // directly follow the configuration message.
    EXPECT_TRUE(r.err.ends_with(kNoConfig + m038("-l", "-b"))) << r.err;
    EXPECT_TRUE(r.out.ends_with(kUsage)) << r.out;
}

// Trailing blanks and carriage returns go as well as line ends: "cm1 \r\n" gives "cm1", and two
// line ends are both removed. A record holding only a line end and a null record both give an
// empty name.
TEST(QwqCmFile, TheLineEndOfTheFileIsNoPartOfTheHostName) {
    struct Case {
        const char* record;
        const char* host;
    } cases[] = {{"cm1\n", "cm1"}, {"cm1", "cm1"}, {"cm1 \r\n", "cm1"}, {"\n", ""}, {nullptr, ""},
                 {"cm1.example.org\n\n", "cm1.example.org"}};
    for (const Case& c : cases)
        EXPECT_EQ(cm_host_from_file(c.record).str(), c.host) << (c.record ? c.record : "(none)");
}

}  // namespace
