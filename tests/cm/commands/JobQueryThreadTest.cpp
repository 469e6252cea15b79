// The job query beside a dispatch cycle on another thread: the cycle clears
// a step's preempt wait-list mark under the job-start collection's write
// lock while queries of the step look at the mark and make the list
// current. The query looks at the mark only under that lock (the race is
// ThreadSanitizer's to see), and each answer still comes whole.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "api/CmdParms.h"
#include "cm/records/cmStep.h"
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

TEST(JobQueryThread, TheWaitListMarkIsReadUnderTheCollectionsLockWhileACycleClearsIt) {
    colltest::CollectorWorld w;
    ASSERT_TRUE(w.admission().ok()) << w.admission().error();
    std::vector<cmStep*> steps = w.scheddSteps({0, 0, 0});
    ASSERT_EQ(steps.size(), 3u);
    cmStep* step = steps[1];
    JobStartPreemptCollection* collection = JobStartPreemptCollection::theInstance();

    auto ask = [&] {
        QueryParms p(0);
        p.setFlags(QueryParms::BY_STEPS);
        p.steps().insert(step->id());
        p.setRequester(string("user1"));
        return answeredWhole(
            w.runAs(user("user1"), AllCommands::QueryJobs, qwpeers::elementRecord(&p)).reply);
    };

    std::atomic<bool> stop{false};
    std::atomic<int> cleared{0};
    // As the cycle does when a step's victims change.
    std::thread cycle([&] {
        while (!stop.load()) {
            {
                WriteGuard g(collection->lock(), "test cycle");
                step->preemptWaitListDone = 0;
            }
            cleared.fetch_add(1);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    int whole = 0;
    constexpr int kQueries = 40;
    for (int i = 0; i < kQueries; ++i) whole += ask() ? 1 : 0;
    stop.store(true);
    cycle.join();
    EXPECT_EQ(whole, kQueries);
    EXPECT_GT(cleared.load(), 0);

    // With the cycle gone, a query makes the list current again.
    EXPECT_TRUE(ask());
    EXPECT_EQ(step->preemptWaitListDone, 1);
}

}  // namespace
