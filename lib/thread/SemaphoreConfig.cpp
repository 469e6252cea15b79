#include "thread/SemaphoreConfig.h"

#include "log/Log.h"

namespace {
// The calling thread's holds, innermost last:
//   'S' the shared hold on the semaphore, 's' a shared hold within another hold,
//   'X' the exclusive hold, 'x' an exclusive hold within it,
//   'C' the exclusive hold of a thread that held it shared before (released, the
//       shared hold is taken again).
thread_local std::vector<char> t_holds;

bool hasExclusive() {
    for (char c : t_holds)
        if (c == 'X' || c == 'C') return true;
    return false;
}
}  // namespace

SemaphoreConfig& SemaphoreConfig::process() {
    // Never destroyed: detached threads may still release it while the
    // process exits.
    static SemaphoreConfig* lock = new SemaphoreConfig;
    return *lock;
}

void SemaphoreConfig::traceUnlocked(const char* caller) {
    SemState st = sem_.state();
    dprintfx(
        dbg::LOCKING,
        "LOCK: %s: Unlocked Configuration, (Current state is %s, remaining shared locks = %d)\n",
        caller, st.text, st.shared);
}

void SemaphoreConfig::takeShared(const char* caller) {
    dprintfx(dbg::LOCKING,
             "LOCK: %s: Attempting to lock Configuration for read, (Current state is %s)\n", caller,
             sem_.state().text);
    sem_.pr();
    SemState st = sem_.state();
    dprintfx(dbg::LOCKING,
             "%s: Got Configuration read lock, (Current state is %s, shared locks = %d)\n", caller,
             st.text, st.shared);
}

void SemaphoreConfig::takeExclusive(const char* caller) {
    dprintfx(dbg::LOCKING,
             "LOCK: %s: Attempting to lock Configuration for write, (Current state is %s)\n",
             caller, sem_.state().text);
    sem_.p();
    dprintfx(dbg::LOCKING, "%s: Got Configuration write lock, (Current state is %s)\n", caller,
             sem_.state().text);
}

void SemaphoreConfig::pr(const char* caller) {
    if (!t_holds.empty()) {
        // Any hold already covers reading; taking the semaphore again could wait
        // behind a writer that waits for this very thread.
        t_holds.push_back('s');
        return;
    }
    takeShared(caller);
    t_holds.push_back('S');
}

void SemaphoreConfig::p(const char* caller) {
    if (hasExclusive()) {
        t_holds.push_back('x');
        return;
    }
    if (!t_holds.empty()) {
        // A shared holder asking for the write lock would wait for itself.
        sem_.v();
        traceUnlocked(caller);
        takeExclusive(caller);
        t_holds.push_back('C');
        return;
    }
    takeExclusive(caller);
    t_holds.push_back('X');
}

void SemaphoreConfig::v(const char* caller) {
    if (t_holds.empty()) return;
    char top = t_holds.back();
    t_holds.pop_back();
    switch (top) {
        case 'S':
        case 'X':
            sem_.v();
            traceUnlocked(caller);
            break;
        case 'C':
            sem_.v();
            traceUnlocked(caller);
            takeShared(caller);
            break;
        default:  // a hold within another: nothing to release yet
            break;
    }
}

void SemaphoreConfig::releaseAll(const char* caller) {
    while (!t_holds.empty()) v(caller);
}

bool SemaphoreConfig::heldShared() const {
    return !t_holds.empty() && !hasExclusive();
}

bool SemaphoreConfig::heldExclusive() const {
    return hasExclusive();
}

int SemaphoreConfig::holds() const {
    return static_cast<int>(t_holds.size());
}

SemaphoreConfig::Suspend::Suspend(const char* caller) : caller_(caller) {
    if (t_holds.empty() || hasExclusive()) return;
    saved_.swap(t_holds);
    SemaphoreConfig& c = process();
    c.sem_.v();
    c.traceUnlocked(caller_);
}

SemaphoreConfig::Suspend::~Suspend() {
    if (saved_.empty()) return;
    process().takeShared(caller_);
    t_holds.swap(saved_);
}
