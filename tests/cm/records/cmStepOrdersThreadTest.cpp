// The orders a step queues to its schedd (JobEligible, JobTerminate) as the
// capture of the machine queues sees them, the purge of orders in flight
// when a step is removed, and the wait of a scale-across step for the
// arrival answers of its clusters.
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cm/daemon/cm.h"
#include "cm/protocol/StepOrders.h"
#include "cm/records/ScaleAcrossStepData.h"
#include "cm/records/cmJob.h"
#include "cm/records/cmMachine.h"
#include "cm/records/cmStep.h"
#include "cm/support/StepWorld.h"
#include "model/QwMCluster.h"
#include "peers/RawRecord.h"
#include "thread/Clock.h"
#include "trans/MachineQueue.h"
#include "trans/QueueCapture.h"

using qwpeers::SimJob;
using qwpeers::SimStep;
using steptest::Lines;
using steptest::StepWorld;

namespace {

class StepOrders : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(world.ok()) << world.error();
        capture = std::make_shared<QueueCapture>();
        MachineQueue::setCapture(capture);
        SimJob spec;
        spec.scheddHost = "orders-sd";
        spec.steps = {SimStep{}};
        step = StepWorld::step(world.admitted({spec})[0], 0);
        // Filed as the admission files it: the orders change its queues.
        inQueues([&](cm& d) {
            string id = step->id();
            d.global_steppath.enqueue(step, &id);
            step->scheddMachine->schedd_steppath.enqueue(step, nullptr);
            d.add_to_user(step);
            d.enqueue_step(step);
        });
        EXPECT_TRUE(step->scheddMachine->queue(QueueKind::Schedd).waitIdle(10000));
        capture->clear();
    }
    void TearDown() override {
        if (step && step->scheddMachine) {
            EXPECT_TRUE(step->scheddMachine->queue(QueueKind::Schedd).waitIdle(10000));
        }
        // The step leaves every index before the records go.
        if (step) {
            inQueues([&](cm& d) {
                d.dequeue_step(step);
                step->state(Step::TERMINATED);
                d.enqueue_step(step);
            });
        }
        if (step && step->scheddMachine) {
            EXPECT_TRUE(step->scheddMachine->queue(QueueKind::Schedd).waitIdle(10000));
        }
        MachineQueue::setCapture(nullptr);
        if (running) running->rel_ref("test");
    }
    // Runs fn with the Queues lock and the step's write lock, as the
    // daemon's changes of state run.
    void inQueues(const std::function<void(cm&)>& fn) {
        cm& d = world.daemon();
        d.lockQueues("test");
        cmStep::writeLock(step, "test", __LINE__);
        fn(d);
        cmStep::unlock(step, "test", __LINE__);
        d.unlockQueues("test");
    }
    // The step placed on a machine and running there.
    void startRunning() {
        running = dynamic_cast<cmMachine*>(Machine::get_machine("orders-m1"));
        ASSERT_NE(running, nullptr);
        step->node(0)->addMachine(running, 1);
        step->run_mach[0] = running;
        step->runMachCount = 1;
        inQueues([&](cm& d) {
            d.dequeue_step(step);
            step->state(Step::RUNNING);
            d.enqueue_step(step);
        });
    }
    // An order that the step lists as in flight, held by the test too.
    JobEligibleCommand* inFlight() {
        auto* t = new JobEligibleCommand(step);
        t->get_ref("test");
        step->enqueued(t);
        return t;
    }
    std::vector<CapturedTransaction> sent(size_t n) {
        EXPECT_TRUE(capture->waitFor(n, 10000));
        EXPECT_TRUE(step->scheddMachine->queue(QueueKind::Schedd).waitIdle(10000));
        return capture->records();
    }

    StepWorld world;
    std::shared_ptr<QueueCapture> capture;
    cmStep* step = nullptr;
    cmMachine* running = nullptr;
};

TEST_F(StepOrders, EligibleTimeGoesToTheSchedd) {
    int refs = step->display_ref();
    step->eligible(5000);
    EXPECT_EQ(step->eligible(), 5000);
    std::vector<CapturedTransaction> got = sent(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].number, AllCommands::JobEligible);
    EXPECT_EQ(got[0].target, "orders-sd");
    EXPECT_EQ(got[0].bytes,
              qwpeers::frame(qwpeers::xdrString("orders-sd.1.0") + qwpeers::xdrInt(5000)));
    // Finished with, the order is no longer listed and holds the step no more.
    EXPECT_EQ(step->activeTransactionCount(), 0);
    EXPECT_EQ(step->display_ref(), refs);
}

