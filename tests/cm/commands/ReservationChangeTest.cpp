// The change request through the daemon's command table, as the verified
// user sends it: a start, a duration, the hosts and the users changed, each
// told to the schedd; who may change what; a change that fails leaves the
// reservation as it was, and an active one keeps its machines; a recurring
// reservation's occurrences may not run into one another; one occurrence
// changed becomes an alternate occurrence of its series.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cm/commands/ReservationRequests.h"
#include "cm/commands/ReservationWorld.h"
#include "cm/timeline/ReservationHolder.h"
#include "cm/timeline/TimelineState.h"

namespace {

using restest::kHour;
using restest::kNow;
using restest::ReservationWorld;

class ReservationChange : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(t.w.ok()) << t.w.error();
        for (const char* n : {"n1", "n2", "n3"}) t.machine(n);
        ASSERT_EQ(t.make(t.hostRequest({"n1"}, 17)), 0);
        r = t.find(t.id(17));
        ASSERT_NE(r, nullptr);
    }
    QwChangeReservationParms* change() {
        auto* p = new QwChangeReservationParms;
        p->id = t.id(17);
        return p;
    }
    std::vector<std::string> hosts(std::vector<std::string> names) {
        for (std::string& n : names) n = t.w.name(n);
        return names;
    }
    int send(QwChangeReservationParms* p, const std::string& user = "bin") {
        return t.send(AllCommands::ChangeReservation, p, user);
    }

    ReservationWorld t;
    cmReservation* r = nullptr;
};

TEST_F(ReservationChange, TheStartTheDurationTheHostsAndTheUsersChange) {
    const int before = r->update_count;
    QwChangeReservationParms* p = change();
    p->start_change = QwChangeReservationParms::START_RELATIVE;
    p->start_value = kHour;
    EXPECT_EQ(send(p), 0);
    EXPECT_EQ(r->start_time, kNow + 3 * kHour);
    EXPECT_EQ(r->setup_time, kNow + 3 * kHour);
    EXPECT_EQ(t.hostsOf(t.id(17)), hosts({"n1"}));

    p = change();
    p->duration_mark = QwChangeReservationParms::DURATION_ABSOLUTE;
    p->duration = 2 * kHour;
    EXPECT_EQ(send(p), 0);
    EXPECT_EQ(r->duration, 2 * kHour);

    p = change();
    p->request_type = QwChangeReservationParms::ADD_HOSTS;
    p->host_list.insert(string(t.w.name("n2").c_str()));
    EXPECT_EQ(send(p), 0);
    EXPECT_EQ(t.hostsOf(t.id(17)), hosts({"n1", "n2"}));

    p = change();
    p->request_type = QwChangeReservationParms::DELETE_HOSTS;
    p->host_list.insert(string(t.w.name("n1").c_str()));
    EXPECT_EQ(send(p), 0);
    EXPECT_EQ(t.hostsOf(t.id(17)), hosts({"n2"}));

    p = change();
    p->users_change = 1;
    p->users.insert(string("daemon"));
    EXPECT_EQ(send(p), 0);
    ASSERT_EQ(r->users.size(), 1u);
    EXPECT_EQ(r->users[0], string("daemon"));

    EXPECT_EQ(r->update_count, before + 5);
    EXPECT_EQ(r->modified_by, string("bin"));
    // The schedd learns each change (and the making before).
    EXPECT_EQ(t.waitOrders(AllCommands::ChangeReservation, 6), 6u);
}

TEST_F(ReservationChange, OnlyTheOwnerOrAnAdministratorChangesAndOnlyAnAdministratorTheOwner) {
    QwChangeReservationParms* p = change();
    p->duration_mark = QwChangeReservationParms::DURATION_RELATIVE;
    p->duration = 60;
    EXPECT_EQ(send(p, "daemon"), -19);
    EXPECT_EQ(r->duration, kHour);

    p = change();
    p->owner = "daemon";
    p->owner_mark = 1;
    EXPECT_EQ(send(p, "bin"), -19);
    EXPECT_EQ(r->owner, string("bin"));
    p = change();
    p->owner = "daemon";
    p->owner_mark = 1;
    EXPECT_EQ(send(p, "root"), 0);
    EXPECT_EQ(r->owner, string("daemon"));

    p = change();
    p->id = t.id(99);
    EXPECT_EQ(send(p, "root"), -17);
}

