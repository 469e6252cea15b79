// Credentials made ahead of need. A conversation's credential is bound to
// its header and its connection, and the service makes one only on a round
// trip; a daemon that sends many orders of the same kind to the same peer
// (the step orders to a schedd) would wait for that on every order. The
// pool keeps a few credentials ready for each payload asked for lately,
// made by threads of its own (as many as the payload was asked for, up to a
// bound, so that a payload asked for once costs nothing more), and hands
// each out once: every credential is
// still decoded once by its receiver (MUNGE refuses a second decode), and
// none is older than a minute when handed out.
//
// The makers are plain threads that only call the service and take the
// pool's own mutex; they hold no lock of the daemon's.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "security/Munge.h"

class CredentialPool {
  public:
    struct Limits {
        int readyPerPayload = 64;  // credentials kept ready for one payload
        int payloads = 256;        // payloads kept ready at once
        int makers = 4;            // threads making them
        std::chrono::milliseconds keepWanted{10000};  // a payload unused this long is dropped
        std::chrono::milliseconds freshFor{60000};    // a ready credential older than this is dropped
    };

    explicit CredentialPool(MungeService munge);
    CredentialPool(MungeService munge, Limits limits);
    // Stops the makers; what is ready is never handed out.
    ~CredentialPool();
    CredentialPool(const CredentialPool&) = delete;
    CredentialPool& operator=(const CredentialPool&) = delete;

    // A credential carrying the payload: a ready one when there is one,
    // else one made now. Either way the payload is marked wanted, so that
    // the makers keep some ready for it. False, saying why, when the
    // service makes none.
    bool take(const std::string& payload, std::string& credential, std::string* why);

    // Credentials ready for the payload now.
    size_t ready(const std::string& payload) const;
    // How many credentials were handed out ready, and how many made on demand.
    uint64_t handedReady() const;
    uint64_t madeOnDemand() const;

  private:
    using SteadyClock = std::chrono::steady_clock;
    struct Ready {
        std::string credential;
        SteadyClock::time_point made;
    };
    struct Payload {
        std::deque<Ready> ready;
        SteadyClock::time_point wanted;
        int making = 0;  // credentials the makers are making for it now
        int64_t uses = 0;  // takes since it was first wanted
    };

    void makerLoop();
    // A payload that needs one more credential, or null (pool mutex held).
    const std::string* nextToMake(SteadyClock::time_point now);
    void dropStale(SteadyClock::time_point now);

    MungeService munge_;
    Limits limits_;
    mutable std::mutex m_;
    std::condition_variable cv_;
    std::unordered_map<std::string, Payload> payloads_;
    bool stopping_ = false;
    uint64_t handedReady_ = 0;
    uint64_t madeOnDemand_ = 0;
    std::vector<std::thread> makers_;
};
