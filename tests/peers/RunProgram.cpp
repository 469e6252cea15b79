/*
 * Starts a program with its three standard streams tied to files in a private directory, polls for
 * its end and reads the captured files back. With files instead of pipes, a program that writes a
 * lot does not block waiting for a reader. pid_ and status_ hold the state between calls: a
 * positive pid_ without a status_ is a child still to be reaped.
 */
#include "peers/RunProgram.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

namespace qwpeers {

namespace {
std::string slurpFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}
}  // namespace

ProgramRun::ProgramRun() : dir_("qwrun") {}

ProgramRun::~ProgramRun() {
    if (pid_ > 0 && !status_) {
        ::kill(pid_, SIGKILL);
        int st = 0;
        ::waitpid(pid_, &st, 0);
    }
}

bool ProgramRun::start(const Options& o) {
    if (dir_.path().empty() || pid_ > 0) return false;
    {
        // The block closes the file, so the whole input is written out before the child opens it.
        std::ofstream in(dir_.file("stdin"), std::ios::binary);
        in << o.input;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, dir_.file("stdin").c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, dir_.file("stdout").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, dir_.file("stderr").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addchdir_np(&fa, dir_.path().c_str());
    pid_t pid = -1;
    int rc = spawnProgram(o.program, o.args, o.env, &fa, &pid);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return false;
    pid_ = pid;
    return true;
}

bool ProgramRun::ended(int64_t timeoutMs) {
    // A reaped child cannot be waited for again, so the kept status answers later calls.
    if (status_) return true;
    if (pid_ <= 0) return false;
    // The child is polled before the deadline is checked, so a timeoutMs of 0 still looks once.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        int st = 0;
        pid_t r = ::waitpid(pid_, &st, WNOHANG);
        if (r == pid_) {
            status_ = st;
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

ProgramResult ProgramRun::wait(int64_t timeoutMs) {
    ProgramResult r;
    r.ended = ended(timeoutMs);
    // A program killed here still gets a status, usually 128 + 9 = 137 for SIGKILL, while ended
    // stays false.
    if (!r.ended && pid_ > 0) {
        ::kill(pid_, SIGKILL);
        int st = 0;
        ::waitpid(pid_, &st, 0);
        status_ = st;
    }
    if (status_) {
        int st = *status_;
        r.status = WIFEXITED(st) ? WEXITSTATUS(st) : WIFSIGNALED(st) ? 128 + WTERMSIG(st) : -1;
    }
    r.out = slurpFile(dir_.file("stdout"));
    r.err = slurpFile(dir_.file("stderr"));
    return r;
}

ProgramResult runProgram(const ProgramRun::Options& options, int64_t timeoutMs) {
    ProgramRun run;
    // A failed start shows as ended false, status -1 and no output.
    if (!run.start(options)) return ProgramResult{};
    return run.wait(timeoutMs);
}

}  // namespace qwpeers
