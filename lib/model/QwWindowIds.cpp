/*
 * Keeps the window counts and the preemption records of one adapter. The counts and the records
 * are independent: no method here adjusts one from another, so a caller that changes several must
 * make each call itself. Records are keyed (preemptor, preempted step), and a step can stand on
 * either side, as a user of windows in one record and as the victim in another.
 */
#include "model/QwWindowIds.h"

#include <algorithm>
#include <climits>
#include <string>
#include <vector>

#include "thread/NamedLock.h"

namespace {

// The order of the pair matters: (A, B) says A uses windows of B, and (B, A) says the reverse.
std::pair<std::string, std::string> key(const string& preemptor, const string& step) {
    return {std::string(preemptor.c_str()), std::string(step.c_str())};
}

}  // namespace

int QwWindowIds::clamp(int64_t v) {
    return static_cast<int>(std::clamp<int64_t>(v, 0, INT32_MAX));
}

void QwWindowIds::allocate(int n) {
    // The sum is made in 64 bits before it is clamped: 2147483640 in use plus 10 stores 2147483647
    // instead of overflowing. A zero or negative n changes nothing.
    if (n > 0) in_use_ = clamp(static_cast<int64_t>(in_use_) + n);
}

void QwWindowIds::release(int n) {
    if (n > 0) in_use_ = clamp(static_cast<int64_t>(in_use_) - n);
}

void QwWindowIds::addFreePreempted(int64_t delta) {
    free_preempted_ = clamp(static_cast<int64_t>(free_preempted_) + delta);
}

int QwWindowIds::getUsingPreemptedWindowCount(const string& step) const {
    const std::string s(step.c_str());
    int64_t sum = 0;
    for (const auto& [k, n] : records_)
        if (k.first == s) sum += n;
    return clamp(sum);
}

int QwWindowIds::getPreemptingUsingPreemptedWindowCount(const string& preemptor,
                                                        const string& step) const {
    auto it = records_.find(key(preemptor, step));
    // Uses find, since operator[] would add an empty record and cannot be called on a const map.
    return it == records_.end() ? 0 : it->second;
}

void QwWindowIds::setPreemptingStepUsedPreemptedWindow(const string& preemptor, const string& step,
                                                       int n) {
    if (n <= 0)
        records_.erase(key(preemptor, step));
    else
        records_[key(preemptor, step)] = n;
}

// If P uses 5 windows of S, and S uses 3 of A and 4 of B, then with n = 5 P gains 3 of A and 2 of
// B, and the other 2 of B are dropped with S's record.
void QwWindowIds::transferPreemptingWindowList(const string& preemptor, const string& step, int n) {
    const std::string p(preemptor.c_str());
    const std::string s(step.c_str());
    // Must be read before the erase below, which removes the record it comes from. A negative n
    // counts as 0, so nothing moves but the records still go.
    int64_t left =
        std::min<int64_t>(std::max(n, 0), getPreemptingUsingPreemptedWindowCount(preemptor, step));
    records_.erase({p, s});
    // What the ending step used, victim by victim, in the records' order.
    std::vector<std::pair<std::string, int>> used;
    for (const auto& [k, count] : records_)
        if (k.first == s) used.emplace_back(k.second, count);
    for (const auto& [victim, count] : used) {
        records_.erase({s, victim});
        // Tested after the erase, so the step's record goes even when nothing is left to move. A
        // record naming the preemptor itself as victim is dropped, not turned into P using P.
        if (left <= 0 || victim == p) continue;
        const int moved = static_cast<int>(std::min<int64_t>(left, count));
        int& mine = records_[{p, victim}];
        mine = clamp(static_cast<int64_t>(mine) + moved);
        left -= moved;
    }
}

void QwWindowIds::removePreemptingWindowElement(const string& preemptor, const string& step) {
    records_.erase(key(preemptor, step));
}

void QwWindowIds::removePreemptingStep(const string& step) {
    const std::string s(step.c_str());
    // Going on from the iterator erase returns keeps the walk valid.
    for (auto it = records_.begin(); it != records_.end();)
        it = it->first.first == s ? records_.erase(it) : std::next(it);
}

void QwWindowIds::preemptedStepStart(int n) {
    if (n > 0) addFreePreempted(-static_cast<int64_t>(n));
}

void QwWindowIds::addDemand(int64_t delta) {
    // clamp() would cut a surplus to 0, so demand is held to the full int range instead.
    demand_ = static_cast<int>(
        std::clamp<int64_t>(static_cast<int64_t>(demand_) + delta, INT32_MIN, INT32_MAX));
}

void QwWindowIds::printInfo(string& out) const {
    std::string text = "in use " + std::to_string(in_use_) + ", free preempted " +
                       std::to_string(free_preempted_) + ", demand " + std::to_string(demand_);
    for (const auto& [k, n] : records_)
        text += "\n  preemptor " + k.first + " uses " + std::to_string(n) + " of " + k.second;
    out = string(text.c_str());
}

void QwWindowIds::setConsiderFlag(bool flag) {
    const char* const fn = "void QwWindowIds::setConsiderFlag(bool)";
    lock_read(lock_, "Adapter Window List", fn);
    consider_ = flag;
    lock_release(lock_, "Adapter Window List", fn);
}

bool QwWindowIds::considerFlag() {
    const char* const fn = "bool QwWindowIds::considerFlag()";
    lock_read(lock_, "Adapter Window List", fn);
    const bool f = consider_;
    lock_release(lock_, "Adapter Window List", fn);
    return f;
}
