// The central manager's watch of the master that started it: the setting
// the master hands over, and when what it sees ends the daemon.
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cm/daemon/MasterWatch.h"

namespace {

using Seen = MasterWatch::Seen;

// The value reads as "pid:limit", and both parts must be there. A limit of 0 is accepted, while a
// pid of 1, a negative limit or trailing text refuses the whole setting. The zeros in the refused
// cases are placeholders that are not compared.
TEST(MasterWatch, TheSettingIsThePidAndTheStopLimit) {
    struct Case {
        const char* value;
        bool ok;
        pid_t pid;
        int64_t limit;
    } cases[] = {
        {"1234:500", true, 1234, 500},
        {"77:0", true, 77, 0},
        {nullptr, false, 0, 0},
        {"", false, 0, 0},
        {"1234", false, 0, 0},
        {"1234:", false, 0, 0},
        {":500", false, 0, 0},
        {"1:500", false, 0, 0},  // init is nobody's master
        {"1234:-1", false, 0, 0},
        {"1234:50x", false, 0, 0},
        {"x:500", false, 0, 0},
    };
    for (const Case& c : cases) {
        auto s = MasterWatch::parse(c.value);
        ASSERT_EQ(c.ok, s.has_value()) << (c.value ? c.value : "(null)");
        // A refused setting holds no value, so reading its fields below would be undefined.
        if (!s) continue;
        EXPECT_EQ(c.pid, s->master);
        EXPECT_EQ(c.limit, s->stopLimitMs);
    }
}

TEST(MasterWatch, TheDaemonEndsWhenTheMasterIsGoneOrStoppedForTheLimit) {
    struct Step {
        Seen seen;
        int64_t at;
        bool ends;
    };
    struct Case {
        const char* name;
        int64_t limit;
        std::vector<Step> steps;
    } cases[] = {
        {"gone at once", 500, {{Seen::Running, 0, false}, {Seen::Gone, 10, true}}},
        {"gone with no limit", 0, {{Seen::Gone, 0, true}}},
        {"stopped up to the limit",
         500,
         {{Seen::Stopped, 1000, false}, {Seen::Stopped, 1499, false}, {Seen::Stopped, 1500, true}}},
        {"a stop that ended starts again",
         500,
         {{Seen::Stopped, 0, false},
          {Seen::Stopped, 400, false},
          {Seen::Running, 450, false},
          {Seen::Stopped, 600, false},
          {Seen::Stopped, 1000, false},
          {Seen::Stopped, 1100, true}}},
        {"no limit waits for a stopped master",
         0,
         {{Seen::Stopped, 0, false}, {Seen::Stopped, 3600000, false}, {Seen::Gone, 3600001, true}}},
    };
    for (const Case& c : cases) {
        // The Judge remembers when a stop began, so each case gets a new one and feeds it its
        // steps in order. In "a stop that ended starts again", Running at 450 drops the stop begun
        // at 0. The count restarts at 600, so 1000 is 400 ms in and 1100 reaches the limit of 500.
        MasterWatch::Judge judge({4321, c.limit});
        for (const Step& s : c.steps) {
            const std::string why = judge.observe(s.seen, s.at);
            EXPECT_EQ(s.ends, !why.empty()) << c.name << " at " << s.at;
            if (!why.empty()) {
                EXPECT_NE(std::string::npos, why.find("4321")) << why;
            }
        }
    }
}

// A child looks at its parent, and at a process that is not its parent.
TEST(MasterWatch, AChildSeesItsParentRunningAndAnyOtherProcessGone) {
    int p[2];
    ASSERT_EQ(0, ::pipe(p));
    const pid_t parent = ::getpid();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The child answers through the pipe because a failed expectation would be recorded just
        // in its own copy of the process. The pid after the parent's is often the child's own, in
        // which case the next one is looked at instead.
        char out[2] = {
            MasterWatch::look(parent) == Seen::Running ? 'R' : '?',
            MasterWatch::look(parent + 1 == ::getpid() ? parent + 2 : parent + 1) == Seen::Gone
                ? 'G'
                : '?'};
        (void)!::write(p[1], out, 2);
        ::_exit(0);
    }
    ::close(p[1]);
    char in[2] = {0, 0};
    // The parent has closed its write end, so a child that dies early gives end of file here and
    // not an endless wait.
    ASSERT_EQ(2, ::read(p[0], in, 2));
    ::close(p[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_EQ('R', in[0]);
    EXPECT_EQ('G', in[1]);
}

}  // namespace
