// The central manager's failover among its candidates, driven by hand: the
// time is given to each call, and what the failover does to the world is
// written down by a recording Actions, so that each case reads as the
// events a master sees and what it did about them.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "master/ManagerFailover.h"
#include "master/support/FailoverSettings.h"

namespace {

class Recorder : public ManagerFailover::Actions {
  public:
    void startDaemon() override {
        add("start");
        runs = true;
    }
    void stopDaemon() override {
        add("stop");
        runs = false;
    }
    bool daemonRuns() override { return runs; }
    void sendHeartbeat(const std::string& m) override {
        add("heartbeat " + m);
        // A send may wait for a handler that reads the state: it must not
        // run while the state is held (this would never return).
        if (probe) probe->currentManager();
    }
    void sendRetiring(const std::string& m) override { add("retiring " + m); }
    void sendRequest(const std::string& m) override { add("request " + m); }
    void sendNotify(const std::string& m, const std::string& mgr) override {
        add("notify " + m + " " + mgr);
    }
    void notifyLocalDaemons(const std::string& mgr) override { add("local " + mgr); }
    void managerChanged(const std::string& mgr) override { add("manager " + mgr); }
    void managerForgotten() override { add("forget"); }
    void mail(const std::string&, const std::string& body, int) override { add("mail " + body); }
    void setTimerPeriod(int s) override { add("period " + std::to_string(s)); }
    void setScheddHostTimer(int ms) override { add("schedd-host " + std::to_string(ms)); }

