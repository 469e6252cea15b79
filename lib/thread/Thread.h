// Threads of the framework. Every thread started here runs detached, holds the
// Configuration lock shared while it runs (setting it aside whenever it blocks),
// and has a running thread object that names it and carries the context of the
// conversation it serves.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "thread/SemaphoreConfig.h"

struct ThreadAttrs {
    size_t stacksize = 0;  // 0: the system's default
};

// What a later layer records about the conversation the thread serves.
class ThreadContext {
  public:
    // The peer machine's protocol version; none when there is no peer.
    std::optional<int> peerVersion() const { return peerVersion_; }
    void setPeerVersion(int version) { peerVersion_ = version; }
    void clearPeer() { peerVersion_.reset(); }
    // The route flag word of the conversation (0 when there is none).
    uint32_t routeFlag() const { return routeFlag_; }
    void setRouteFlag(uint32_t flag) { routeFlag_ = flag; }
    void clear() {
        peerVersion_.reset();
        routeFlag_ = 0;
    }

  private:
    std::optional<int> peerVersion_;
    uint32_t routeFlag_ = 0;
};

struct ThreadStart;

class Thread {
  public:
    // The result for a failure of the framework's own (no system error).
    static constexpr int START_FAILED = -99;
    // The protocol version of this release, assumed for a peer whose version is unknown.
    static constexpr int DEFAULT_PEER_VERSION = 212;
    // Flag bit of start(): the new thread runs its body in control (holding
    // the global thread-control lock); without it the body runs out of control.
    static constexpr int RUN_IN_CONTROL = 1;

    static ThreadAttrs default_attrs;

    // Starts fn(arg) on a new detached thread. Answers 0 or more on success, a
    // negative error number when the system refuses, START_FAILED when the
    // framework cannot. Logs every refusal but START_FAILED ("Unable to
    // allocate thread") and, with debug category 0x10 on, every success.
    static int start(ThreadAttrs& attrs, void (*fn)(void*), void* arg, int flag, const char* name);
    static int start(ThreadAttrs& attrs, void (*fn)(void*, void*), void* arg1, void* arg2, int flag,
                     const char* name);

    // Threads started here that have not yet ended.
    static int running_thread_count();

    // The calling thread's object. Threads that were not started here (the
    // origin thread, timer threads) get one on first use.
    static Thread* running();

    // The global thread-control lock, for the calling thread. Giving it up when
    // not held, or taking it when held, does nothing.
    static void gainControl();
    static void loseControl();
    static bool hasControl();

    // The calling thread's peer version (212 when unknown) and route flag word.
    static int peerVersionOr212();
    static uint32_t currentRouteFlag();

    // Test seam: make start() fail with rc (a negative error number or
    // START_FAILED) for threads of this name, or for every thread when name is
    // null, until cleared.
    static void failStarts(const char* name, int rc);
    static void clearStartFailures();

    const std::string& name() const { return name_; }
    int id() const { return id_; }
    pthread_t handle() const { return handle_; }
    ThreadContext& context() { return context_; }

    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;
    ~Thread() = default;

  private:
    friend struct ThreadStart;
    Thread(std::string name, int id) : name_(std::move(name)), id_(id) {}
    static int launch(ThreadAttrs& attrs, ThreadStart* start, const char* where);

    std::string name_;
    int id_;
    pthread_t handle_{};
    ThreadContext context_;
};

// Marks a stretch in which the calling thread blocks: it gives up the global
// thread-control lock and sets its shared Configuration hold aside, and takes
// both back (the Configuration lock first) at the end. Hold no other named lock
// across such a stretch: taking the Configuration lock back after one would
// invert the lock order.
class BlockingSection {
  public:
    explicit BlockingSection(const char* caller);
    ~BlockingSection();
    BlockingSection(const BlockingSection&) = delete;
    BlockingSection& operator=(const BlockingSection&) = delete;

  private:
    bool hadControl_;
    std::optional<SemaphoreConfig::Suspend> suspend_;
};
