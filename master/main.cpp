// Quern_master: the master daemon of a machine (see master/Master.h).
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "log/Log.h"
#include "master/Master.h"

int main(int argc, char** argv) {
    quietmode.store(0);
    if (argc > 1 && argv[1] != nullptr && strncmp(argv[1], "-f", 2) == 0) Master::background.store(0);
    if (Master::background.load() && ::getppid() != 0) {
        pid_t child = ::fork();
        if (child < 0) {
            dprintfx(dbg::ALWAYS | dbg::CATALOG, 28, 107,
                     "%1$s: 7446-477 Cannot fork child process. errno = %2$d\n", Master::masterName,
                     errno);
            return 1;
        }
        if (child > 0) {
            // The child ends this parent with SIGKILL once its start-up report
            // is given; otherwise the parent ends when the child does, with
            // the child's status, so that a master that could not start (or a
            // version listing that could not complete) is no success.
            int status = 0;
            pid_t r;
            while ((r = ::waitpid(child, &status, 0)) < 0 && errno == EINTR) {
            }
            if (r != child) return 1;
            if (WIFEXITED(status)) return WEXITSTATUS(status);
            return 1;
        }
    }
    // Never deleted: every way out of the process ends in exit.
    auto* master = new Master(1);
    int rc = master->main(argc, argv);
    master->awaitEnd(rc);
}
