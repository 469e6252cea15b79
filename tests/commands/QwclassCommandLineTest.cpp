// qwclass without a daemon: its options acted on in the order given, the
// class words and -c, the ends of a run without a multi-cluster
// environment or a configuration; and the row of the standard listing, the
// quote removal and the padded user name as tables.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "commands/lib/status/Class.h"
#include "commands/support/NoManagerFixture.h"
#include "peers/ChildProcess.h"
#include "peers/RunProgram.h"

namespace {

using qwpeers::ProgramResult;

const std::string kUsage =
    "qwclass: Usage: qwclass [-?] [-H] [-v] [-W] [-l] [-X {cluster_list | all}] [-c classlist | "
    "classlist]\n";

class QwclassCommandLine : public cmdtest::NoManagerFixture {
  protected:
    QwclassCommandLine() : NoManagerFixture("qwclass") {}
};

TEST_F(QwclassCommandLine, OptionsActInTheOrderGiven) {
    const std::string kFailed = "qwclass: 7430-041 Failed to connect to Quernwright.\n";
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out;  // held in standard output
    } cases[] = {
        {{"-?"}, 0, kUsage},
        {{"-l", "-?"}, 0, kUsage},
        {{"-z", "-?"}, 1, kUsage},
        {{"-H"}, 0, kUsage + "\n\t        Options:\n\n\t        -?  Provides a short usage message.\n"},
        {{"-v"}, 0, "qwclass "},
        {{"small", "-l", "large"}, 1, kUsage},
        // Words after -c are ignored; the class is still asked for.
        {{"-c", "small", "-l"}, 1, kFailed},
        {{"-X", "c2"}, 0, "qwclass: No multicluster environment found.\n"},
    };
    for (const Case& c : cases) {
        ProgramResult r = run(c.args);
        std::string what = testing::PrintToString(c.args);
        ASSERT_TRUE(r.ended) << what;
        EXPECT_EQ(r.status, c.status) << what << "\n" << r.out;
        // Errors (numbered messages) on standard error, the rest on the output.
        const std::string& got = c.out.find(": 7430-") != std::string::npos ? r.err : r.out;
        EXPECT_NE(got.find(c.out), std::string::npos) << what << "\n" << r.out << r.err;
    }
    ProgramResult r = run({"-H"});
    EXPECT_TRUE(r.out.ends_with("combination with the -X flag.\n\n")) << r.out;
    r = run({}, false);
    // The command goes on without a configuration, and cannot reach anything.
    EXPECT_NE(r.err.find("qwclass: 7430-023 Could not obtain configuration data.\n"), std::string::npos);
    EXPECT_TRUE(r.err.ends_with(kFailed)) << r.err;
    EXPECT_EQ(r.status, 1);
}

TEST(QwclassRow, TheStandardRowOfAClass) {
    constexpr int64_t kNone = -1;
    struct Case {
        int wide;
        const char* name;
        int64_t cpu;
        int free;
        int max;
        std::string row;
    } cases[] = {
        {0, "small", 3600, 2, 4,
         "small                  1:00:00        1:00:00     2     4 comment               r"},
        {0, "data_stage", 2147483646, 0, 1,
         "*data_stage     24855+03:14:06 24855+03:14:06     0     1 comment               r"},
        {0, "sixteen_letters_", 2147483647, 10000, -3,
         "sixteen_letter-      unlimited      unlimited 9999+     0 comment               r"},
        {0, "neg", kNone, -1, 9999,
         "neg                  undefined      undefined     0  9999 comment               r"},
        {1, "sixteen_letters_", 0, 10000, 1,
         "sixteen_letters_        0:00:00        0:00:00 10000     1 comment               r"},
    };
    for (const Case& c : cases) {
        qwclass::W_option = c.wide;
        qwclass::init_default_disp_recs();
        if (c.wide)
            qwclass::FormatClassShortRecord(8, c.name, c.cpu, c.cpu, c.free, c.max, "comment", "r");
        EXPECT_EQ(qwclass::FormatClassShortRecord(4, c.name, c.cpu, c.cpu, c.free, c.max, "comment",
                                                  "r"),
                  c.row)
            << c.name;
    }
    qwclass::W_option = 0;
}

TEST(QwclassRow, QuotesAndPaddedUserNames) {
    struct Quote {
        const char* in;
        const char* out;
    } quotes[] = {{"\"both\"", "both"}, {"\"leading", "leading"}, {"plain\"", "plain\""},
                  {"\"", ""},           {nullptr, ""},          {"", ""}};
    for (const Quote& q : quotes) EXPECT_STREQ(qwclass::RemoveQuotes(q.in), q.out) << (q.in ? q.in : "(none)");
    struct Pad {
        const char* user;
        const char* out;
    } pads[] = {{"bob", "                User bob"},
                {"abcdefghijklmnopqrs", "User abcdefghijklmnopqrs"},
                {"abcdefghijklmnopqrstuvwxyz", "User abcdefghijklmnopqrs"}};
    for (const Pad& p : pads) {
        char* padded = qwclass::pad_class_user_name(p.user, 24);
        EXPECT_STREQ(padded, p.out);
        free(padded);
    }
}

}  // namespace
