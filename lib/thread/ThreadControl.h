// The process's global thread-control lock: at most one thread is "in control"
// at a time. Transactions run holding it unless their class gives it up; the
// framework gives it up around every blocking wait (a lock that must wait, an
// event wait, a sleep) and takes it back afterwards, so that a thread blocked
// for a resource never keeps the others out.
#pragma once

class ThreadControl {
  public:
    // Takes the lock for the calling thread; nothing when it holds it already.
    // Waiters are served in the order they came.
    static void gain();
    // Gives it up; nothing when the calling thread does not hold it.
    static void lose();
    static bool held();
};
