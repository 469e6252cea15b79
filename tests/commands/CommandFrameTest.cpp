// The shared frame of the commands: the ASCII check, the help pass, and the
// exit status a result becomes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "commands/lib/frame/CommandFrame.h"

namespace {

int check(std::vector<std::string> words) {
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    return NLS_CommandLineCheck(static_cast<int>(words.size()), argv.data(), "qwtest");
}

char helpPass(std::vector<std::string> words) {
    words.insert(words.begin(), "qwtest");
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    return frame_help_pass(static_cast<int>(words.size()), argv.data());
}

TEST(CommandFrame, EveryWordAndTheProgramNameMustBeAscii) {
    EXPECT_EQ(check({"qwq", "-u", "alice"}), 0);
    EXPECT_NE(check({"qwq", "-u", "j\xc3\xb6rg"}), 0);
    EXPECT_NE(check({"qw\xe9", "-u", "alice"}), 0);
    EXPECT_EQ(check({"qwq", "~!@#$%^&*()_+{}|:<>?"}), 0);
}

TEST(CommandFrame, ANonAsciiArgumentEndsWith7430_297) {
    EXPECT_EXIT(
        {
            frame_start("qwtest", FRAME_SEVERE_PRINTER);
            frame_default(severe_printer);
            frame_not_ascii(1);
        },
        ::testing::ExitedWithCode(1),
        "^qwtest: 7430-297 The arguments of this command contain characters not in the ASCII "
        "character set. Exiting.\n$");
    EXPECT_EXIT(
        {
            frame_start("qwtest", FRAME_SEVERE_PRINTER);
            frame_default(severe_printer);
            frame_not_ascii(-1);
        },
        ::testing::ExitedWithCode(255), "7430-297");
}

TEST(CommandFrame, TheFirstHelpOptionDecides) {
    struct Case {
        std::vector<std::string> words;
        char found;
    } cases[] = {
        {{"-H", "-?"}, 'H'},
        {{"-?", "-H"}, '?'},
        {{"-u", "alice", "-v", "-H"}, 'v'},
        {{"-x", "-l"}, 0},
        {{}, 0},
        {{"alice", "-"}, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(helpPass(c.words), c.found) << testing::PrintToString(c.words);
}

TEST(CommandFrame, NoNonZeroResultReachesTheShellAsZero) {
    struct Case {
        int result;
        int status;
    } cases[] = {{0, 0},      {1, 1},     {-1, 255}, {-3, 253}, {256, 255},
                 {-256, 255}, {512, 255}, {257, 1},  {-255, 1}, {0x10000, 255}};
    for (const Case& c : cases) EXPECT_EQ(exit_status(c.result), c.status) << c.result;
}

TEST(CommandFrame, SharedFailuresEndWithStatusOne) {
    EXPECT_EXIT(
        {
            frame_start("qwtest", FRAME_SEVERE_PRINTER);
            frame_default(severe_printer);
            InternalErrors();
        },
        ::testing::ExitedWithCode(1), "^qwtest: 7430-176 Internal errors detected. Exiting.\n$");
    EXPECT_EXIT(
        {
            frame_start("qwtest", FRAME_SEVERE_PRINTER);
            frame_default(severe_printer);
            OutOfMemory();
        },
        ::testing::ExitedWithCode(1), "^qwtest: 7430-010 Unable to allocate memory.\n$");
}

}  // namespace
