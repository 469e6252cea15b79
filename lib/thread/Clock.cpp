#include "thread/Clock.h"

#include <atomic>
#include <chrono>
#include <ctime>

namespace {
std::atomic<bool> g_manual{false};
std::atomic<int64_t> g_manualMillis{0};

// Timed waits in progress. Guarded by its mutex, which is taken before any
// waiter's own mutex.
std::mutex& registryMutex() {
    static std::mutex m;
    return m;
}
// A slice of a real-time wait: bounds how late a waiter notices that the
// system clock was set forward.
constexpr int64_t kRealSliceMillis = 60000;

int64_t realMillis() {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}
}  // namespace

Clock::Waiter* Clock::head_ = nullptr;
int Clock::count_ = 0;

int64_t Clock::nowMillis() {
    if (g_manual.load(std::memory_order_acquire))
        return g_manualMillis.load(std::memory_order_acquire);
    return realMillis();
}

int64_t Clock::now() {
    int64_t ms = nowMillis();
    // Floor, also for instants before the epoch.
    return ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
}

bool Clock::isManual() {
    return g_manual.load(std::memory_order_acquire);
}

void Clock::setManual(int64_t millis) {
    {
        std::lock_guard<std::mutex> g(registryMutex());
        g_manualMillis.store(millis, std::memory_order_release);
        g_manual.store(true, std::memory_order_release);
    }
    wakeAll();
}

void Clock::setMillis(int64_t millis) {
    {
        std::lock_guard<std::mutex> g(registryMutex());
        g_manualMillis.store(millis, std::memory_order_release);
    }
    wakeAll();
}

void Clock::advance(int64_t millis) {
    {
        std::lock_guard<std::mutex> g(registryMutex());
        g_manualMillis.fetch_add(millis, std::memory_order_acq_rel);
    }
    wakeAll();
}

void Clock::setReal() {
    {
        std::lock_guard<std::mutex> g(registryMutex());
        g_manual.store(false, std::memory_order_release);
    }
    wakeAll();
}

void Clock::wakeAll() {
    std::lock_guard<std::mutex> g(registryMutex());
    for (Waiter* w = head_; w; w = w->next) {
        // Taking the waiter's mutex orders this wake-up after its last look at
        // the clock: either it has not looked yet (and sees the new time) or it
        // is inside its wait (and is notified).
        { std::lock_guard<std::mutex> wg(*w->mutex); }
        w->cv->notify_all();
    }
}

void Clock::enroll(Waiter* w) {
    std::lock_guard<std::mutex> g(registryMutex());
    w->prev = nullptr;
    w->next = head_;
    if (head_) head_->prev = w;
    head_ = w;
    ++count_;
}

void Clock::leave(Waiter* w) {
    std::lock_guard<std::mutex> g(registryMutex());
    if (w->prev)
        w->prev->next = w->next;
    else
        head_ = w->next;
    if (w->next) w->next->prev = w->prev;
    --count_;
}

int Clock::waiters() {
    std::lock_guard<std::mutex> g(registryMutex());
    return count_;
}

void Clock::waitStep(std::unique_lock<std::mutex>& lk, std::condition_variable& cv,
                     int64_t deadlineMillis) {
    if (isManual() || deadlineMillis == FOREVER) {
        cv.wait(lk);
        return;
    }
    int64_t left = deadlineMillis - realMillis();
    if (left <= 0) return;
    if (left > kRealSliceMillis) left = kRealSliceMillis;
    cv.wait_for(lk, std::chrono::milliseconds(left));
}

void Clock::sleepUntil(int64_t deadlineMillis) {
    std::mutex m;
    std::condition_variable cv;
    std::unique_lock<std::mutex> lk(m);
    waitUntil(lk, cv, deadlineMillis, [] { return false; });
}

void Clock::sleepFor(int64_t millis) {
    if (millis <= 0) return;
    sleepUntil(nowMillis() + millis);
}
