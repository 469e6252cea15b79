// The reasons list of the step under decision: the vector keeps the order in
// which texts came, an index of their hashes answers "already listed"
// without walking the vector, which on a large cluster holds one text per
// refusing machine. A shared text (one per machine state, see FitChecks.cpp)
// is known as listed by identity, and the list holds it without a copy. A
// kept walk's whole run of refusals, offered to an empty list, is held as the
// one run object all its steps share (ReasonRun): the list then begins with
// the run, and the vector and its index hold what came after it. One mutex
// guards all of it, because reservation commands place steps outside the
// dispatch cycle.
#include <climits>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "cm/placement/SchedulingReasons.h"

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

bool sameText(const string& a, const string& b) {
    return a.length() == b.length() &&
           std::memcmp(a.c_str(), b.c_str(), static_cast<size_t>(a.length())) == 0;
}

// Open addressing over a vector of texts: each slot holds a place in the
// vector plus one (0 empty), probed from the text's hash; the slot count is
// a power of two and the slots are kept at most half full. The list's index
// and every ReasonRun use it.
void placeSlot(std::vector<size_t>& slots, size_t hash, size_t at) {
    const size_t mask = slots.size() - 1;
    size_t i = hash & mask;
    while (slots[i]) i = (i + 1) & mask;
    slots[i] = at + 1;
}

// The place of an equal text (the same body, or the same hash and text), or kNone.
size_t probeSlots(const std::vector<size_t>& slots, const std::vector<ReasonText>& v,
                  const string& text, size_t hash, const ReasonText::Body* body) {
    const size_t mask = slots.size() - 1;
    for (size_t i = hash & mask; slots[i]; i = (i + 1) & mask) {
        const ReasonText& t = v[slots[i] - 1];
        if (t.body() == body || (t.hash() == hash && sameText(t.text(), text)))
            return slots[i] - 1;
    }
    return kNone;
}

// The list's index, grown as texts come.
struct Index {
    std::vector<size_t> slots = std::vector<size_t>(64, 0);
    size_t used = 0;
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
        placeSlot(slots, hash, at);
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
    return probeSlots(reasonIndex().slots, SchedulingReasons::reasons, text, hash, nullptr);
}

thread_local SchedulingReasons::Recorder* recording = nullptr;

// The run the list begins with, or null.
std::shared_ptr<const ReasonRun>& heldRun() {
    static std::shared_ptr<const ReasonRun> run;
    return run;
}

// Whether the held run has an equal text.
bool inRun(const string& text, size_t hash, const ReasonText::Body* body = nullptr) {
    const std::shared_ptr<const ReasonRun>& run = heldRun();
    return run && run->find(text, hash, body) != kNone;
}

