// The base of every transaction: a request received from a peer, an order
// sent to one, or work a machine's local queue runs. Reference counted under
// a lock of its own; the release that reaches 0 deletes it.
#pragma once

#include <atomic>
#include <cstdint>

#include "stream/QwStream.h"
#include "thread/Semaphore.h"

class Element;
template <class T>
class Vector;

class TransAction {
  public:
    TransAction();
    virtual ~TransAction();
    TransAction(const TransAction&) = delete;
    TransAction& operator=(const TransAction&) = delete;

    // Whether the stream may send this element (the encoders ask per element).
    virtual int enableRoute(Element* element);
    // The peer's protocol version.
    virtual int remoteVersion();
    // Runs before each attempt: takes the global thread-control lock. Classes
    // that rely on the named locks instead give it up here.
    virtual void set_thread_control();
    // The field ids this transaction routes; none by default.
    virtual Vector<int>* specificationVector();

    // Under the reference-count lock: adds 1 and answers the new count. The
    // label names the holder for the reader of the code; it is not kept.
    virtual int get_ref(const char* label);
    // Subtracts 1 and answers the new count; 0 deletes the transaction once
    // the lock is released, below 0 aborts the program.
    virtual int rel_ref(const char* label);
    // The count, read without the lock (for traces).
    virtual int display_ref() const;

    virtual RouteFlag_t routeFlag() = 0;
    // The transaction's own work.
    virtual void do_command() = 0;
    // Trace the start and the end of an attempt; overrides call these first.
    virtual void log_trans_start();
    virtual void log_trans_end();

    // One attempt: set_thread_control, log_trans_start, do_command,
    // log_trans_end. Answers 1 (done); 0 would ask the caller to run another.
    int reExecute();

    // 1 until the transaction fails; handlers store their stream results here.
    int status() const { return status_; }
    void setStatus(int status) { status_ = status; }

  protected:
    int status_ = 1;

  private:
    Semaphore refLock_;
    std::atomic<int> refCount_{0};
};
