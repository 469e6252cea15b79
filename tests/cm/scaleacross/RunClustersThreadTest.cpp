// The start order of a scale-across step on the main cluster names as its
// run clusters those that took their part of the step, and no other
// cluster of the step.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "cm/daemon/cm.h"
#include "cm/protocol/JobStartOrder.h"
#include "cm/records/ScaleAcrossStepData.h"
#include "cm/records/cmMachine.h"
#include "cm/records/cmStep.h"
#include "model/QwMCluster.h"
#include "peers/SimSchedd.h"
#include "support/ScaleAcrossWorld.h"
#include "thread/NamedLock.h"

namespace {

using satest::eventually;
using satest::Role;
using satest::ScaleAcrossWorld;
using S = StepCluster;

// Keeps only first attempts, so a resend of the same order is not counted as another start. The
// result is a snapshot in capture order; the test calls this again to see later orders.
std::vector<CapturedTransaction> starts(ScaleAcrossWorld& w) {
    std::vector<CapturedTransaction> out;
    for (const CapturedTransaction& t : w.capture().records())
        if (t.number == AllCommands::ScaleAcrossMainJobStart && t.attempt == 1) out.push_back(t);
    return out;
}

TEST(RunClusters, TheMainsStartNamesOnlyTheClustersThatTookTheirPart) {
    // The fourth row expects an empty list rather than no order: with SENT and TIMEOUT nobody took
    // a part, yet the start must still go out.
    const struct {
        int local1, local2;
        std::vector<std::string> named;  // by role: Local1, Local2
    } rows[] = {
        {S::RECEIVED, S::RECEIVED, {"l1", "l2"}},
        {S::RECEIVED, S::NOT_SENT, {"l1"}},
        {S::TIMEOUT, S::RECEIVED, {"l2"}},
        {S::SENT, S::TIMEOUT, {}},
    };
    int number = 1;
    for (const auto& r : rows) {
        ScaleAcrossWorld w(Role::Main);
        cmStep* s = w.scaleAcrossJob(number++);
        ASSERT_NE(s, nullptr);
        {
            // The guard ends with this block, so the step's lock is no longer held here when
            // queueFor runs.
            WriteGuard g(s->scaleAcrossData->lock, "_scale_across_lock", "test");
            s->scaleAcrossData->arrivals.state(w.record(Role::Local1), r.local1);
            s->scaleAcrossData->arrivals.state(w.record(Role::Local2), r.local2);
        }
        // The full names carry the world's tag and so differ from row to row. The final comparison
        // checks their order too, Local1 before Local2.
        std::vector<std::string> expected;
        for (const std::string& n : r.named)
            expected.push_back(w.cluster(n == "l1" ? Role::Local1 : Role::Local2));
        SCOPED_TRACE(S::stateName(r.local1) + std::string(" ") + S::stateName(r.local2));
        // Counted before queueing, so that the wait below ends on the order this row causes and
        // not on an earlier one.
        const size_t before = starts(w).size();
        ASSERT_EQ(JobStartCommand::queueFor(s), 1);
        ASSERT_TRUE(eventually([&] { return starts(w).size() > before; }));
        const CapturedTransaction sent = starts(w).back();
        qwpeers::SimJobStart seen;
        std::string why;
        // The parser gets the record without its first four bytes. A record of four bytes or fewer
        // becomes an empty body, since substr(4) would throw on a shorter one.
        const std::string body = sent.bytes.size() > 4 ? sent.bytes.substr(4) : std::string();
        ASSERT_TRUE(qwpeers::SimSchedd::parseJobStart(AllCommands::ScaleAcrossMainJobStart, body,
                                                      &seen, &why))
            << why;
        EXPECT_EQ(seen.runClusters, expected);
    }
}

}  // namespace
