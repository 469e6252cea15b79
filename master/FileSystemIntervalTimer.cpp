#include "master/FileSystemIntervalTimer.h"

#include "log/Log.h"
#include "thread/Thread.h"
#include "thread/ThreadControl.h"

FileSystemIntervalTimer::FileSystemIntervalTimer(FileSystemMonitorList monitors, int minutes)
    : monitors_(std::move(monitors)) {
    work();
    update_interval(minutes * 60000);
}

FileSystemIntervalTimer::~FileSystemIntervalTimer() {
    stop();
}

void FileSystemIntervalTimer::work() {
    const bool had = ThreadControl::held();
    if (had) ThreadControl::lose();
    for (auto& m : monitors_) m->check();
    if (had) ThreadControl::gain();
}

void FileSystemIntervalTimer::destroy(void* timer) {
    auto* t = static_cast<FileSystemIntervalTimer*>(timer);
    t->update_interval(0);
    // A check in progress may take its time (statfs of a hung file system):
    // neither control nor the Configuration lock is held meanwhile.
    BlockingSection blocked("static void FileSystemIntervalTimer::destroy(void*)");
    t->wait_till_inactive();
    delete t;
}

void FileSystemIntervalTimer::destroy(FileSystemIntervalTimer* timer) {
    if (!timer) return;
    void (*fn)(void*) = &FileSystemIntervalTimer::destroy;
    if (Thread::start(Thread::default_attrs, fn, timer, 0, "FileSystemIntervalTimer::destroy") < 0) {
        // Stopped at least, never left checking with nobody to stop it; its
        // memory is left rather than waited for here, where the caller may
        // hold the Configuration lock that a running check needs.
        timer->update_interval(0);
    }
}
