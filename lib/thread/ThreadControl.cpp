#include "thread/ThreadControl.h"

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <unordered_map>

namespace {
// A ticket lock, so that a thread that gives control up and asks again at once
// cannot overtake the ones already waiting. Each waiter waits on a condition
// of its own, filed under its ticket, and a release wakes only the next one:
// with many conversation threads waiting, waking them all at every hand-over
// cost more than the work they do.
struct ControlState {
    std::mutex m;
    uint64_t nextTicket = 0;
    uint64_t serving = 0;
    std::unordered_map<uint64_t, std::condition_variable*> waiting;
};
ControlState& state() {
    // Never destroyed: detached threads may still give control up while the
    // process exits.
    static ControlState* s = new ControlState;
    return *s;
}
thread_local bool t_held = false;
thread_local std::condition_variable t_turn;
}  // namespace

void ThreadControl::gain() {
    if (t_held) return;
    ControlState& s = state();
    std::unique_lock<std::mutex> lk(s.m);
    const uint64_t mine = s.nextTicket++;
    if (s.serving != mine) {
        s.waiting.emplace(mine, &t_turn);
        t_turn.wait(lk, [&] { return s.serving == mine; });
        s.waiting.erase(mine);
    }
    t_held = true;
}

void ThreadControl::lose() {
    if (!t_held) return;
    ControlState& s = state();
    std::lock_guard<std::mutex> g(s.m);
    ++s.serving;
    t_held = false;
    // Woken under the mutex: the waiter cannot leave, and its thread end,
    // before the call is done with its condition.
    auto next = s.waiting.find(s.serving);
    if (next != s.waiting.end()) next->second->notify_one();
}

bool ThreadControl::held() {
    return t_held;
}
