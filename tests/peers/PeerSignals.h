// The signals of a simulated peer that runs as a program of its own, taken
// as a daemon takes them: one thread waits for them (sigwait) while every
// other thread keeps them blocked. SIGHUP is a reconfiguration: the peer
// re-reads what it read from the configuration and goes on with its work
// (a master sends it to every daemon on `qwctl reconfig`). SIGTERM and SIGINT
// end the process at once, as their default does, until the program says
// with takeStops() that it ends its own loops on them.
//
// Construct it first thing in main, before any other thread starts: the
// threads started later inherit the blocked mask.
#pragma once

#include <pthread.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

namespace qwpeers {

class PeerSignals {
  public:
    PeerSignals();
    ~PeerSignals();
    PeerSignals(const PeerSignals&) = delete;
    PeerSignals& operator=(const PeerSignals&) = delete;

    // What each SIGHUP does from now on, run on the signal thread (a SIGHUP
    // before it is set is counted and changes nothing).
    void setReread(std::function<void()> reread);
    // From now on SIGTERM and SIGINT set stopRequested() (and run onStop,
    // on the signal thread) instead of ending the process.
    void takeStops(std::function<void()> onStop = {});
    bool stopRequested() const { return stop_.load(); }
    // The reconfigurations taken so far.
    int reconfigurations() const { return rereads_.load(); }

  private:
    void run();

    std::mutex m_;
    std::function<void()> reread_, onStop_;
    std::atomic<bool> takeStops_{false};
    std::atomic<bool> stop_{false};
    std::atomic<bool> ending_{false};
    std::atomic<int> rereads_{0};
    std::thread thread_;
};

}  // namespace qwpeers
