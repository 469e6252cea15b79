// The switch-window books of a step started by preemption: what its victims
// and handed-over steps free for it on each adapter, what it records it
// uses of them, the surplus left in the free-preempted counts, the steps it
// follows; what a resumed step gives back; and every way a starting
// preemptor is given up giving its preempted windows back. The job query's
// wait list is its own: a query between a preemption and a hand-over loses
// no victim.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cm/records/RecordState.h"
#include "cm/records/cmMachine.h"
#include "cm/records/cmStep.h"
#include "cm/support/TimelineWorld.h"
#include "cm/timeline/JobStartPreemptCollection.h"
#include "cm/timeline/PreemptResourcesTracker.h"
#include "config/QwCluster.h"
#include "config/QwConfig.h"
#include "model/QwAdapter.h"
#include "model/QwNetworkUsage.h"
#include "model/QwWindowIds.h"
#include "thread/Clock.h"

using timelinetest::Placement;
using timelinetest::TimelineWorld;
using PRT = PreemptResourcesTracker;
using Steps = std::vector<cmStep*>;
using Ids = std::vector<std::string>;

namespace {

QwNetworkUsage userSpace(uint64_t network = 0) {
    QwNetworkUsage u;
    u.network_id = network;
    u.kind = QwNetworkUsage::SWITCH;
    u.mode_value = 0;
    u.windows_per_instance = 1;
    u.instances = 1;
    return u;
}

QwNetworkUsage ip() {
    QwNetworkUsage u = userSpace();
    u.mode_value = 1;
    u.windows_per_instance = 0;
    return u;
}

QwNetworkUsage byType() {
    QwNetworkUsage u = userSpace(QwNetworkUsage::BY_TYPE);
    u.kind = QwNetworkUsage::ETHERNET;
    return u;
}

Ids ids(const Vector<string>& v) {
    Ids out;
    for (int i = 0; i < v.size(); ++i) out.push_back(v[i].c_str());
    return out;
}

// One adapter's books: free-preempted count, demand and the records.
struct Book {
    int free = 0;
    std::map<std::string, int> uses;  // "preemptor>step" -> windows
    bool operator==(const Book& o) const { return free == o.free && uses == o.uses; }
};

std::ostream& operator<<(std::ostream& os, const Book& b) {
    os << "free " << b.free << " {";
    for (const auto& [k, n] : b.uses) os << " " << k << ":" << n;
    return os << " }";
}

// Machine m1 with switch adapters sw0 (network 1) and sw1 (network 2) of
// 64 windows; steps on m1 whose tasks there are their windows per usage.
// The steps are in the step index, where the books find them by id.
struct Windows {
    Windows() {
        RecordState::install(&records);
        w.machine(0)->adapters().append(new QwSwitchAdapter(string("sw0"), 1, 64));
        w.machine(0)->adapters().append(new QwSwitchAdapter(string("sw1"), 2, 64));
    }
    ~Windows() {
        for (cmStep* s : indexed) {
            string key = s->id();
            records.global_steppath.dequeue(&key);
        }
        RecordState::uninstall(&records);
        if (cluster) QwConfig::this_cluster = saved;
    }
    // A step of tasks tasks on m1 with the usages given.
    cmStep* step(const std::string& id, int state, int tasks,
                 std::vector<QwNetworkUsage> usages = {userSpace()}) {
        cmStep* s = w.step(id, 0, 0, {Placement{tasks, {{0, 1}}}}, state);
        s->networkUsages = std::move(usages);
        string key = s->id();
        records.global_steppath.enqueue(s, &key);
        indexed.push_back(s);
        return s;
    }
    QwWindowIds& books(const char* adapter) {
        return static_cast<QwSwitchAdapter*>(w.machine(0)->find_adapter(adapter))->windowIds();
    }
    Book book(const char* adapter) {
        QwWindowIds& b = books(adapter);
        Book out;
        out.free = b.freePreemptedCount();
        for (const auto& [k, n] : b.records()) out.uses[k.first + ">" + k.second] = n;
        return out;
    }
    // PREEMPTION_SUPPORT 3 while the world lives: suspended steps keep
    // their windows on the adapters.
    void keepWindowsWhenSuspended() {
        cluster = std::make_unique<QwCluster>();
        ConfigValue v;
        v.kind = ConfigKind::Int;
        v.i = 3;
        v.s = "3";
        cluster->setValue("PREEMPTION_SUPPORT", v, true);
        saved = QwConfig::this_cluster;
        QwConfig::this_cluster = cluster.get();
    }
    // p in the starting list with these direct victims and their methods,
    // as its admission leaves it.
    StartingCMStepContainer* starting(cmStep* p,
                                      const std::vector<std::pair<cmStep*, int>>& victims) {
        auto* c = new StartingCMStepContainer(&jc, p, PRT::TERMINATE, Clock::now());
        JobStartPreemptCollection::Position at = jc.insertStartingCMStepContainer(c);
        for (const auto& [v, method] : victims) {
            PreemptPendingPosition pp = jc.getPreemptPendingCMStepContainer(v);
            (*pp)->directPreemptor = at;
            (*pp)->preemptMethod = method;
            c->directDependencies.push_back(pp);
        }
        return c;
    }
    // The record as the admission makes it: the preemptor's machines held.
    void record(cmStep* p, Steps handed, bool admitted = true) {
        if (admitted) PRT::lockMachinesOf(p, nullptr, false);
        if (p->state() == Step::PREEMPTED)
            jc.recordPreemptedResumeByPreemption(p, handed, admitted);
        else
            jc.recordPreemptionWindowInfo(p, handed, admitted);
        if (admitted) PRT::unlockMachinesOf(p);
    }

