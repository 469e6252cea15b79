// The central manager's failover while its daemon is slow to stop: the
// state stays free for the heartbeats and notices of other threads, the
// timer goes on, and what the events meanwhile ask of the daemon follows
// the stop in order.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "master/ManagerFailover.h"
#include "master/support/FailoverSettings.h"

namespace {

// Writes down what is asked; a stop waits until the test lets it end.
class SlowStop : public ManagerFailover::Actions {
  public:
    void startDaemon() override { add("start"); }
    void stopDaemon() override {
        std::unique_lock<std::mutex> g(m_);
        events_.push_back("stop begins");
        stopping_ = true;
        cv_.notify_all();
        cv_.wait(g, [&] { return released_; });
        events_.push_back("stop ends");
    }
    bool daemonRuns() override { return true; }
    void sendHeartbeat(const std::string& m) override { add("heartbeat " + m); }
    void sendRetiring(const std::string& m) override { add("retiring " + m); }
    void sendRequest(const std::string& m) override { add("request " + m); }
    void sendNotify(const std::string& m, const std::string& mgr) override {
        add("notify " + m + " " + mgr);
    }
    void notifyLocalDaemons(const std::string&) override {}
    void managerChanged(const std::string&) override {}
    void managerForgotten() override {}
    void mail(const std::string&, const std::string&, int) override {}
    void setTimerPeriod(int) override {}
    void setScheddHostTimer(int) override {}

    void add(const std::string& e) {
        std::lock_guard<std::mutex> g(m_);
        events_.push_back(e);
    }
    bool waitStopping() {
        std::unique_lock<std::mutex> g(m_);
        return cv_.wait_for(g, std::chrono::seconds(60), [&] { return stopping_; });
    }
    void release() {
        std::lock_guard<std::mutex> g(m_);
        released_ = true;
        cv_.notify_all();
    }
    std::vector<std::string> events() {
        std::lock_guard<std::mutex> g(m_);
        return events_;
    }

