// Log lines about refused conversations and datagrams, bounded per sender and
// in all: within a window, the first lines of each sender go to the log one
// by one, the lines past a sender's first few only while the window's total
// allows, the rest are counted, and once the window has passed a few lines
// say how many were not logged. A flood from one sender (or from the many
// addresses of one host's loopback) can thus neither fill the log nor push
// the history out of it, a flood from many senders writes no more than the
// total, and a new sender still gets its first refusals logged. Time is the
// clock seam's (thread/Clock.h).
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
        int64_t windowMillis = 60000;  // the window begins at its first refusal
        size_t senders = 256;          // kept apart; the others share one count
        int firstLines = 2;            // of each sender, logged whatever the total
        int total = 250;               // lines past the first ones, of all senders together
        size_t summaries = 16;         // count lines naming a sender; one more says the rest
    };
    // Where the lines go; the default logs them (dbg::ALWAYS).
    using Sink = std::function<void(const std::string& line)>;

    RefusalLog();
    RefusalLog(Limits limits, Sink sink);

    // A refusal from sender (an address; see senderOf): its line is logged,
    // or counted when the sender, or the window, has had its lines.
    void note(const std::string& sender, const std::string& line);
    // Says the counts of the window once it has ended.
    void roll();
    // When the next count is due by the clock seam (Clock::FOREVER: none).
    int64_t nextDue();

    // The sender's address of a peer written "a.b.c.d:port" or "[v6]:port"
    // (its port left out: a flood comes from many ports); other text as it is.
    static std::string senderOf(const std::string& peer);
    // Whose share a sender's refusals count in: one host's addresses
    // together, so that a local user cannot take every share by sending
    // from many loopback addresses: "127.0.0.0/8" for every IPv4 loopback
    // address (also mapped into IPv6), an IPv6 address's /64; any other
    // sender itself.
    static std::string shareOf(const std::string& sender);

  private:
    struct Share {
        int logged = 0;
        long long dropped = 0;
    };
    void rollLocked(int64_t now);

    const Limits limits_;
    const Sink sink_;
    std::mutex m_;
    std::map<std::string, Share> shares_;  // by shareOf; "" the others
    int64_t windowEnd_ = INT64_MAX;        // the window under way ends
    int totalUsed_ = 0;                    // lines past the first ones in this window
    bool dropped_ = false;                 // a refusal of this window was counted
};
