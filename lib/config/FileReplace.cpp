/*
 * Writes a file's new text and reads a file's text back, by direct system calls. replace_file
 * works in a fixed order: create, set the mode, write, sync, close, rename, sync the directory. Up
 * to the rename the old file is untouched, and each failure removes the temporary file.
 */
#include "config/FileReplace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

bool fail(std::string* why, const std::string& what) {
    if (why) *why = what + ": " + strerror(errno);
    return false;
}

}  // namespace

bool replace_file(const std::string& path, const std::string& text, mode_t mode,
                  std::string* why) {
    size_t slash = path.rfind('/');
    // The temporary file must share the directory because rename cannot cross file systems.
    // "a.conf" gives ".", "/a.conf" gives "/", and "/etc/a.conf" gives "/etc" with the template
    // "/etc/.a.conf.XXXXXX".
    std::string dir = slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
    std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    std::string tmpl = dir + (dir == "/" ? "" : "/") + "." + base + ".XXXXXX";
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) return fail(why, "cannot create a temporary file beside " + path);
    auto drop = [&](const std::string& what) {
        // close and unlink may change errno, and fail() puts errno into the message.
        int saved = errno;
        ::close(fd);
        ::unlink(name.data());
        errno = saved;
        return fail(why, what);
    };
    // mkostemp creates the file with mode 0600. Setting the mode before the rename means path
    // never shows the new text with another mode, and fchmod ignores the umask.
    if (::fchmod(fd, mode & 07777) != 0) return drop("cannot set the mode of " + path);
    size_t done = 0;
    // write may take only part of the text, so the loop goes on from done; an empty text skips it.
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return drop("cannot write " + path);
        done += static_cast<size_t>(n);
    }
    if (::fsync(fd) != 0) return drop("cannot write " + path);
    if (::close(fd) != 0) {
        ::unlink(name.data());
        return fail(why, "cannot write " + path);
    }
    if (::rename(name.data(), path.c_str()) != 0) {
        int saved = errno;
        ::unlink(name.data());
        errno = saved;
        return fail(why, "cannot replace " + path);
    }
    // Syncing the directory makes the rename itself last through a crash. The new file is already
    // in place, so a failure here still answers true.
    int d = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (d >= 0) {
        ::fsync(d);
        ::close(d);
    }
    return true;
}

bool read_whole_file(const std::string& path, std::string& text) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    // A failed open leaves the caller's text as it was; a failed read leaves the part read so far.
    text.clear();
    char buf[8192];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(fd);
            return false;
        }
        if (n == 0) break;
        text.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return true;
}