  private:
    std::mutex m_;
    std::condition_variable cv_;
    bool stopping_ = false;
    bool released_ = false;
    std::vector<std::string> events_;
};

TEST(ManagerFailoverThreads, HeartbeatsAreTakenWhileAHandBackWaitsForTheDaemon) {
    SlowStop actions;
    ManagerFailover f(actions);
    ManagerFailover::Settings s = mftest::threeCandidates("cm2");
    f.init(s, 1000);
    f.tick(1030);  // cm1 silent: cm2 takes over
    ASSERT_EQ(ManagerFailover::ACTIVE, f.state());
    f.settle();
    const size_t first = actions.events().size();

    // cm1 is heard again: the hand-back's stop waits (on the failover's
    // thread, not on the one that took the heartbeat).
    std::thread handBack([&] { f.heartbeat("cm1", 1100); });
    ASSERT_TRUE(actions.waitStopping());
    // Meanwhile the state answers, heartbeats are taken, and cm1 goes silent
    // again: the check takes over once more. The timer goes on (its start
    // is left to the thread that runs the stop).
    EXPECT_EQ(ManagerFailover::STANDBY, f.state());
    f.heartbeat("cm1", 1105);
    std::atomic<bool> ticked{false};
    std::thread timer([&] {
        f.tick(1200);
        ticked.store(true);
    });
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!ticked.load() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(ticked.load()) << "the timer waited for the stop";
    EXPECT_EQ(ManagerFailover::ACTIVE, f.state());
    const std::vector<std::string> during = actions.events();
    for (size_t i = first; i < during.size(); ++i)
        EXPECT_NE("start", during[i]) << "the take-over started its daemon during the stop";
    actions.release();
    handBack.join();
    timer.join();
    f.settle();
    // The take-over's start came after the stop had ended.
    std::vector<std::string> e = actions.events();
    e.erase(e.begin(), e.begin() + static_cast<std::ptrdiff_t>(first));
    auto at = [&](const std::string& what) {
        return std::find(e.begin(), e.end(), what) - e.begin();
    };
    EXPECT_EQ(1, std::count(e.begin(), e.end(), "start"));
    EXPECT_LT(at("stop ends"), at("start"));
}

// Writes down what is asked, for a primary that comes back.
class Sends : public SlowStop {
  public:
    bool waitFor(const std::string& what) {
        for (int i = 0; i < 6000; ++i) {
            for (const std::string& e : events())
                if (e == what) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
};

ManagerFailover::Settings primary() {
    ManagerFailover::Settings s = mftest::threeCandidates("cm1");
    return s;
}

TEST(ManagerFailoverThreads, AReturningPrimaryWaitsUntilTheServingAlternateHasRetired) {
    Sends actions;
    actions.release();  // no stop is expected; none would wait
    ManagerFailover f(actions);
    f.init(primary(), 1000);
    std::string served = "(still waiting)";
    std::atomic<bool> done{false};
    std::thread start([&] {
        served = f.awaitHandBack(60000, 60000);
        done.store(true);
    });
    // It asks every alternate; cm2 answers that it serves.
    ASSERT_TRUE(actions.waitFor("request cm2"));
    ASSERT_TRUE(actions.waitFor("request cm3"));
    f.notify("cm2", 1001);
    // cm2 is told by a heartbeat, and hands back: until its retirement the
    // primary's daemon does not start.
    ASSERT_TRUE(actions.waitFor("heartbeat cm2"));
    EXPECT_FALSE(done.load());
    f.retiring("cm2", 1002);
    start.join();
    EXPECT_EQ("cm2", served);
    f.settle();
    // The retirement ended the wait: no recycle of a daemon that has not run.
    for (const std::string& e : actions.events()) {
        EXPECT_NE("start", e);
        EXPECT_NE("stop begins", e);
    }
}

TEST(ManagerFailoverThreads, AReturningPrimaryIsHeardWhileItWaitsAndTakesARetirementBeforeTheAnswer) {
    // H 1 s: the wait is longer than the alternates' time-out (2 s), so the
    // primary sends heartbeats through it, or one would take over meanwhile.
    Sends actions;
    actions.release();
    ManagerFailover f(actions);
    ManagerFailover::Settings s = primary();
    s.heartbeat = 1;
    s.timeout = 2;
    f.init(s, 1000);
    EXPECT_EQ("", f.awaitHandBack(5000, 60000));
    const std::vector<std::string> e = actions.events();
    EXPECT_GE(std::count(e.begin(), e.end(), "heartbeat cm2"), 2);
    EXPECT_GE(std::count(e.begin(), e.end(), "heartbeat cm3"), 2);

    // cm2 took over after the request reached it in stand-by state, then
    // heard a heartbeat from here and handed back: its retirement, before
    // any answer, ends the wait.
    Sends a2;
    a2.release();
    ManagerFailover g(a2);
    g.init(primary(), 1000);
    std::string served = "(still waiting)";
    std::thread start([&] { served = g.awaitHandBack(60000, 60000); });
    ASSERT_TRUE(a2.waitFor("heartbeat cm2"));
    ASSERT_TRUE(a2.waitFor("request cm2"));
    g.retiring("cm2", 1002);
    start.join();
    EXPECT_EQ("cm2", served);
    g.settle();
}

TEST(ManagerFailoverThreads, AReturningPrimaryStartsAtOnceWhenNoAlternateServes) {
    struct Case {
        const char* name;
        std::string self;
        std::vector<std::string> candidates;
    } cases[] = {
        {"no alternate answers", "cm1", {"cm1", "cm2"}},
        {"no alternates", "cm1", {"cm1"}},
        {"an alternate does not wait", "cm2", {"cm1", "cm2"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Sends actions;
        ManagerFailover f(actions);
        ManagerFailover::Settings s = primary();
        s.self = c.self;
        s.candidates = c.candidates;
        f.init(s, 1000);
        EXPECT_EQ("", f.awaitHandBack(50, 60000));
    }
}

}  // namespace
