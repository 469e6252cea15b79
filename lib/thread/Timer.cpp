#include "thread/Timer.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "thread/Clock.h"
#include "thread/Event.h"

namespace {
struct Service {
    std::mutex m;
    std::condition_variable cv;
    // Armed timers by due time, then arming order.
    std::map<std::pair<int64_t, uint64_t>, Timer*> armed;
    uint64_t nextSeq = 0;
    uint64_t changes = 0;
    bool started = false;
};

// Never destroyed: the timer thread may still run while static objects are
// taken down at exit.
Service& service() {
    static Service* s = new Service;
    return *s;
}
}  // namespace

class TimerLoop {
  public:
    static void run() {
        Service& s = service();
        std::unique_lock<std::mutex> lk(s.m);
        for (;;) {
            int64_t next = s.armed.empty() ? Clock::FOREVER : s.armed.begin()->first.first;
            uint64_t seen = s.changes;
            Clock::waitUntil(lk, s.cv, next, [&] { return s.changes != seen; });
            int64_t now = Clock::nowMillis();
            while (!s.armed.empty() && s.armed.begin()->first.first <= now) {
                Timer* t = s.armed.begin()->second;
                s.armed.erase(s.armed.begin());
                TimerService::fire(t);
            }
        }
    }
};

void TimerService::fire(Timer* t) {
    t->armed_ = false;
    Event* e = t->event_;
    t->event_ = nullptr;
    // The event's internal lock is a leaf: posting under the service's lock
    // keeps a cancel() from returning while the post is still under way.
    if (e) e->postIfNotPosted(0);
}

void TimerService::arm(Timer* t, int64_t due, Event* e) {
    Service& s = service();
    std::lock_guard<std::mutex> g(s.m);
    if (t->armed_) s.armed.erase({t->due_, t->seq_});
    t->armed_ = true;
    t->due_ = due;
    t->seq_ = s.nextSeq++;
    t->event_ = e;
    s.armed.emplace(std::make_pair(due, t->seq_), t);
    ++s.changes;
    if (!s.started) {
        s.started = true;
        std::thread(&TimerLoop::run).detach();
    }
    s.cv.notify_all();
}

void TimerService::disarm(Timer* t) {
    Service& s = service();
    std::lock_guard<std::mutex> g(s.m);
    if (!t->armed_) return;
    s.armed.erase({t->due_, t->seq_});
    t->armed_ = false;
    t->event_ = nullptr;
    ++s.changes;
    s.cv.notify_all();
}

bool TimerService::running(const Timer* t) {
    Service& s = service();
    std::lock_guard<std::mutex> g(s.m);
    return t->armed_;
}

bool TimerService::due(const Timer* t, int64_t& out) {
    Service& s = service();
    std::lock_guard<std::mutex> g(s.m);
    out = t->due_;
    return t->armed_;
}

void TimerService::forgetEvent(Event* e) {
    Service& s = service();
    std::lock_guard<std::mutex> g(s.m);
    for (auto it = s.armed.begin(); it != s.armed.end();) {
        if (it->second->event_ == e) {
            it->second->armed_ = false;
            it->second->event_ = nullptr;
            it = s.armed.erase(it);
        } else {
            ++it;
        }
    }
}

Timer::~Timer() {
    cancel();
}

int Timer::enable(int64_t milliseconds, Event* event) {
    if (milliseconds <= 0) return -1;
    if (!event) return 0;
    TimerService::arm(this, Clock::nowMillis() + milliseconds, event);
    return 1;
}

void Timer::cancel() {
    TimerService::disarm(this);
}

bool Timer::is_running() const {
    return TimerService::running(this);
}

int64_t Timer::remaining_ms() const {
    int64_t due;
    if (!TimerService::due(this, due)) return 0;
    int64_t left = due - Clock::nowMillis();
    return left > 0 ? left : 0;
}

int64_t Timer::remaining_seconds() const {
    return (remaining_ms() + 999) / 1000;
}