void forget() {
    SchedulingReasons::reasons.clear();
    reasonIndex().clear();
    indexed() = 0;
    heldRun().reset();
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
    if (inRun(text, hash) || find(text, hash) != kNone) return;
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
    if (inRun(text.text(), text.hash(), text.body())) return;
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

void SchedulingReasons::addRun(const std::shared_ptr<const ReasonRun>& run) {
    if (recording)
        recording->offered.insert(recording->offered.end(), run->texts().begin(),
                                  run->texts().end());
    std::lock_guard<std::mutex> g(reasonsMutex());
    syncIndex();
    std::shared_ptr<const ReasonRun>& held = heldRun();
    if (held == run) return;  // a list only grows: every text is listed
    if (!held && reasons.empty()) {
        held = run;
        return;
    }
    reasons.reserve(reasons.size() + run->texts().size());
    for (const ReasonText& t : run->texts()) addShared(t);
}

namespace {

void appendText(string& out, const string& text) {
    out.append(text.c_str(), text.length());
}

// The held run's texts from the first one on, joined.
void appendRun(string& out, const ReasonRun& run, size_t first) {
    if (first == 0 || first == run.keptLead()) {
        if (first == 0 && run.leadText()) appendText(out, *run.leadText());
        appendText(out, run.tailText());
        return;
    }
    for (size_t i = first; i < run.texts().size(); ++i) appendText(out, run.texts()[i].text());
}

}  // namespace

void SchedulingReasons::getReport(string& out) {
    std::lock_guard<std::mutex> g(reasonsMutex());
    const ReasonRun* run = heldRun().get();
    int64_t total = out.length();
    if (run) total += (run->leadText() ? run->leadText()->length() : 0) + run->tailText().length();
    for (const ReasonText& r : reasons) total += r.text().length();
    if (total <= INT_MAX) out.reserve(static_cast<int>(total));
    if (run) appendRun(out, *run, 0);
    for (const ReasonText& r : reasons) appendText(out, r.text());
    forget();
}

namespace {

// The last shared lead: its texts (held, so that no other text can take a
// freed one's place), or the run whose leading texts they are, and their
// concatenation.
struct Lead {
    std::vector<ReasonText> texts;
    std::shared_ptr<const ReasonRun> run;
    std::shared_ptr<const string> text;
    size_t size() const { return run ? run->keptLead() : texts.size(); }
    const ReasonText& at(size_t i) const { return run ? run->texts()[i] : texts[i]; }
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
    // The list is the held run's texts, then the vector's.
    const ReasonRun* held = heldRun().get();
    const size_t inRunTexts = held ? held->texts().size() : 0;
    auto at = [&](size_t i) -> const ReasonText& {
        return i < inRunTexts ? held->texts()[i] : reasons[i - inRunTexts];
    };
    const size_t listed = inRunTexts + reasons.size();
    size_t run = held ? held->keptLead() : 0;
    if (run == inRunTexts)
        while (run < listed && at(run).body()->kept) ++run;
    std::shared_ptr<const string> shared;
    Lead& lead = lastLead();
    if (run < kLeastLead) {
        run = 0;
    } else if (held && run == held->keptLead()) {
        // The run's own lead, joined when the run was made.
        if (lead.run.get() != held) lead = Lead{{}, heldRun(), held->leadText()};
        shared = lead.text;
    } else {
        bool same = lead.text && lead.size() == run;
        for (size_t i = 0; same && i < run; ++i) same = lead.at(i).same(at(i));
        if (!same) {
            int64_t total = 0;
            for (size_t i = 0; i < run; ++i) total += at(i).text().length();
            auto text = std::make_shared<string>();
            if (total <= INT_MAX) text->reserve(static_cast<int>(total));
            std::vector<ReasonText> texts;
            texts.reserve(run);
            for (size_t i = 0; i < run; ++i) {
                appendText(*text, at(i).text());
                texts.push_back(at(i));
            }
            lead = Lead{std::move(texts), nullptr, std::move(text)};
        }
        shared = lead.text;
    }
    if (held && run < inRunTexts) appendRun(rest, *held, run);
    for (size_t i = std::max(run, inRunTexts); i < listed; ++i) appendText(rest, at(i).text());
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
    const size_t hash = ReasonText::hashOf(text);
    return inRun(text, hash) || find(text, hash) != kNone;
}

int SchedulingReasons::count() {
    std::lock_guard<std::mutex> g(reasonsMutex());
    const ReasonRun* run = heldRun().get();
    return static_cast<int>((run ? run->texts().size() : 0) + reasons.size());
}

std::shared_ptr<const ReasonRun> ReasonRun::make(const std::vector<ReasonText>& offered) {
    auto run = std::make_shared<ReasonRun>();
    size_t slots = 64;
    while (slots < offered.size() * 2) slots *= 2;
    run->slots_.assign(slots, 0);
    run->texts_.reserve(offered.size());
    for (const ReasonText& t : offered) {
        if (run->find(t.text(), t.hash(), t.body()) != kNone) continue;
        placeSlot(run->slots_, t.hash(), run->texts_.size());
        run->texts_.push_back(t);
    }
    const size_t n = run->texts_.size();
    while (run->keptLead_ < n && run->texts_[run->keptLead_].body()->kept) ++run->keptLead_;
    return run;
}

// Most runs are taken by steps that are then placed and never report, so the
// texts are joined only when first reported.
void ReasonRun::join() const {
    std::call_once(joined_, [this] {
        if (keptLead_ > 0) {
            auto lead = std::make_shared<string>();
            for (size_t i = 0; i < keptLead_; ++i) appendText(*lead, texts_[i].text());
            leadText_ = std::move(lead);
        }
        for (size_t i = keptLead_; i < texts_.size(); ++i) appendText(tailText_, texts_[i].text());
    });
}

size_t ReasonRun::find(const string& text, size_t hash, const ReasonText::Body* body) const {
    return probeSlots(slots_, texts_, text, hash, body);
}
