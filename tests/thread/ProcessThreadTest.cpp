// The child-process layer: programs started by an argument vector, the end
// event and the wait status, signals, descriptors, and what the child must
// not inherit from a daemon's threads.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "support/FileText.h"
#include "thread/Event.h"
#include "thread/Process.h"

namespace {

using qwtest::readFile;

// Starts real programs through Process and checks their arguments, signals and descriptors and the
// way they end. A test hands over an Event that is posted when the child ends, and reads
// wait_status() once the end is known. Where a test reads a child's output through its own pipe,
// it first closes its copy of the write end; otherwise drain() would never meet the end of the
// data. A directory made here is left to the caller to remove.
std::string tempDir() {
    char t[] = "/tmp/qwprocXXXXXX";
    return ::mkdtemp(t);
}

// Reads a descriptor to its end.
std::string drain(int fd) {
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
}

class ExecFailing : public Process {
  public:
    void exec_failure() override {
        // This runs in the child after a failed exec. A child forked from a threaded process may
        // call only async-signal-safe functions until it execs, so stdio is not used here.
        Process::childWrite("exec failed: ");
        Process::childWriteInt(-42);
        Process::childWrite("\n");
    }
};

}  // namespace

TEST(ProcessTest, EndEventCarriesTheWaitStatusOfEachWayOfEnding) {
    // The value is a signal number when signalled is true and an exit code otherwise. In the
    // scripts, $$ is the shell's own id, so the shell signals itself.
    struct Case {
        const char* script;
        bool signalled;
        int value;
    } cases[] = {
        {"exit 0", false, 0},
        {"exit 3", false, 3},
        {"kill -KILL $$", true, SIGKILL},
        {"kill -TERM $$", true, SIGTERM},
    };
    for (const Case& c : cases) {
        Event ended;
        Process p;
        int pid = p.spawnv(&ended, -1, nullptr, "/bin/sh", {"sh", "-c", c.script});
        ASSERT_GT(pid, 0) << c.script;
        EXPECT_EQ(pid, p.getpid());
        ended.wait();
        EXPECT_FALSE(p.running());
        int st = p.wait_status();
        // A wait status holds either an exit code or a signal, and each value macro has a meaning
        // only after its matching test.
        if (c.signalled) {
            ASSERT_TRUE(WIFSIGNALED(st)) << c.script;
            EXPECT_EQ(WTERMSIG(st), c.value) << c.script;
        } else {
            ASSERT_TRUE(WIFEXITED(st)) << c.script;
            EXPECT_EQ(WEXITSTATUS(st), c.value) << c.script;
        }
    }
}

TEST(ProcessTest, ArgumentsReachTheProgramUnchangedAndNoShellReadsThem) {
    std::string dir = tempDir();
    std::string out = dir + "/args";
    // If a shell read this text as a command, the part after the semicolon would create the file
    // pwned, which is looked for below.
    std::string hostile = "a b;touch " + dir + "/pwned $(id) `id` 'q\"";
    Event ended;
    Process p;
    // The script writes each argument on a line of its own.
    ASSERT_GT(p.spawnv(&ended, -1, nullptr, "/bin/sh",
                       {"sh", "-c", "for a; do printf '%s\\n' \"$a\"; done > \"$0\"", out, hostile,
                        ""}),
              0);
    ended.wait();
    // The output path arrives as $0, which the loop leaves out. It prints the hostile text and
    // then the empty argument, which adds a bare newline.
    EXPECT_EQ(readFile(out), hostile + "\n\n");
    EXPECT_NE(::access((dir + "/pwned").c_str(), F_OK), 0);
    std::system(("rm -rf " + dir).c_str());
}

TEST(ProcessTest, ExecFailureRunsInTheChildAndEndsItWith127) {
    int err[2];
    ASSERT_EQ(::pipe(err), 0);
    Event ended;
    ExecFailing p;
    int fds[3] = {-1, -1, err[1]};
    // A process id comes back although the program does not exist: the fork succeeds, and the
    // failure shows only in the child, as text on its standard error and status 127.
    ASSERT_GT(p.spawnv(&ended, 3, fds, "/nonexistent/program", {"program"}), 0);
    ::close(err[1]);
    std::string text = drain(err[0]);
    ::close(err[0]);
    ended.wait();
    EXPECT_EQ(text, "exec failed: -42\n");
    ASSERT_TRUE(WIFEXITED(p.wait_status()));
    EXPECT_EQ(WEXITSTATUS(p.wait_status()), 127);
}

TEST(ProcessTest, KillSignalsOnlyARunningChild) {
    Event ended;
    Process p;
    EXPECT_EQ(p.kill(SIGTERM), -1);  // never started
    ASSERT_GT(p.spawnv(&ended, -1, nullptr, "/bin/sleep", {"sleep", "30"}), 0);
    EXPECT_TRUE(p.running());
    EXPECT_EQ(p.kill(SIGTERM), 0);
    ended.wait();
    ASSERT_TRUE(WIFSIGNALED(p.wait_status()));
    EXPECT_EQ(WTERMSIG(p.wait_status()), SIGTERM);
    EXPECT_EQ(p.kill(SIGTERM), -1);  // ended: the id may already name another process
}

