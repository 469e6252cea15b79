// The command lines that README.md and the pages of docs/ show, run as they
// stand against a real Quern_negotiator on loopback with its simulated
// schedd and machines: the lines are read out of the pages' code blocks
// (every line whose first word is a command of the build), the objects
// they name exist (reservation 12 of node01, the job node01.104, the files
// hosts.txt and job.cmd), and each command reads its line as the page
// means it: no usage text, no word taken for another option. Whether the
// central manager then grants each request depends on the hour (a start
// of 14:00 today may be past) and is not judged here.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "e2e/support/Commands.h"
#include "e2e/support/CommandCluster.h"
#include "e2e/support/NegotiatorFixture.h"
#include "peers/ChildProcess.h"
#include "peers/RunProgram.h"
#include "peers/SimSubmissions.h"

using e2e::CommandCluster;

namespace {

struct Line {
    std::string page;
    std::string text;
    std::vector<std::string> words;
};

// The words of a shell line: blanks separate, double or single quotes hold
// a word together, an unquoted "#" after a blank starts a comment.
std::vector<std::string> shellWords(const std::string& line) {
    std::vector<std::string> out;
    std::string word;
    bool inWord = false;
    char quote = 0;
    for (size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (quote) {
            if (c == quote)
                quote = 0;
            else
                word += c;
            continue;
        }
        if (c == '"' || c == '\'') {
            quote = c;
            inWord = true;
        } else if (c == ' ' || c == '\t') {
            if (inWord) out.push_back(word);
            word.clear();
            inWord = false;
        } else if (c == '#' && !inWord) {
            break;
        } else {
            word += c;
            inWord = true;
        }
    }
    if (inWord) out.push_back(word);
    return out;
}

bool isProgram(const std::string& word) {
    struct stat st {};
    return word.rfind("qw", 0) == 0 && word.find('/') == std::string::npos &&
           ::stat((std::string(QW_BIN_DIR) + "/" + word).c_str(), &st) == 0;
}

// The code-block lines of a page (indented by four, or fenced) whose first
// word is a command; a synopsis ("qwctl [-?] ... <keyword>") is none.
std::vector<Line> commandLines(const std::string& page) {
    std::vector<Line> out;
    std::ifstream in(std::string(QW_SOURCE_DIR) + "/" + page);
    bool fenced = false;
    for (std::string l; std::getline(in, l);) {
        if (l.rfind("```", 0) == 0) {
            fenced = !fenced;
            continue;
        }
        if (!fenced && l.rfind("    ", 0) != 0) continue;
        std::vector<std::string> words = shellWords(l);
        if (words.empty() || !isProgram(words[0])) continue;
        if (l.find('<') != std::string::npos || l.find("[-") != std::string::npos) continue;
        out.push_back({page, l, words});
    }
    return out;
}

// What a command prints when it did not read its line as the page means.
bool misread(const std::string& out) {
    static const std::regex bad(
        "Usage:|is not a (time|reservation id|job step|start date)|is not valid for|"
        "7430-039|The argument for the .* option is missing");
    return std::regex_search(out, bad);
}

class Documented {
  public:
    Documented()
        : c("backfill", CommandCluster::rootReservingKeywords(), CommandCluster::kRootReserving) {}

    // The program of the line's first word, run in the pages' working
    // directory, where their files are.
    qwpeers::ProgramResult run(const std::vector<std::string>& words) {
        qwpeers::ProgramRun::Options o;
        o.program = "/bin/sh";
        o.args = {"-c", "cd \"$0\" && exec \"$@\"", dir.path(),
                  std::string(QW_BIN_DIR) + "/" + words[0]};
        o.args.insert(o.args.end(), words.begin() + 1, words.end());
        o.env = e2e::commandEnv(c.road().n().configPath());
        return qwpeers::runProgram(o);
    }

    CommandCluster c;
    qwpeers::PrivateDir dir{"documented"};
};

TEST(DocumentedCommandLines, EveryCommandLineOfThePagesIsReadAsThePageMeansIt) {
    if (!e2e::runningAsRoot()) GTEST_SKIP() << "the schedd relays for root";
    std::vector<Line> lines;
    for (const char* page : {"README.md", "docs/commands.md", "docs/reservations.md",
                             "docs/configuration.md", "docs/job-command-file.md"}) {
        std::vector<Line> more = commandLines(page);
        lines.insert(lines.end(), more.begin(), more.end());
    }
    // The reservation page alone shows some thirty of them.
    ASSERT_GE(lines.size(), 20u);

    Documented t;
    ASSERT_TRUE(t.c.start({})) << t.c.road().log();
    for (int i = 2; i <= 5; ++i)
        ASSERT_TRUE(t.c.road().n().waitLine("Adding machine " + e2e::machineName(i) +
                                            " to server list"))
            << t.c.road().log();
    qwpeers::SimSubmissions relay(t.c.road().schedd());
    e2e::spill(t.dir.path() + "/hosts.txt", "node04\n");
    e2e::spill(t.dir.path() + "/job.cmd", "executable = /bin/sleep\narguments = 1\nhold = user\n"
                                          "wall_clock_limit = 00:10:00\n");
    // The job node01.104 and the reservation 12 the pages name.
    relay.setNextJobNumber(104);
    qwpeers::ProgramResult job = t.run({"qwsubmit", "job.cmd"});
    ASSERT_EQ(job.status, 0) << job.out << job.err;
    ASSERT_NE(job.out.find("node01.104"), std::string::npos) << job.out;
    relay.setNextReservationNumber(12);
    char later[32];
    const time_t at = ::time(nullptr) + 3 * 3600;
    tm u{};
    gmtime_r(&at, &u);
    strftime(later, sizeof later, "%m/%d/%Y %H:%M", &u);
    qwpeers::ProgramResult made = t.run({"qwmkres", "-t", later, "-d", "600", "-h", "node05"});
    ASSERT_EQ(made.status, 0) << made.out << made.err << t.c.road().log();
    ASSERT_NE(made.out.find("node01.12.r"), std::string::npos) << made.out;

    // The check itself tells a misread line.
    EXPECT_TRUE(misread(t.run({"qwchres", "-U", "+bob", "-s", "taff", "-R", "12"}).out));

    for (const Line& l : lines) {
        SCOPED_TRACE(l.page + ": " + l.text);
        qwpeers::ProgramResult r = t.run(l.words);
        ASSERT_TRUE(r.ended);
        EXPECT_FALSE(misread(r.out + r.err)) << r.out << r.err;
    }
}

}  // namespace
