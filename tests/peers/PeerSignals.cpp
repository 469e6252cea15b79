#include "peers/PeerSignals.h"

#include <signal.h>

#include <utility>

namespace qwpeers {

namespace {

sigset_t peerSignalSet() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGHUP);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

}  // namespace

PeerSignals::PeerSignals() {
    sigset_t set = peerSignalSet();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    thread_ = std::thread([this] { run(); });
}

void PeerSignals::setReread(std::function<void()> reread) {
    std::lock_guard<std::mutex> g(m_);
    reread_ = std::move(reread);
}

void PeerSignals::takeStops(std::function<void()> onStop) {
    std::lock_guard<std::mutex> g(m_);
    onStop_ = std::move(onStop);
    takeStops_.store(true);
}

PeerSignals::~PeerSignals() {
    // SIGTERM to the signal thread alone wakes its sigwait; ending_ tells it
    // the signal is its own end and not the process's.
    ending_.store(true);
    pthread_kill(thread_.native_handle(), SIGTERM);
    thread_.join();
}

void PeerSignals::run() {
    const sigset_t set = peerSignalSet();
    for (;;) {
        int sig = 0;
        if (sigwait(&set, &sig) != 0) continue;
        if (ending_.load()) return;
        if (sig == SIGHUP) {
            rereads_.fetch_add(1);
            std::lock_guard<std::mutex> g(m_);
            if (reread_) reread_();
            continue;
        }
        if (takeStops_.load()) {
            stop_.store(true);
            std::lock_guard<std::mutex> g(m_);
            if (onStop_) onStop_();
            continue;
        }
        // Not taken yet: the signal ends the process as its default would.
        signal(sig, SIG_DFL);
        sigset_t one;
        sigemptyset(&one);
        sigaddset(&one, sig);
        pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
        raise(sig);
    }
}

}  // namespace qwpeers