    TimelineWorld w;
    RecordState records;
    JobStartPreemptCollection jc;
    std::vector<cmStep*> indexed;
    std::unique_ptr<QwCluster> cluster;
    QwCluster* saved = nullptr;
};

constexpr int kSuspend = 0;
constexpr int kVacate = 1;

struct VictimCase {
    const char* what;
    int need;
    int frees;
    int method;
    std::vector<QwNetworkUsage> usages;
    bool keepWhenSuspended;
    Book sw0, sw1;
    Ids follows;
};

TEST(PreemptionWindows, WhatAVictimFreesIsUsedUpToTheNeedAndTheRestIsFree) {
    const std::vector<VictimCase> cases = {
        {"a suspended victim that frees more than the need",
         4,
         6,
         kSuspend,
         {userSpace()},
         false,
         {2, {{"p>v", 4}}},
         {2, {{"p>v", 4}}},
         {"v"}},
        {"a suspended victim that frees less than the need",
         6,
         4,
         kSuspend,
         {userSpace()},
         false,
         {0, {{"p>v", 4}}},
         {0, {{"p>v", 4}}},
         {"v"}},
        {"suspended steps keep their windows", 4, 6, kSuspend, {userSpace()}, true, {}, {}, {}},
        {"a vacated victim that uses no preempted windows",
         4,
         6,
         kVacate,
         {userSpace()},
         false,
         {},
         {},
         {}},
        {"an IP usage", 4, 6, kSuspend, {ip()}, false, {}, {}, {}},
        {"a network chosen by type counts no window",
         4,
         6,
         kSuspend,
         {byType()},
         false,
         {},
         {},
         {"v"}},
        {"a usage of network 2 only",
         4,
         6,
         kSuspend,
         {userSpace(2)},
         false,
         {},
         {2, {{"p>v", 4}}},
         {"v"}},
        {"two usages on the same adapters",
         4,
         3,
         kSuspend,
         {userSpace(), userSpace()},
         false,
         {2, {{"p>v", 4}}},
         {2, {{"p>v", 4}}},
         {"v"}},
    };
    for (const VictimCase& c : cases) {
        SCOPED_TRACE(c.what);
        Windows t;
        if (c.keepWhenSuspended) t.keepWindowsWhenSuspended();
        cmStep* p = t.step("p", Step::STATE_IDLE, c.need);
        cmStep* v = t.step("v", Step::PREEMPT_PENDING, c.frees, c.usages);
        t.starting(p, {{v, c.method}});
        t.record(p, {});
        EXPECT_EQ(t.book("sw0"), c.sw0);
        EXPECT_EQ(t.book("sw1"), c.sw1);
        EXPECT_EQ(t.books("sw0").demand(), 0);
        EXPECT_EQ(t.books("sw1").demand(), 0);
        EXPECT_EQ(ids(p->preemptedSteps), c.follows);
        EXPECT_EQ(p->usingPreemptedWindows, c.follows.empty() ? 0 : 1);
        EXPECT_EQ(v->windowAccountingMark, c.method == kVacate ? 0 : 1);
    }
}

// A step in state Preempted whose windows pass to the preemptor: it follows
// the step, which names it as its preemptor.
TEST(PreemptionWindows, AHandedOverStepsWindowsPassToThePreemptor) {
    for (bool admitted : {true, false}) {
        SCOPED_TRACE(admitted ? "admitted" : "started at once");
        Windows t;
        cmStep* p = t.step("p", Step::STATE_IDLE, 4);
        cmStep* q = t.step("q", Step::PREEMPTED, 5);
        q->setPreemptingStepId("earlier");
        if (admitted) t.starting(p, {});
        t.record(p, {q}, admitted);
        EXPECT_EQ(t.book("sw0"), (Book{1, {{"p>q", 4}}}));
        EXPECT_EQ(t.book("sw1"), (Book{1, {{"p>q", 4}}}));
        EXPECT_EQ(ids(p->preemptedSteps), Ids{"q"});
        EXPECT_EQ(q->preemptingStepId(), "p");
        EXPECT_EQ(p->usingPreemptedWindows, 1);
    }
}

// A vacated victim that used windows of a step it preempted passes them on:
// the preemptor uses that step's windows instead, follows it, and the step
// names it as its preemptor; the victim keeps no links.
TEST(PreemptionWindows, AVacatedVictimPassesOnThePreemptedWindowsItUsed) {
    Windows t;
    cmStep* p = t.step("p", Step::STATE_IDLE, 4);
    cmStep* v = t.step("v", Step::VACATE_PENDING, 6);
    cmStep* w = t.step("w", Step::PREEMPTED, 3);
    v->usingPreemptedWindows = 1;
    v->preemptedSteps.insert(w->id());
    v->preemptDependencyMark = 1;
    v->setPreemptingStepId(p->id());
    w->setPreemptingStepId(v->id());
    for (const char* a : {"sw0", "sw1"})
        t.books(a).setPreemptingStepUsedPreemptedWindow("v", "w", 3);
    t.starting(p, {{v, kVacate}});
    t.record(p, {});
    // p uses 4 of v's 6, 3 of them w's; the 2 left over are v's own, which
    // its end gives back as free windows.
    EXPECT_EQ(t.book("sw0"), (Book{0, {{"p>w", 3}}}));
    EXPECT_EQ(t.book("sw1"), (Book{0, {{"p>w", 3}}}));
    EXPECT_EQ(ids(p->preemptedSteps), Ids{"w"});
    EXPECT_EQ(w->preemptingStepId(), "p");
    EXPECT_TRUE(ids(v->preemptedSteps).empty());
    EXPECT_EQ(v->usingPreemptedWindows, 0);
    EXPECT_EQ(v->windowAccountingMark, 0);
}

TEST(PreemptionWindows, AStepWithoutAStartingContainerOrAnythingHandedOverRecordsNothing) {
    Windows t;
    cmStep* p = t.step("p", Step::STATE_IDLE, 4);
    cmStep* q = t.step("q", Step::PREEMPTED, 5);
    t.record(p, {q}, true);  // admitted, but not in the starting list
    t.record(p, {}, false);
    EXPECT_EQ(t.book("sw0"), Book{});
    EXPECT_TRUE(ids(p->preemptedSteps).empty());
    EXPECT_EQ(q->preemptingStepId(), "");
}

// A preempted step resumed by preemption: its handed-over steps give their
// windows back first; a suspended victim's wait in the free-preempted
// counts for its own resume (unless suspended steps keep them); a vacated
// victim's are not counted.
TEST(PreemptionWindows, AResumedStepsVictimsWindowsWaitForTheirResume) {
    for (bool keep : {false, true}) {
        SCOPED_TRACE(keep ? "suspended steps keep their windows" : "suspension gives them up");
        Windows t;
        if (keep) t.keepWindowsWhenSuspended();
        cmStep* p = t.step("p", Step::PREEMPTED, 4);
        cmStep* q = t.step("q", Step::PREEMPTED, 5);
        cmStep* v = t.step("v", Step::PREEMPT_PENDING, 6);
        cmStep* gone = t.step("gone", Step::VACATE_PENDING, 2);
        t.starting(p, {{v, kSuspend}, {gone, kVacate}});
        t.record(p, {q});
        const int free = 5 + (keep ? 0 : 6);
        EXPECT_EQ(t.book("sw0"), (Book{free, {}}));
        EXPECT_EQ(t.book("sw1"), (Book{free, {}}));
        EXPECT_EQ(gone->windowAccountingMark, 0);
        EXPECT_EQ(v->windowAccountingMark, 1);
    }
}

// ---------------------------------------------------------------- the road

// p admitted through the collection with a victim v of 6 windows that it
// suspends, needing 4: it uses 4 of v's and leaves 2 free.
struct Admitted : Windows {
    Admitted() {
        p = step("p", Step::STATE_IDLE, 4);
        v = step("v", Step::RUNNING, 6);
        Steps direct{v}, indirect, handed;
        p->recordLock().pr_promote();
        jc.addStartingCMStep(p, direct, indirect, handed);
        p->recordLock().v();
    }
    void reportedPreempted(cmStep* s) {
        s->Step::state(Step::PREEMPTED);
        s->recordLock().p();
        jc.preemptSuccessEventHandler(s);
        s->recordLock().v();
    }
    cmStep* p;
    cmStep* v;
};

TEST(PreemptionWindows, AStartByPreemptionRecordsItsBooksAndKeepsItsLinksWhileItRuns) {
    Admitted t;
    ASSERT_EQ(t.w.suspended, Ids{"v"});
    EXPECT_EQ(t.book("sw0"), (Book{2, {{"p>v", 4}}}));
    EXPECT_EQ(t.book("sw1"), (Book{2, {{"p>v", 4}}}));
    EXPECT_EQ(t.v->preemptingStepId(), "p");

    t.reportedPreempted(t.v);
    ASSERT_EQ(t.w.started, Ids{"p"});
    // Started, p still holds v's windows and v waits for it.
    EXPECT_EQ(t.book("sw0"), (Book{2, {{"p>v", 4}}}));
    EXPECT_EQ(ids(t.p->preemptedSteps), Ids{"v"});
    EXPECT_TRUE(t.p->preemptWaitList.size() == 0) << "nothing left to wait for";
    EXPECT_FALSE(t.v->preemptedStepStartable());
}

// Every way an admitted step leaves without starting gives back the
// preempted windows it was to use and frees the step it preempted.
TEST(PreemptionWindows, AStartingPreemptorGivenUpGivesItsWindowsBack) {
    const std::vector<std::pair<const char*, std::function<void(Admitted&)>>> ways = {
        {"stuck",
         [](Admitted& t) {
             Clock::advance((JobStartPreemptCollection::STUCK_SECONDS + 1) * 1000);
             t.jc.removeStuckStartingCMSteps();
         }},
        {"ended before it started",
         [](Admitted& t) {
             t.p->Step::state(Step::REMOVED);
             t.p->recordLock().p();
             t.jc.postTerminateSuccessEventHandler(t.p, t.jc.terminateSuccessEventHandler(t.p));
             t.p->recordLock().v();
         }},
        {"its resources gone at its start",
         [](Admitted& t) {
             t.w.onServerPath = false;
             t.reportedPreempted(t.v);
         }},
        {"preempted by a reservation",
         [](Admitted& t) {
             WriteGuard g(t.jc.lock(), "test");
             t.jc.preemptStartingCMStep(t.jc.startingList().front());
         }},
    };
    for (const auto& [what, giveUp] : ways) {
        SCOPED_TRACE(what);
        Admitted t;
        ASSERT_EQ(t.book("sw0"), (Book{2, {{"p>v", 4}}}));
        giveUp(t);
        EXPECT_EQ(t.jc.startingCount(), 0);
        EXPECT_TRUE(t.w.started.empty());
        EXPECT_EQ(t.book("sw0"), (Book{6, {}}));
        EXPECT_EQ(t.book("sw1"), (Book{6, {}}));
        EXPECT_TRUE(ids(t.p->preemptedSteps).empty());
        EXPECT_EQ(t.p->preemptDependencyMark, 0);
        EXPECT_EQ(t.v->preemptingStepId(), "");
    }
}

// A job query between a preemption and the hand-over of the preemptor's
// victims: one victim is gone (reported preempted, dropped at the start of
// the next cycle), the other still pending. The query answers with the one
// still waited for; the hand-over passes both on.
TEST(PreemptionWindows, AQueryBeforeAHandOverLosesNoVictim) {
    Windows t;
    cmStep* p = t.step("p", Step::STATE_IDLE, 4);
    cmStep* gone = t.step("gone", Step::RUNNING, 2);
    cmStep* pending = t.step("pending", Step::RUNNING, 2);
    cmStep* successor = t.step("successor", Step::STATE_IDLE, 1);
    Steps direct{gone, pending}, indirect, handed;
    p->recordLock().pr_promote();
    t.jc.addStartingCMStep(p, direct, indirect, handed);
    p->recordLock().v();
    gone->Step::state(Step::PREEMPTED);
    t.jc.removePreemptSuccessCMSteps();
    ASSERT_EQ(p->preemptWaitListDone, 0);

    // The query's rebuild, as it makes it under the collection's lock.
    {
        ReadGuard g(t.jc.lock(), "test");
        EXPECT_EQ(t.jc.buildPreemptWaitList(p), 1);
    }
    EXPECT_EQ(ids(p->preemptWaitList), Ids{"pending"});

    p->recordLock().p();
    p->removeStartingPreemptingStep(successor);
    p->recordLock().v();
    EXPECT_EQ(ids(successor->preemptedSteps), (Ids{"gone", "pending"}));
    EXPECT_EQ(gone->preemptingStepId(), "successor");
    EXPECT_EQ(pending->preemptingStepId(), "successor");
    EXPECT_FALSE(gone->preemptedStepStartable()) << "it waits for the successor now";
}

}  // namespace
