// A wait on an arrival table ends by its timer: one that starts when the
// timer is not running (expired before, or never armed) ends at once.
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "cm/records/ScaleAcrossStepData.h"

namespace {

// Whether a wait on the table ends within a generous deadline; one that does
// not is woken so that the test ends.
bool waitEnds(ScaleAcrossStepData& data) {
    auto done = std::async(std::launch::async, [&] { data.arrivals.wait(); });
    if (done.wait_for(std::chrono::seconds(30)) == std::future_status::ready) return true;
    data.arrivalEvent.do_post(0);
    done.wait();
    return false;
}

TEST(TableWait, AWaitThatStartsOnATimerThatIsNotRunningEndsAtOnce) {
    ScaleAcrossStepData data("w.1.0");
    EXPECT_TRUE(waitEnds(data)) << "a timer never armed";
    data.distributionTimer.enable(1, &data.arrivalEvent);
    EXPECT_TRUE(waitEnds(data)) << "the timer's own post";
    EXPECT_FALSE(data.distributionTimer.is_running());
    EXPECT_TRUE(waitEnds(data)) << "a timer that expired before the wait";
    EXPECT_FALSE(data.arrivalEvent.posted());
}

}  // namespace
