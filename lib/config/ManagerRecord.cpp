/*
 * Keeps one host name in a small file. The writer fills a temporary file and renames it over the
 * record. The checks on length and characters are in the reader, which answers a record that fails
 * them with the same empty string as a missing one.
 */
#include "config/ManagerRecord.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// Machine names are host names: a longer one is no machine's.
constexpr size_t kMaxName = 255;

bool hostNameChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '-' || c == '.' || c == '_';
}

}  // namespace

bool write_manager_record(const std::string& directory, const char* file, const std::string& name,
                          std::string* why) {
    const std::string path = directory + "/" + file;
    std::string tmp = path + ".XXXXXX";
    int fd = ::mkstemp(tmp.data());
    if (fd < 0) {
        if (why) *why = "cannot write " + path + ": " + strerror(errno);
        return false;
    }
    const std::string line = name + "\n";
    // mkstemp gives mode 0600, so the record is opened to other users' reading here. A short write
    // counts as a failure.
    bool ok = ::fchmod(fd, 0644) == 0 &&
              ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size()) &&
              ::fsync(fd) == 0;
    // close stands first in the expression so that the descriptor is closed even when an earlier
    // step failed.
    ok = ::close(fd) == 0 && ok;
    if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
        if (why) *why = "cannot write " + path + ": " + strerror(errno);
        ::unlink(tmp.c_str());
        return false;
    }
    return true;
}

void remove_manager_record(const std::string& directory, const char* file) {
    ::unlink((directory + "/" + file).c_str());
}

std::string read_manager_record(const std::string& directory, const char* file) {
    if (directory.empty()) return std::string();
    // With O_NOFOLLOW a symbolic link in the record's place fails to open and reads as no record.
    const int fd = ::open((directory + "/" + file).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return std::string();
    // Room for the longest name, 255 bytes, and a two-byte line end.
    char buf[kMaxName + 2];
    ssize_t n = ::read(fd, buf, sizeof buf);
    ::close(fd);
    if (n <= 0) return std::string();
    std::string name(buf, static_cast<size_t>(n));
    while (!name.empty() && (name.back() == '\n' || name.back() == '\r' || name.back() == ' ' ||
                             name.back() == '\t'))
        name.pop_back();
    if (name.empty() || name.size() > kMaxName) return std::string();
    for (char c : name)
        if (!hostNameChar(c)) return std::string();
    return name;
}
