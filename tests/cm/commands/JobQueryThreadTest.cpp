// The job query beside a dispatch cycle on another thread, which changes
// what the query reads of a step while queries of the step make its
// preempt wait list current and route it: the cycle clears the wait-list
// mark under the job-start collection's write lock, and its decision, which
// holds the step shared with the right to upgrade, changes the step's flags
// and reasons. Each answer still comes whole; the races are
// ThreadSanitizer's to see.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "api/CmdParms.h"
#include "cm/records/cmStep.h"
#include "cm/sched/Hard.h"
#include "cm/support/CollectorWorld.h"
#include "cm/timeline/JobStartPreemptCollection.h"
#include "peers/RawRecord.h"
#include "thread/NamedLock.h"
#include "util/Element.h"

namespace {

ConnectionIdentity user(const std::string& name) {
    ConnectionIdentity id;
    id.source = ConnectionIdentity::Source::LocalPeer;
    id.userName = name;
    return id;
}

// Whether the answer reads to its ending integer.
bool answeredWhole(const std::string& bytes) {
    if (bytes.empty()) return false;
    qwpeers::MemoryReader r(bytes);
    for (;;) {
        Element* e = nullptr;
        if (!Element::route_decode(r.stream(), e) || !e) return false;
        const bool last = e->type() == QW_INTEGER;
        Element::discard(e);
        if (last) return true;
    }
}

class JobQueryThread : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(w.admission().ok()) << w.admission().error();
        steps = w.scheddSteps({0, 0, 0});
        ASSERT_EQ(steps.size(), 3u);
        step = steps[1];
    }

    bool ask() {
        QueryParms p(0);
        p.setFlags(QueryParms::BY_STEPS);
        p.steps().insert(step->id());
        p.setRequester(string("user1"));
        return answeredWhole(
            w.runAs(user("user1"), AllCommands::QueryJobs, qwpeers::elementRecord(&p)).reply);
    }

    // Queries of the step while another thread does cycleOnce again and again.
    void expectWholeAnswersBeside(const std::function<void()>& cycleOnce) {
        std::atomic<bool> stop{false};
        std::atomic<int> cycles{0};
        std::thread cycle([&] {
            while (!stop.load()) {
                cycleOnce();
                cycles.fetch_add(1);
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });
        // The queries go on until the cycle has run beside them a few times,
        // however the two threads are scheduled (the deadline only bounds a
        // cycle that never runs).
        constexpr int kQueries = 40;
        constexpr int kCycles = 5;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        int asked = 0, whole = 0;
        while ((asked < kQueries || cycles.load() < kCycles) &&
               std::chrono::steady_clock::now() < deadline) {
            whole += ask() ? 1 : 0;
            ++asked;
        }
        stop.store(true);
        cycle.join();
        EXPECT_EQ(whole, asked);
        EXPECT_GE(cycles.load(), kCycles);
    }

    colltest::CollectorWorld w;
    std::vector<cmStep*> steps;
    cmStep* step = nullptr;
};

TEST_F(JobQueryThread, TheWaitListMarkIsReadUnderTheCollectionsLockWhileACycleClearsIt) {
    JobStartPreemptCollection* collection = JobStartPreemptCollection::theInstance();
    // As the cycle does when a step's victims change.
    expectWholeAnswersBeside([&] {
        WriteGuard g(collection->lock(), "test cycle");
        step->preemptWaitListDone = 0;
    });
    // With the cycle gone, a query makes the list current again.
    EXPECT_TRUE(ask());
    EXPECT_EQ(step->preemptWaitListDone, 1);
}

TEST_F(JobQueryThread, ADecisionChangesWhatTheQueryRoutesUnderTheStepsWriteLock) {
    // As a decision does to the step it holds.
    expectWholeAnswersBeside([&] {
        step->recordLock().pr_promote();
        Hard::clearQueryData(step);
        // The decision goes on holding the step as it did.
        EXPECT_TRUE(step->recordLock().upgradeHeld());
        step->recordLock().v();
    });
    EXPECT_FALSE(step->recordLock().is_locked());
}

}  // namespace
