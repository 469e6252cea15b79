/*
 * Each wrapper performs one semaphore operation and, when the LOCKING debug flag is set, logs the
 * lock's state around it. The name and caller serve the log text only; the semaphore passed in
 * decides what is locked, so several locks can share a name. The scope guards take and release
 * their locks through these functions.
 */
#include "thread/NamedLock.h"

#include "log/Log.h"

namespace {
bool tracing() {
    return dprintf_flag_is_set(dbg::LOCKING);
}

void traceAttempt(Semaphore& sem, const char* name, const char* caller, bool write) {
    // A snapshot only: other threads can change the state before the line is written or the
    // operation starts.
    SemState st = sem.state();
    if (write)
        dprintfx(dbg::LOCKING,
                 "LOCK: (%s) Attempting to lock %s for write.  Current state is %s, %d shared "
                 "locks\n",
                 caller, name, st.text, st.shared);
    else
        dprintfx(dbg::LOCKING,
                 "LOCK: (%s) Attempting to lock %s for read.  Current state is %s, %d shared "
                 "locks\n",
                 caller, name, st.text, st.shared);
}

void traceGot(Semaphore& sem, const char* name, const char* caller, bool write) {
    SemState st = sem.state();
    if (write)
        dprintfx(dbg::LOCKING, "%s : Got %s write lock.  state = %s, %d shared locks\n", caller,
                 name, st.text, st.shared);
    else
        dprintfx(dbg::LOCKING, "%s : Got %s read lock.  state = %s, %d shared locks\n", caller,
                 name, st.text, st.shared);
}
}  // namespace

void lock_write(Semaphore& sem, const char* name, const char* caller) {
    // Asked once, so that a flag switched while p() blocks cannot leave one of the two lines out.
    bool t = tracing();
    if (t) traceAttempt(sem, name, caller, true);
    sem.p();
    if (t) traceGot(sem, name, caller, true);
}

void lock_read(Semaphore& sem, const char* name, const char* caller) {
    bool t = tracing();
    if (t) traceAttempt(sem, name, caller, false);
    sem.pr();
    if (t) traceGot(sem, name, caller, false);
}

void lock_read_promote(Semaphore& sem, const char* name, const char* caller) {
    bool t = tracing();
    // Traced as a read; the last argument picks the wording and has no effect on the lock.
    if (t) traceAttempt(sem, name, caller, false);
    sem.pr_promote();
    if (t) traceGot(sem, name, caller, false);
}

void lock_promote(Semaphore& sem, const char* name, const char* caller) {
    bool t = tracing();
    if (t) traceAttempt(sem, name, caller, true);
    sem.promote();
    if (t) traceGot(sem, name, caller, true);
}

void lock_demote(Semaphore& sem, const char* name, const char* caller) {
    sem.demote();
    // Reported as a read lock, the hold that is left after demoting.
    if (tracing()) traceGot(sem, name, caller, false);
}

void lock_release(Semaphore& sem, const char* name, const char* caller) {
    if (tracing()) {
        // Read before v(), since afterwards another thread may already hold the lock.
        SemState st = sem.state();
        dprintfx(dbg::LOCKING, "LOCK: (%s) Releasing lock on %s.  state = %s, %d shared locks\n",
                 caller, name, st.text, st.shared);
    }
    sem.v();
}
