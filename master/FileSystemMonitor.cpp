/*
 * Measures file systems with statfs and hands their free bytes or free inodes to the thresholds
 * set on them. A create call measures a directory, then joins it to the monitor in the list with
 * the same id or appends a new one, so one statfs serves several directories. A check runs
 * refresh, description, value and checkThresholds in that order, and a failed statfs ends the
 * round before a threshold sees a number. Directories and thresholds change without a lock, so
 * they belong in place before the timer starts checking; the one mutex covers only the registry of
 * live monitors.
 */
#include "master/FileSystemMonitor.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "log/Log.h"

namespace {
constexpr uint64_t kParams = dbg::PARAMS;
}  // namespace

int FileSystemStats::stat(const std::string& dir, FileSystemStat& out) {
    struct statfs s;
    if (::statfs(dir.c_str(), &s) != 0) return -1;
    // The id is copied as raw bytes because the field names inside fsid_t differ between C
    // libraries; the assertion stops the build where its size is not two ints.
    int id[2];
    static_assert(sizeof id == sizeof s.f_fsid, "two 32-bit halves");
    std::memcpy(id, &s.f_fsid, sizeof id);
    out.id[0] = static_cast<uint32_t>(id[0]);
    out.id[1] = static_cast<uint32_t>(id[1]);
    out.type = static_cast<int64_t>(s.f_type);
    out.blockSize = static_cast<uint64_t>(s.f_bsize);
    out.freeBlocks = static_cast<uint64_t>(s.f_bfree);
    out.freeInodes = static_cast<uint64_t>(s.f_ffree);
    return 0;
}

// Allocated once and never deleted, so that monitors, which keep a reference to it, can still use
// it on another thread while the process exits.
FileSystemStats& FileSystemStats::system() {
    static FileSystemStats* stats = new FileSystemStats;
    return *stats;
}

// Needed because monitors may be made on one thread and deleted on another, as
// FileSystemIntervalTimer::destroy does. The registry's pointers own nothing; the monitors belong
// to their FileSystemMonitorList.
std::mutex FileSystemMonitor::monitorsMutex_;
std::vector<FileSystemMonitor*> FileSystemMonitor::_monitors;

FileSystemMonitor::FileSystemMonitor(const std::string& dir, const FileSystemStat& stat,
                                     FileSystemStats& stats)
    : dirs_{dir}, stat_(stat), stats_(stats) {
    std::lock_guard<std::mutex> g(monitorsMutex_);
    _monitors.push_back(this);
}

FileSystemMonitor::~FileSystemMonitor() {
    std::lock_guard<std::mutex> g(monitorsMutex_);
    _monitors.erase(std::remove(_monitors.begin(), _monitors.end(), this), _monitors.end());
}

size_t FileSystemMonitor::monitorCount() {
    std::lock_guard<std::mutex> g(monitorsMutex_);
    return _monitors.size();
}

// New directories go to the end, so dirs_.front(), the one refresh measures, stays the directory
// the monitor was made with.
void FileSystemMonitor::addDir(const std::string& dir) {
    if (std::find(dirs_.begin(), dirs_.end(), dir) == dirs_.end()) dirs_.push_back(dir);
}

void FileSystemMonitor::addThreshhold(std::unique_ptr<Threshhold> t) {
    thresholds_.push_back(std::move(t));
}

// This setter and those below reach only the thresholds added so far; one added afterwards keeps
// its own settings.
void FileSystemMonitor::setLogs(int on) {
    for (auto& t : thresholds_) t->setLogs(on);
}
void FileSystemMonitor::setSavelogs(int on) {
    for (auto& t : thresholds_) t->setSavelogs(on);
}
void FileSystemMonitor::setSchedd(int on) {
    for (auto& t : thresholds_) t->setSchedd(on);
}
void FileSystemMonitor::setStartd(int on) {
    for (auto& t : thresholds_) t->setStartd(on);
}
void FileSystemMonitor::setHistory(int on) {
    for (auto& t : thresholds_) t->setHistory(on);
}
void FileSystemMonitor::setReservationHistory(int on) {
    for (auto& t : thresholds_) t->setReservationHistory(on);
}

// One directory stands for all, since they share the file system. On failure stat_ keeps the last
// good measurement.
bool FileSystemMonitor::refresh(const char* routine) {
    FileSystemStat s;
    if (stats_.stat(dirs_.front(), s) != 0) {
        // Saved first, because the logging call may change errno before strerror reads it.
        int e = errno;
        dprintfx(dbg::ALWAYS, "%s: statfs failed trying to check a FileSystemMonitor for %s.\nError was %s\n",
                 routine, dirs_.front().c_str(), strerror(e));
        return false;
    }
    stat_ = s;
    return true;
}

// With ids fd00 and 0 and directories /var and /var/log the text is "Filesystem ID = fd00 0", a
// line break, then "Directory(ies) =/var, /var/log".
void FileSystemMonitor::buildDescription() {
    char id[32];
    std::snprintf(id, sizeof id, "%x %x", stat_.id[0], stat_.id[1]);
    std::string d = std::string("Filesystem ID = ") + id + "\nDirectory(ies) =";
    for (size_t i = 0; i < dirs_.size(); ++i) d += (i == 0 ? "" : ", ") + dirs_[i];
    description_ = d;
}