    // What happened since the last call: what the caller's thread did (the
    // messages, the mail, the timer), then what the failover's own thread
    // did (the starts, stops and records), each in its order.
    std::vector<std::string> take() {
        std::lock_guard<std::mutex> g(m);
        std::vector<std::string> out;
        out.swap(events);
        out.insert(out.end(), ordered.begin(), ordered.end());
        ordered.clear();
        return out;
    }
    void add(const std::string& e) {
        std::lock_guard<std::mutex> g(m);
        const bool own = e == "start" || e == "stop" || e == "forget" ||
                         e.rfind("manager ", 0) == 0 || e.rfind("retiring ", 0) == 0;
        (own ? ordered : events).push_back(e);
    }
    std::mutex m;
    std::vector<std::string> events, ordered;
    bool runs = false;
    ManagerFailover* probe = nullptr;
};

using Events = std::vector<std::string>;

class ManagerFailoverTest : public ::testing::Test {
  protected:
    // cm1 the primary, cm2 and cm3 the alternates; H 10 s, T 20 s.
    int init(ManagerFailover& f, const std::string& self, bool canServe = true) {
        ManagerFailover::Settings s = mftest::threeCandidates(self);
        s.canServe = canServe;
        int period = f.init(s, 1000);
        f.settle();
        rec.take();
        return period;
    }
    // What f did since the last look, once its thread has run the starts
    // and stops asked for.
    Events taken(ManagerFailover& f) {
        f.settle();
        return rec.take();
    }
    Recorder rec;
};

TEST_F(ManagerFailoverTest, TheRolesAndTimerPeriodsFollowThePlaceInTheList) {
    struct Case {
        std::string self;
        bool canServe;
        ManagerFailover::State state;
        int period;
        int own;
    } cases[] = {
        {"cm1", true, ManagerFailover::ACTIVE, 10, 0},
        {"cm2", true, ManagerFailover::STANDBY, 20, 1},
        {"cm3", true, ManagerFailover::STANDBY, 20, 2},
        {"node7", true, ManagerFailover::NONE, 0, -1},
        {"cm2", false, ManagerFailover::NONE, 0, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.self + (c.canServe ? "" : " (cannot serve)"));
        Recorder r;
        ManagerFailover f(r);
        ManagerFailover::Settings s = mftest::threeCandidates(c.self);
        s.canServe = c.canServe;
        EXPECT_EQ(c.period, f.init(s, 1000));
        f.settle();
        EXPECT_EQ(c.state, f.state());
        EXPECT_EQ(c.own, f.ownIndex());
        EXPECT_EQ("cm1", f.currentManager());
        EXPECT_EQ(c.self == "cm1", f.isPrimary());
        const bool mailed = !r.events.empty() && r.events.back().rfind("mail ", 0) == 0;
        EXPECT_EQ(!c.canServe, mailed);
    }
}

TEST_F(ManagerFailoverTest, TheDefaultsAreFiveMinutesAndSixHeartbeats) {
    ManagerFailover f(rec);
    ManagerFailover::Settings s;
    s.candidates = {"cm1", "cm2"};
    s.self = "cm2";
    s.heartbeat = 0;
    s.timeout = 0;
    EXPECT_EQ(1800, f.init(s, 0));
}

TEST_F(ManagerFailoverTest, TheActiveMasterSendsHeartbeatsToTheCandidatesBehindIt) {
    ManagerFailover f(rec);
    init(f, "cm1");
    rec.probe = &f;
    f.tick(1005);
    EXPECT_EQ((Events{"heartbeat cm2", "heartbeat cm3"}), taken(f));
    f.tick(1010);  // within H of the last ones
    EXPECT_EQ(Events{}, taken(f));
    f.tick(1015);
    EXPECT_EQ((Events{"heartbeat cm2", "heartbeat cm3"}), taken(f));
}

TEST_F(ManagerFailoverTest, TheFirstAlternateTakesOverOnceThePrimaryIsSilentForTheTimeout) {
    ManagerFailover f(rec);
    init(f, "cm2");
    f.heartbeat("cm1", 1010);
    f.tick(1020);  // heard 10 s ago: alive
    EXPECT_EQ(ManagerFailover::STANDBY, f.state());
    EXPECT_EQ(Events{}, taken(f));
    f.tick(1040);  // the check of 20 s later: heard 30 s ago
    EXPECT_EQ(ManagerFailover::ACTIVE, f.state());
    // The daemon starts once the state is let go, after the messages.
    EXPECT_EQ((Events{"period 10", "local cm2", "heartbeat cm3",
                      "mail Central manager recovery took place", "schedd-host 5000", "start",
                      "manager cm2"}),
              taken(f));
    EXPECT_EQ("cm2", f.currentManager());
    EXPECT_EQ(1040, f.stateChangedAt());
}

TEST_F(ManagerFailoverTest, ACandidateIsSilentOnceTheTimeoutHasPassedSinceItWasHeard) {
    // Heard at 1010; T is 20: a check at 1029 finds it alive, one at exactly
    // 1030 finds it silent, and so does one beyond.
    struct Case {
        int64_t checkAt;
        ManagerFailover::State after;
    } cases[] = {{1029, ManagerFailover::STANDBY},
                 {1030, ManagerFailover::ACTIVE},
                 {1031, ManagerFailover::ACTIVE}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.checkAt);
        Recorder r;
        ManagerFailover f(r);
        ManagerFailover::Settings s = mftest::threeCandidates("cm2");
        f.init(s, 1000);
        f.heartbeat("cm1", 1010);
        f.tick(c.checkAt);
        EXPECT_EQ(c.after, f.state());
        f.settle();
    }
}

TEST_F(ManagerFailoverTest, InMillisecondsAHeartbeatLateAcrossASecondsBoundaryIsNoSilence) {
    // H 1 s, T 2 s, the master's unit. cm1 heard at 10.990 s and, a few
    // milliseconds late, at 12.010 s: a check at 12.000 s finds 1.010 s of
    // silence (in whole seconds it would be 2, the time-out).
    Recorder r;
    ManagerFailover f(r);
    ManagerFailover::Settings s;
    s.candidates = {"cm1", "cm2"};
    s.self = "cm2";
    s.heartbeat = 1;
    s.timeout = 2;
    s.unitsPerSecond = 1000;
    EXPECT_EQ(2, f.init(s, 9000));  // the timer period stays in seconds
    f.heartbeat("cm1", 10990);
    f.tick(12000);
    EXPECT_EQ(ManagerFailover::STANDBY, f.state());
    f.heartbeat("cm1", 12010);
    f.tick(14000);
    EXPECT_EQ(ManagerFailover::STANDBY, f.state());
    f.tick(16010);  // 4 s since the last heartbeat
    EXPECT_EQ(ManagerFailover::ACTIVE, f.state());
    f.settle();
    EXPECT_NE(std::string::npos, [&] {
        std::string all;
        for (const std::string& e : r.take()) all += e + ";";
        return all;
    }().find("period 1;"));
}

