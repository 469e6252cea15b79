// The reasons list of the step under decision: the vector keeps the order in
// which texts came, an index of their hashes answers "already listed"
// without walking the vector, which on a large cluster holds one text per
// refusing machine. A shared text (one per machine state, see FitChecks.cpp)
// is known as listed by identity, and the list holds it without a copy. One
// mutex guards both, because reservation commands place steps outside the
// dispatch cycle.
#include <climits>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "cm/Scheduler.h"

ReasonText::ReasonText(const char* text) : ReasonText(string(text)) {}

ReasonText::ReasonText(const string& text) : ReasonText(text, hashOf(text)) {}

ReasonText::ReasonText(const string& text, size_t hash)
    : body_(std::make_shared<const Body>(text, hash)) {}

ReasonText ReasonText::kept(const string& text) {
    auto body = std::make_shared<Body>(text, hashOf(text));
    body->kept = true;
    ReasonText r(string(""), 0);
    r.body_ = std::move(body);
    return r;
}

size_t ReasonText::hashOf(const string& text) {
    return std::hash<std::string_view>{}(text.view());
}

namespace {

constexpr size_t kNone = static_cast<size_t>(-1);

std::mutex& reasonsMutex() {
    static std::mutex m;
    return m;
}

// Open addressing over the listed texts: each slot holds a place in the
// vector plus one (0 empty), probed from the text's hash. Kept at most half
// full.
struct Index {
    std::vector<size_t> slots = std::vector<size_t>(64, 0);
    size_t used = 0;
    size_t mask() const { return slots.size() - 1; }
    void clear() {
        if (used == 0) return;
        if (slots.size() > 4096)
            slots.assign(4096, 0);
        else
            std::fill(slots.begin(), slots.end(), 0);
        used = 0;
    }
    void grow(const std::vector<ReasonText>& v) {
        std::vector<size_t> old;
        old.swap(slots);
        slots.assign(old.size() * 2, 0);
        used = 0;
        for (size_t s : old)
            if (s) put(v[s - 1].hash(), s - 1, v);
    }
    void put(size_t hash, size_t at, const std::vector<ReasonText>& v) {
        if ((used + 1) * 2 > slots.size()) grow(v);
        size_t i = hash & mask();
        while (slots[i]) i = (i + 1) & mask();
        slots[i] = at + 1;
        ++used;
    }
};

Index& reasonIndex() {
    static Index index;
    return index;
}

// The texts the index knows of; anything written into the vector directly
// is taken into the index before the next question.
size_t& indexed() {
    static size_t n = 0;
    return n;
}

bool sameText(const string& a, const string& b) {
    return a.length() == b.length() &&
           std::memcmp(a.c_str(), b.c_str(), static_cast<size_t>(a.length())) == 0;
}

void syncIndex() {
    std::vector<ReasonText>& v = SchedulingReasons::reasons;
    if (indexed() == v.size()) return;
    Index& index = reasonIndex();
    index.clear();
    for (size_t i = 0; i < v.size(); ++i) index.put(v[i].hash(), i, v);
    indexed() = v.size();
}

// The place of an equal listed text, or kNone.
size_t find(const string& text, size_t hash) {
    const std::vector<ReasonText>& v = SchedulingReasons::reasons;
    const Index& index = reasonIndex();
    for (size_t i = hash & index.mask(); index.slots[i]; i = (i + 1) & index.mask()) {
        const size_t at = index.slots[i] - 1;
        if (v[at].hash() == hash && sameText(v[at].text(), text)) return at;
    }
    return kNone;
}

thread_local SchedulingReasons::Recorder* recording = nullptr;

void forget() {
    SchedulingReasons::reasons.clear();
    reasonIndex().clear();
    indexed() = 0;
}

}  // namespace

void SchedulingReasons::record(Recorder* recorder) {
    recording = recorder;
}