TEST(ProcessTest, ChildSeesDefaultSignalsWhateverTheParentBlocked) {
    // A daemon's threads block the signals the framework takes and ignore
    // SIGPIPE; a daemon started from them must still end on SIGTERM.
    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, SIGTERM);
    sigaddset(&block, SIGHUP);
    // A blocked signal mask and ignored signals pass through both fork and exec, so without a
    // reset in the child the SIGTERM below would stay pending.
    pthread_sigmask(SIG_BLOCK, &block, &old);
    struct sigaction ign {}, oldPipe {};
    ign.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ign, &oldPipe);
    Event ended;
    Process p;
    int pid = p.spawnv(&ended, -1, nullptr, "/bin/sh",
                       {"sh", "-c", "exec sleep 30"});
    // Put back straight after the start and before an assertion can return, so that later tests do
    // not run with these settings.
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    sigaction(SIGPIPE, &oldPipe, nullptr);
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(p.waitEnded(200) == false);
    EXPECT_EQ(p.kill(SIGTERM), 0);
    // The limit makes a child that does not react to SIGTERM fail the test here, well before its
    // 30 seconds of sleep are over.
    EXPECT_TRUE(p.waitEnded(10000));
    ASSERT_TRUE(WIFSIGNALED(p.wait_status()));
    EXPECT_EQ(WTERMSIG(p.wait_status()), SIGTERM);
}

TEST(ProcessTest, OpenGivesPipesToTheChildsInputAndOutput) {
    Event ended;
    Process p;
    int pipes[3] = {0, 0, 0};
    ASSERT_GT(p.open(&ended, pipes, "/bin/sh", {"sh", "-c", "tr a-z A-Z; echo err >&2"}), 0);
    const char text[] = "hello mail\n";
    ASSERT_EQ(::write(pipes[0], text, sizeof text - 1), static_cast<ssize_t>(sizeof text - 1));
    ::close(pipes[0]);
    // tr ends when its input does, so the write end had to be closed first; the shell runs echo
    // only after that.
    EXPECT_EQ(drain(pipes[1]), "HELLO MAIL\n");
    EXPECT_EQ(drain(pipes[2]), "err\n");
    ::close(pipes[1]);
    ::close(pipes[2]);
    ended.wait();
    EXPECT_TRUE(WIFEXITED(p.wait_status()));
}

TEST(ProcessTest, ChildInheritsNoOtherDescriptor) {
    int stray = ::open("/dev/null", O_RDONLY);  // not close-on-exec
    // A number below 3 would be one of the child's standard descriptors and would prove nothing
    // about strays.
    ASSERT_GE(stray, 3);
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    Event ended;
    Process p;
    int fds[3] = {-1, out[1], -1};
    ASSERT_GT(p.spawnv(&ended, 3, fds, "/bin/sh",
                       {"sh", "-c", "ls /proc/self/fd | sort -n | tr '\\n' ' '"}),
              0);
    ::close(out[1]);
    std::string listing = drain(out[0]);
    ::close(out[0]);
    ::close(stray);
    ended.wait();
    // 0, 1, 2 and the one ls opens to read the directory.
    EXPECT_EQ(listing, "0 1 2 3 ");
}

TEST(ProcessTest, ChildrenOfOtherCodeAreNotReaped) {
    pid_t other = ::fork();
    ASSERT_GE(other, 0);
    // _exit() skips the exit handlers and stream buffers that the child has copied from the test
    // program.
    if (other == 0) ::_exit(7);
    // Our own child makes the reaper run meanwhile.
    Event ended;
    Process p;
    ASSERT_GT(p.spawnv(&ended, -1, nullptr, "/bin/true", {"true"}), 0);
    ended.wait();
    int st = 0;
    // Succeeds only if the status is still there to collect; a reaper that waited for any child
    // would have taken it, and this call would fail.
    ASSERT_EQ(::waitpid(other, &st, 0), other);
    EXPECT_EQ(WEXITSTATUS(st), 7);
}

TEST(ProcessTest, ManyChildrenEndingTogetherAreEachReaped) {
    // Standard signals do not queue, so one SIGCHLD can stand for several ended children; taking
    // one child for each signal would leave some behind.
    constexpr int N = 40;
    Event ended[N];
    Process p[N];
    for (int i = 0; i < N; ++i)
        ASSERT_GT(p[i].spawnv(&ended[i], -1, nullptr, "/bin/sh",
                              {"sh", "-c", "exit " + std::to_string(i % 5)}),
                  0);
    for (int i = 0; i < N; ++i) {
        ended[i].wait();
        // Each status must belong to its own child: number 7 exits with 2, for example. The waits
        // go by index, whatever the order in which the children ended.
        EXPECT_EQ(WEXITSTATUS(p[i].wait_status()), i % 5);
    }
    EXPECT_EQ(ProcessMgr::instance().children(), 0);
}
