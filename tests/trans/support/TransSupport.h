// Fixtures of the transaction tests: a log capture, polling with a deadline,
// an order that records what the queue does with it, and the child daemon
// that the process tests start.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "trans/OutboundTransAction.h"

// What the default printer writes while it lives (nothing reaches stderr).
class TransLogCapture {
  public:
    explicit TransLogCapture(uint64_t flags = 0);
    ~TransLogCapture();
    bool contains(const std::string& text) const;
    int countOf(const std::string& text) const;
    // Waits (by the system's clock) until a line holds text.
    bool waitFor(const std::string& text, int64_t timeoutMs) const;
    std::vector<std::string> lines() const;

  private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

// Polls pred until it holds or timeoutMs passed (by the system's clock).
bool eventually(const std::function<bool()>& pred, int64_t timeoutMs = 30000);

// A name unique in this test program, for machine records.
std::string uniqueName(const std::string& stem);

// What happened to the orders of a test, in order.
struct OrderJournal {
    std::mutex m;
    std::vector<std::string> events;
    std::atomic<int> alive{0};
    void add(const std::string& e) {
        std::lock_guard<std::mutex> g(m);
        events.push_back(e);
    }
    std::vector<std::string> snapshot() {
        std::lock_guard<std::mutex> g(m);
        return events;
    }
    int countOf(const std::string& e) {
        std::lock_guard<std::mutex> g(m);
        int n = 0;
        for (auto& x : events) n += x == e;
        return n;
    }
};

// An order that sends one int and reads an acknowledgement that must be 1.
// reInit answers from the policy (default: always 1).
class RecordingOrder : public OutboundTransAction {
  public:
    RecordingOrder(OrderJournal& journal, AllCommands number, int payload,
                   std::string tag = "order");
    ~RecordingOrder() override;

    void do_command() override;
    int enqueued(MachineQueue* queue) override;
    void dequeued() override;
    int reInit(int failures) override;
    void givenUp(int failures) override;
    void set_thread_control() override;
    const void* deliveryKey() const override { return key; }
    bool isNotice() const override { return notice; }
    bool mayFollowOn() const override { return followOn; }

    std::function<int(int failures)> reInitPolicy;
    const void* key = nullptr;  // none: the order goes alone
    bool notice = false;
    bool followOn = false;
    bool readAck = true;
    bool givesUpControl = false;

    // Seen during the last do_command.
    std::atomic<bool> hadControl{false};
    std::atomic<bool> hadStream{false};
    std::atomic<int> runs{0};

  private:
    OrderJournal& journal_;
    int payload_;
    std::string tag_;
};

// The test program's own main: with QW_TRANS_CHILD set it runs the child
// daemon instead of the tests.
int runChildDaemon(int argc, char** argv);
