// The reservation exchange after a schedd's reset, across real processes: a
// simulated schedd of version 133 answers the central manager's
// SendAllReservations with its reservations on the same conversation; one
// of version 132 acknowledges it and sends ReservationSync itself. The
// central manager enters what is new, orders the removal of what is over or
// loses a collision, and sends back its newer copies and what the schedd did
// not send.
#include <gtest/gtest.h>

#include <ctime>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "e2e/support/NegotiatorFixture.h"
#include "e2e/support/RoadCluster.h"
#include "model/Reservation.h"
#include "peers/SimMaster.h"
#include "peers/SimSchedd.h"
#include "trans/AllCommands.h"

namespace {

using e2e::RoadCluster;
using qwpeers::ReceivedConversation;
using qwpeers::SimMaster;
using qwpeers::SimSchedd;

constexpr int64_t kHour = 3600;

// A one-time reservation of the schedd node01 on node02.
Reservation* reservation(const char* id, int64_t start, int update, int64_t created) {
    auto* r = new Reservation(string(id));
    r->get_ref("test");
    r->schedd_host = "node01";
    r->owner = "bin";
    r->group = "No_Group";
    r->start_time = start;
    r->setup_time = start - 60;
    r->duration = static_cast<int32_t>(kHour);
    r->update_count = update;
    r->creation_time = created;
    r->reserved_nodes = {string("node02")};
    return r;
}

void release(std::vector<Reservation*>& v) {
    for (Reservation* r : v) r->rel_ref("test");
    v.clear();
}

std::vector<std::string> ids(const std::vector<Reservation*>& v) {
    std::vector<std::string> out;
    for (Reservation* r : v) out.push_back(r->id().str());
    return out;
}

// The ids the schedd was ordered to remove.
std::vector<std::string> removals(SimSchedd& s) {
    std::vector<std::string> out;
    for (const ReceivedConversation& c : s.orders()) {
        if (c.number() != AllCommands::RemoveReservation || c.records.empty()) continue;
        qwpeers::SimReservationRemove rm;
        if (SimSchedd::parseRemoveReservation(c.records.front(), &rm)) out.push_back(rm.id);
    }
    return out;
}

// What the schedd of version 133 sends and got back, exchange by exchange.
class Exchanges {
  public:
    void next(std::vector<Reservation*> send) {
        std::lock_guard<std::mutex> g(m_);
        pending_ = SimSchedd::reservationsRecord(send);
        for (Reservation* r : send) r->rel_ref("test");
    }
    std::optional<SimMaster::Answer> answer(const ReceivedConversation& c) {
        if (!c.headerOk || c.number() != AllCommands::SendAllReservations) return std::nullopt;
        SimMaster::Answer a;
        std::lock_guard<std::mutex> g(m_);
        a.raw = pending_;
        return a;
    }
    // The central manager's answer of the n-th exchange (once it has ended).
    std::optional<std::vector<Reservation*>> got(SimSchedd& s, size_t n) {
        size_t seen = 0;
        for (const ReceivedConversation& c : s.orders()) {
            if (c.number() != AllCommands::SendAllReservations) continue;
            if (seen++ != n || c.records.size() < 2) continue;
            std::vector<Reservation*> out;
            if (!SimSchedd::parseReservations(c.records[1], &out)) return std::nullopt;
            return out;
        }
        return std::nullopt;
    }

