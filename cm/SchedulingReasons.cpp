// The reasons list of the step under decision: the vector keeps the order in
// which texts came, an index of their hashes answers "already listed"
// without walking the vector, which on a large cluster holds one text per
// refusing machine. One mutex guards both, because reservation commands place
// steps outside the dispatch cycle.
#include <climits>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <string_view>
#include <unordered_map>

#include "cm/Scheduler.h"

namespace {

std::mutex& reasonsMutex() {
    static std::mutex m;
    return m;
}

// Each listed text's hash with its place in the vector: the text itself is
// kept once, in the vector.
std::unordered_multimap<size_t, size_t>& reasonIndex() {
    static std::unordered_multimap<size_t, size_t> index;
    return index;
}

// The texts the index knows of; anything written into the vector directly
// is taken into the index before the next question.
size_t& indexed() {
    static size_t n = 0;
    return n;
}

size_t hashOf(const string& text) {
    return std::hash<std::string_view>{}(
        std::string_view(text.c_str(), static_cast<size_t>(text.length())));
}

bool sameText(const string& a, const string& b) {
    return a.length() == b.length() &&
           std::memcmp(a.c_str(), b.c_str(), static_cast<size_t>(a.length())) == 0;
}

void syncIndex() {
    std::vector<string>& v = SchedulingReasons::reasons;
    if (indexed() == v.size()) return;
    auto& index = reasonIndex();
    index.clear();
    for (size_t i = 0; i < v.size(); ++i) index.emplace(hashOf(v[i]), i);
    indexed() = v.size();
}

bool listed(const string& text, size_t hash) {
    auto [it, end] = reasonIndex().equal_range(hash);
    for (; it != end; ++it)
        if (sameText(SchedulingReasons::reasons[it->second], text)) return true;
    return false;
}

void forget() {
    SchedulingReasons::reasons.clear();
    reasonIndex().clear();
    indexed() = 0;
}

}  // namespace

void SchedulingReasons::addReason(const string& text) {
    std::lock_guard<std::mutex> g(reasonsMutex());
    syncIndex();
    const size_t hash = hashOf(text);
    if (listed(text, hash)) return;
    reasons.push_back(text);
    reasonIndex().emplace(hash, reasons.size() - 1);
    indexed() = reasons.size();
}

void SchedulingReasons::getReport(string& out) {
    std::lock_guard<std::mutex> g(reasonsMutex());
    int64_t total = out.length();
    for (const string& r : reasons) total += r.length();
    if (total <= INT_MAX) out.reserve(static_cast<int>(total));
    for (const string& r : reasons) out += r;
    forget();
}

void SchedulingReasons::clear() {
    std::lock_guard<std::mutex> g(reasonsMutex());
    forget();
}

bool SchedulingReasons::contains(const string& text) {
    std::lock_guard<std::mutex> g(reasonsMutex());
    syncIndex();
    return listed(text, hashOf(text));
}

int SchedulingReasons::count() {
    std::lock_guard<std::mutex> g(reasonsMutex());
    return static_cast<int>(reasons.size());
}
