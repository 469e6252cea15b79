// The reservation orders reach a simulated schedd over loopback: the whole
// reservation as it is when the order is sent (a change made while an order
// waits reaches the schedd), the removal with its ended occurrences, and a
// step's binding.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "cm/records/cmMachine.h"
#include "cm/records/cmStep.h"
#include "cm/reservation/ReservationOrders.h"
#include "cm/reservation/cmReservation.h"
#include "cm/support/QueueWorld.h"
#include "peers/SimSchedd.h"
#include "trans/MachineQueue.h"

namespace {

using qwpeers::SimSchedd;
using queuetest::QueueWorld;

// Sends orders through the real queues to a simulated schedd and checks what arrived there.
// Delivery runs apart from the test, so a test waits with waitFor before it reads received.
class ReservationOrders : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(world.ok()) << world.error();
        ASSERT_TRUE(schedd.listen(0));
        MachineQueue::setCapture(nullptr);
        const int port = schedd.port();
        // The resolver pays no heed to the machine or the queue kind, so an order for whatever
        // host ends at this one port. The port is captured by value because the lambda outlives
        // SetUp.
        MachineQueue::setResolver([port](Machine&, QueueKind, QueueEndpoint& where) {
            where.host = "127.0.0.1";
            where.port = port;
            return true;
        });
    }
    void TearDown() override {
        // The world's own orders reach the schedd before it stops.
        world.settle();
        MachineQueue::setResolver({});
        schedd.stop();
    }

    // Waits until the schedd has received n orders of that number.
    bool waitFor(AllCommands number, size_t n) const {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (received(number).size() < n) {
            if (std::chrono::steady_clock::now() > end) return false;
            // Waits for one order more than have come so far, of whatever number, then counts
            // again: an order of another kind wakes the loop without ending it.
            schedd.waitForOrders(schedd.ordersReceived() + 1, 200);
        }
        return true;
    }

    // The reservation orders the schedd has received, in order.
    std::vector<qwpeers::ReceivedConversation> received(AllCommands number) const {
        std::vector<qwpeers::ReceivedConversation> out;
        for (auto& c : schedd.orders())
            if (c.headerOk && c.number() == number) out.push_back(c);
        return out;
    }

    QueueWorld world{1};
    SimSchedd schedd{"schedd1"};
};

TEST_F(ReservationOrders, AChangeMadeWhileAnOrderWaitsReachesTheSchedd) {
    auto* r = new cmReservation(string(world.scheddName() + ".3.r"));
    // The test reads r after the orders are done, so it holds a reference of its own until the
    // end.
    r->get_ref("test");
    r->schedd_host = world.scheddName();
    r->owner = "alice";
    // The first order's conversation changes the reservation before it is
    // answered; the second order, queued behind it, is encoded after that.
    std::atomic<int> seen{0};
    schedd.setOrderHook([&](const qwpeers::ReceivedConversation& c)
                            -> std::optional<qwpeers::SimMaster::Answer> {
        // The && stops at the first false, so seen is raised just for a ChangeReservation order
        // and another order does not use up the first turn.
        if (c.number() == AllCommands::ChangeReservation && seen++ == 0)
            r->incrementReservationUpdateCount();
        return std::nullopt;
    });
    sendReservationData(r);
    sendReservationData(r);
    ASSERT_TRUE(waitFor(AllCommands::ChangeReservation, 2));
    std::vector<qwpeers::ReceivedConversation> got = received(AllCommands::ChangeReservation);
    ASSERT_EQ(got.size(), 2u);
    std::vector<int> counts;
    for (const auto& c : got) {
        EXPECT_EQ(c.header.routeFlag, 0x32000000u | 124u);
        Reservation back;
        ASSERT_TRUE(SimSchedd::parseChangeReservation(c.records.at(0), &back));
        EXPECT_EQ(back.id(), r->id());
        EXPECT_EQ(back.owner.str(), "alice");
        counts.push_back(back.update_count);
    }
    // The first order is encoded with count 0, the hook raises it to 1, and the second order
    // carries 1. Orders encoded when they were queued would give 0 and 0.
    EXPECT_EQ(counts, (std::vector<int>{0, 1}));
    // The hook captures seen and r by reference, so it is taken off before they go.
    schedd.setOrderHook(nullptr);
    r->rel_ref("test");
}

