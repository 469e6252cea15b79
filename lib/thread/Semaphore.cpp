#include "thread/Semaphore.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "thread/ThreadControl.h"

// Writers are preferred: once a writer waits, new readers queue behind it,
// so that a stream of readers cannot keep a reconfiguration out for ever. (A
// thread must therefore not take the same semaphore shared twice.) The end
// of a write phase admits the readers that waited through it, before the
// next writer: so that a writer taking the lock back to back (the dispatch
// cycle and the server path) cannot starve its readers either.
//
// Readers and writers sleep on conditions of their own and a release wakes
// only whom it can admit: one writer, or the readers; never the whole crowd
// to find it must sleep again. (The upgrade under way waits beside the
// writers and the upgraders beside the readers: both are rare, and two
// conditions a lock keep the records' locks small.)
class SemInternal {
  public:
    std::mutex m;
    std::condition_variable writersCv;  // writers, and the upgrade under way
    std::condition_variable readersCv;  // readers, and those of pr_promote
    bool writer = false;
    int readers = 0;
    int waitingWriters = 0;
    int waitingReaders = 0;    // plain readers and upgraders, for value()
    int waitingUpgraders = 0;  // of them, those of pr_promote
    bool upgradable = false;   // one shared holder may upgrade
    std::thread::id upgrader;
    bool promoting = false;  // that holder waits for the others to leave
    // The readers that waited through the last write phase: admitted
    // before any writer (grantEpoch counts the phases' ends).
    uint64_t grantEpoch = 0;
    int granted = 0;

    // Waits on cv until canGo() holds. A thread in control gives control up
    // while it waits (so that the holder it waits for can run); answers
    // whether it did, so that the caller takes it back once it has the
    // semaphore and has released the internal mutex.
    template <class Pred>
    bool block(std::unique_lock<std::mutex>& lk, std::condition_variable& cv, int& counter,
               Pred canGo) {
        if (canGo()) return false;
        bool hadControl = ThreadControl::held();
        if (hadControl) ThreadControl::lose();
        ++counter;
        cv.wait(lk, canGo);
        --counter;
        return hadControl;
    }

    bool writerMayGo() const { return !writer && readers == 0 && !promoting && granted == 0; }

    bool takeWrite(std::unique_lock<std::mutex>& lk) {
        bool hadControl = block(lk, writersCv, waitingWriters, [this] { return writerMayGo(); });
        writer = true;
        return hadControl;
    }

    bool takeRead(std::unique_lock<std::mutex>& lk) {
        const uint64_t arrived = grantEpoch;
        // A reader that waited through a write phase holds a grant once it
        // ended; a newcomer queues behind a waiting writer.
        bool hadControl = block(lk, readersCv, waitingReaders, [&] {
            return !writer && !promoting &&
                   (waitingWriters == 0 || (granted > 0 && arrived != grantEpoch));
        });
        if (arrived != grantEpoch && granted > 0) --granted;
        ++readers;
        return hadControl;
    }

    // The end of a write phase (a release or a demote of the writer): the
    // readers waiting now are granted their turn.
    void endWritePhase() {
        const int waitingPlain = waitingReaders - waitingUpgraders;
        if (waitingPlain > 0) {
            ++grantEpoch;
            granted = waitingPlain;
        }
    }

    void release() {
        if (writer) {
            writer = false;
            endWritePhase();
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
    // upgrade sets promoting): a release wakes only those the state now
    // admits, and with none waiting no system call is made.
    void wake() {
        if (promoting) {
            // Nobody else goes in before the upgrade; the writers beside it
            // look and sleep again.
            if (readers <= 1) writersCv.notify_all();
            return;
        }
        if (writer) return;
        const int waitingPlain = waitingReaders - waitingUpgraders;
        if (granted > 0 || (waitingWriters == 0 && waitingPlain > 0) ||
            (waitingUpgraders > 0 && !upgradable && waitingWriters == 0))
            readersCv.notify_all();
        if (waitingWriters > 0 && writerMayGo()) writersCv.notify_one();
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
        hadControl = s.takeRead(lk);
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
        ++s.waitingUpgraders;
        hadControl = s.block(lk, s.readersCv, s.waitingReaders, [&s] {
            return !s.writer && !s.upgradable && s.waitingWriters == 0 && !s.promoting;
        });
        --s.waitingUpgraders;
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
            hadControl = s.block(lk, s.writersCv, dummy, [&s] { return s.readers <= 1; });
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
    SemInternal& s = internal();
    if (!s.writer) return;
    s.writer = false;
    s.readers = 1;
    s.endWritePhase();
    s.wake();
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
    s.endWritePhase();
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
