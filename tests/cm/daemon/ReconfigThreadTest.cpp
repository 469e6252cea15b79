// A SIGHUP reconfiguration takes the Configuration lock exclusively. It must
// never wait for ever on threads that hold it shared: a conversation thread
// blocked on its peer, threads that come and go with the Queues lock, the
// monitoring timer's pass, or the dispatch thread that performs a pending
// reconfiguration itself.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cm/daemon/cm.h"
#include "cm/records/cmMachine.h"
#include "cm/support/MonitorSupport.h"
#include "thread/Clock.h"
#include "thread/SemaphoreConfig.h"
#include "thread/Thread.h"

using montest::machineStanza;
using montest::MonitorWorld;
using montest::uniquePrefix;

namespace {

// A thread that holds the Configuration lock shared, as every framework
// thread does, and then waits for its peer inside a blocking section until
// it is let go.
class BlockedConversation {
  public:
    BlockedConversation() {
        thread_ = std::thread([this] {
            SemaphoreConfig::process().pr("conversation");
            {
                BlockingSection waiting("conversation");
                std::unique_lock<std::mutex> lk(m_);
                waiting_ = true;
                cv_.notify_all();
                cv_.wait(lk, [this] { return released_; });
            }
            SemaphoreConfig::process().releaseAll("conversation");
        });
        std::unique_lock<std::mutex> lk(m_);
        cv_.wait(lk, [this] { return waiting_; });
    }
    ~BlockedConversation() {
        {
            std::lock_guard<std::mutex> g(m_);
            released_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }

  private:
    std::mutex m_;
    std::condition_variable cv_;
    bool waiting_ = false;
    bool released_ = false;
    std::thread thread_;
};

// Runs fn on a thread holding the Configuration lock shared (as the signal
// thread and the dispatch thread do); false when it did not end in time.
bool finishesInTime(const std::function<void()>& fn) {
    auto done = std::async(std::launch::async, [&] {
        SemaphoreConfig::process().pr("signal thread");
        fn();
        SemaphoreConfig::process().releaseAll("signal thread");
    });
    if (done.wait_for(std::chrono::seconds(60)) == std::future_status::ready) return true;
    // A deadlock: nothing can end this process in order any more.
    ADD_FAILURE() << "the reconfiguration did not end";
    std::_Exit(1);
}

TEST(CmReconfigLocks, SighupNeverWaitsForEverOnSharedHolders) {
    for (int interval : {0, 30}) {
        SCOPED_TRACE("MAX_CM_CYCLE_DELAY = " + std::to_string(interval));
        std::string p = uniquePrefix("rclock");
        std::string globals =
            "MAX_CM_CYCLE_DELAY = " + std::to_string(interval) + "\nMACHINE_UPDATE_INTERVAL = 10\n";
        MonitorWorld w(globals + machineStanza(p + "a"));
        ASSERT_TRUE(w.ok());
        cmMachine* a = w.machine(p + "a");
        w.reporting(a, 0, cmMachine::CONNECTED | cmMachine::STARTD_UP);

        BlockedConversation conversation;
        // Threads that keep coming for the Configuration lock shared and the
        // Queues lock, as transactions do.
        std::atomic<bool> stop{false};
        std::vector<std::thread> workers;
        for (int i = 0; i < 3; ++i) {
            workers.emplace_back([&] {
                while (!stop.load()) {
                    SemaphoreConfig::process().pr("worker");
                    w.daemon().lockQueues("worker");
                    w.daemon().unlockQueues("worker");
                    SemaphoreConfig::process().releaseAll("worker");
                }
            });
        }
        // The monitoring timer runs its pass while the signal comes.
        Clock::advance(10000);

        w.shell().rewrite(globals + "MIN_CM_CYCLE_DELAY = 7\n" + machineStanza(p + "a"));
        EXPECT_TRUE(finishesInTime([&] { w.daemon().handleSighup(); }));
        if (interval > 0) {
            // The dispatch thread performs it, holding its shared lock.
            EXPECT_TRUE(finishesInTime([&] { EXPECT_TRUE(w.daemon().performPendingReconfig()); }));
        }
        EXPECT_EQ(w.daemon().min_cycle_delay.load(), 7);
        stop.store(true);
        for (std::thread& t : workers) t.join();
    }
}

}  // namespace
