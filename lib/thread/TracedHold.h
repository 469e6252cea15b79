// A lock held for a scope with trace lines of the holder's own wording. The
// daemons' locks mostly trace through lock_write and its companions
// (NamedLock.h); some trace texts of their own instead (" LOCK: Requested
// lock for jobpath in ..."), which stay as they are. TracedHold takes the
// lock on construction and gives it back when the scope ends (or at
// release()), writing those texts at category 0x20.
#pragma once

#include <tuple>

#include "log/Log.h"
#include "thread/Semaphore.h"

// Before the take, after it, and after the release; a null text writes no
// line. Each is a printf format for the arguments the hold is given (a
// hold without arguments writes them as they stand).
struct LockTexts {
    const char* requested;
    const char* acquired;
    const char* released;
};

enum class HoldMode { EXCLUSIVE, SHARED };

template <class... Args>
class TracedHold {
  public:
    TracedHold(Semaphore& sem, HoldMode mode, const LockTexts& texts, Args... args)
        : sem_(sem), texts_(texts), args_(args...) {
        trace(texts_.requested);
        if (mode == HoldMode::SHARED)
            sem_.pr();
        else
            sem_.p();
        trace(texts_.acquired);
    }
    ~TracedHold() { release(); }
    TracedHold(const TracedHold&) = delete;
    TracedHold& operator=(const TracedHold&) = delete;

    void release() {
        if (!held_) return;
        held_ = false;
        sem_.v();
        trace(texts_.released);
    }

  private:
    void trace(const char* text) const {
        if (!text || !dprintf_flag_is_set(dbg::LOCKING)) return;
        if constexpr (sizeof...(Args) == 0)
            dprintfx(dbg::LOCKING, "%s", text);  // a text without conversions
        else
            std::apply([text](Args... a) { dprintfx(dbg::LOCKING, text, a...); }, args_);
    }

    Semaphore& sem_;
    const LockTexts texts_;
    const std::tuple<Args...> args_;
    bool held_ = true;
};
