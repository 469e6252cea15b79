#include "master/MasterUserProcess.h"

#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "log/Log.h"

extern char** environ;

namespace {

// Room for a process id written in the child.
constexpr size_t kPidRoom = 24;

}  // namespace

// ---------------------------------------------------------------- credential

bool UserCredential::lookupGroups(std::string* why) {
    groups.clear();
    if (userName.empty()) {
        if (why) *why = "the order names no user";
        return false;
    }
    struct passwd pw;
    struct passwd* found = nullptr;
    std::vector<char> buf(16384);
    int rc = ::getpwnam_r(userName.c_str(), &pw, buf.data(), buf.size(), &found);
    if (rc != 0 || found == nullptr) {
        if (why) *why = "the user " + userName + " is not known on this machine";
        return false;
    }
    int n = 64;
    std::vector<gid_t> list(static_cast<size_t>(n));
    while (::getgrouplist(userName.c_str(), gid, list.data(), &n) < 0) {
        if (n > 65536) {
            if (why) *why = "the user " + userName + " is in too many groups";
            return false;
        }
        list.resize(static_cast<size_t>(n));
    }
    list.resize(static_cast<size_t>(n));
    groups = std::move(list);
    return true;
}

// ---------------------------------------------------------------- the process

MasterUserProcess::MasterUserProcess(const UserCredential& credential,
                                     const std::string& programName, const std::string& stepId)
    : credential_(credential), programName_(programName), stepId_(stepId) {}

MasterUserProcess::~MasterUserProcess() = default;

int MasterUserProcess::get_ref(const char*) {
    return refCount_.fetch_add(1) + 1;
}

int MasterUserProcess::rel_ref(const char* label) {
    int n = refCount_.fetch_sub(1) - 1;
    if (n < 0) {
        dprintfx(dbg::ALWAYS, "%s: the reference count of user process %p fell below 0 (%s).\n",
                 "MasterUserProcess::rel_ref", static_cast<void*>(this), label ? label : "");
        std::abort();
    }
    if (n == 0) delete this;
    return n;
}

void MasterUserProcess::prepareEnvironment(const std::string& name,
                                           const std::string& valuePrefix) {
    envText_.clear();
    env_.clear();
    added_.clear();
    const std::string key = name + "=";
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        if (!name.empty() && std::strncmp(*e, key.c_str(), key.size()) == 0) continue;
        envText_.emplace_back(*e);
    }
    if (!name.empty()) {
        added_ = key + valuePrefix;
        addedLength_ = added_.size();
        added_.append(kPidRoom, '\0');
    }
    for (std::string& t : envText_) env_.push_back(t.data());
    if (!added_.empty()) env_.push_back(added_.data());
    env_.push_back(nullptr);
}

char* const* MasterUserProcess::childEnvironment() {
    return env_.empty() ? nullptr : env_.data();
}

int MasterUserProcess::initialize() {
    // Its own process group, so that the helper and what it starts can be
    // signalled together and apart from the master's.
    ::setpgid(0, 0);
    if (!added_.empty()) {
        // The process id, written by hand: nothing here may allocate.
        char digits[kPidRoom];
        int n = 0;
        long pid = static_cast<long>(::getpid());
        do {
            digits[n++] = static_cast<char>('0' + pid % 10);
            pid /= 10;
        } while (pid > 0 && n < static_cast<int>(kPidRoom) - 1);
        char* out = added_.data() + addedLength_;
        while (n > 0) *out++ = digits[--n];
        *out = '\0';
    }
    const char* step = nullptr;
    if (::setgroups(credential_.groups.size(), credential_.groups.data()) != 0) {
        step = "set the groups of";
    } else if (::setgid(credential_.gid) != 0) {
        step = "set the group id of";
    } else if (::setuid(credential_.uid) != 0) {
        step = "set the user id of";
    }
    if (step == nullptr) return 0;
    int e = errno;
    childWrite(programName_.c_str());
    childWrite(": Unable to ");
    childWrite(step);
    childWrite(" user ");
    childWrite(credential_.userName.c_str());
    childWrite(" (uid ");
    childWriteInt(static_cast<long long>(credential_.uid));
    childWrite(", gid ");
    childWriteInt(static_cast<long long>(credential_.gid));
    childWrite("). errno=");
    childWriteInt(e);
    childWrite(".\n");
    ::_exit(1);
}

void MasterUserProcess::exec_failure() {
    int e = errno;
    childWrite(programName_.c_str());
    childWrite(": Unable to exec. errno=");
    childWriteInt(e);
    childWrite(".\n");
}

// ---------------------------------------------------------------- the list

UserProcessList::~UserProcessList() {
    for (MasterUserProcess* p : processes_) p->rel_ref("UserProcessList::~UserProcessList()");
}

void UserProcessList::add(MasterUserProcess* p) {
    WriteGuard g(user_process_list_lock, "UserProcessList::add");
    p->get_ref("UserProcessList::add");
    processes_.push_back(p);
}

int UserProcessList::remove(MasterUserProcess* p) {
    int soft = 0;
    bool found = false;
    {
        WriteGuard g(user_process_list_lock, "UserProcessList::remove");
        for (auto it = processes_.begin(); it != processes_.end(); ++it) {
            if (*it != p) continue;
            if (p->type() == 1) soft = static_cast<MasterUserCvrkCheckpointProcess*>(p)->softLimitFlag();
            processes_.erase(it);
            found = true;
            break;
        }
    }
    if (found) p->rel_ref("UserProcessList::remove");
    return soft;
}

bool UserProcessList::abortCheckpoint(const std::string& stepId, int softLimit) {
    // Taken for write, not read: the soft-limit mark is written under it.
    WriteGuard g(user_process_list_lock, "UserProcessList::abortCheckpoint");
    for (MasterUserProcess* p : processes_) {
        if (p->type() != 1 || p->stepId() != stepId) continue;
        dprintfx(0x200, "CKPT: ABORT checkpoint for step %s. Sending SIGINT to pid %d.\n",
                 stepId.c_str(), static_cast<int>(p->getpid()));
        if (softLimit) static_cast<MasterUserCvrkCheckpointProcess*>(p)->setSoftLimitFlag(1);
        p->kill(SIGINT);
        return true;
    }
    return false;
}

void UserProcessList::terminateAll() {
    ReadGuard g(user_process_list_lock, "UserProcessList::terminateAll");
    for (MasterUserProcess* p : processes_) p->kill(SIGTERM);
}

int UserProcessList::count() {
    ReadGuard g(user_process_list_lock, "UserProcessList::count");
    return static_cast<int>(processes_.size());
}
