/*
 * Starts the configurator with -r as a child process, reads an XDR stream of buffers from its
 * standard output through a pipe and passes them to config_buffer::decodeRaw. The order of steps
 * matters: the parent closes its write end before reading, or the pipe would never reach end of
 * file, and it reads before it waits, since a child blocked on a full pipe would never exit. The
 * exit status is judged before the read result, so a failed child is reported rather than the
 * cut-off stream it left.
 */
#include "config/RawConfigReader.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "config/ConfigBuffers.h"
#include "stream/FileDesc.h"
#include "stream/QwStream.h"

extern char** environ;

namespace {

// Seconds the configurator's buffers may take to come.
constexpr int kReadTimeoutSeconds = 120;

bool fail(std::string* why, const std::string& text) {
    if (why) *why = text;
    return false;
}

}  // namespace

RawConfigReader::RawConfigReader(std::string configurator) : configurator_(std::move(configurator)) {}

bool RawConfigReader::read(std::vector<ConfigDocument>& docs, std::vector<std::string>& files,
                           std::string* why) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return fail(why, std::string("pipe: ") + strerror(errno));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // Both pipe ends are close-on-exec; the copy made on descriptor 1 is not, so the write end
    // survives the exec only as the child's standard output.
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    char* argv[] = {const_cast<char*>(configurator_.c_str()), const_cast<char*>("-r"), nullptr};
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, configurator_.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    // posix_spawn returns the error number itself and need not set errno, hence strerror(rc).
    if (rc != 0) {
        ::close(out[0]);
        return fail(why, configurator_ + " cannot be run: " + strerror(rc));
    }
    std::vector<config_buffer::Buffer> buffers;
    bool read = false;
    {
        QwStream s(std::make_unique<FileDesc>(out[0]), XDR_DECODE);
        s.setTimeout(kReadTimeoutSeconds);
        int count = 0;
        if (s.routeCount(count, config_buffer::RAW_BUFFERS) && s.skiprecord()) {
            buffers.resize(static_cast<size_t>(count));
            read = true;
            for (config_buffer::Buffer& b : buffers)
                if (!s.route(b.data())) {
                    read = false;
                    break;
                }
        }
    }
    int status = 0;
    // A signal can interrupt the wait, so EINTR tries again; giving up there would leave the child
    // unreaped.
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return fail(why, "the configurator was lost");
    // A child ended by a signal is shown the way a shell does it: signal 9 gives 128 + 9 = 137.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return fail(why, configurator_ + " -r ended with status " +
                             std::to_string(WIFEXITED(status) ? WEXITSTATUS(status)
                                                              : 128 + WTERMSIG(status)));
    if (!read) return fail(why, "the raw configuration buffers of " + configurator_ + " -r did not read");
    std::vector<datum> raw;
    for (config_buffer::Buffer& b : buffers) raw.push_back(b.data());
    return config_buffer::decodeRaw(raw, docs, files, why);
}
