// The watch of the failover tests (e2e/support/ServingWatch.h): two hosts'
// copies count as running at once only when they did. The race the
// failover tests meet at every take-over is played here with real
// processes at fixed points of one sample: the first host's copy ends
// after the look at it and the second's starts before the look at it.
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/support/NegotiatorFixture.h"
#include "e2e/support/ServingWatch.h"

extern char** environ;

namespace {

using e2e::ProcessSeen;
using e2e::ServingWatch;

int spawnSleeper() {
    pid_t pid = 0;
    char sleep[] = "sleep";
    char seconds[] = "300";
    char* argv[] = {sleep, seconds, nullptr};
    return posix_spawn(&pid, "/bin/sleep", nullptr, nullptr, argv, environ) == 0 ? pid : -1;
}

void end(int pid) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

TEST(ServingWatch, TheLooksOfOneSampleDoNotMakeAHandOverADoubleService) {
    const int first = spawnSleeper();
    ASSERT_GT(first, 0);
    int second = -1;
    std::vector<int> pids[2] = {{first}, {}};
    bool handOver = false;
    ServingWatch w(
        {"a", "b"},
        [&](int host) {
            // After the look at a: a's copy ends, b's starts.
            if (host == 1 && handOver && second < 0) {
                end(first);
                second = spawnSleeper();
                pids[1] = {second};
            }
            return pids[host];
        },
        [](int, int) { return true; });
    EXPECT_EQ("a", w.sample());
    EXPECT_EQ("a", w.sample());
    handOver = true;
    // Looked at from the first host: a at its look, b at its look, one
    // after the other.
    EXPECT_EQ("a,b", w.sample());
    ASSERT_GT(second, 0);
    EXPECT_EQ(1, w.seenTwice());
    EXPECT_EQ("", w.twice());
    EXPECT_EQ("b", w.sample());
    EXPECT_EQ("b", w.sample());
    EXPECT_EQ("", w.twice());

    // Both run: the second sample proves it.
    const int third = spawnSleeper();
    ASSERT_GT(third, 0);
    pids[0] = {third};
    EXPECT_EQ("a,b", w.sample());
    EXPECT_EQ("a,b", w.sample());
    EXPECT_NE("", w.twice());
    end(second);
    end(third);
}

TEST(ServingWatch, AnEndedProcessIsNoCopyAndAnIdTakenAgainIsAnotherProcess) {
    // A zombie (ended, not yet reaped) runs nothing.
    pid_t pid = spawnSleeper();
    ASSERT_GT(pid, 0);
    EXPECT_EQ(pid, e2e::runningProcess(pid).pid);
    const uint64_t start = e2e::runningProcess(pid).start;
    EXPECT_GT(start, 0u);
    // Told by the program it runs, not by its name or arguments.
    EXPECT_TRUE(e2e::isProgram(e2e::executable(pid), "sleep")) << e2e::executable(pid);
    EXPECT_FALSE(e2e::isProgram(e2e::executable(pid), "leep"));
    // Just spawned, it may still be in its exec, its arguments not yet shown.
    EXPECT_TRUE(e2e::pollFor([&] { return !e2e::commandLine(pid).empty(); }));
    EXPECT_EQ((std::vector<std::string>{"sleep", "300"}), e2e::commandLine(pid));
    ::kill(pid, SIGKILL);
    siginfo_t info{};
    ASSERT_EQ(0, ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT));
    EXPECT_EQ(0u, e2e::runningProcess(pid).start);
    ::waitpid(pid, nullptr, 0);
    EXPECT_EQ(0u, e2e::runningProcess(pid).start);
    EXPECT_EQ(0u, e2e::runningProcess(-1).start);
    EXPECT_EQ("", e2e::executable(pid));
}

// A process caught in its exec shows no command line nor environment yet,
// so the first ask whether it is a host's copy may say no: it is asked again
// at the next sample, not taken for another process for good.
TEST(ServingWatch, ACopyNotYetRecognisedIsAskedAgain) {
    const int pid = spawnSleeper();
    ASSERT_GT(pid, 0);
    int asked = 0;
    ServingWatch w(
        {"a"}, [&](int) { return std::vector<int>{pid}; },
        [&](int, int) { return ++asked > 1; });
    EXPECT_EQ("", w.sample());
    EXPECT_EQ("a", w.sample());
    EXPECT_EQ("a", w.sample());
    EXPECT_EQ(2, asked) << "a yes is kept";
    end(pid);
}

// Ids are taken again quickly on a busy machine, by threads as well, and a
// thread's id reaches its process's files under /proc: a thread is no copy.
TEST(ServingWatch, AThreadsIdIsNoProcess) {
    std::promise<pid_t> id;
    std::promise<void> done;
    std::thread t([&] {
        id.set_value(static_cast<pid_t>(::syscall(SYS_gettid)));
        done.get_future().wait();
    });
    const pid_t tid = id.get_future().get();
    EXPECT_EQ(0, ::access(("/proc/" + std::to_string(tid) + "/stat").c_str(), R_OK))
        << "a thread's id is reached under /proc";
    EXPECT_EQ(0u, e2e::runningProcess(tid).start);
    EXPECT_GT(e2e::runningProcess(::getpid()).start, 0u);
    done.set_value();
    t.join();
}

// The proof from the looks alone: each entry is one look (its number, the
// host, the process it saw running); the proof comes at the look named.
TEST(ServingWatch, TwoCopiesRanAtOnceOnlyWhenTheirStretchesOfLooksMeet) {
    struct Look {
        int host;
        ProcessSeen process;
    };
    const ProcessSeen p{100, 1}, q{200, 2}, reused{100, 9};
    struct Case {
        const char* what;
        std::vector<Look> looks;
        int provedAt;  // the look (1 the first) that proves it, 0: none
    };
    const std::vector<Case> cases = {
        {"one look at each", {{0, p}, {1, q}}, 0},
        {"the first ended before the second was seen", {{0, p}, {0, p}, {1, q}, {1, q}}, 0},
        {"the second seen between two looks at the first", {{0, p}, {1, q}, {0, p}}, 3},
        {"the first seen between two looks at the second", {{1, q}, {0, p}, {1, q}}, 3},
        {"stretches that cross", {{0, p}, {1, q}, {0, p}, {1, q}}, 3},
        {"one host's two copies", {{0, p}, {0, q}, {0, p}}, 0},
        {"an id taken again is another process", {{0, p}, {1, q}, {0, reused}}, 0},
    };
    for (const Case& c : cases) {
        ServingWatch w({"a", "b"}, [](int) { return std::vector<int>{}; }, [](int, int) { return true; });
        int proved = 0;
        for (size_t i = 0; i < c.looks.size(); ++i)
            if (!w.saw(c.looks[i].host, c.looks[i].process, static_cast<int64_t>(i + 1)).empty() &&
                proved == 0)
                proved = static_cast<int>(i + 1);
        EXPECT_EQ(c.provedAt, proved) << c.what;
    }
}

}  // namespace