TEST_F(ReservationOrders, TheRemovalTellsTheEndedOccurrencesAndAOneTimeOneNone) {
    auto* recurring = new cmReservation(string(world.scheddName() + ".4.r"));
    recurring->schedd_host = world.scheddName();
    recurring->reservation_type = Reservation::RECURRING;
    recurring->actual_end_time = 1800003600;
    recurring->HistoryPendingOccurrences = {4};
    auto* once = new cmReservation(string(world.scheddName() + ".5.r"));
    once->schedd_host = world.scheddName();
    // The orders hold the only references.
    sendReservationRemoveOrder(recurring);
    sendReservationRemoveOrder(once);
    ASSERT_TRUE(waitFor(AllCommands::RemoveReservation, 2));
    std::vector<qwpeers::ReceivedConversation> got = received(AllCommands::RemoveReservation);
    ASSERT_EQ(got.size(), 2u);
    qwpeers::SimReservationRemove a, b;
    // Both orders go to one schedd and arrive as sent, so got[0] is the recurring reservation and
    // got[1] the one-time one.
    ASSERT_TRUE(SimSchedd::parseRemoveReservation(got[0].records.at(0), &a));
    ASSERT_TRUE(SimSchedd::parseRemoveReservation(got[1].records.at(0), &b));
    EXPECT_EQ(a.id, world.scheddName() + ".4.r");
    EXPECT_EQ(a.actualEnd, 1800003600);
    EXPECT_EQ(a.type, 1);
    EXPECT_EQ(a.history, std::vector<int>{4});
    EXPECT_EQ(b.type, 0);
    EXPECT_TRUE(b.history.empty());
}

TEST_F(ReservationOrders, AStepsBindingGoesToItsJobsSchedd) {
    std::vector<cmJob*> jobs = world.admit({world.job({qwpeers::SimStep{}})});
    cmStep* s = QueueWorld::step(jobs.at(0), 0);
    s->setReservationId(string("x.1.r.2"));
    s->setReservationBinding(4);
    sendJobBindInfo(s);
    // The id is cleared right after the first send, with no wait between. The test expects the
    // first order to carry x.1.r.2 all the same, so a binding order has to keep the step's values
    // as they were at the call.
    s->setReservationId(string());
    sendJobBindInfo(s);
    ASSERT_TRUE(waitFor(AllCommands::JobBind, 2));
    std::vector<qwpeers::ReceivedConversation> got = received(AllCommands::JobBind);
    ASSERT_EQ(got.size(), 2u);
    qwpeers::SimJobBind bound, unbound;
    ASSERT_TRUE(SimSchedd::parseJobBind(got[0].records.at(0), &bound));
    ASSERT_TRUE(SimSchedd::parseJobBind(got[1].records.at(0), &unbound));
    EXPECT_EQ(bound.step, s->id().str());
    EXPECT_EQ(bound.reservation, "x.1.r.2");
    EXPECT_EQ(bound.method, 4);
    EXPECT_EQ(unbound.reservation, "");
}

TEST_F(ReservationOrders, AReservationWithoutAScheddHostSendsNothing) {
    auto* r = new cmReservation(string("nohost.1.r"));
    r->get_ref("test");
    sendReservationData(r);
    sendReservationRemoveOrder(r);
    // A count of 1 is the test's own reference: neither call left one behind for an order that is
    // not sent.
    EXPECT_EQ(r->display_ref(), 1);
    r->rel_ref("test");
}

}  // namespace
