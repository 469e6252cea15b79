// How the conversations one listener serves at once are shared among those
// who speak, so that no one speaker can hold them all: the daemons and the
// administrators are bound only by the listener's bound, while every other
// speaker (a verified user, or an address where nothing was verified) holds
// at most its share, and all of them together at most what the listener does
// not keep for the daemons and administrators.
#pragma once

#include <mutex>
#include <string>
#include <unordered_map>

struct ConnectionIdentity;

class ConversationShares {
  public:
    struct Limits {
        int bound = 128;   // conversations the listener serves at once
        int share = 16;    // of them, one ordinary speaker's at most
        int reserve = 32;  // kept for the daemons and administrators
        // The figures that apply: the reserve below the bound (at least one
        // place stays open to everyone else), the share at most what is open.
        int keptEffective() const;
        int shareEffective() const;
    };

    // Whether the speaker is bound only by the listener's bound.
    static bool privileged(const ConnectionIdentity& id);
    // What an ordinary speaker is counted as: its user id once verified,
    // else the address it speaks from (peer: "address:port" or a text
    // without a port).
    static std::string keyOf(const ConnectionIdentity& id, const std::string& peer);

    // Takes a place for the ordinary speaker key (who names it in the
    // reason). False, saying why, when the speaker holds its share already
    // or the ordinary speakers hold every place that is not kept; listener
    // names the listener in the reason.
    bool take(const std::string& key, const std::string& who, const std::string& listener,
              const Limits& limits, std::string* why);
    // Gives back a place take gave.
    void give(const std::string& key);

    int held(const std::string& key) const;
    int ordinary() const;

  private:
    mutable std::mutex m_;
    std::unordered_map<std::string, int> held_;
    int ordinary_ = 0;
};
