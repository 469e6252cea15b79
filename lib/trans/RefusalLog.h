// Log lines about refused conversations and datagrams, at a bounded rate per
// sender: the first lines of each sender within a window go to the log one
// by one, the rest are counted, and once the window has passed one line says
// how many were not logged. A flood from one address can thus neither fill
// the log nor push the history out of it, and every sender still gets its
// first refusals logged in full. Time is the clock seam's (thread/Clock.h).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

class RefusalLog {
  public:
    struct Limits {
        int lines = 50;                // logged one by one per sender and window
        int64_t windowMillis = 60000;  // a sender's window begins at its first refusal
        size_t senders = 256;          // kept apart; the others share one count
    };
    // Where the lines go; the default logs them (dbg::ALWAYS).
    using Sink = std::function<void(const std::string& line)>;

    RefusalLog();
    RefusalLog(Limits limits, Sink sink);

    // A refusal from sender (an address; see senderOf): its line is logged,
    // or counted when the sender has had its lines in this window.
    void note(const std::string& sender, const std::string& line);
    // Says the counts of the windows that have ended.
    void roll();
    // When the next count is due by the clock seam (Clock::FOREVER: none).
    int64_t nextDue();

    // The sender's address of a peer written "a.b.c.d:port" or "[v6]:port"
    // (its port left out: a flood comes from many ports); other text as it is.
    static std::string senderOf(const std::string& peer);

  private:
    struct Window {
        int64_t start = 0;
        int logged = 0;
        long long dropped = 0;
    };
    void rollLocked(int64_t now);

    const Limits limits_;
    const Sink sink_;
    std::mutex m_;
    std::map<std::string, Window> windows_;  // by sender; "" the others
    int64_t nextDue_ = INT64_MAX;   // the first window with a count ends
    int64_t firstEnd_ = INT64_MAX;  // the first window of all ends
};
