// The watch of one file system's free space or free inodes: the directories
// of the master's machine that lie on it and the thresholds it checks them
// against. A file system is measured once per kind and interval however many
// of the watched directories share it (two are the same file system when both
// halves of their statfs ids are equal).
//
// statfs is reached through FileSystemStats, so that tests can give any
// values and file-system types.
#pragma once

#include <sys/statfs.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "master/Threshhold.h"

// What a monitor needs of statfs.
struct FileSystemStat {
    uint32_t id[2] = {0, 0};
    int64_t type = 0;
    uint64_t blockSize = 0;
    uint64_t freeBlocks = 0;  // free to the superuser too, not only to users
    uint64_t freeInodes = 0;
};

class FileSystemStats {
  public:
    virtual ~FileSystemStats() = default;
    // 0 with out filled, or -1 with errno set.
    virtual int stat(const std::string& dir, FileSystemStat& out);
    // The system's statfs.
    static FileSystemStats& system();
};

class FileSystemMonitor {
  public:
    // The type of a Reiser file system, which sets no bound on its inodes.
    static constexpr int64_t REISER_TYPE = 0x52654973;

    FileSystemMonitor(const std::string& dir, const FileSystemStat& stat, FileSystemStats& stats);
    virtual ~FileSystemMonitor();
    FileSystemMonitor(const FileSystemMonitor&) = delete;
    FileSystemMonitor& operator=(const FileSystemMonitor&) = delete;

    // Measures and checks every threshold in order (the timer's thread).
    virtual void check() = 0;

    // Appends dir unless it is there already.
    void addDir(const std::string& dir);
    void addThreshhold(std::unique_ptr<Threshhold> t);
    void setLogs(int on);
    void setSavelogs(int on);
    void setSchedd(int on);
    void setStartd(int on);
    void setHistory(int on);
    void setReservationHistory(int on);

    const std::vector<std::string>& dirs() const { return dirs_; }
    const std::vector<std::unique_ptr<Threshhold>>& thresholds() const { return thresholds_; }
    const std::string& description() const { return description_; }
    const FileSystemStat& fsStat() const { return stat_; }
    bool sameFileSystem(const FileSystemStat& s) const {
        return s.id[0] == stat_.id[0] && s.id[1] == stat_.id[1];
    }

    // Every monitor that exists, for tests and traces.
    static size_t monitorCount();

  protected:
    // statfs of the first directory; false, logged with the routine's text,
    // when it fails.
    bool refresh(const char* routine);
    void buildDescription();
    void checkThresholds(int64_t value);

    std::vector<std::string> dirs_;
    std::vector<std::unique_ptr<Threshhold>> thresholds_;
    std::string description_;
    FileSystemStat stat_;
    FileSystemStats& stats_;

  private:
    static std::mutex monitorsMutex_;
    static std::vector<FileSystemMonitor*> _monitors;
};

using FileSystemMonitorList = std::vector<std::unique_ptr<FileSystemMonitor>>;

class FileSystemSizeMonitor : public FileSystemMonitor {
  public:
    using FileSystemMonitor::FileSystemMonitor;
    // The monitor of list for dir's file system, with dir added to it; or a
    // new one for dir appended to the list; or null when statfs fails.
    static FileSystemMonitor* create(const std::string& dir, FileSystemMonitorList& list,
                                     FileSystemStats& stats = FileSystemStats::system());
    void check() override;
    // Free bytes: block size times the free blocks.
    int64_t value() const;
};

class FileSystemInodeMonitor : public FileSystemMonitor {
  public:
    using FileSystemMonitor::FileSystemMonitor;
    // As the size monitor's; also null for a Reiser file system.
    static FileSystemMonitor* create(const std::string& dir, FileSystemMonitorList& list,
                                     FileSystemStats& stats = FileSystemStats::system());
    void check() override;
    int64_t value() const { return static_cast<int64_t>(stat_.freeInodes); }
};
