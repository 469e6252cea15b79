/*
 * Keeps one entry per key and lets one caller build while the others of that key wait on a shared
 * condition variable. A caller takes the first build numbered after those already begun when it
 * arrived, so numbers, not times, decide which answer it may have. The mutex is dropped around the
 * build and guards the rest.
 */
#include "cm/commands/QueryAnswerShare.h"

#include <chrono>

namespace {
// A kind unasked for this long gives its bytes back.
constexpr int64_t kKeepMs = 10000;

int64_t steadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}
}  // namespace

QueryAnswerShare& QueryAnswerShare::process() {
    static QueryAnswerShare* share = new QueryAnswerShare;  // used by conversations to the end
    return *share;
}

std::shared_ptr<const QueryAnswerShare::Answer> QueryAnswerShare::get(const std::string& key,
                                                                      const Build& build) {
    std::unique_lock<std::mutex> lk(m_);
    const int64_t now = steadyMs();
    sweepLocked(now);
    Kind& kind = kinds_[key];  // a map's elements stay where they are
    kind.usedMs = now;
    // The first build that begins from now on serves this call.
    const uint64_t mine = kind.started + 1;
    for (;;) {
        // While build 3 runs, started is 3 and a new caller's mine is 4. The end of build 3 does
        // not satisfy it: one waiter begins build 4 and the rest wait for that.
        if (kind.done >= mine) {
            ++handedOut_;
            return kind.last;
        }
        if (!kind.building) break;
        ++waiting_;
        cv_.wait(lk);
        --waiting_;
    }
    kind.building = true;
    kind.started = mine;
    lk.unlock();
    auto made = std::make_shared<Answer>();
    try {
        *made = build();
    } catch (...) {
        // A build that throws still counts as ended, with ok false, or its waiters would sleep on.
        made->ok = false;
        lk.lock();
        kind.building = false;
        kind.done = mine;
        kind.last = made;
        cv_.notify_all();
        throw;
    }
    lk.lock();
    kind.building = false;
    kind.done = mine;
    kind.last = made;
    kind.usedMs = steadyMs();
    ++builds_;
    ++handedOut_;
    cv_.notify_all();
    return made;
}

void QueryAnswerShare::sweepLocked(int64_t nowMs) {
    for (auto it = kinds_.begin(); it != kinds_.end();) {
        // The builder holds a reference to its entry while the mutex is free, so an entry being
        // built must stay.
        if (!it->second.building && nowMs - it->second.usedMs > kKeepMs)
            it = kinds_.erase(it);
        else
            ++it;
    }
}

uint64_t QueryAnswerShare::builds() const {
    std::lock_guard<std::mutex> g(m_);
    return builds_;
}

int QueryAnswerShare::waiting() const {
    std::lock_guard<std::mutex> g(m_);
    return waiting_;
}

uint64_t QueryAnswerShare::handedOut() const {
    std::lock_guard<std::mutex> g(m_);
    return handedOut_;
}
