// The job-flags order carries the hold times only to schedds new enough to
// read them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cm/daemon/cm.h"
#include "cm/protocol/JobControlOrders.h"
#include "cm/protocol/NegotiatorCmd.h"
#include "cm/records/cmJob.h"
#include "cm/records/cmMachine.h"
#include "cm/records/cmStep.h"
#include "cm/support/CollectorWorld.h"
#include "cm/support/StepWorld.h"
#include "peers/RawRecord.h"
#include "trans/QueueCapture.h"
#include "util/Context.h"

namespace {

using colltest::CollectorWorld;
using qwpeers::frame;
using qwpeers::xdrInt;
using qwpeers::xdrString;
using steptest::Lines;

// Pairs a schedd version with how many of the three hold times its order must carry. The times are
// sent in a fixed order, so a count is enough to say which ones are expected.
struct FlagsCase {
    int version;     // the schedd's, as it last announced it
    int holdFields;  // the hold times after the flags
};

class JobFlagsVersions : public ::testing::TestWithParam<FlagsCase> {};

TEST_P(JobFlagsVersions, CarryTheHoldTimesOnlyToScheddsThatReadThem) {
    const FlagsCase& c = GetParam();
    CollectorWorld w;
    cmStep* step = w.scheddSteps({0}).at(0);
    cmMachine* schedd = w.schedd();
    step->setFlag(Step::USER_HOLD);
    step->setUserHoldTime(300);
    step->setUserHoldStart(0x6553f100);
    step->setSystemHoldStart(0x6553f200);
    // The order is expected to carry the step's flags cut down to the bits of this mask, not the
    // whole word.
    const int flags = static_cast<int>(step->flags() & 0x1FFD01F);
    schedd->setLastKnownVersion(c.version);
    // Drops what was captured while the world was set up, so that the count of orders below starts
    // from nothing.
    w.capture().clear();
    ASSERT_EQ(schedd->queueSchedd(new JobFlagsCommand(step)), 1);
    ASSERT_TRUE(schedd->queue(QueueKind::Schedd).waitIdle(10000));

    std::string fields = xdrString(step->id().str()) + xdrInt(flags);
    const int holds[] = {300, 0x6553f100, 0x6553f200};
    // The first holdFields times are appended: version 160 expects 300 and 0x6553f100 but not the
    // system hold start, version 161 all three.
    for (int i = 0; i < c.holdFields; ++i) fields += xdrInt(holds[i]);
    int orders = 0;
    for (auto& t : w.capture().records()) {
        if (t.number != AllCommands::JobFlags) continue;
        ++orders;
        EXPECT_EQ(t.bytes, frame(fields));
    }
    EXPECT_EQ(orders, 1);
}

// Versions 159, 160 and 161 stand on both sides of each change in the count; 212 shows that it
// stays at three for a later schedd.
INSTANTIATE_TEST_SUITE_P(Versions, JobFlagsVersions,
                         ::testing::Values(FlagsCase{159, 0}, FlagsCase{160, 2}, FlagsCase{161, 3},
                                           FlagsCase{212, 3}),
                         [](const auto& info) {
                             return "Version" + std::to_string(info.param.version);
                         });

}  // namespace
