// qwstatus's command line as a user types it, without a daemon: the usage
// and the help, every incompatibility of its option table (each option
// refused after each option its message lists, and accepted in the other
// order where that order is not refused too), the missing and bad lists,
// and the ends of a run without a multi-cluster environment or without a
// configuration.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "commands/support/NoManagerFixture.h"
#include "peers/ChildProcess.h"
#include "peers/RunProgram.h"

namespace {

using qwpeers::ProgramResult;

const std::string kUsage =
    "qwstatus: Usage: qwstatus [-?] [-H] [-v] [-W] [-R] [-F] [-M] [-l] [-a] [-C] [-b] [-B "
    "{base_partition_list | all}] [-P {partition_list | all}] [-X {cluster_list | all}] [-f "
    "category_list] [-r category_list] [-h hostlist | hostlist]\n";

// Each option's refusal list, as its message gives it.
const std::map<char, std::string> kRefusedAfter = {
    {'l', "-B, -C, -F, -M, -P, -R, -f, -r, -a"},
    {'a', "-l, -B, -C, -F, -M, -P, -R, -b, -f, -r"},
    {'R', "-B, -C, -F, -M, -P, -a, -b, -f, -l, -r"},
    {'M', "-B, -C, -F, -P, -a, -b, -f, -l, -r"},
    {'F', "-B, -C, -M, -P, -R, -a, -b, -f, -l, -r"},
    {'f', "-B, -C, -F, -M, -P, -R, -a, -b, -l, -r"},
    {'r', "-B, -C, -F, -M, -P, -R, -b, -f, -l, -a"},
    {'C', "-B, -F, -M, -P, -R, -b, -f, -l"},
    {'b', "-B, -C, -F, -M, -P, -R, -a, -f, -h, -r"},
    {'B', "-C, -F, -M, -P, -R, -a, -b, -f, -h, -l, -r"},
    {'P', "-B, -C, -F, -M, -R, -a, -b, -f, -h, -l, -r"},
    {'h', "-b, -B, -P"},
};

// The words of an option as a user gives it.
std::vector<std::string> optionWords(char option) {
    std::string flag = std::string("-") + option;
    switch (option) {
        case 'B':
        case 'P':
            return {flag, "all"};
        case 'f':
        case 'r':
            return {flag, "%n"};
        case 'h':
            return {flag, "node1"};
        default:
            return {flag};
    }
}

std::string m039(char option) {
    return std::string("qwstatus: 7430-039 The -") + option +
           " option is not compatible with any of the following options: " +
           kRefusedAfter.at(option) + ".\n";
}

class QwstatusCommandLine : public cmdtest::NoManagerFixture {
  protected:
    QwstatusCommandLine() : NoManagerFixture("qwstatus", {"TZ=UTC"}) {}
};

TEST_F(QwstatusCommandLine, UsageAndHelp) {
    for (std::vector<std::string> args : {std::vector<std::string>{"-?"}, {"-l", "-z", "-?"}}) {
        ProgramResult r = run(args);
        ASSERT_TRUE(r.ended);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, kUsage) << testing::PrintToString(args);
    }
    ProgramResult r = run({"-H"});
    ASSERT_TRUE(r.ended);
    EXPECT_EQ(r.status, 0);
    const std::string head = kUsage +
                             "\n                Options:\n\n                -?  Provides a short "
                             "usage message.\n\n";
    EXPECT_EQ(r.out.substr(0, head.size()), head);
    // The doubled percent signs print as one.
    EXPECT_NE(r.out.find("\n                %sca   Schedd Availability\n"), std::string::npos);
    EXPECT_TRUE(r.out.ends_with("options are mutually exclusive.\n\n")) << r.out;
}

TEST_F(QwstatusCommandLine, EachOptionIsRefusedAfterEveryOptionOfItsList) {
    for (const auto& [option, list] : kRefusedAfter) {
        for (size_t i = 0; i + 2 < list.size() + 1; i += 4) {
            char before = list[i + 1];
            std::vector<std::string> args = optionWords(before);
            for (const std::string& w : optionWords(option)) args.push_back(w);
            ProgramResult r = run(args);
            std::string what = testing::PrintToString(args);
            ASSERT_TRUE(r.ended) << what;
            EXPECT_EQ(r.status, 1) << what;
            // The first refusal met: the earlier option may refuse nothing
            // before it, so the message is the later option's.
            EXPECT_EQ(r.err, m039(option)) << what;
            EXPECT_EQ(r.out, kUsage) << what;
        }
    }
}

