#include "cm/queues/DstgSchedHelper.h"

DstgSchedHelper* DstgSchedHelper::theInstance() {
    // Made once, whichever thread asks first.
    static DstgSchedHelper me;
    return &me;
}

int DstgSchedHelper::countOfSchedWindows() {
    std::lock_guard<std::mutex> g(m_);
    return windows_;
}

void DstgSchedHelper::removeAllSchedWindows() {
    std::lock_guard<std::mutex> g(m_);
    windows_ = 0;
}

int DstgSchedHelper::evaluateDstgDependency(cmStep*) {
    // Without scheduling windows no step waits for data staging here.
    return 1;
}
