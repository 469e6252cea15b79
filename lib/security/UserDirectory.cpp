/*
 * Answers who a user id is, with name and groups, and keeps each answer for 60 seconds in a map
 * guarded by g_mutex. lookup tries the map first and otherwise calls read, which asks the system
 * databases, then stores the result. uidOf goes the other way, from name to id, and does not use
 * the map.
 */
#include "security/UserDirectory.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace user_directory {

namespace {
using SteadyClock = std::chrono::steady_clock;
constexpr auto kKeep = std::chrono::seconds(60);

struct Kept {
    User user;
    // Measured on the steady clock, so setting the system time neither prolongs nor shortens an
    // entry's life.
    SteadyClock::time_point until;
};
std::mutex g_mutex;
std::unordered_map<uid_t, Kept> g_kept;

bool read(uid_t uid, User& out) {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
    passwd pw{};
    passwd* found = nullptr;
    for (;;) {
        int rc = ::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found);
        if (rc == ERANGE && buf.size() < (1u << 20)) {
            buf.resize(buf.size() * 2);
            continue;
        }
        if (rc != 0 || !found) return false;
        break;
    }
    // The name is copied here because pw's strings lie in buf, which ends with this function.
    out.name = pw.pw_name;
    out.gid = pw.pw_gid;
    int n = 32;
    std::vector<gid_t> groups(static_cast<size_t>(n));
    // When the array is too small, the call fails and leaves the needed count in n: a user in 40
    // groups fails at 32, then fits at 40.
    while (::getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &n) < 0) {
        if (n > 65536) return false;
        groups.resize(static_cast<size_t>(n));
    }
    // On success n is the real count, so 3 groups shrink the array from 32 to 3.
    groups.resize(static_cast<size_t>(n));
    out.groups = std::move(groups);
    return true;
}
}  // namespace

bool lookup(uid_t uid, User& out) {
    const auto now = SteadyClock::now();
    {
        std::lock_guard<std::mutex> g(g_mutex);
        auto it = g_kept.find(uid);
        if (it != g_kept.end() && it->second.until > now) {
            out = it->second.user;
            return true;
        }
    }
    User u;
    // Read without the lock, so a slow database does not hold up callers whose entry is kept. Two
    // threads may read the same id; the later store wins. An unknown id is not kept and is asked
    // again next time.
    if (!read(uid, u)) return false;
    std::lock_guard<std::mutex> g(g_mutex);
    g_kept[uid] = Kept{u, now + kKeep};
    out = std::move(u);
    return true;
}

bool uidOf(const std::string& name, uid_t& out) {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
    passwd pw{};
    passwd* found = nullptr;
    if (::getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found) != 0 || !found)
        return false;
    out = pw.pw_uid;
    return true;
}

void clear() {
    std::lock_guard<std::mutex> g(g_mutex);
    g_kept.clear();
}

}  // namespace user_directory
