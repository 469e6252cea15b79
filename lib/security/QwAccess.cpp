/*
 * Checks access to a path for the caller or for everyone, and reads a user's ids or home directory
 * from the password database. The two user functions share lookup, which fills a passwd whose
 * strings lie in a buffer the caller owns.
 */
#include "security/QwAccess.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

int qw_accessx(const char* path, int mode, int who) {
    if (path == nullptr || *path == '\0') {
        errno = ENOENT;
        return -1;
    }
    if (who != QW_ACCESS_EVERYONE) return ::access(path, mode) == 0 ? 0 : -1;
    struct stat st;
    if (::stat(path, &st) != 0) return -1;
    mode_t need = 0;
    if (mode & R_OK) need |= S_IROTH;
    if (mode & W_OK) need |= S_IWOTH;
    if (mode & X_OK) need |= S_IXOTH;
    // Every requested bit must be there: R_OK with X_OK needs 05, so a file of mode 0754, which
    // gives others 4, is refused. F_OK leaves need at 0 and passes once stat succeeded.
    if ((st.st_mode & need) != need) {
        errno = EACCES;
        return -1;
    }
    return 0;
}

namespace {

// pw's strings point into buf, so buf must outlive their use.
bool lookup(const char* name, struct passwd* pw, std::vector<char>& buf) {
    if (name == nullptr || *name == '\0') return false;
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    buf.resize(size > 0 ? static_cast<size_t>(size) : 16384);
    struct passwd* found = nullptr;
    // ERANGE means the buffer was too small; it doubles until it reaches 1 MiB, after which found
    // stays null and the lookup fails.
    while (::getpwnam_r(name, pw, buf.data(), buf.size(), &found) == ERANGE &&
           buf.size() < (1u << 20))
        buf.resize(buf.size() * 2);
    return found != nullptr;
}

}  // namespace

int qw_getUserID(const char* name, uid_t* uid, gid_t* gid) {
    struct passwd pw;
    std::vector<char> buf;
    if (!lookup(name, &pw, buf)) return -1;
    if (uid) *uid = pw.pw_uid;
    if (gid) *gid = pw.pw_gid;
    return 0;
}

bool qw_getUserHome(const char* name, std::string* home) {
    struct passwd pw;
    std::vector<char> buf;
    if (!lookup(name, &pw, buf)) return false;
    if (home) *home = pw.pw_dir ? pw.pw_dir : "";
    return true;
}
