// The whole-queue answer of the job query, made once for every client that
// asks at once. A whole-queue query (qwq) costs the encoding of every job;
// fifty clients asking together would encode the queue fifty times, each
// walk taking the locks of every step and of the job-start collection that
// the dispatch cycle takes for each step it decides. Instead the first
// client of a kind (the same field list, protocol version, route flag and
// options) builds the answer's bytes, and every client of that kind that
// asked before the build began takes those bytes and writes them to its own
// connection, holding no lock of the daemon's.
//
// An answer is never older than the question: a client takes the bytes of
// a build that began after it asked (it waits for the one under way to end
// and the next, which serves all who waited, to be built), so a query shows
// every change made before it was sent, as a query answered alone would.
//
// Locks: the share's own mutex, a leaf, never held while an answer is built
// or written.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

class QueryAnswerShare {
  public:
    // The encoded jobs (the record body between the route of the first job
    // and the ending integer) and how many steps they carry.
    struct Answer {
        std::string bytes;
        int steps = 0;
        bool ok = false;
    };
    using Build = std::function<Answer()>;

    // The share of this process.
    static QueryAnswerShare& process();

    // An answer for key, built (by build, on the calling thread or on
    // another client's) after this call began.
    std::shared_ptr<const Answer> get(const std::string& key, const Build& build);

    // How many answers were built, how many were handed out, and how many
    // calls wait now for a build.
    uint64_t builds() const;
    uint64_t handedOut() const;
    int waiting() const;

  private:
    struct Kind {
        uint64_t started = 0;  // builds begun
        uint64_t done = 0;     // builds ended; the last one's answer is kept
        bool building = false;
        std::shared_ptr<const Answer> last;
        int64_t usedMs = 0;  // when an answer of this kind was last asked for
    };
    // Kinds nobody asked for lately go, with their bytes.
    void sweepLocked(int64_t nowMs);

    mutable std::mutex m_;
    std::condition_variable cv_;
    std::map<std::string, Kind> kinds_;
    uint64_t builds_ = 0;
    uint64_t handedOut_ = 0;
    int waiting_ = 0;
};