TEST_F(ManagerFailoverTest, TheSecondAlternateOnlyMovesItsWatchWhileTheFirstIsHeard) {
    ManagerFailover f(rec);
    init(f, "cm3");
    f.tick(1030);  // cm1 and cm2 both silent for 30 s: the watch moves to cm2
    EXPECT_EQ(ManagerFailover::STANDBY, f.state());
    EXPECT_EQ(1, f.watchedIndex());
    // cm2 took over: its heartbeat after a silence counts as its notification.
    f.heartbeat("cm2", 1035);
    EXPECT_EQ((Events{"local cm2", "manager cm2"}), taken(f));
    f.heartbeat("cm2", 1045);  // heard before: nothing more
    f.tick(1050);
    EXPECT_EQ(ManagerFailover::STANDBY, f.state());
    EXPECT_EQ(Events{}, taken(f));
    // cm2 goes silent too: the next check takes over.
    f.tick(1070);
    EXPECT_EQ(ManagerFailover::ACTIVE, f.state());
    const Events e = taken(f);
    EXPECT_EQ((Events{"start", "manager cm3"}), Events(e.end() - 2, e.end()));
}

TEST_F(ManagerFailoverTest, TheSecondAlternateGivesTheFirstATimeOutBeyondItsOwnCheck) {
    // cm3 finds cm1 silent at 1030 and watches cm2, whose own check may come
    // up to T (20) later: at 1049 cm2 takes over, its first heartbeat on its
    // way. The check at 1050 must not take cm2 for silent; without a word
    // from cm2 the one at 1070 takes over.
    struct Case {
        const char* name;
        int64_t cm2HeardAt;  // 0: never
        ManagerFailover::State at1070;
    } cases[] = {{"cm2's heartbeat after cm3's next check", 1052, ManagerFailover::STANDBY},
                 {"cm2 never heard", 0, ManagerFailover::ACTIVE}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Recorder r;
        ManagerFailover f(r);
        f.init(mftest::threeCandidates("cm3"), 1000);
        f.heartbeat("cm1", 1005);
        f.tick(1030);
        ASSERT_EQ(1, f.watchedIndex());
        f.tick(1050);
        EXPECT_EQ(ManagerFailover::STANDBY, f.state());
        if (c.cm2HeardAt) f.heartbeat("cm2", c.cm2HeardAt);
        f.tick(1070);
        EXPECT_EQ(c.at1070, f.state());
        f.settle();
    }
}

TEST_F(ManagerFailoverTest, AStandByAlternateAskedByACandidateAheadDoesNotTakeOver) {
    // A primary coming back asks whether an alternate serves before its
    // daemon starts. Told "none" by silence, it starts its own: an alternate
    // that asked (and did not answer) must not take over at its next check.
    struct Case {
        const char* self;
        int64_t firstCheck;  // the check that would find cm1 silent
    } cases[] = {{"cm2", 1020}, {"cm3", 1020}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.self);
        Recorder r;
        ManagerFailover f(r);
        f.init(mftest::threeCandidates(c.self), 1000);
        f.request("cm1", 1015);
        f.tick(c.firstCheck);  // cm1 heard 5 s ago by its request
        EXPECT_EQ(ManagerFailover::STANDBY, f.state());
        EXPECT_EQ(0, f.watchedIndex());
        // Without a word after it, cm1 is silent again a time-out later.
        f.tick(c.firstCheck + 20);
        EXPECT_TRUE(f.state() == ManagerFailover::ACTIVE || f.watchedIndex() == 1);
        f.settle();
    }
    // cm3 has moved its watch to cm2; cm1's request moves it back.
    Recorder r;
    ManagerFailover f(r);
    f.init(mftest::threeCandidates("cm3"), 1000);
    f.tick(1020);
    ASSERT_EQ(1, f.watchedIndex());
    f.request("cm1", 1030);
    EXPECT_EQ(0, f.watchedIndex());
    f.tick(1045);
    f.tick(1065);
    EXPECT_EQ(ManagerFailover::STANDBY, f.state());
    f.settle();
}

