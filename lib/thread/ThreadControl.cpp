#include "thread/ThreadControl.h"

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace {
// A ticket lock, so that a thread that gives control up and asks again at once
// cannot overtake the ones already waiting.
struct ControlState {
    std::mutex m;
    std::condition_variable cv;
    uint64_t nextTicket = 0;
    uint64_t serving = 0;
};
ControlState& state() {
    // Never destroyed: detached threads may still give control up while the
    // process exits.
    static ControlState* s = new ControlState;
    return *s;
}
thread_local bool t_held = false;
}  // namespace

void ThreadControl::gain() {
    if (t_held) return;
    ControlState& s = state();
    std::unique_lock<std::mutex> lk(s.m);
    uint64_t mine = s.nextTicket++;
    s.cv.wait(lk, [&] { return s.serving == mine; });
    t_held = true;
}

void ThreadControl::lose() {
    if (!t_held) return;
    ControlState& s = state();
    {
        std::lock_guard<std::mutex> g(s.m);
        ++s.serving;
        t_held = false;
    }
    s.cv.notify_all();
}

bool ThreadControl::held() {
    return t_held;
}
