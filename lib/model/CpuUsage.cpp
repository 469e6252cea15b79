/*
 * Counts references to a CPU set under its own mutex and collects distinct MCM ids beside it; an
 * RSetUsage takes one reference when built and gives it back when destroyed.
 */
#include "model/CpuUsage.h"

#include <algorithm>
#include <cstdlib>

#include "log/Log.h"

int CpuUsage::get_ref(const char* label) {
    int count;
    {
        std::lock_guard<std::mutex> hold(lock_);
        count = ++refs_;
    }
    dprintfx(dbg::REFCOUNT, "+REF(CpuUsage): %p: count incremented to %d, label %s.\n",
             static_cast<void*>(this), count, label ? label : "");
    return count;
}

int CpuUsage::rel_ref(const char* label) {
    // The new count is copied while the lock is held, and the locked block must end before delete
    // this, which destroys the mutex. After that only the local copy is used, since the object may
    // be gone.
    int count;
    {
        std::lock_guard<std::mutex> hold(lock_);
        count = --refs_;
    }
    dprintfx(dbg::REFCOUNT, "-REF(CpuUsage): %p: count decremented to %d, label %s.\n",
             static_cast<void*>(this), count, label ? label : "");
    if (count < 0) abort();
    if (count == 0) delete this;
    return count;
}

int CpuUsage::display_ref() const {
    std::lock_guard<std::mutex> hold(lock_);
    return refs_;
}

void CpuUsage::addMcmIds(const std::vector<int>& ids) {
    for (int id : ids) addMcmId(id);
}

void CpuUsage::addMcmId(int id) {
    if (std::find(mcm_ids_.begin(), mcm_ids_.end(), id) == mcm_ids_.end()) mcm_ids_.push_back(id);
}

CpuUsage::operator string() const {
    return cpus_.to_string();
}

RSetUsage::RSetUsage(CpuUsage* usage) : usage_(usage) {
    if (usage_) usage_->get_ref("RSetUsage");
}

RSetUsage::~RSetUsage() {
    if (usage_) usage_->rel_ref("RSetUsage");
}
