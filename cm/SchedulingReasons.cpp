// The reasons list of the step under decision: the vector keeps the order in
// which texts came, a hash set of the same texts answers "already listed"
// without walking the vector, which on a large cluster holds one text per
// refusing machine. One mutex guards both, because reservation commands place
// steps outside the dispatch cycle.
#include <mutex>
#include <string>
#include <unordered_set>

#include "cm/Scheduler.h"

namespace {

std::mutex& reasonsMutex() {
    static std::mutex m;
    return m;
}

std::unordered_set<std::string>& reasonSet() {
    static std::unordered_set<std::string> set;
    return set;
}

// The texts the set knows of; anything written into the vector directly is
// taken into the set before the next question.
size_t& indexed() {
    static size_t n = 0;
    return n;
}

void syncSet() {
    std::vector<string>& v = SchedulingReasons::reasons;
    if (indexed() == v.size()) return;
    auto& set = reasonSet();
    set.clear();
    for (const string& r : v) set.emplace(r.c_str(), r.length());
    indexed() = v.size();
}

}  // namespace

void SchedulingReasons::addReason(const string& text) {
    std::lock_guard<std::mutex> g(reasonsMutex());
    syncSet();
    if (!reasonSet().emplace(text.c_str(), text.length()).second) return;
    reasons.push_back(text);
    indexed() = reasons.size();
}

void SchedulingReasons::getReport(string& out) {
    std::lock_guard<std::mutex> g(reasonsMutex());
    for (const string& r : reasons) out += r;
    reasons.clear();
    reasonSet().clear();
    indexed() = 0;
}

void SchedulingReasons::clear() {
    std::lock_guard<std::mutex> g(reasonsMutex());
    reasons.clear();
    reasonSet().clear();
    indexed() = 0;
}

bool SchedulingReasons::contains(const string& text) {
    std::lock_guard<std::mutex> g(reasonsMutex());
    syncSet();
    return reasonSet().count(std::string(text.c_str(), text.length())) != 0;
}

int SchedulingReasons::count() {
    std::lock_guard<std::mutex> g(reasonsMutex());
    return static_cast<int>(reasons.size());
}