// Filing a step again and again sets its eligible time each time, but one
// JobEligible at most waits unsent: it sends the time it finds when it goes.
TEST_F(StepOrders, OneJobEligibleWaitsAtATimeAndCarriesTheLatestTime) {
    struct Case {
        const char* what;
        bool refuseFirst;            // the schedd cannot be reached at the first attempt
        std::vector<int64_t> meanwhile;  // times set while the first waits (or pauses)
        std::vector<int> sent;       // the times of the attempts, in order (-1: refused)
    };
    const Case cases[] = {
        {"set again while the first waits", false, {6000, 7000, 8000}, {8000}},
        {"set again while the first pauses after a failure", true, {9000}, {-1, 9000}},
    };
    MachineQueue::setRetryDelays(10, 10);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        capture->clear();
        std::mutex m;
        std::condition_variable cv;
        bool open = false;
        capture->setScript([&](const CapturedTransaction& a) {
            QueueCapture::Reply r;
            if (a.attempt == 1) {
                std::unique_lock<std::mutex> lk(m);
                cv.wait(lk, [&] { return open; });
                r.refuse = c.refuseFirst;
            }
            return r;
        });
        step->eligible(5000);
        for (int64_t t : c.meanwhile) step->eligible(t);
        {
            std::lock_guard<std::mutex> g(m);
            open = true;
        }
        cv.notify_all();
        std::vector<CapturedTransaction> got = sent(c.sent.size());
        ASSERT_EQ(got.size(), c.sent.size());
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].number, AllCommands::JobEligible);
            if (c.sent[i] < 0) {
                EXPECT_TRUE(got[i].refused);
            } else {
                EXPECT_EQ(got[i].bytes, qwpeers::frame(qwpeers::xdrString("orders-sd.1.0") +
                                                       qwpeers::xdrInt(c.sent[i])));
            }
        }
        // Sent: a time set now is told by a notice of its own.
        capture->setScript({});
        step->eligible(10000);
        got = sent(c.sent.size() + 1);
        ASSERT_EQ(got.size(), c.sent.size() + 1);
        EXPECT_EQ(got.back().bytes,
                  qwpeers::frame(qwpeers::xdrString("orders-sd.1.0") + qwpeers::xdrInt(10000)));
    }
    MachineQueue::setRetryDelays(1000, 60000);
}

TEST_F(StepOrders, RemovePurgesTheOrdersInFlightAndSendsJobTerminate) {
    JobEligibleCommand* pending = inFlight();
    EXPECT_EQ(step->activeTransactionCount(), 1);
    Lines log(1 | 0x20000);
    step->terminate("admin", 0);
    EXPECT_EQ(step->state(), Step::REMOVE_PENDING);
    EXPECT_EQ(log.count("state change Idle(old)->Idle(cur)->Remove Pending(new)"), 1);
    EXPECT_EQ(log.count("Step orders-sd.1.0 purging 1 transactions before terminating."), 1);
    // Purged and no longer listed: the test's is its only reference.
    EXPECT_TRUE(pending->purged());
    EXPECT_EQ(pending->display_ref(), 1);
    EXPECT_EQ(world.daemon().pending_work.load(), 1);
    // The order purged and finished later releases nothing twice.
    step->dequeued(pending);
    pending->rel_ref("test");

    std::vector<CapturedTransaction> got = sent(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].number, AllCommands::JobTerminate);
    EXPECT_EQ(got[0].bytes, qwpeers::frame(qwpeers::xdrString("orders-sd.1.0") +
                                           qwpeers::xdrString("admin") + qwpeers::xdrInt(0)));
    EXPECT_EQ(log.count("Sent JOB_REMOVE (133) for orders-sd.1.0 by admin"), 1);

    // Removing it again: no state change, the order is sent all the same.
    Lines again(1);
    step->terminate("admin", 0);
    EXPECT_EQ(again.count("state change"), 0);
    EXPECT_EQ(sent(2).size(), 2u);
}