void FileSystemMonitor::checkThresholds(int64_t value) {
    for (auto& t : thresholds_) t->check(value, description_);
}

namespace {

// What both kinds' create share: statfs, the id line, and the search by id.
FileSystemMonitor* findOrMake(const std::string& dir, FileSystemMonitorList& list,
                              FileSystemStats& stats, bool inodes) {
    const char* routine =
        inodes ? "static FileSystemMonitor* FileSystemInodeMonitor::create(String&, "
                 "UiList<FileSystemMonitor>&)"
               : "static FileSystemMonitor* FileSystemSizeMonitor::create(String&, "
                 "UiList<FileSystemMonitor>&)";
    FileSystemStat s;
    if (stats.stat(dir, s) != 0) {
        int e = errno;
        dprintfx(dbg::ALWAYS, "%s: statfs failed trying to locate a %s for %s.\nError was %s\n",
                 routine, inodes ? "FileSystemInodeMonitor" : "FileSystemSizeMonitor", dir.c_str(),
                 strerror(e));
        return nullptr;
    }
    // Tested before the search, so that a Reiser directory never joins a monitor. A null result
    // here is a normal outcome, not a failed statfs.
    if (inodes && s.type == FileSystemMonitor::REISER_TYPE) {
        dprintfx(dbg::ALWAYS,
                 "Inode monitoring will not be performed on %s because it is a Reiser Filesystem "
                 "which does not limit the number of inodes.\n",
                 dir.c_str());
        return nullptr;
    }
    if (inodes)
        dprintfx(kParams, "%s: FileSystem id for %s is %x-%x.  Type is %llx\n", routine,
                 dir.c_str(), s.id[0], s.id[1], static_cast<unsigned long long>(s.type));
    else
        dprintfx(kParams, "%s: FileSystem id for %s is %x-%x\n", routine, dir.c_str(), s.id[0],
                 s.id[1]);
    // Only the ids are compared, not the class, so list must hold monitors of one kind. If /var
    // and /var/log report the same id, the second call returns the first one's monitor, now with
    // two directories.
    for (auto& m : list) {
        if (m->sameFileSystem(s)) {
            m->addDir(dir);
            return m.get();
        }
    }
    dprintfx(kParams, "%s: creating new %s\n", routine,
             inodes ? "FileSystemInodeMonitor" : "FileSystemSizeMonitor");
    if (inodes)
        list.push_back(std::make_unique<FileSystemInodeMonitor>(dir, s, stats));
    else
        list.push_back(std::make_unique<FileSystemSizeMonitor>(dir, s, stats));
    // The list owns the monitor. The pointer stays good when the list grows or is moved, as only
    // the unique_ptr moves.
    return list.back().get();
}

}  // namespace

FileSystemMonitor* FileSystemSizeMonitor::create(const std::string& dir,
                                                 FileSystemMonitorList& list,
                                                 FileSystemStats& stats) {
    return findOrMake(dir, list, stats, false);
}

// The limit is tested by division, as the product itself could wrap. With 4096-byte blocks the
// quotient is 2^51 - 1: that many free blocks still multiply out, one more gives INT64_MAX. A
// block size of 0 skips the division and yields 0.
int64_t FileSystemSizeMonitor::value() const {
    // Compared at full width; a product past 2^63 counts as the most there is.
    if (stat_.blockSize != 0 && stat_.freeBlocks > static_cast<uint64_t>(INT64_MAX) / stat_.blockSize)
        return INT64_MAX;
    return static_cast<int64_t>(stat_.blockSize * stat_.freeBlocks);
}

void FileSystemSizeMonitor::check() {
    if (!refresh("virtual void FileSystemSizeMonitor::check()")) return;
    // Formed at the first successful check and then kept, so it names the directories added by
    // that time.
    if (description_.empty()) buildDescription();
    int64_t v = value();
    dprintfx(kParams, "%s: FileSystemMonitor for %s is %s bytes\n",
             "virtual void FileSystemSizeMonitor::check()", description_.c_str(),
             formatScaled(v, "B").c_str());
    // The thresholds get the exact count; the scaled form serves only the log line.
    checkThresholds(v);
}

FileSystemMonitor* FileSystemInodeMonitor::create(const std::string& dir,
                                                  FileSystemMonitorList& list,
                                                  FileSystemStats& stats) {
    return findOrMake(dir, list, stats, true);
}

// Follows the size monitor's steps, but value() is the free inode count as statfs gave it, with no
// multiplication.
void FileSystemInodeMonitor::check() {
    if (!refresh("virtual void FileSystemInodeMonitor::check()")) return;
    if (description_.empty()) buildDescription();
    int64_t v = value();
    dprintfx(kParams, "%s: FileSystemMonitor for %s is %s\n",
             "virtual void FileSystemInodeMonitor::check()", description_.c_str(),
             formatScaled(v, "").c_str());
    checkThresholds(v);
}
