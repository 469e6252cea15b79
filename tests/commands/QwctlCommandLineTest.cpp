// qwctl's command line as an administrator types it, without a daemon: the
// refusals and their statuses, and the remote shell's command lines, whose
// every word reaches the other machine's shell as one word.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "commands/lib/control/CtlPrograms.h"
#include "commands/lib/control/Qwctl.h"
#include "peers/RunProgram.h"

namespace {

// Runs the built binary as a child process and returns its status and output. The configuration
// path does not exist, so a command line that passes every check, such as a plain "stop", ends
// with 7430-023 instead of reaching a daemon.
qwpeers::ProgramResult runQwctl(const std::vector<std::string>& args) {
    qwpeers::ProgramRun::Options o;
    o.program = std::string(QW_BIN_DIR) + "/qwctl";
    o.args = args;
    o.env = {"QW_CONFIG=/nonexistent/quern.cfg", "QW_CATALOG=" QW_BUILD_DIR "/share/quern.cat"};
    return qwpeers::runProgram(o);
}

// Only the first line of the usage; the cases search for it or append the line that must follow
// it, so the text has to match to the byte.
const char* const kUsage = "qwctl: Usage: qwctl [-?] [-H] [-v] [-q] [-g | -h <hostname>] <keyword>\n";

}  // namespace

TEST(QwctlCommandLine, RefusesWrongCommandLinesBeforeAnythingIsSent) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string text;  // in the output; "" for none at all
    } cases[] = {
        {{"-?"}, 0, std::string(kUsage) + "  -H  display usage\n"},
        {{"-v"}, 0, "qwctl            "},
        {{}, 1, std::string(kUsage) + "  -H  display usage\n"},
        {{"-q"}, 1, ""},
        {{"-q", "stop", "-x"}, 1, ""},
        {{"stop", "-x"}, 1, "\t\trmshm\n"},
        {{"-"}, 1, "Where <keyword> is one of"},
        {{"-x", "stop"}, 1, kUsage},
        {{"-a", "stop"}, 1, "Where <keyword> is one of"},
        {{"-h", "a", "-g", "stop"}, 1,
         "qwctl: 7430-039 The -g option is not compatible with any of the following options: -h."},
        {{"-g", "-h", "a", "stop"}, 1,
         "qwctl: 7430-039 The -h option is not compatible with any of the following options: -g."},
        {{"frobnicate"}, 1, "qwctl: 7430-182 The keyword frobnicate is not valid."},
        {{"stop", "now"}, 1, "qwctl: 7430-182 The keyword stop is not valid."},
        {{"drain", "everything"}, 1, "qwctl: 7430-182 The keyword drain is not valid."},
        {{"purge"}, 1, "qwctl: 7430-181 No machinelist specified for purge. Command was not sent."},
        {{"capture"}, 1, "qwctl: 7430-185 No event name specified for capture. Command was not sent."},
        {{"dumplogs", "x"}, 1,
         "qwctl: 7430-040 Invalid input specified: \"x\" is not valid for \"dumplogs\"."},
        {{"stop"}, 1, "qwctl: 7430-023 Could not obtain configuration data."},
    };
    for (const Case& c : cases) {
        auto r = runQwctl(c.args);
        std::string what = testing::PrintToString(c.args);
        ASSERT_TRUE(r.ended) << what;
        EXPECT_EQ(r.status, c.status) << what << "\n" << r.out << r.err;
        // An empty text needs its own branch: find("") succeeds at position 0 of whatever was
        // printed, so the search below could not prove silence.
        if (c.text.empty())
            EXPECT_EQ(r.out + r.err, "") << what;
        else
            EXPECT_NE((r.out + r.err).find(c.text), std::string::npos) << what << "\n" << r.out << r.err;
    }
}

TEST(QwctlCommandLine, RemoteCommandsQuoteEveryWordForTheShell) {
    EXPECT_EQ(qwctl::shellQuote(""), "''");
    EXPECT_EQ(qwctl::shellQuote("a b"), "'a b'");
    // Single quotes cannot be escaped inside single quotes, so the word closes after it, adds \'
    // and opens again; the semicolon, $( ) and backquotes stay literal.
    EXPECT_EQ(qwctl::shellQuote("it's;$(id)`x`"), "'it'\\''s;$(id)`x`'");

    std::vector<std::string> words = {"qwctl", "-g", "-q", "start", "drained"};
    std::vector<char*> argv;
    // The pointers refer into the strings of words, which must therefore stay alive and unchanged
    // until the call.
    for (std::string& w : words) argv.push_back(w.data());
    // The program name and -g are dropped, while -q and the keywords stay in order. The space in
    // the directory stays inside the quotes.
    EXPECT_EQ(qwctl::remoteStartCommand("/opt/q bin", static_cast<int>(argv.size()), argv.data()),
              "'/opt/q bin/qwrctl' '-q' 'start' 'drained'");
    std::vector<std::string> hosted = {"qwctl", "-h", "n2", "start"};
    // Without this the pointers of the first command line would precede the new ones. Here -h must
    // vanish together with its value n2.
    argv.clear();
    for (std::string& w : hosted) argv.push_back(w.data());
    EXPECT_EQ(qwctl::remoteStartCommand("/b", static_cast<int>(argv.size()), argv.data()),
              "'/b/qwrctl' 'start'");
    // Only the value of LANG is quoted: a shell does not take a word as an assignment when its
    // name and equals sign are quoted.
    EXPECT_EQ(qwctl::remoteMasterCommand("/usr/sbin/Quern_master", "en_US'; rm -rf /", "-V"),
              "LANG='en_US'\\''; rm -rf /' '/usr/sbin/Quern_master' '-V'");
}
