// The master's watch of its file systems: which directories, which limits,
// and the timer that checks them (rebuilt at every configuration).
#include "config/ConfigStanza.h"
#include "config/QwCluster.h"
#include "config/QwConfig.h"
#include "log/Log.h"
#include "master/FileSystemIntervalTimer.h"
#include "master/Master.h"
#include "master/MasterThreshholdActions.h"

namespace {

constexpr uint64_t kParams = dbg::PARAMS;

// The directory a history file is written in: up to and including its
// last "/", or "." for a bare name.
std::string directoryOf(const std::string& file) {
    if (file.empty()) return file;
    size_t slash = file.rfind('/');
    return slash == std::string::npos ? "." : file.substr(0, slash + 1);
}

struct Limits {
    int64_t notifyLower, notifyUpper, suspendLower, suspendUpper, terminateLower, terminateUpper;
};

Limits limitsOf(QwCluster& c, const char* prefix) {
    const std::string p(prefix);
    return {c.getInt64(p + "_NOTIFY_LOWER"),    c.getInt64(p + "_NOTIFY_UPPER"),
            c.getInt64(p + "_SUSPEND_LOWER"),   c.getInt64(p + "_SUSPEND_UPPER"),
            c.getInt64(p + "_TERMINATE_LOWER"), c.getInt64(p + "_TERMINATE_UPPER")};
}

// One watched directory and what tells the thresholds of its kind.
struct Watched {
    std::string dir;
    void (FileSystemMonitor::*setter)(int);
    const char* skipMessage;  // when dir is empty (null: never empty)
    const char* what;         // "log directory", ...
    const char* files;        // the messages' words for its files
};

// A new monitor gets the three thresholds of its kind, terminate first; old
// and new learn what the directory holds.
void addThresholds(FileSystemMonitor* m, bool created, void (FileSystemMonitor::*setter)(int),
                   const char* kind, const char* files, const char* label, const char* unit,
                   const Limits& l, ThreshholdActions* actions) {
    if (m == nullptr) return;
    if (created) {
        m->addThreshhold(
            std::make_unique<TerminateThreshhold>(label, unit, l.terminateLower, l.terminateUpper, actions));
        m->addThreshhold(
            std::make_unique<SuspendThreshhold>(label, unit, l.suspendLower, l.suspendUpper, actions));
        m->addThreshhold(
            std::make_unique<NotifyThreshhold>(label, unit, l.notifyLower, l.notifyUpper, actions));
    }
    (m->*setter)(1);
    dprintfx(kParams, created ? "Create %s object for %s\n" : "Found existing %s object for %s\n",
             kind, files);
}

}  // namespace

void Master::start_fs_monitor() {
    const char* const fn = "void Master::start_fs_monitor()";
    QwCluster* c = QwConfig::this_cluster;
    if (c == nullptr) {
        dprintfx(dbg::ALWAYS, "%s: Filesystem monitor cannot be started because cluster does not exist\n", fn);
        return;
    }
    {
        std::lock_guard<std::mutex> g(fsTimerMutex_);
        FileSystemIntervalTimer::destroy(fsTimer_);
        fsTimer_ = nullptr;
    }
    const int interval = c->getInt("FS_INTERVAL");
    if (interval < 1) {
        dprintfx(kParams, "%s: Filesystem monitor interval is %d minutes so no monitoring will occur.\n",
                 fn, interval);
        return;
    }

    bool schedd = false, startd = false;
    if (ConfigStanza* s = QwConfig::find_stanza(ownMachine_.c_str(), 6)) {
        schedd = s->getBool("run_schedd");
        startd = s->getBool("run_startd", true);
        s->rel_ref(fn);
    }
    const bool accounting = c->getBool("ACCOUNTING");
    const bool reservationAccounting = c->getBool("RESERVATION_ACCOUNTING");
    const Limits size = limitsOf(*c, "FS");
    const Limits inode = limitsOf(*c, "INODE");
    auto b = [](int64_t v) { return formatScaled(v, "B"); };
    auto n = [](int64_t v) { return formatScaled(v, ""); };
    dprintfx(kParams,
             "%s:\n\tNotify Interval = %d minute%s\n\tFilesystem Size Notify range = %s bytes to %s "
             "bytes\n\tFilesystem Size Suspend range = %s bytes to %s bytes \n\tFilesystem Size "
             "Terminate range = %s bytes to %s bytes \n\tInode Size Notify range = %s bytes to %s "
             "bytes\n\tInode Size Suspend range = %s bytes to %s bytes \n\tInode Size Terminate "
             "range = %s bytes to %s bytes \n",
             fn, interval, interval == 1 ? "" : "s", b(size.notifyLower).c_str(),
             b(size.notifyUpper).c_str(), b(size.suspendLower).c_str(), b(size.suspendUpper).c_str(),
             b(size.terminateLower).c_str(), b(size.terminateUpper).c_str(),
             n(inode.notifyLower).c_str(), n(inode.notifyUpper).c_str(),
             n(inode.suspendLower).c_str(), n(inode.suspendUpper).c_str(),
             n(inode.terminateLower).c_str(), n(inode.terminateUpper).c_str());

    const Watched watched[] = {
        {c->log_dir(), &FileSystemMonitor::setLogs, nullptr,
         "log directory", "log files"},
        {saveLogsEnabled() ? c->getString("SAVELOGS") : std::string(),
         &FileSystemMonitor::setSavelogs, "savelogs is empty -- will not monitor\n",
         "savelogs directory", "savelog files"},
        {schedd ? c->spool_dir() : std::string(), &FileSystemMonitor::setSchedd,
         "Schedd not running here -- will not monitor spool\n",
         "spool directory", "spool"},
        {startd ? c->execute_dir() : std::string(), &FileSystemMonitor::setStartd,
         "Startd not running here -- will not monitor execute directory\n",
         "execute directory", "executable files"},
        {schedd && accounting ? directoryOf(c->history_file()) : std::string(),
         &FileSystemMonitor::setHistory,
         "Accounting not enabled here -- will not monitor history file\n",
         "history directory", "history directory"},
        {schedd && reservationAccounting ? directoryOf(c->reservation_history_file())
                                         : std::string(),
         &FileSystemMonitor::setReservationHistory,
         "Reservation accounting not enabled here -- will not monitor reservation history file\n",
         "reservation history directory", "reservation history directory"},
    };

    ThreshholdActions* actions = fsActions_.get();
    FileSystemMonitorList sizes, inodes;
    for (const Watched& w : watched) {
        if (w.dir.empty() && w.skipMessage != nullptr) {
            dprintfx(kParams, "%s", w.skipMessage);
            continue;
        }
        dprintfx(kParams, "Initializing file system monitor for %s: %s\n", w.what, w.dir.c_str());
        // A list that grew made a new monitor; one that did not found the
        // file system's monitor.
        size_t had = sizes.size();
        FileSystemMonitor* m = FileSystemSizeMonitor::create(w.dir, sizes);
        addThresholds(m, sizes.size() != had, w.setter, "filesystem", w.files, "File System Size",
                      "B", size, actions);
        had = inodes.size();
        m = FileSystemInodeMonitor::create(w.dir, inodes);
        addThresholds(m, inodes.size() != had, w.setter, "inode", w.files, "Available Inodes", "",
                      inode, actions);
    }
    for (auto& m : inodes) sizes.push_back(std::move(m));
    auto* timer = new FileSystemIntervalTimer(std::move(sizes), interval);
    std::lock_guard<std::mutex> g(fsTimerMutex_);
    fsTimer_ = timer;
}
