#include "thread/Semaphore.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "thread/ThreadControl.h"

// Writers are preferred: once a writer waits, new readers queue behind it, so
// that a stream of readers cannot keep a reconfiguration out for ever. (A
// thread must therefore not take the same semaphore shared twice.)
class SemInternal {
  public:
    std::mutex m;
    std::condition_variable cv;
    bool writer = false;
    int readers = 0;
    int waitingWriters = 0;
    int waitingReaders = 0;
    bool upgradable = false;  // one shared holder may upgrade
    std::thread::id upgrader;
    bool promoting = false;  // that holder waits for the others to leave

    // Waits until canGo() holds. A thread in control gives control up while it
    // waits (so that the holder it waits for can run); answers whether it did,
    // so that the caller takes it back once it has the semaphore and has
    // released the internal mutex.
    template <class Pred>
    bool block(std::unique_lock<std::mutex>& lk, int& counter, Pred canGo) {
        if (canGo()) return false;
        bool hadControl = ThreadControl::held();
        if (hadControl) ThreadControl::lose();
        ++counter;
        cv.wait(lk, canGo);
        --counter;
        return hadControl;
    }

    bool takeWrite(std::unique_lock<std::mutex>& lk) {
        bool hadControl =
            block(lk, waitingWriters, [this] { return !writer && readers == 0 && !promoting; });
        writer = true;
        return hadControl;
    }

    void release() {
        if (writer) {
            writer = false;
        } else if (readers > 0) {
            --readers;
            if (upgradable && !promoting &&
                (readers == 0 || upgrader == std::this_thread::get_id()))
                upgradable = false;
        } else {
            return;  // free already: nothing to release
        }
        wake();
    }

    // Every waiter counts itself under the mutex before it waits (an
    // upgrade sets promoting): with none, a release wakes nobody, and the
    // system call of the broadcast is spared.
    void wake() {
        if (waitingWriters > 0 || waitingReaders > 0 || promoting) cv.notify_all();
    }
};

namespace {
void regain(bool hadControl) {
    if (hadControl) ThreadControl::gain();
}
}  // namespace

Semaphore::Semaphore(int initial, int, int) : takenAtStart_(initial <= 0) {}

Semaphore::~Semaphore() {
    delete impl_.load(std::memory_order_acquire);
}

// Made at the first use: most records' locks are never taken, and a mutex
// and a condition for each would cost more than the record itself.
SemInternal& Semaphore::internal() const {
    SemInternal* s = impl_.load(std::memory_order_acquire);
    if (s) return *s;
    auto* made = new SemInternal;
    made->writer = takenAtStart_;
    if (impl_.compare_exchange_strong(s, made, std::memory_order_acq_rel)) return *made;
    delete made;  // another thread made it first
    return *s;
}

void Semaphore::p() {
    bool hadControl;
    {
        std::unique_lock<std::mutex> lk(internal().m);
        hadControl = internal().takeWrite(lk);
    }
    regain(hadControl);
}

void Semaphore::pr() {
    SemInternal& s = internal();
    bool hadControl;
    {
        std::unique_lock<std::mutex> lk(s.m);
        hadControl = s.block(lk, s.waitingReaders,
                             [&s] { return !s.writer && s.waitingWriters == 0 && !s.promoting; });
        ++s.readers;
    }
    regain(hadControl);
}

void Semaphore::v() {
    std::lock_guard<std::mutex> g(internal().m);
    internal().release();
}

void Semaphore::p(Thread*) {
    p();
}
void Semaphore::pr(Thread*) {
    pr();
}
void Semaphore::v(Thread*) {
    v();
}

void Semaphore::pr_promote() {
    SemInternal& s = internal();
    bool hadControl;
    {
        std::unique_lock<std::mutex> lk(s.m);
        hadControl = s.block(lk, s.waitingReaders, [&s] {
            return !s.writer && !s.upgradable && s.waitingWriters == 0 && !s.promoting;
        });
        ++s.readers;
        s.upgradable = true;
        s.upgrader = std::this_thread::get_id();
    }
    regain(hadControl);
}

void Semaphore::promote() {
    SemInternal& s = internal();
    bool hadControl = false;
    {
        std::unique_lock<std::mutex> lk(s.m);
        if (s.writer) return;  // exclusive already
        std::thread::id me = std::this_thread::get_id();
        if (s.readers == 0 || (s.upgradable && s.upgrader != me)) {
            // No shared hold to upgrade, or another holder has the right (two
            // upgrades would wait for each other): let go and queue as a writer.
            s.release();
            hadControl = s.takeWrite(lk);
        } else {
            s.upgradable = true;
            s.upgrader = me;
            s.promoting = true;
            int dummy = 0;
            hadControl = s.block(lk, dummy, [&s] { return s.readers <= 1; });
            s.readers = 0;
            s.promoting = false;
            s.upgradable = false;
            s.writer = true;
        }
    }
    regain(hadControl);
}

void Semaphore::demote() {
    std::lock_guard<std::mutex> g(internal().m);
    if (!internal().writer) return;
    internal().writer = false;
    internal().readers = 1;
    internal().wake();
}

bool Semaphore::upgradeHeld() const {
    std::lock_guard<std::mutex> g(internal().m);
    const SemInternal& s = internal();
    return s.readers > 0 && s.upgradable && s.upgrader == std::this_thread::get_id();
}

void Semaphore::demoteToUpgrade() {
    std::lock_guard<std::mutex> g(internal().m);
    SemInternal& s = internal();
    if (!s.writer) return;
    s.writer = false;
    s.readers = 1;
    s.upgradable = true;
    s.upgrader = std::this_thread::get_id();
    s.wake();
}

void Semaphore::post_ready() {
    v();
}

SemState Semaphore::state() const {
    std::lock_guard<std::mutex> g(internal().m);
    const SemInternal& s = internal();
    const char* text = "Unlocked";
    if (s.writer)
        text = "Locked Exclusive";
    else if (s.readers > 0)
        text = s.promoting    ? "Locked Shared, promoting"
               : s.upgradable ? "Locked Shared, promotable"
                              : "Locked Shared";
    return SemState{text, s.readers};
}

const char* Semaphore::state_text() const {
    return state().text;
}

bool Semaphore::is_locked() const {
    std::lock_guard<std::mutex> g(internal().m);
    return internal().writer || internal().readers > 0;
}

int Semaphore::reader_count() const {
    return state().shared;
}

int Semaphore::value() const {
    std::lock_guard<std::mutex> g(internal().m);
    const SemInternal& s = internal();
    int v = (s.writer || s.readers > 0) ? 0 : 1;
    return v - s.waitingWriters - s.waitingReaders - (s.promoting ? 1 : 0);
}
