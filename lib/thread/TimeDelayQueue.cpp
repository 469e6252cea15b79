#include "thread/TimeDelayQueue.h"

#include <algorithm>

#include "thread/Clock.h"
#include "thread/Thread.h"

namespace {
// Milliseconds from now until the start of second dueSeconds, at most
// MAX_WAIT_MS (due times come from records and may be anything).
int64_t millisUntil(int64_t dueSeconds) {
    int64_t nowMs = Clock::nowMillis();
    int64_t nowSec = Clock::now();
    if (dueSeconds <= nowSec) return 0;
    if (dueSeconds - nowSec > TimeDelayQueue::MAX_WAIT_MS / 1000)
        return TimeDelayQueue::MAX_WAIT_MS;
    return std::min(dueSeconds * 1000 - nowMs, TimeDelayQueue::MAX_WAIT_MS);
}
}  // namespace

TimeDelayQueue::TimeDelayQueue(Compare compare) : compare_(std::move(compare)) {}

TimeDelayQueue::~TimeDelayQueue() {
    stop();
    std::lock_guard<std::mutex> g(m_);
    entries_.clear();
    members_.clear();
}

bool TimeDelayQueue::before(Context* a, Context* b) {
    if (compare_) return compare_(a, b) < 0;
    return get_timestamp(a) < get_timestamp(b);
}

bool TimeDelayQueue::enqueue(Context* entry) {
    int64_t due;
    {
        std::lock_guard<std::mutex> g(m_);
        if (!entry || members_.count(entry)) return false;
        set_timestamp(entry);
        auto pos = std::upper_bound(entries_.begin(), entries_.end(), entry,
                                    [this](Context* a, Context* b) { return before(a, b); });
        const bool front = pos == entries_.begin();
        due = get_timestamp(entry);
        // The timer is set no later than the first entry's due time: an
        // entry behind it, or first but due no earlier, needs no new setting.
        const bool armed = !entries_.empty() && (!front || get_timestamp(entries_.front()) <= due);
        entries_.insert(pos, entry);
        members_.insert(entry);
        if (armed) return true;
    }
    rearm(due);
    return true;
}

bool TimeDelayQueue::dequeue(Context* entry) {
    std::lock_guard<std::mutex> g(m_);
    if (!members_.erase(entry)) return false;
    // Where the order says it is; anywhere, if its due time changed meanwhile.
    auto range = std::equal_range(entries_.begin(), entries_.end(), entry,
                                  [this](Context* a, Context* b) { return before(a, b); });
    auto it = std::find(range.first, range.second, entry);
    if (it == range.second) it = std::find(entries_.begin(), entries_.end(), entry);
    if (it != entries_.end()) entries_.erase(it);
    // An earlier wake-up than needed finds nothing due and sets the timer again.
    return true;
}

bool TimeDelayQueue::contains(Context* entry) const {
    std::lock_guard<std::mutex> g(m_);
    return members_.count(entry) != 0;
}

int TimeDelayQueue::size() const {
    std::lock_guard<std::mutex> g(m_);
    return static_cast<int>(entries_.size());
}

Context* TimeDelayQueue::first() const {
    std::lock_guard<std::mutex> g(m_);
    return entries_.empty() ? nullptr : entries_.front();
}

std::vector<Context*> TimeDelayQueue::snapshot(bool dueOnly, int64_t now,
                                               const std::unordered_set<Context*>& skip) {
    std::vector<Context*> out;
    std::lock_guard<std::mutex> g(m_);
    for (Context* e : entries_) {
        if (dueOnly && get_timestamp(e) > now) break;
        if (skip.count(e)) continue;
        hold_entry(e);
        out.push_back(e);
    }
    return out;
}

void TimeDelayQueue::scan(const std::function<void(Context*)>& fn) {
    std::vector<Context*> all = snapshot(false, 0, {});
    for (Context* e : all) {
        if (contains(e)) fn(e);
        release_entry(e);
    }
}

void TimeDelayQueue::IntervalAction() {
    Thread::loseControl();
    int64_t now = Clock::now();
    // Each entry is processed at most once per wake-up: one that process()
    // leaves in the queue waits for the next one instead of spinning here.
    std::unordered_set<Context*> seen;
    for (;;) {
        std::vector<Context*> due = snapshot(true, now, seen);
        if (due.empty()) break;
        for (Context* e : due) {
            seen.insert(e);
            if (contains(e)) process(e);
            release_entry(e);
        }
    }
    bool leftover = false;
    bool any = false;
    int64_t next = 0;
    {
        std::lock_guard<std::mutex> g(m_);
        for (Context* e : entries_) {
            if (seen.count(e)) {
                leftover = true;
                continue;
            }
            any = true;
            next = get_timestamp(e);
            break;
        }
    }
    if (!any && !leftover) {
        update_interval(0);
        return;
    }
    int64_t wait = any ? millisUntil(next) : MAX_WAIT_MS;
    if (leftover) wait = std::min<int64_t>(wait, 1000);
    if (wait <= 0) {
        wakeup();
        return;
    }
    update_interval(static_cast<int>(wait));
}

void TimeDelayQueue::rearm(int64_t dueSeconds) {
    int64_t wait = millisUntil(dueSeconds);
    if (wait <= 0)
        wakeup();
    else
        update_interval(static_cast<int>(wait));
}