  private:
    std::mutex m_;
    std::string pending_ = SimSchedd::reservationsRecord({});
};

TEST(ReservationSyncProcess, AScheddOf133AnswersTheOrderWithItsReservations) {
    Reservation::registerFactory();
    RoadCluster r("backfill", RoadCluster::machines(2, "cpus=1 classes=No_Class:1"));
    const int64_t now = ::time(nullptr);
    Exchanges ex;
    // Its first exchange: a new reservation and one that ended.
    ex.next({reservation("node01.1.r", now + 3 * kHour, 4, now - 900),
             reservation("node01.2.r", now - 3 * kHour, 0, now - 900)});
    r.schedd().setVersion(133);
    r.schedd().setOrderHook([&](const ReceivedConversation& c) { return ex.answer(c); });
    ASSERT_TRUE(r.start());

    std::optional<std::vector<Reservation*>> got;
    ASSERT_TRUE(e2e::pollFor([&] { return (got = ex.got(r.schedd(), 0)).has_value(); })) << r.log();
    EXPECT_TRUE(ids(*got).empty());
    release(*got);
    ASSERT_TRUE(e2e::pollFor([&] { return removals(r.schedd()).size() >= 1; })) << r.log();
    EXPECT_EQ(removals(r.schedd()), (std::vector<std::string>{"node01.2.r"}));

    // After the next reset the schedd has lost the first and brings one that
    // collides with it and was made later: that one is removed, and the
    // first comes back.
    ex.next({reservation("node01.3.r", now + 3 * kHour + 600, 0, now - 100)});
    ASSERT_TRUE(r.schedd().scheddReset());
    ASSERT_TRUE(e2e::pollFor([&] { return (got = ex.got(r.schedd(), 1)).has_value(); })) << r.log();
    EXPECT_EQ(ids(*got), (std::vector<std::string>{"node01.1.r"}));
    release(*got);
    ASSERT_TRUE(e2e::pollFor([&] { return removals(r.schedd()).size() >= 2; })) << r.log();
    EXPECT_EQ(removals(r.schedd()), (std::vector<std::string>{"node01.2.r", "node01.3.r"}));

    // An older copy of the first: the central manager sends its own back.
    ex.next({reservation("node01.1.r", now + 3 * kHour, 2, now - 900)});
    ASSERT_TRUE(r.schedd().scheddReset());
    ASSERT_TRUE(e2e::pollFor([&] { return (got = ex.got(r.schedd(), 2)).has_value(); })) << r.log();
    ASSERT_EQ(ids(*got), (std::vector<std::string>{"node01.1.r"}));
    EXPECT_EQ((*got)[0]->update_count, 4);
    release(*got);
}

TEST(ReservationSyncProcess, AScheddOf132SendsItsReservationsItself) {
    Reservation::registerFactory();
    RoadCluster r("backfill", RoadCluster::machines(2, "cpus=1 classes=No_Class:1"));
    const int64_t now = ::time(nullptr);
    r.schedd().setVersion(132);
    ASSERT_TRUE(r.start());
    // The order is acknowledged only.
    ASSERT_TRUE(e2e::pollFor([&] {
        for (const ReceivedConversation& c : r.schedd().orders())
            if (c.number() == AllCommands::SendAllReservations) return c.answered;
        return false;
    })) << r.log();

    std::vector<Reservation*> answer;
    std::vector<Reservation*> send{reservation("node01.5.r", now + 5 * kHour, 1, now - 900)};
    ASSERT_TRUE(r.schedd().reservationSync(SimSchedd::reservationsRecord(send), &answer))
        << r.log();
    release(send);
    EXPECT_TRUE(answer.empty());
    // A second exchange without it brings it back.
    ASSERT_TRUE(r.schedd().reservationSync(SimSchedd::reservationsRecord({}), &answer)) << r.log();
    EXPECT_EQ(ids(answer), (std::vector<std::string>{"node01.5.r"}));
    release(answer);
    // Another schedd's reservation is not taken from it.
    Reservation* foreign = reservation("node03.1.r", now + 5 * kHour, 1, now - 900);
    foreign->schedd_host = "node03";
    send = {foreign};
    ASSERT_TRUE(r.schedd().reservationSync(SimSchedd::reservationsRecord(send), &answer))
        << r.log();
    release(send);
    EXPECT_EQ(ids(answer), (std::vector<std::string>{"node01.5.r"}));
    release(answer);
    EXPECT_NE(r.log().find("RES_SYNC: Reservation node03.1.r received from the schedd on node01 "
                           "names the schedd on node03; it is ignored."),
              std::string::npos);
}

}  // namespace
