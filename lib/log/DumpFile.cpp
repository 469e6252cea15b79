/*
 * Opens the file with O_NOFOLLOW and checks its type on the open descriptor, so the file checked
 * is the very file written.
 */
#include "log/DumpFile.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

FILE* open_dump_file(const std::string& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return nullptr;
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        errno = EINVAL;
        return nullptr;
    }
    FILE* f = fdopen(fd, "w");
    if (!f) ::close(fd);
    return f;
}