TEST_F(QwstatusCommandLine, OneSidedPairsAreTakenInTheOtherOrder) {
    // -M checks no -R, and -h no -l: the later option wins, the command goes
    // on to ask the central manager, which is not there.
    for (std::vector<std::string> args :
         {std::vector<std::string>{"-R", "-M"}, {"-l", "-h", "node1"}, {"-a", "-C"}}) {
        ProgramResult r = run(args);
        std::string what = testing::PrintToString(args);
        ASSERT_TRUE(r.ended) << what;
        EXPECT_EQ(r.err.find("7430-039"), std::string::npos) << what << r.err;
    }
    ProgramResult r = run({"-R", "-M"});
    EXPECT_NE(r.err.find("qwstatus: 7430-301 An error occurred while receiving data from the "
                         "Quern_negotiator daemon on host cm1.\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.status, 1);
}

TEST_F(QwstatusCommandLine, MissingAndBadListsAreRefusedWithTheUsage) {
    struct Case {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"-B"}, "qwstatus: 7430-848 No base partition list was specified. A base partition list is required with the -B option.\n"},
        {{"-P"}, "qwstatus: 7430-848 No partition list was specified. A partition list is required with the -P option.\n"},
        {{"-f"}, "qwstatus: 7430-296 An invalid category associated with -f or -r option has been specified.\n"},
        {{"-r", "n"}, "qwstatus: 7430-296 An invalid category associated with -f or -r option has been specified.\n"},
        {{"-f", "%n", "%x"}, "qwstatus: 7430-296 An invalid category associated with -f or -r option has been specified.\n"},
        // Names are compared exactly.
        {{"-r", "%N"}, "qwstatus: 7430-296 An invalid category associated with -f or -r option has been specified.\n"},
        {{"-f", "%n", "%n"}, "qwstatus: 7430-293 A duplicate category associated with -f or -r option has been specified.\n"},
        {{"-r", "%l", "%sta", "%l"}, "qwstatus: 7430-293 A duplicate category associated with -f or -r option has been specified.\n"},
        {{"-F", "node1"}, "qwstatus: 7430-299 If -F option is specified then a host list can not be specified.\n"},
        {{"-h"}, "qwstatus: 7430-250 No hostlist was specified. A hostlist is required with the -h option.\n"},
        {{"node1", "-W", "node2"}, ""},
        {{"-z"}, ""},
    };
    for (const Case& c : cases) {
        ProgramResult r = run(c.args);
        std::string what = testing::PrintToString(c.args);
        ASSERT_TRUE(r.ended) << what;
        EXPECT_EQ(r.status, 1) << what;
        EXPECT_EQ(r.err, c.message) << what;
        EXPECT_EQ(r.out, kUsage) << what;
    }
}

TEST_F(QwstatusCommandLine, TheEndsOfARunWithoutTheirSetUp) {
    // -C asks no schedd of a cluster that is no multi-cluster's.
    ProgramResult r = run({"-C"});
    ASSERT_TRUE(r.ended);
    EXPECT_EQ(r.out, "qwstatus: No multicluster environment found.\n");
    EXPECT_EQ(r.status, 0);
    // -F is built: it asks the central manager, which does not answer here.
    r = run({"-F"});
    ASSERT_TRUE(r.ended);
    EXPECT_TRUE(r.err.ends_with("qwstatus: 7430-301 An error occurred while receiving data from "
                                "the Quern_negotiator daemon on host cm1.\n"))
        << r.err;
    EXPECT_EQ(r.status, 1);
    r = run({"-X", "c2"});
    ASSERT_TRUE(r.ended);
    EXPECT_EQ(r.out, "qwstatus: No multicluster environment found.\n");
    EXPECT_EQ(r.status, 0);
    r = run({}, false);
    ASSERT_TRUE(r.ended);
    EXPECT_TRUE(r.err.ends_with("qwstatus: 7430-023 Could not obtain configuration data.\n")) << r.err;
    EXPECT_EQ(r.status, 1);
}

}  // namespace
