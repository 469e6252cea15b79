// The change request's reception of a request by job step: it waits for the
// step to reach the central manager in ten one-second pauses and gives the
// thread-control lock up while it pauses, so that the daemon's other work
// goes on; a step that never comes ends the wait after the tenth pause.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "api/ReservationParms.h"
#include "cm/commands/ReservationRequests.h"
#include "cm/reservation/cmReservation.h"
#include "cm/support/AdmissionWorld.h"
#include "cm/support/QueryAnswer.h"
#include "peers/RawRecord.h"
#include "thread/Clock.h"
#include "thread/Thread.h"

namespace {

using cmtest::recordOf;

constexpr int64_t kNow = 1700000000;

TEST(ChangeReceptionThread, WaitsForTheStepWithoutHoldingControl) {
    admtest::AdmissionWorld world(1);
    ASSERT_TRUE(world.ok()) << world.error();
    Clock::ManualScope clock;
    Clock::setMillis(kNow * 1000);

    auto* p = new QwChangeReservationParms;
    p->id = "schedd1.3.r";
    p->request_type = QwMakeReservationParms::BY_JOBSTEP;
    p->job_step = world.name("schedd") + ".9.0";
    qwpeers::MemoryReader reader(recordOf(p));
    ChangeReservationInboundTransaction t(&reader.stream(), nullptr);

    std::atomic<bool> done{false};
    std::atomic<int> rc{99};
    std::thread receiver([&] {
        Thread::gainControl();
        rc = t.receiveRequestfromAPI();
        Thread::loseControl();
        done = true;
    });
    // While the receiver pauses, this thread gets control; each time it
    // has, it moves the clock by a pause.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    int advances = 0;
    while (!done && std::chrono::steady_clock::now() < deadline) {
        Thread::gainControl();
        Thread::loseControl();
        Clock::advance(ChangeReservationInboundTransaction::kStepPauseMillis);
        ++advances;
        std::this_thread::yield();
    }
    receiver.join();
    ASSERT_TRUE(done.load());
    EXPECT_EQ(rc.load(), 0);
    EXPECT_EQ(t.step_found_at, 0);
    EXPECT_GE(advances, ChangeReservationInboundTransaction::kStepTries);
    EXPECT_GE(Clock::nowMillis(),
              (kNow + ChangeReservationInboundTransaction::kStepTries) * 1000);
    EXPECT_EQ(t.reservation_id, string("schedd1.3.r"));

    // A provisioning reservation cannot take a job step.
    auto* r = new cmReservation(string("schedd1.3.r"));
    r->provisioning = true;
    r->get_ref("test");
    t.target = r;
    EXPECT_EQ(t.checkLimits(), -18);
}

}  // namespace
