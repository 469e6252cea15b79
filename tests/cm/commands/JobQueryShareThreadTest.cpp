// The whole-queue answer shared by the clients that ask at once: one build
// serves every client that asked before it began, and no client gets bytes
// built before it asked.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/CmdParms.h"
#include "cm/commands/QueryAnswerShare.h"
#include "cm/records/cmStep.h"
#include "cm/support/CollectorWorld.h"
#include "peers/RawRecord.h"
#include "util/Element.h"

namespace {

// Two tests drive a QueryAnswerShare of their own with scripted builders, and a fixture then sends
// whole-queue requests through the daemon's command table. The scripted overlap is fixed by
// pollFor and Gate: a build is held open until the share reports the expected waiters, so the
// outcome does not hang on thread timing. The fixture's concurrent test cannot fix the overlap, so
// it checks only what holds under any scheduling. pollFor gives up after 30 seconds and returns
// false.
bool pollFor(const std::function<bool()>& pred) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// A one-way latch: once opened it stays open, so a pass() that comes after open() returns at once.
class Gate {
  public:
    void open() {
        std::lock_guard<std::mutex> g(m_);
        open_ = true;
        cv_.notify_all();
    }
    void pass() {
        std::unique_lock<std::mutex> lk(m_);
        cv_.wait(lk, [&] { return open_; });
    }

  private:
    std::mutex m_;
    std::condition_variable cv_;
    bool open_ = false;
};

QueryAnswerShare::Answer answerOf(const std::string& bytes) {
    QueryAnswerShare::Answer a;
    a.bytes = bytes;
    a.ok = true;
    return a;
}

TEST(QueryAnswerShare, CallsThatComeDuringABuildShareTheNextOne) {
    QueryAnswerShare share;
    Gate firstMayEnd;
    std::atomic<bool> building{false};
    std::atomic<int> builds{0};
    std::string first;
    std::thread a([&] {
        first = share.get("k", [&] {
                         // Set before blocking, so the main thread can tell that the build has
                         // begun and that later callers come too late for it.
                         building = true;
                         firstMayEnd.pass();
                         ++builds;
                         return answerOf("before");
                     })->bytes;
    });
    ASSERT_TRUE(pollFor([&] { return building.load(); }));
    // Two more ask while the first build runs: neither may take its bytes.
    std::string b, c;
    auto later = [&](std::string& out) {
        out = share.get("k", [&] {
                       ++builds;
                       return answerOf("after");
                   })->bytes;
    };
    std::thread tb(later, std::ref(b));
    std::thread tc(later, std::ref(c));
    // Both callers must be waiting before the gate opens. One arriving after the first build ended
    // could need a build of its own, and the count would be 3 instead of 2.
    ASSERT_TRUE(pollFor([&] { return share.waiting() == 2; }));
    // Another kind does not wait for this one.
    EXPECT_EQ("other", share.get("j", [] { return answerOf("other"); })->bytes);
    firstMayEnd.open();
    a.join();
    tb.join();
    tc.join();
    EXPECT_EQ("before", first);
    EXPECT_EQ("after", b);
    EXPECT_EQ("after", c);
    EXPECT_EQ(2, builds.load());  // one for the first, one for both later calls
    // The share counts every key: two builds for "k" and one for "j", whose builder leaves the
    // local counter alone. The four answers went to a, b, c and the "j" call.
    EXPECT_EQ(3u, share.builds());
    EXPECT_EQ(4u, share.handedOut());
}

TEST(QueryAnswerShare, ACallAfterABuildEndedGetsAFreshOne) {
    QueryAnswerShare share;
    int n = 0;
    // Each build numbers its answer, so a kept one would show as a second "1".
    auto build = [&] { return answerOf(std::to_string(++n)); };
    EXPECT_EQ("1", share.get("k", build)->bytes);
    EXPECT_EQ("2", share.get("k", build)->bytes);
}

ConnectionIdentity user(const std::string& name) {
    ConnectionIdentity id;
    id.source = ConnectionIdentity::Source::LocalPeer;
    id.userName = name;
    return id;
}

// The jobs of a whole answer, -1 when it does not read to its ending integer.
int jobsIn(const std::string& bytes) {
    qwpeers::MemoryReader r(bytes);
    for (int jobs = 0;; ++jobs) {
        Element* e = nullptr;
        if (!Element::route_decode(r.stream(), e) || !e) return -1;
        // The type is read before the element is discarded. Two jobs and the integer return 2 on
        // the third pass; the integer alone returns 0.
        const bool last = e->type() == QW_INTEGER;
        Element::discard(e);
        if (last) return jobs;
    }
}

class WholeQueueQuery : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(w.admission().ok()) << w.admission().error(); }
    int askAll() {
        QueryParms p(0);
        p.setFlags(QueryParms::ALL);
        p.setRequester(string("user1"));
        return jobsIn(
            w.runAs(user("user1"), AllCommands::QueryJobs, qwpeers::elementRecord(&p)).reply);
    }
    colltest::CollectorWorld w;
};

TEST_F(WholeQueueQuery, ShowsAJobAdmittedJustBefore) {
    ASSERT_EQ(3u, w.scheddSteps({0, 0, 0}, 1).size());
    // The three steps make one job, and jobs are what is counted.
    EXPECT_EQ(1, askAll());
    ASSERT_EQ(1u, w.scheddSteps({0}, 2).size());
    EXPECT_EQ(2, askAll());
}

TEST_F(WholeQueueQuery, ClientsAskingAtOnceGetWholeAnswers) {
    ASSERT_EQ(3u, w.scheddSteps({0, 0, 0}, 1).size());
    ASSERT_EQ(2u, w.scheddSteps({0, 0}, 2).size());
    // The process-wide share also counts builds of earlier queries, so only the difference is
    // used.
    const uint64_t builds = QueryAnswerShare::process().builds();
    std::vector<std::thread> clients;
    std::atomic<int> right{0};
    for (int i = 0; i < 8; ++i)
        clients.emplace_back([&] {
            for (int k = 0; k < 5; ++k)
                if (askAll() == 2) ++right;
        });
    for (auto& t : clients) t.join();
    EXPECT_EQ(40, right.load());
    // Eight clients asking five times make 40 requests, each needing at most one build. Sharing
    // lowers the number, but no overlap is certain, so no smaller bound is checked.
    EXPECT_LE(QueryAnswerShare::process().builds() - builds, 40u);
}

}  // namespace