TEST_F(ReservationChange, AFailedChangeLeavesTheReservationAsItWas) {
    // n2 is another's in the window from three hours on.
    QwMakeReservationParms* other = t.hostRequest({"n2"}, 18);
    other->start_time = kNow + 3 * kHour;
    ASSERT_EQ(t.make(other), 0);

    QwChangeReservationParms* p = change();
    p->start_change = QwChangeReservationParms::START_ABSOLUTE;
    p->start_value = kNow + 3 * kHour;
    p->request_type = QwMakeReservationParms::BY_HOSTLIST;
    p->host_list.insert(string(t.w.name("n2").c_str()));
    EXPECT_EQ(send(p), -13);
    EXPECT_EQ(r->start_time, kNow + 2 * kHour);
    EXPECT_EQ(t.hostsOf(t.id(17)), hosts({"n1"}));
    // A host the cluster does not know.
    p = change();
    p->request_type = QwChangeReservationParms::ADD_HOSTS;
    p->host_list.insert(string("nowhere"));
    EXPECT_EQ(send(p), -11);
    EXPECT_EQ(t.hostsOf(t.id(17)), hosts({"n1"}));
    // Deleting every host it holds.
    p = change();
    p->request_type = QwChangeReservationParms::DELETE_HOSTS;
    p->host_list.insert(string(t.w.name("n1").c_str()));
    EXPECT_EQ(send(p), -18);
    EXPECT_EQ(t.hostsOf(t.id(17)), hosts({"n1"}));
}

TEST_F(ReservationChange, AnActiveReservationKeepsItsMachinesWhenAChangeFails) {
    cmMachine* n1 = t.w.machine("n1");
    t.w.daemon().lockQueues("test");
    r->setReservationStatus(Reservation::ACTIVE);
    t.w.daemon().unlockQueues("test");
    ASSERT_EQ(n1->reservation_usage.getReal(), 1);

    // An active reservation takes no start change, but adds hosts: a host
    // nobody knows fails the selection after the machines were handed back.
    QwChangeReservationParms* p = change();
    p->start_change = QwChangeReservationParms::START_RELATIVE;
    p->start_value = 60;
    EXPECT_EQ(send(p, "root"), -21);
    p = change();
    p->request_type = QwChangeReservationParms::ADD_HOSTS;
    p->host_list.insert(string("nowhere"));
    EXPECT_EQ(send(p, "root"), -11);
    EXPECT_EQ(n1->reservation_usage.getReal(), 1);
    EXPECT_EQ(n1->reserving_reservation, string(t.id(17).c_str()));

    p = change();
    p->request_type = QwChangeReservationParms::ADD_HOSTS;
    p->host_list.insert(string(t.w.name("n3").c_str()));
    EXPECT_EQ(send(p, "root"), 0);
    EXPECT_EQ(t.hostsOf(t.id(17)), hosts({"n1", "n3"}));
    EXPECT_EQ(n1->reservation_usage.getReal(), 1);
}

TEST(ReservationChangeRecurring, OccurrencesMayNotRunIntoOneAnotherAndOneChangedIsAnAlternate) {
    ReservationWorld t;
    ASSERT_TRUE(t.w.ok()) << t.w.error();
    for (const char* n : {"n1", "n2"}) t.machine(n);
    QwMakeReservationParms* p = t.hostRequest({"n1"}, 21);
    p->schedule = "0 10 * * *";
    p->start_time = kNow + kHour;
    p->expiration = kNow + 10 * 86400;
    ASSERT_EQ(t.make(p), 0);
    cmReservation* r = t.find(t.id(21));
    ASSERT_NE(r, nullptr);
    ASSERT_EQ(r->reservation_type, Reservation::RECURRING);

    auto* c = new QwChangeReservationParms;
    c->id = t.id(21);
    c->duration_mark = QwChangeReservationParms::DURATION_ABSOLUTE;
    // A minute longer than a day: each occurrence would run into the next.
    c->duration = 24 * kHour + 60;
    EXPECT_EQ(t.send(AllCommands::ChangeReservation, c, "bin"), -39);
    EXPECT_EQ(r->duration, kHour);

    // The current occurrence alone moves to n2: an alternate occurrence of
    // the series, held on the timeline.
    c = new QwChangeReservationParms;
    c->id = t.id(21);
    c->first_occurrence = 1;
    c->request_type = QwMakeReservationParms::BY_HOSTLIST;
    c->host_list.insert(string(t.w.name("n2").c_str()));
    EXPECT_EQ(t.send(AllCommands::ChangeReservation, c, "bin"), 0);
    auto* o = dynamic_cast<cmReservation*>(r->firstOccurrence());
    ASSERT_NE(o, nullptr);
    ASSERT_EQ(o->reserved_nodes.size(), 1u);
    EXPECT_EQ(o->reserved_nodes[0], string(t.w.name("n2").c_str()));
    ASSERT_EQ(r->alternates().size(), 1u);
    EXPECT_EQ(r->alternates()[0].time, o->start_time);
    EXPECT_EQ(r->alternates()[0].machines, std::vector<string>{string(t.w.name("n2").c_str())});
    ASSERT_NE(findReservationAllocation(TimelineState::the().resource_allocations, r->id(),
                                        o->start_time),
              nullptr);
    // The series keeps its own machines.
    EXPECT_EQ(t.hostsOf(t.id(21)), std::vector<std::string>{t.w.name("n1")});
}

}  // namespace
