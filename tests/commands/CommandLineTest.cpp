// The command programs as a user runs them, without a daemon: the version
// line, the usage and the extended help, the refused command lines and
// their exit statuses, and qwacctval's answer by status alone.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/ApiVersion.h"
#include "log/Log.h"
#include "peers/RunProgram.h"

namespace {

using qwpeers::ProgramResult;

ProgramResult run(const std::string& program, const std::vector<std::string>& args,
                  const std::string& input = "") {
    qwpeers::ProgramRun::Options o;
    o.program = std::string(QW_BIN_DIR) + "/" + program;
    o.args = args;
    o.input = input;
    // No configuration and no catalogue of another build: only the texts of this one.
    o.env = {"QW_CONFIG=/nonexistent/quern.cfg", "QW_CATALOG=" QW_BUILD_DIR "/share/quern.cat"};
    return qwpeers::runProgram(o);
}

std::string versionLine(const char* name) {
    return qw_format("%-16s %s  %s  %s  %s  212\n", name, QW_RELEASE, QW_SERVICE_LEVEL,
                     QW_SERVICE_LEVEL_DATE, QW_BUILD_OS);
}

const std::string kSubmitUsage =
    "qwsubmit: Usage: qwsubmit [-H] [-?] [-v] [-q] [-S] [-s] [-X {cluster_list | any}] [<cmdfile> "
    "| -]\n";

const std::string kSummaryUsage =
    "qwsummary: Usage: qwsummary [-?] [-H] [-v] [-x] [-l] [-s <MM/DD/YYYY> to <MM/DD/YYYY>] [-e "
    "<MM/DD/YYYY> to <MM/DD/YYYY>] [-g <group>] [-G <unixgroup>] [-a <allocated>] [-r <report>] "
    "[-j <jobname>] [-d <section>] [-c <class>] [-u <user>] [<filelist>]\n"
    "Date can be specified as MM/DD/YYYY or as MM/DD/YY.\n";

TEST(CommandLine, EveryCommandAnswersTheHelpOptions) {
    struct Case {
        const char* program;
        std::vector<std::string> args;
        int status;
        std::string out;      // exactly
        std::string errHead;  // the start of standard error
    } cases[] = {
        {"qwsubmit", {"-v"}, 0, versionLine("qwsubmit"), ""},
        {"qwsubmit", {"-q", "job.cmd", "-v"}, 0, versionLine("qwsubmit"), ""},
        {"qwsubmit", {"-vx"}, 0, versionLine("qwsubmit"), ""},
        {"qwsubmit", {"-?"}, 0, "", kSubmitUsage},
        {"qwsubmit", {"-H", "-?"}, 0, "", kSubmitUsage + "\nOptions:\n\t        -H  Provides"},
        {"qwsubmit", {"-?", "-H"}, 0, "", kSubmitUsage},
        {"qwacctval", {"-v"}, 0, versionLine("qwacctval"), ""},
        {"qwacctval", {"a", "b", "acct", "-vanything"}, 0, versionLine("qwacctval"), ""},
        // qwacctval knows -v alone.
        {"qwacctval", {"-?"}, 255, "", ""},
        {"qwacctval", {"-H"}, 255, "", ""},
        {"qwsummary", {"-v"}, 0, versionLine("qwsummary"), ""},
        {"qwsummary", {"-?"}, 0, kSummaryUsage, ""},
        // -? is looked for before any option is read.
        {"qwsummary", {"-d", "bogus", "-?"}, 0, kSummaryUsage, ""},
        {"qwsummary", {"-z"}, 1, kSummaryUsage, ""},
        {"qwsummary", {"-u"}, 1, kSummaryUsage, ""},
        // An error goes to standard error.
        {"qwsummary", {"-u", "b\xc3\xb6" "b"}, 1, "",
         "qwsummary: 7430-297 The arguments of this command contain characters not in the ASCII "
         "character set. Exiting.\n"},
    };
    for (const Case& c : cases) {
        ProgramResult r = run(c.program, c.args);
        std::string what = std::string(c.program) + " " + testing::PrintToString(c.args);
        ASSERT_TRUE(r.ended) << what;
        EXPECT_EQ(r.status, c.status) << what << "\n" << r.err;
        EXPECT_EQ(r.out, c.out) << what;
        EXPECT_EQ(r.err.substr(0, c.errHead.size()), c.errHead) << what;
        if (c.errHead.empty()) {
            EXPECT_EQ(r.err, "") << what;
        }
    }
}

TEST(CommandLine, QwsubmitRefusesWrongCommandLinesWithTheUsage) {
    struct Case {
        std::vector<std::string> args;
        const char* why;
    } cases[] = {
        {{}, "no job command file"},
        {{"a.cmd", "b.cmd"}, "two job command files"},
        {{"-", "a.cmd"}, "standard input and a file"},
        {{"-q", "-q", "-q", "-q", "-q", "-q", "-q", "-q", "-q", "a.cmd"}, "ten words"},
        {{"-X"}, "-X with no word"},
        {{"-X", "c1"}, "-X with no job command file"},
        {{"a.cmd", "-X", "c1"}, "-X after the file"},
        {{"-X", "-q", "a.cmd"}, "no cluster before the file"},
        {{"-X", "c1", "-s", "a.cmd"}, "an option -X does not take among its words"},
        {{"-X", "c1", "-", "a.cmd"}, "words after standard input"},
        {{"-z", "a.cmd"}, "an unknown option"},
        {{"-q"}, "options but no file"},
    };
    for (const Case& c : cases) {
        ProgramResult r = run("qwsubmit", c.args);
        ASSERT_TRUE(r.ended) << c.why;
        EXPECT_EQ(r.status, 1) << c.why << "\n" << r.err;
        EXPECT_EQ(r.err, kSubmitUsage) << c.why;
        EXPECT_EQ(r.out, "") << c.why;
    }
}

TEST(CommandLine, QwsubmitMakesNoAsciiCheck) {
    // A file name outside ASCII reaches the submission, whose failure is
    // about the file, not the word.
    ProgramResult r = run("qwsubmit", {"j\xc3\xb6"
                                       "b.cmd"});
    ASSERT_TRUE(r.ended);
    EXPECT_EQ(r.err.find("7430-297"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("j\xc3\xb6"
                         "b.cmd: cannot open the file"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("7430-051 This job has not been submitted"), std::string::npos) << r.err;
    EXPECT_EQ(r.status, 254) << "the file cannot be read (-2)";
}

TEST(CommandLine, QwacctvalAnswersByItsStatusAlone) {
    struct Case {
        std::vector<std::string> args;
        int status;
    } cases[] = {
        {{"u", "g", "acct"}, 255},
        {{"u", "g", "acct", "acct"}, 0},
        {{"u", "g", "acct", "x", "y", "acct"}, 0},
        {{"u", "g", "acct", "ACCT"}, 255},
        {{"u", "g", "acct", "acct2"}, 255},
        {{}, 255},
        {{"u", "g", "\xc3\xa9", "\xc3\xa9"}, 0},
    };
    for (const Case& c : cases) {
        ProgramResult r = run("qwacctval", c.args);
        ASSERT_TRUE(r.ended);
        EXPECT_EQ(r.status, c.status) << testing::PrintToString(c.args);
        EXPECT_EQ(r.out + r.err, "") << testing::PrintToString(c.args);
    }
}

}  // namespace