TEST_F(StepOrders, VacateKeepsTheOrdersAndMarksTheHold) {
    struct Case {
        int type;
        uint32_t hold;
    };
    startRunning();
    for (const Case& c : {Case{1, 0}, Case{2, Step::USER_HOLD}, Case{3, Step::SYSTEM_HOLD}}) {
        SCOPED_TRACE(c.type);
        step->assignState(Step::RUNNING);
        step->clearFlag(Step::USER_HOLD | Step::SYSTEM_HOLD);
        step->setUserHoldStart(0);
        step->setSystemHoldStart(0);
        JobEligibleCommand* pending = inFlight();
        size_t before = capture->size();
        step->terminate("root", c.type);
        EXPECT_EQ(step->state(), Step::VACATE_PENDING);
        EXPECT_EQ(step->flags() & (Step::USER_HOLD | Step::SYSTEM_HOLD), c.hold);
        EXPECT_EQ(step->userHoldStart() != 0, c.hold == Step::USER_HOLD);
        EXPECT_EQ(step->systemHoldStart() != 0, c.hold == Step::SYSTEM_HOLD);
        // Still listed (the step's reference and the test's), not purged.
        EXPECT_EQ(pending->display_ref(), 2);
        EXPECT_FALSE(pending->purged());
        std::vector<CapturedTransaction> got = sent(before + 1);
        EXPECT_EQ(got.back().bytes,
                  qwpeers::frame(qwpeers::xdrString("orders-sd.1.0") + qwpeers::xdrString("root") +
                                 qwpeers::xdrInt(c.type)));
        step->dequeued(pending);
        EXPECT_EQ(step->activeTransactionCount(), 0);
        pending->rel_ref("test");
    }
}

TEST_F(StepOrders, AnOrderThatWasNeverListedIsLeftAlone) {
    auto* stranger = new JobEligibleCommand(step);
    stranger->get_ref("test");
    step->dequeued(stranger);
    EXPECT_EQ(stranger->display_ref(), 1);
    stranger->rel_ref("test");
}

class StepDistribute : public ::testing::Test {
  protected:
    void SetUp() override {
        step.setId("sa.1.0");
        step.stepVars().setFlags(16 | StepVars::SCALE_ACROSS);
        step.initializeScaleAcrossStepData();
        ASSERT_NE(step.scaleAcrossData, nullptr);
        data = step.scaleAcrossData;
        a = new QwMCluster(string("sa-a"));
        b = new QwMCluster(string("sa-b"));
        WriteGuard g(data->lock, "_scale_across_lock", "test");
        data->arrivals.state(a, StepCluster::SENT);
        data->arrivals.state(b, StepCluster::SENT);
    }
    // A cluster's answer, as the receiver of the step-arrived notices posts it.
    void answer(QwMCluster* c) {
        WriteGuard g(data->lock, "_scale_across_lock", "test");
        data->arrivals.post(c);
    }
    cmStep step;
    ScaleAcrossStepData* data = nullptr;
    QwMCluster* a = nullptr;
    QwMCluster* b = nullptr;
};

TEST_F(StepDistribute, AnswersBeforeTheWaitNeedNoWait) {
    answer(a);
    answer(b);
    Lines log(0x20000);
    step.waitForDistribute();
    EXPECT_EQ(log.count("SA: Distribute: step sa.1.0 all StepArrived responses received"), 1);
    EXPECT_EQ(log.count("SA: wait()"), 0);
    EXPECT_EQ(log.count("SA: Distribute: step sa.1.0 is ready"), 1);
    EXPECT_TRUE(data->readiness.posted());
}

TEST_F(StepDistribute, TheLastAnswerEndsTheWait) {
    ASSERT_EQ(data->distributionTimer.enable(600000, &data->arrivalEvent), 1);
    Lines log(0x20000);
    std::thread waiter([&] { step.waitForDistribute(); });
    answer(a);
    answer(b);
    waiter.join();
    EXPECT_EQ(log.count("all StepArrived responses received"), 1);
    EXPECT_EQ(log.count("timeout waiting for StepArrived"), 0);
    EXPECT_FALSE(data->distributionTimer.is_running());
    EXPECT_TRUE(data->readiness.posted());
}

TEST_F(StepDistribute, TheTimerEndsTheWaitAndTimesThePendingOut) {
    Clock::ManualScope clock;
    answer(a);
    ASSERT_EQ(data->distributionTimer.enable(30000, &data->arrivalEvent), 1);
    Lines log(0x20000);
    std::thread waiter([&] { step.waitForDistribute(); });
    Clock::advance(30000);
    waiter.join();
    EXPECT_EQ(log.count("SA: Distribute: step sa.1.0 timeout waiting for StepArrived"), 1);
    EXPECT_EQ(log.count("SA: ScaleAcrossStepCluster::state(sa.1.0, sa-b) SENT->TIMEOUT"), 1);
    EXPECT_EQ(data->arrivals.entries()[0]->state(), StepCluster::RECEIVED);
    EXPECT_EQ(data->arrivals.entries()[1]->state(), StepCluster::TIMEOUT);
    EXPECT_TRUE(data->readiness.posted());
}

}  // namespace
