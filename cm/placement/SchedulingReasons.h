// Why the step under decision was not placed: the shared reason texts, the
// runs of them that a kept placement walk offers to many steps, and the list
// of the step under decision (cm/placement/SchedulingReasons.cpp).
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "base/String.h"

// One reason text, shared: a refusal that reads the same for every step
// that meets the same machine state is formatted once and the steps' lists
// hold it, not copies of it. Its hash is taken once, when it is made.
class ReasonText {
  public:
    ReasonText(const char* text);  // NOLINT: a text is a reason
    ReasonText(const string& text);
    ReasonText(const string& text, size_t hash);
    // A text kept to be handed to many steps (a machine's refusal); a report
    // may share a long run of such texts (SchedulingReasons::getSharedReport).
    static ReasonText kept(const string& text);
    const string& text() const { return body_->text; }
    operator const string&() const { return body_->text; }  // NOLINT
    size_t hash() const { return body_->hash; }
    // Whether both hold the one same text object.
    bool same(const ReasonText& other) const { return body_ == other.body_; }
    // The hash every reason text is known by.
    static size_t hashOf(const string& text);

  private:
  public:
    struct Body {
        Body(const string& t, size_t h) : text(t), hash(h) {}
        string text;
        size_t hash;
        bool kept = false;
        // Where the list last took this object (under the list's mutex);
        // the list tells it is there only when that place still holds it.
        mutable size_t listedAt = static_cast<size_t>(-1);
    };
    const Body* body() const { return body_.get(); }

  private:
    std::shared_ptr<const Body> body_;
};

// A run of reason texts offered to many steps' lists in one piece (the
// refusals of a kept placement walk): made once, it holds its texts each once
// in the order first offered, an index of their hashes and their joined text,
// so that a list that takes the whole run need not take it text by text.
// Immutable once made; shared between threads.
class ReasonRun {
  public:
    static std::shared_ptr<const ReasonRun> make(const std::vector<ReasonText>& offered);
    // The distinct texts, in the order first offered.
    const std::vector<ReasonText>& texts() const { return texts_; }
    // The place of an equal text, or -1.
    size_t find(const string& text, size_t hash, const ReasonText::Body* body = nullptr) const;
    // How many texts lead the run before the first one that is not kept,
    // their joined text (null when none lead), and the joined text of the
    // rest of the run.
    size_t keptLead() const { return keptLead_; }
    const std::shared_ptr<const string>& leadText() const {
        join();
        return leadText_;
    }
    const string& tailText() const {
        join();
        return tailText_;
    }

  private:
    void join() const;
    std::vector<ReasonText> texts_;
    std::vector<size_t> slots_;  // open addressing: a place plus one, 0 empty
    size_t keptLead_ = 0;
    // Joined once, on first use.
    mutable std::once_flag joined_;
    mutable std::shared_ptr<const string> leadText_;
    mutable string tailText_;
};

// The reasons why the step under decision was not placed, each text once.
// The dispatch cycle and the reservation commands both place steps, so the
// list is guarded (cm/placement/SchedulingReasons.cpp); an index of the texts' hashes
// keeps adding a text constant-time however many machines refused the step,
// and a shared text already listed is known by identity without a compare.
// A list may begin with a whole ReasonRun taken in one piece (addRun); the
// vector then holds only the texts listed after the run, and every question
// and report answers for the run and the vector together.
struct SchedulingReasons {
    static std::vector<ReasonText> reasons;
    // Appends the text unless an equal text is listed.
    static void addReason(const string& text);
    static void addReason(const char* text) { addReason(string(text)); }
    static void addReason(const ReasonText& text);
    // addReason for each text in turn, under one hold of the list.
    static void addReasons(const std::vector<ReasonText>& texts);
    // addReasons for the run's texts: an empty list takes the run itself.
    static void addRun(const std::shared_ptr<const ReasonRun>& run);
    // Appends every reason to out, in the order added, and empties the list.
    static void getReport(string& out);
    // The same report in two parts: the leading run of kept texts as one
    // shared text (the same object for every report that begins with the
    // same run, null when the run is short), then the rest appended to rest.
    static std::shared_ptr<const string> getSharedReport(string& rest);
    // Empties the list.
    static void clear();
    // Whether an equal text is listed; how many are.
    static bool contains(const string& text);
    static int count();

    // While set on a thread, every shared text that thread offers is kept
    // in offered (listed or not), and any other text sets other.
    struct Recorder {
        std::vector<ReasonText> offered;
        bool other = false;
    };
    static void record(Recorder* recorder);
};
