// The make request through the daemon's command table, as a schedd relays
// it: a reservation made for a host list and for a number of machines,
// entered and sent to its schedd; the reason code of each refusal; the owner
// and the administrator mark are the relayed user's, never the record's;
// the steps of a job that asked for the new reservation bound to it.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "cm/commands/ReservationRequests.h"
#include "cm/records/cmStep.h"
#include "cm/reservation/ReservationSteps.h"
#include "cm/commands/ReservationWorld.h"

namespace {

using restest::kHour;
using restest::kNow;
using restest::ReservationWorld;

TEST(ReservationMake, AHostListAndANumberOfMachinesAreReservedAndTheScheddIsTold) {
    ReservationWorld t;
    ASSERT_TRUE(t.w.ok()) << t.w.error();
    for (const char* n : {"n1", "n2", "n3"}) t.machine(n);
    const uint32_t before = cmReservation::cur_total_reservations.load();

    EXPECT_EQ(t.make(t.hostRequest({"n1", "n3"}, 17)), 0);
    cmReservation* r = t.find(t.id(17));
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(t.hostsOf(t.id(17)), (std::vector<std::string>{t.w.name("n1"), t.w.name("n3")}));
    EXPECT_EQ(r->owner, string("bin"));
    EXPECT_EQ(r->state, Reservation::WAITING);
    EXPECT_EQ(r->start_time, kNow + 2 * kHour);
    // No binding asked for: firm.
    EXPECT_TRUE(r->mode & Reservation::BIND_FIRM);
    EXPECT_EQ(r->modified_by, string("bin"));

    // Two of the machines: the one left over is n2, as the first reservation
    // holds n1 and n3 in that window.
    QwMakeReservationParms* p = t.request(18);
    p->number_of_nodes = 1;
    EXPECT_EQ(t.make(p), 0);
    EXPECT_EQ(t.hostsOf(t.id(18)), (std::vector<std::string>{t.w.name("n2")}));
    // A third one finds nothing free.
    EXPECT_EQ(t.make(t.request(19)), -13);
    EXPECT_EQ(t.find(t.id(19)), nullptr);
    // After the first one's window there is room again.
    QwMakeReservationParms* later = t.request(20);
    later->start_time = kNow + 4 * kHour;
    later->number_of_nodes = 3;
    EXPECT_EQ(t.make(later), 0);
    EXPECT_EQ(t.hostsOf(t.id(20)).size(), 3u);

    EXPECT_EQ(cmReservation::cur_total_reservations.load(), before + 3);
    // Each new reservation goes to its schedd.
    EXPECT_EQ(t.waitOrders(AllCommands::ChangeReservation, 3), 3u);
}

struct MakeCase {
    const char* what;
    std::function<QwMakeReservationParms*(ReservationWorld&)> request;
    const char* relayedUser;
    int code;
};

class MakeCodes : public ::testing::TestWithParam<MakeCase> {};

TEST_P(MakeCodes, AreAnsweredAndMakeNothing) {
    const MakeCase& c = GetParam();
    ReservationWorld t("KESTRANE_SUPPORT = true\n");
    ASSERT_TRUE(t.w.ok()) << t.w.error();
    t.machine("n1");
    t.machine("n2")->setReservationPermitted(false);
    // A job of bin with one step that runs.
    qwpeers::SimStep st;
    ASSERT_TRUE(t.w.jobNew({t.w.job(1, {st}, "bin")}));
    t.w.admit();
    cmStep* running = t.w.step(t.w.name("schedd") + ".1.0");
    ASSERT_NE(running, nullptr);
    t.w.move(running, Step::RUNNING, t.w.machine("n1"), kNow);

    QwMakeReservationParms* p = c.request(t);
    const int number = p->reservation_number;
    EXPECT_EQ(t.make(p, c.relayedUser), c.code) << c.what;
    if (c.code != 0) {
        EXPECT_EQ(t.find(t.id(number)), nullptr) << c.what;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, MakeCodes,
    ::testing::Values(
        MakeCase{"a free machine", [](ReservationWorld& t) { return t.request(); }, "bin", 0},
        MakeCase{"more machines than the cluster holds",
                 [](ReservationWorld& t) {
                     auto* p = t.request();
                     p->number_of_nodes = 2;
                     return p;
                 },
                 "bin", -13},
        MakeCase{"a host the cluster does not know",
                 [](ReservationWorld& t) { return t.hostRequest({"nowhere"}); }, "bin", -11},
        MakeCase{"a host that permits no reservation",
                 [](ReservationWorld& t) { return t.hostRequest({"n2"}); }, "bin", -12},
        MakeCase{"a job step that is not idle",
                 [](ReservationWorld& t) {
                     auto* p = t.request();
                     p->request_type = QwMakeReservationParms::BY_JOBSTEP;
                     p->job_step = t.w.name("schedd") + ".1.0";
                     return p;
                 },
                 "bin", -16},
        MakeCase{"a job step nobody knows",
                 [](ReservationWorld& t) {
                     auto* p = t.request();
                     p->request_type = QwMakeReservationParms::BY_JOBSTEP;
                     p->job_step = t.w.name("schedd") + ".9.0";
                     return p;
                 },
                 "bin", -15},
        MakeCase{"Kestrane compute nodes while no Kestrane machine selects",
                 [](ReservationWorld& t) {
                     auto* p = t.request();
                     p->request_type = QwMakeReservationParms::BY_KS_CNODES;
                     p->number_of_ks_cnodes = 128;
                     return p;
                 },
                 "bin", -13},
        MakeCase{"a start in the past",
                 [](ReservationWorld& t) {
                     auto* p = t.request();
                     p->start_time = kNow - 60;
                     return p;
                 },
                 "bin", -2},
        MakeCase{"a schedule that does not read",
                 [](ReservationWorld& t) {
                     auto* p = t.request();
                     p->schedule = "61 8 * * *";
                     return p;
                 },
                 "bin", -18},
        MakeCase{"a daily schedule whose occurrences run into each other",
                 [](ReservationWorld& t) {
                     auto* p = t.request();
                     p->schedule = "0 10 * * *";
                     p->expiration = kNow + 10 * 86400;
                     p->duration = static_cast<int32_t>(24 * kHour + 60);
                     return p;
                 },
                 "bin", -39},
        MakeCase{"an owner other than the relayed user",
                 [](ReservationWorld& t) { return t.request(); }, "daemon", -19},
        MakeCase{"a reservation of another schedd than the one relaying it",
                 [](ReservationWorld& t) {
                     auto* p = t.request();
                     p->schedd_host = t.w.name("other-schedd");
                     return p;
                 },
                 "bin", -19},
        MakeCase{"a host list longer than a request may name",
                 [](ReservationWorld& t) {
                     auto* p = t.request();
                     p->request_type = QwMakeReservationParms::BY_HOSTLIST;
                     for (int i = 0; i <= ReservationRequest::kMaxListEntries; ++i)
                         p->host_list.insert(string("h"));
                     return p;
                 },
                 "bin", -18}));

TEST(ReservationMake, AResentRequestIsAnsweredZeroAndMakesOneReservation) {
    ReservationWorld t;
    ASSERT_TRUE(t.w.ok()) << t.w.error();
    t.machine("n1");
    EXPECT_EQ(t.make(t.request(30)), 0);
    const uint32_t count = cmReservation::cur_total_reservations.load();
    EXPECT_EQ(t.make(t.request(30)), 0);
    EXPECT_EQ(cmReservation::cur_total_reservations.load(), count);
}

TEST(ReservationMake, UnderAnotherSchedulerAndForAnUnreadableRequest) {
    {
        ReservationWorld t("", 0);
        ASSERT_TRUE(t.w.ok()) << t.w.error();
        EXPECT_EQ(t.make(t.request()), -14);
    }
    ReservationWorld t;
    ASSERT_TRUE(t.w.ok()) << t.w.error();
    // A record of another kind after the relayed user.
    auto a = t.w.run(AllCommands::MakeReservation,
                     qwpeers::relayedMakeRequest(2, 2, "bin", new QwChangeReservationParms));
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ((*a)[0], -5);
    // A relayed user this machine does not know by that id.
    a = t.w.run(AllCommands::MakeReservation,
                qwpeers::relayedMakeRequest(2, 2, "somebody-else", t.request()));
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ((*a)[0], -5);
}

TEST(ReservationMake, OnlyTheRelayedAdministratorMayTakeMachinesOnlyAdministratorsMay) {
    ReservationWorld t("RESERVATION_PRIORITY = HIGH\n");
    ASSERT_TRUE(t.w.ok()) << t.w.error();
    cmMachine* m = t.machine("n1");
    // A preemptable step runs on the machine into the window.
    qwpeers::SimStep st;
    st.wallHard = st.wallSoft = 4 * kHour;
    ASSERT_TRUE(t.w.jobNew({t.w.job(1, {st}, "bin")}));
    t.w.admit();
    cmStep* s = t.w.step(t.w.name("schedd") + ".1.0");
    ASSERT_NE(s, nullptr);
    t.w.move(s, Step::RUNNING, m, kNow);
    s->setPreemptable(1);
    s->expected_end_time = kNow + 4 * kHour;

    // bin's record says it is an administrator: that counts for nothing.
    QwMakeReservationParms* p = t.request(40);
    p->administrator = 1;
    EXPECT_EQ(t.make(p, "bin"), -13);
    // root, relayed, is one.
    QwMakeReservationParms* q = t.request(41);
    q->owner = "root";
    EXPECT_EQ(t.make(q, "root"), 0);
}

TEST(ReservationMake, TheStepsOfAJobThatAskedForTheNewReservationAreBoundToIt) {
    ReservationWorld t;
    ASSERT_TRUE(t.w.ok()) << t.w.error();
    t.machine("n1");
    t.machine("n2");
    qwpeers::SimStep a;
    a.name = "a";
    a.wallHard = a.wallSoft = 1800;
    qwpeers::SimStep b = a;
    b.name = "b";
    qwpeers::SimStep other = a;
    other.name = "other";
    ASSERT_TRUE(t.w.jobNew({t.w.job(1, {a, b, other}, "bin")}));
    t.w.admit();
    const std::string job = t.w.name("schedd") + ".1";
    // a and b ask for the reservation their make request creates.
    t.w.daemon().lockQueues("test");
    for (const char* n : {".0", ".1"}) {
        cmStep* s = t.w.step(job + n);
        ASSERT_NE(s, nullptr);
        t.w.daemon().dequeue_step(s);
        s->setRequestedReservationId(string("MAKERES"));
        t.w.daemon().enqueue_step(s);
    }
    t.w.daemon().unlockQueues("test");
    t.runClassOf(t.w.step(job + ".0"));

    QwMakeReservationParms* p = t.request(50);
    p->request_type = QwMakeReservationParms::BY_JOBSTEP;
    p->job_step = job + ".0";
    EXPECT_EQ(t.make(p), 0);
    ASSERT_NE(t.find(t.id(50)), nullptr);
    EXPECT_EQ(t.w.step(job + ".0")->reservationId(), string(t.id(50).c_str()));
    EXPECT_EQ(t.w.step(job + ".1")->reservationId(), string(t.id(50).c_str()));
    EXPECT_TRUE(t.w.step(job + ".0")->requestedReservationId().empty());
    EXPECT_EQ(t.w.step(job + ".0")->reservationBinding(), reservation_binding::FIRM);
    // The step that did not ask stays as it was.
    EXPECT_TRUE(t.w.step(job + ".2")->reservationId().empty());
    // Each bound step's schedd is told.
    EXPECT_EQ(t.waitOrders(AllCommands::JobBind, 2), 2u);
}

}  // namespace
