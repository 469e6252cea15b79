/*
 * One thread loops in run(), sleeping until the next run is due or a caller changes something, and
 * runs the action with m_ released. Callers set fields under m_, bump changes_ and notify;
 * update_interval() and wakeup() start the thread when it is needed. An interval of 0 leaves the
 * thread asleep, while stop() ends and joins it. m_ guards the scheduling fields, synch_ the
 * action itself.
 */
#include "thread/IntervalTimer.h"

#include "log/Fatal.h"
#include "thread/Clock.h"
#include "thread/NamedLock.h"
#include "thread/Thread.h"
#include "thread/ThreadControl.h"

namespace {
const char* const kRunAction = "void IntervalTimer::runAction()";
}

IntervalTimer::IntervalTimer() = default;

IntervalTimer::~IntervalTimer() {
    update_interval(0);
    wait_till_inactive();
    stop();
    lock_release(synch_, SYNCH_NAME, "virtual IntervalTimer::~IntervalTimer()");
}

void IntervalTimer::post_ready() {
    lock_release(synch_, SYNCH_NAME, "virtual void IntervalTimer::post_ready()");
}

void IntervalTimer::ensureThread() {
    if (alive_) return;
    // Joining with m_ held cannot hang: run() clears alive_ as its last step under m_ and does not
    // need the lock again.
    if (thread_.joinable()) thread_.join();  // one that has left run() already
    alive_ = true;
    thread_ = std::thread(&IntervalTimer::run, this);
    threadId_ = thread_.get_id();
}

void IntervalTimer::update_interval(int milliseconds) {
    std::lock_guard<std::mutex> g(m_);
    interval_ = milliseconds > 0 ? milliseconds : 0;
    if (interval_ > 0) {
        nextDue_ = Clock::nowMillis() + interval_;
        if (!stopping_) ensureThread();
    }
    // Tells run() to keep this nextDue_: if an action sets 1000 at time 5000 and ends at 5300, the
    // next run is due at 6000, not 6300.
    updated_ = true;
    ++changes_;
    cv_.notify_all();
}

void IntervalTimer::wakeup() {
    std::lock_guard<std::mutex> g(m_);
    wake_ = true;
    if (!stopping_) ensureThread();
    ++changes_;
    cv_.notify_all();
}

int IntervalTimer::interval() const {
    std::lock_guard<std::mutex> g(m_);
    return interval_;
}

bool IntervalTimer::is_active() const {
    std::lock_guard<std::mutex> g(m_);
    return running_;
}

void IntervalTimer::wait_till_inactive() {
    {
        std::lock_guard<std::mutex> g(m_);
        if (std::this_thread::get_id() == threadId_) return;
    }
    BlockingSection blocking("void IntervalTimer::wait_till_inactive()");
    std::unique_lock<std::mutex> lk(m_);
    idleCv_.wait(lk, [this] { return !running_; });
}

void IntervalTimer::stop() {
    std::thread t;
    {
        std::lock_guard<std::mutex> g(m_);
        if (thread_.joinable() && std::this_thread::get_id() == thread_.get_id())
            QW_FATAL("an interval timer cannot be stopped by its own action");
        interval_ = 0;
        stopping_ = true;
        ++changes_;
        cv_.notify_all();
        // Moved out so that the join happens without m_, which run() needs in order to see
        // stopping_ and leave.
        t = std::move(thread_);
    }
    if (t.joinable()) {
        BlockingSection blocking("void IntervalTimer::stop()");
        t.join();
    }
    std::lock_guard<std::mutex> g(m_);
    stopping_ = false;
    threadId_ = std::thread::id();
}

void IntervalTimer::run() {
    std::unique_lock<std::mutex> lk(m_);
    for (;;) {
        int64_t deadline = interval_ > 0 ? nextDue_ : Clock::FOREVER;
        // A bump of changes_ ends the sleep even when nothing is due; the loop then works out the
        // deadline afresh, for example after the interval goes from 0 to 500.
        uint64_t seen = changes_;
        Clock::waitUntil(lk, cv_, deadline, [&] { return stopping_ || wake_ || changes_ != seen; });
        if (stopping_) break;
        bool due = interval_ > 0 && Clock::nowMillis() >= nextDue_;
        if (!wake_ && !due) continue;
        wake_ = false;
        running_ = true;
        updated_ = false;
        lk.unlock();
        runAction();
        lk.lock();
        running_ = false;
        if (!updated_ && interval_ > 0) nextDue_ = Clock::nowMillis() + interval_;
        idleCv_.notify_all();
    }
    alive_ = false;
}

void IntervalTimer::runAction() {
    // Timer actions run as framework threads do: holding the Configuration
    // lock shared, and in control when the timer says so.
    SemaphoreConfig::process().pr(kRunAction);
    if (lock_needed()) ThreadControl::gain();
    lock_write(synch_, SYNCH_NAME, kRunAction);
    IntervalAction();
    // The action may have let go through post_ready() without taking the lock back; releasing here
    // would then be one release too many.
    if (synch_.is_locked()) lock_release(synch_, SYNCH_NAME, kRunAction);
    ThreadControl::lose();
    SemaphoreConfig::process().releaseAll(kRunAction);
}