void SchedulingReasons::addReason(const string& text) {
    if (recording) recording->other = true;
    std::lock_guard<std::mutex> g(reasonsMutex());
    syncIndex();
    const size_t hash = ReasonText::hashOf(text);
    if (find(text, hash) != kNone) return;
    reasons.emplace_back(text, hash);
    reasonIndex().put(hash, reasons.size() - 1, reasons);
    indexed() = reasons.size();
}

namespace {

// The list's mutex held.
void addShared(const ReasonText& text) {
    std::vector<ReasonText>& reasons = SchedulingReasons::reasons;
    const size_t at = text.body()->listedAt;
    if (at < reasons.size() && reasons[at].same(text)) return;
    if (find(text.text(), text.hash()) != kNone) return;
    reasons.push_back(text);
    text.body()->listedAt = reasons.size() - 1;
    reasonIndex().put(text.hash(), reasons.size() - 1, reasons);
    indexed() = reasons.size();
}

}  // namespace

void SchedulingReasons::addReason(const ReasonText& text) {
    if (recording) recording->offered.push_back(text);
    std::lock_guard<std::mutex> g(reasonsMutex());
    syncIndex();
    addShared(text);
}

void SchedulingReasons::addReasons(const std::vector<ReasonText>& texts) {
    if (recording) recording->offered.insert(recording->offered.end(), texts.begin(), texts.end());
    std::lock_guard<std::mutex> g(reasonsMutex());
    syncIndex();
    reasons.reserve(reasons.size() + texts.size());
    for (const ReasonText& t : texts) addShared(t);
}

void SchedulingReasons::getReport(string& out) {
    std::lock_guard<std::mutex> g(reasonsMutex());
    int64_t total = out.length();
    for (const ReasonText& r : reasons) total += r.text().length();
    if (total <= INT_MAX) out.reserve(static_cast<int>(total));
    for (const ReasonText& r : reasons) out.append(r.text().c_str(), r.text().length());
    forget();
}

namespace {

// The last shared lead: its texts (held, so that no other text can take a
// freed one's place) and their concatenation.
struct Lead {
    std::vector<ReasonText> texts;
    std::shared_ptr<const string> text;
};

Lead& lastLead() {
    static Lead lead;
    return lead;
}

// Shorter runs are copied: sharing them would save little.
constexpr size_t kLeastLead = 8;

}  // namespace

std::shared_ptr<const string> SchedulingReasons::getSharedReport(string& rest) {
    std::lock_guard<std::mutex> g(reasonsMutex());
    size_t run = 0;
    while (run < reasons.size() && reasons[run].body()->kept) ++run;
    std::shared_ptr<const string> shared;
    if (run >= kLeastLead) {
        Lead& lead = lastLead();
        bool same = lead.text && lead.texts.size() == run;
        for (size_t i = 0; same && i < run; ++i) same = lead.texts[i].same(reasons[i]);
        if (!same) {
            int64_t total = 0;
            for (size_t i = 0; i < run; ++i) total += reasons[i].text().length();
            auto text = std::make_shared<string>();
            if (total <= INT_MAX) text->reserve(static_cast<int>(total));
            for (size_t i = 0; i < run; ++i)
                text->append(reasons[i].text().c_str(), reasons[i].text().length());
            lead.texts.assign(reasons.begin(), reasons.begin() + static_cast<std::ptrdiff_t>(run));
            lead.text = std::move(text);
        }
        shared = lead.text;
    } else {
        run = 0;
    }
    for (size_t i = run; i < reasons.size(); ++i)
        rest.append(reasons[i].text().c_str(), reasons[i].text().length());
    forget();
    return shared;
}

void SchedulingReasons::clear() {
    std::lock_guard<std::mutex> g(reasonsMutex());
    forget();
}

bool SchedulingReasons::contains(const string& text) {
    std::lock_guard<std::mutex> g(reasonsMutex());
    syncIndex();
    return find(text, ReasonText::hashOf(text)) != kNone;
}

int SchedulingReasons::count() {
    std::lock_guard<std::mutex> g(reasonsMutex());
    return static_cast<int>(reasons.size());
}
