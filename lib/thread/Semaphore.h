// The framework's read/write lock. It is not bound to an owner: any thread may
// release what another took, so a semaphore created taken serves as a one-shot
// signal that another thread releases.
#pragma once

#include <atomic>

#include "thread/SynchronizationEvent.h"

class SemInternal;
class Thread;

// What a trace shows of a lock: its state text and its number of shared holders.
struct SemState {
    const char* text;
    int shared;
};

class Semaphore : public SynchronizationEvent {
  public:
    // initial 1 (or more): free; 0 (or less): taken exclusively. The other two
    // arguments are kept for the callers' sake and mean nothing.
    explicit Semaphore(int initial = 1, int unused1 = 0, int unused2 = 0);
    ~Semaphore() override;
    Semaphore(const Semaphore&) = delete;
    Semaphore& operator=(const Semaphore&) = delete;

    // Take exclusively; take shared; release whichever hold there is (a free
    // semaphore stays free).
    void p();
    void pr();
    void v();
    // The same on behalf of the given thread.
    void p(Thread* thread);
    void pr(Thread* thread);
    void v(Thread* thread);

    // Take shared with the right to upgrade: one such holder at a time, beside
    // any number of plain readers.
    void pr_promote();
    // Upgrade the caller's shared hold to exclusive. Atomic for the holder of
    // the upgrade right (and for a plain reader when nobody has that right);
    // otherwise the shared hold is given up and the lock taken exclusively.
    void promote();
    // Turn an exclusive hold into a shared one, letting waiting readers in.
    void demote();
    // Whether the calling thread holds the right to upgrade (pr_promote).
    bool upgradeHeld() const;
    // demote, the shared hold keeping the right to upgrade: for a holder of
    // that right that promoted for a change and goes on as it was.
    void demoteToUpgrade();

    // The semaphore's own release.
    void post_ready() override;

    // State text and shared-holder count, read together.
    SemState state() const;
    const char* state_text() const;
    bool is_locked() const;
    int reader_count() const;
    // 1 when free, 0 when held, less by one for each thread waiting.
    int value() const;

  private:
    SemInternal& internal() const;
    mutable std::atomic<SemInternal*> impl_{nullptr};
    const bool takenAtStart_;
};