TEST_F(ManagerFailoverTest, AnActiveAlternateHandsBackWhenThePrimaryIsHeardAgain) {
    ManagerFailover f(rec);
    init(f, "cm2");
    f.tick(1030);
    ASSERT_EQ(ManagerFailover::ACTIVE, f.state());
    taken(f);
    f.heartbeat("cm1", 1100);
    EXPECT_EQ(ManagerFailover::STANDBY, f.state());
    // The messages and the mail go once the state is let go; the daemon is
    // stopped, and only then is the primary told of the retirement.
    EXPECT_EQ((Events{"period 20", "mail Alternate central manager returned to stand-by state",
                      "schedd-host 0", "local cm1", "stop", "retiring cm1", "manager cm1"}),
              taken(f));
    EXPECT_EQ(0, f.watchedIndex());
    // The primary keeps being heard: no second hand-back, no take-over.
    f.heartbeat("cm1", 1110);
    f.tick(1120);
    EXPECT_EQ(ManagerFailover::STANDBY, f.state());
    EXPECT_EQ(Events{}, taken(f));
}

TEST_F(ManagerFailoverTest, NotificationsChangeTheManagerOnlyFromAheadOrForANonCandidate) {
    struct Case {
        std::string self, from;
        Events expected;
    } cases[] = {
        // The primary ignores every notification.
        {"cm1", "cm2", {}},
        // From behind this one: ignored.
        {"cm2", "cm3", {}},
        // From ahead: the manager switches and the local daemons hear of it.
        {"cm3", "cm2", {"local cm2", "manager cm2"}},
        // A machine that is no candidate follows every notification.
        {"node7", "cm2", {"local cm2", "manager cm2"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.self + " hears " + c.from);
        Recorder r;
        ManagerFailover f(r);
        ManagerFailover::Settings s;
        s.candidates = {"cm1", "cm2", "cm3"};
        s.self = c.self;
        f.init(s, 1000);
        f.settle();
        r.take();
        f.notify(c.from, 1001);
        f.settle();
        EXPECT_EQ(c.expected, r.take());
    }
}

TEST_F(ManagerFailoverTest, TheLocalManagerIsAnnouncedBehindThisOneLocallyAndToTheOtherMachines) {
    ManagerFailover f(rec);
    init(f, "cm2");
    f.tick(1030);  // takes over
    taken(f);
    f.localManagerStarted({"cm1", "cm2", "cm3", "node1", "node2"});
    EXPECT_EQ((Events{"notify cm3 cm2", "local cm2", "notify node1 cm2", "notify node2 cm2"}),
              taken(f));
}

TEST_F(ManagerFailoverTest, ALocalTimeoutResendsTheNameOrAsksEveryCandidate) {
    ManagerFailover f(rec);
    init(f, "cm3");
    f.localTimeout("old-cm");  // a stale name: the daemons are told again
    EXPECT_EQ(Events{"local cm1"}, taken(f));
    f.localTimeout("cm1");
    EXPECT_EQ((Events{"request cm1", "request cm2", "request cm3"}), taken(f));
    // Only an active master answers a request.
    f.request("cm1", 1001);
    EXPECT_EQ(Events{}, taken(f));
    ManagerFailover p(rec);
    init(p, "cm1");
    p.request("cm3", 1001);
    EXPECT_EQ(Events{"notify cm3 cm1"}, taken(p));
}

TEST_F(ManagerFailoverTest, APrimaryRecyclesItsDaemonOnlyForARetiringWellAfterItsLastChange) {
    ManagerFailover f(rec);
    init(f, "cm1");
    f.retiring("cm2", 1005);  // within H of the start
    EXPECT_EQ(Events{}, taken(f));
    f.retiring("cm2", 1100);
    EXPECT_EQ((Events{"stop", "start"}), taken(f));
}

TEST_F(ManagerFailoverTest, AReconfigurationMakesAnActiveAlternateHandBackToThePrimary) {
    ManagerFailover f(rec);
    init(f, "cm2");
    f.handBackBeforeReconfig(1010);  // stand-by: nothing
    EXPECT_EQ(Events{}, taken(f));
    f.tick(1030);
    taken(f);
    f.handBackBeforeReconfig(1040);
    EXPECT_EQ(ManagerFailover::STANDBY, f.state());
    EXPECT_EQ((Events{"period 20", "mail Alternate central manager returned to stand-by state",
                      "schedd-host 0", "stop", "retiring cm1"}),
              taken(f));
}

TEST_F(ManagerFailoverTest, EachKindTakesOverAndHandsBackWithItsOwnTexts) {
    // The resource and region managers fail over as the central manager
    // does; only the central manager's take-over runs the schedd-host timer.
    struct Case {
        ManagerKind kind;
        const char* recovery;
        const char* returned;
        bool scheddHost;
    } cases[] = {
        {ManagerKind::CM, "Central manager recovery took place",
         "Alternate central manager returned to stand-by state", true},
        {ManagerKind::RESD, "Resource manager recovery took place",
         "Alternate resource manager returned to stand-by state", false},
        {ManagerKind::REGMGR, "Region manager recovery took place",
         "Alternate region manager returned to stand-by state", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(managerTexts(c.kind).serviceName);
        Recorder r;
        ManagerFailover f(r, c.kind);
        ManagerFailover::Settings s = mftest::threeCandidates("cm2");
        f.init(s, 1000);
        f.settle();
        r.take();
        f.tick(1030);  // the primary silent since 1000
        f.settle();
        Events up = {"period 10", "local cm2", "heartbeat cm3", std::string("mail ") + c.recovery};
        if (c.scheddHost) up.push_back("schedd-host 5000");
        up.insert(up.end(), {"start", "manager cm2"});
        EXPECT_EQ(up, r.take());
        f.heartbeat("cm1", 1035);  // back after its silence: hand back
        f.settle();
        Events back = {"period 20", std::string("mail ") + c.returned};
        if (c.scheddHost) back.push_back("schedd-host 0");
        back.insert(back.end(), {"local cm1", "stop", "retiring cm1", "manager cm1"});
        EXPECT_EQ(back, r.take());
        EXPECT_EQ(ManagerFailover::STANDBY, f.state());
        EXPECT_EQ("cm1", f.currentManager());
    }
}

TEST_F(ManagerFailoverTest, TheTransactionsOfEachKindAreItsOwn) {
    struct Case {
        int number;
        bool failover;
        ManagerKind kind;
    } cases[] = {
        {66, true, ManagerKind::CM},      {70, true, ManagerKind::CM},
        {189, true, ManagerKind::REGMGR}, {192, true, ManagerKind::RESD},
        {196, true, ManagerKind::RESD},   {197, true, ManagerKind::REGMGR},
        {200, true, ManagerKind::REGMGR}, {71, false, ManagerKind::CM},
        {191, false, ManagerKind::CM},    {201, false, ManagerKind::CM},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.number);
        ManagerKind k = ManagerKind::CM;
        EXPECT_EQ(c.failover, managerKindOf(c.number, &k));
        if (c.failover) {
            EXPECT_EQ(c.kind, k);
        }
    }
    EXPECT_EQ(193, number_of(managerTransactions(ManagerKind::RESD).notify));
    EXPECT_EQ(198, number_of(managerTransactions(ManagerKind::REGMGR).heartbeat));
}

}  // namespace
