// The reservation requests' reception and checks: a make request read from
// its record and refused by each request check (its data, a job step's
// owner and kind, the time before its start) and by each limit of the
// cluster, the owner and the group, with the code of each; a change
// request's limit checks on a new owner, group, duration and expiration.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "api/ReservationParms.h"
#include "cm/commands/ReservationRequests.h"
#include "cm/daemon/cm.h"
#include "cm/records/GroupRec.h"
#include "cm/records/RecordState.h"
#include "cm/records/UserRec.h"
#include "cm/records/cmStep.h"
#include "cm/reservation/ReservationState.h"
#include "cm/reservation/cmReservation.h"
#include "cm/support/AdmissionWorld.h"
#include "cm/support/QueryAnswer.h"
#include "config/QwCluster.h"
#include "config/QwConfig.h"
#include "model/StepVars.h"
#include "peers/RawRecord.h"
#include "thread/Clock.h"

namespace {

using cmtest::recordOf;

// Builds a make or change request in memory, turns it into record bytes and lets the inbound
// transaction read them back, so reception and checks run on what the wire would carry. request()
// gives a make request that passes; a test spoils one or two fields, wraps it in Made and compares
// the first nonzero code with the one expected. Limits come from the stanzas loaded into an
// AdmissionWorld, and the clock is held at kNow, so times can be tested to the second. Some checks
// read process-wide state, such as the reservation index and the total count, which the tests that
// alter it put back themselves.
constexpr int64_t kNow = 1700000000;

// A user and a group of each kind of limit.
std::string limitStanzas() {
    // The tables below lean on these exact figures. A max_reservations of 0 refuses by itself
    // (held gives -7, zero gives -6), while -1 refuses only when owner and group both have it:
    // nobody in closed gives -19, but nobody in chem passes. A stanza without a duration or
    // expiration limit, such as busy, leaves that decision to the other side.
    return "alice: type = user\nmax_reservations = 5\nmax_reservation_duration = 7200\n"
           "max_reservation_expiration = 864000\n"
           "full: type = user\nmax_reservations = 1\n"
           "held: type = user\nmax_reservations = 0\n"
           "nobody: type = user\nmax_reservations = -1\n"
           "default: type = user\nmax_reservations = 10\n"
           "chem: type = group\nmax_reservations = 5\nmax_reservation_duration = 3600\n"
           "max_reservation_expiration = 86400\n"
           "busy: type = group\nmax_reservations = 1\n"
           "closed: type = group\nmax_reservations = -1\n"
           "zero: type = group\nmax_reservations = 0\n"
           "default: type = group\nmax_reservations = 10\n";
}

// A host-list request of alice in chem, one hour long, starting in a day.
QwMakeReservationParms* request() {
    // Every value here lies within the limits of alice and chem, so a code seen after one change
    // comes from that change. The duration of 1800 is below chem's 3600 and alice's 7200, for
    // instance.
    auto* p = new QwMakeReservationParms;
    p->start_time = kNow + 86400;
    p->duration = 1800;
    p->request_type = QwMakeReservationParms::BY_HOSTLIST;
    p->host_list.insert(string("node02"));
    p->owner = "alice";
    p->group = "chem";
    p->schedd_host = "schedd1";
    p->submit_host = "submit1";
    p->reservation_number = 17;
    return p;
}

// The make request's transaction over the bytes of one record.
struct Made {
    // The record is turned into bytes here, so a field changed in parms afterwards would not reach
    // the transaction. The tests leave parms alone from this point on.
    explicit Made(QwMakeReservationParms* parms)
        : reader(recordOf(parms)), t(&reader.stream(), nullptr) {}
    // Must be declared before t: members are initialised in declaration order, and t is built on
    // this reader's stream. It is also destroyed after t.
    qwpeers::MemoryReader reader;
    MakeReservationInboundTransaction t;
    // The reception, then the checks in the handler's order.
    int check() {
        // 99 stands for a failed reception and is expected by no case, so a record that could not
        // be read never passes for a refusal.
        if (t.receiveRequestfromSchedd() != 0) return 99;
        int rc = t.checkRequest();
        // The limits are looked at only when the request check answered 0, so a request with bad
        // data shows the data code even if it also breaks a limit.
        return rc != 0 ? rc : t.checkLimits();
    }
};

// Fixture with one world and a held clock per test. The globals are fixed when the world is
// constructed, which is why tests needing other cluster settings build their own world.
class ReservationRequests : public ::testing::Test {
  protected:
    explicit ReservationRequests(const std::string& globals = "")
        : world_(1, globals, limitStanzas()) {}
    void SetUp() override {
        ASSERT_TRUE(world_.ok()) << world_.error();
        // The manual scope has to exist before the time is set. Clock takes milliseconds, while
        // the requests carry seconds, hence the factor 1000.
        clock_ = std::make_unique<Clock::ManualScope>();
        Clock::setMillis(kNow * 1000);
    }
    // Ends the manual clock before world_ is destroyed. If SetUp stopped at its assertion, clock_
    // is still null and the reset does nothing.
    void TearDown() override { clock_.reset(); }

    admtest::AdmissionWorld world_;
    std::unique_ptr<Clock::ManualScope> clock_;
};

// The id is put together from schedd_host, reservation_number and the suffix r: schedd1 and 17
// give schedd1.17.r. The steps are called one by one instead of through check(), so that the
// fields can be examined between reception and checks.
TEST_F(ReservationRequests, ReadsTheRequestAndNamesItBySchedd) {
    Made m(request());
    ASSERT_EQ(m.t.receiveRequestfromSchedd(), 0);
    EXPECT_EQ(m.t.reservation_id, string("schedd1.17.r"));
    EXPECT_EQ(m.t.owner, string("alice"));
    ASSERT_EQ(m.t.node_list.size(), 1);
    EXPECT_EQ(m.t.checkRequest(), 0);
    EXPECT_EQ(m.t.checkLimits(), 0);
}

// Calls the reception directly, because check() would turn its -1 into 99.
TEST_F(ReservationRequests, RefusesARecordOfAnotherKind) {
    auto* other = new QwChangeReservationParms;
    qwpeers::MemoryReader reader(recordOf(other));
    MakeReservationInboundTransaction t(&reader.stream(), nullptr);
    EXPECT_EQ(t.receiveRequestfromSchedd(), -1);
}

// One row of the table: a change applied to the passing request and the code it must lead to. The
// change is a plain function pointer, so the lambdas in the table cannot capture anything.
struct DataCase {
    const char* what;
    void (*change)(QwMakeReservationParms&);
    int code;
};

// Adds the parameter through WithParamInterface because the fixture already derives from Test;
// TestWithParam would bring in a second Test base.
class RequestData : public ReservationRequests,
                    public ::testing::WithParamInterface<DataCase> {};

TEST_P(RequestData, IsRefusedWithItsCode) {
    auto* p = request();
    // The change has to come before Made, whose constructor writes the record out.
    GetParam().change(*p);
    Made m(p);
    EXPECT_EQ(m.check(), GetParam().code) << GetParam().what;
}

INSTANTIATE_TEST_SUITE_P(
    Table, RequestData,
    ::testing::Values(
        DataCase{"start time 0", [](QwMakeReservationParms& p) { p.start_time = 0; }, -18},
        DataCase{"duration 0", [](QwMakeReservationParms& p) { p.duration = 0; }, -18},
        DataCase{"recurring with a negative expiration",
                 [](QwMakeReservationParms& p) {
                     p.schedule = "0 8 * * *";
                     p.expiration = -5;
                 },
                 -18},
        DataCase{"mode 16",
                 [](QwMakeReservationParms& p) {
                     // Together with the rows for -1 and 15 this marks the accepted range of mode
                     // as 0 to 15, both ends included.
                     p.schedule = "0 8 * * *";
                     p.mode = 16;
                 },
                 -18},
        DataCase{"a negative mode", [](QwMakeReservationParms& p) { p.mode = -1; }, -18},
        DataCase{"mode 15", [](QwMakeReservationParms& p) { p.mode = 15; }, 0},
        DataCase{"no owner", [](QwMakeReservationParms& p) { p.owner = ""; }, -18},
        DataCase{"no submit host", [](QwMakeReservationParms& p) { p.submit_host = ""; }, -18},
        DataCase{"an empty host list", [](QwMakeReservationParms& p) { p.host_list.clear(); },
                 -18},
        DataCase{"no nodes",
                 [](QwMakeReservationParms& p) {
                     p.request_type = QwMakeReservationParms::BY_NODES;
                     p.number_of_nodes = 0;
                 },
                 -18},
        DataCase{"two nodes",
                 [](QwMakeReservationParms& p) {
                     p.request_type = QwMakeReservationParms::BY_NODES;
                     p.number_of_nodes = 2;
                 },
                 0},
        DataCase{"no job step",
                 [](QwMakeReservationParms& p) {
                     p.request_type = QwMakeReservationParms::BY_JOBSTEP;
                 },
                 -18},
        DataCase{"a job step nobody knows",
                 [](QwMakeReservationParms& p) {
                     p.request_type = QwMakeReservationParms::BY_JOBSTEP;
                     // The request names a step, so it gets past the -18 of the row above and
                     // fails only at the lookup, with -15.
                     p.job_step = "nowhere.1.0";
                 },
                 -15},
        DataCase{"no Kestrane compute nodes",
                 [](QwMakeReservationParms& p) {
                     p.request_type = QwMakeReservationParms::BY_KS_CNODES;
                 },
                 -18},
        DataCase{"Kestrane compute nodes without Kestrane",
                 [](QwMakeReservationParms& p) {
                     p.request_type = QwMakeReservationParms::BY_KS_CNODES;
                     // With a count given, the request is no longer refused as bad data (-18) but
                     // because the cluster cannot serve this type (-13).
                     p.number_of_ks_cnodes = 32;
                 },
                 -13},
        DataCase{"a start before now", [](QwMakeReservationParms& p) { p.start_time = kNow - 1; },
                 -2},
        DataCase{"a start inside the set-up time",
                 [](QwMakeReservationParms& p) { p.start_time = kNow + 30; }, -2},
        DataCase{"the cluster's limit is free, the user's reached",
                 [](QwMakeReservationParms& p) { p.owner = "held"; }, -7},
        DataCase{"the group's limit reached",
                 [](QwMakeReservationParms& p) { p.group = "zero"; }, -6},
        DataCase{"longer than the user may",
                 [](QwMakeReservationParms& p) {
                     // busy sets no duration limit, so alice's 7200 decides and 7201 is one second
                     // too long. With chem the group's 3600 would have refused it first or as
                     // well, and the user's limit would not be shown.
                     p.group = "busy";
                     p.duration = 7201;
                 },
                 -20},
        DataCase{"longer than the group may", [](QwMakeReservationParms& p) { p.duration = 3601; },
                 -20},
        DataCase{"neither user nor group may own reservations",
                 [](QwMakeReservationParms& p) {
                     // Both sides are needed for -19; either one alone would leave the other to
                     // allow the reservation.
                     p.owner = "nobody";
                     p.group = "closed";
                 },
                 -19},
        DataCase{"an expiration beyond the group's",
                 [](QwMakeReservationParms& p) {
                     p.schedule = "0 8 * * *";
                     // The limit is counted from the start time, not from now: chem allows start +
                     // 86400, so one second more gives -37, although alice's own 864000 would
                     // allow it. The next row sits exactly on the limit and passes.
                     p.expiration = p.start_time + 86401;
                 },
                 -37},
        DataCase{"an expiration the limits allow",
                 [](QwMakeReservationParms& p) {
                     p.schedule = "0 8 * * *";
                     p.expiration = p.start_time + 86400;
                 },
                 0},
        DataCase{"a provisioning request by job step",
                 [](QwMakeReservationParms& p) {
                     p.request_type = QwMakeReservationParms::BY_JOBSTEP;
                     p.job_step = "nowhere.1.0";
                     // The answer is the same -15 as without provisioning, so for an unknown step
                     // the lookup decides the code.
                     p.provisioning = 1;
                 },
                 -15}));

TEST_F(ReservationRequests, ADuplicateIdIsMarked) {
    // Carries the id that request() leads to, schedd1.17.r, and is filed under it in the global
    // index before the request is checked.
    auto* existing = new cmReservation(string("schedd1.17.r"));
    string key = existing->id();
    ASSERT_EQ(ReservationState::the().global_reservation_path.enqueue(existing, &key), 1);
    Made m(request());
    EXPECT_EQ(m.check(), -18);
    // Bad data is answered with -18 too; only this mark tells a duplicate from it.
    EXPECT_TRUE(m.t.duplicate);
    // The index is global, and every request() maps to the same id, so the entry must not stay
    // behind for another request to meet.
    ReservationState::the().global_reservation_path.clear();
}

TEST_F(ReservationRequests, TheClusterLimitCountsEveryReservation) {
    QwCluster* c = QwConfig::this_cluster;
    ASSERT_NE(c, nullptr);
    // No MAX_RESERVATIONS is given in the globals, and the limit then reads -1, which refuses
    // nothing.
    EXPECT_EQ(c->max_reservations(), -1);
    Made m(request());
    EXPECT_EQ(m.check(), 0);
}

// request() leaves the expiration unset, and the checks fill it in on the transaction. For alice
// in chem the limits are 864000 and 86400, so the result is start + 86400. If either side has no
// limit the result is -1, even though the other side's is finite.
TEST_F(ReservationRequests, ARecurringRequestWithoutExpirationTakesTheSmallerLimit) {
    struct Case {
        const char* owner;
        const char* group;
        int64_t expiration;  // from the first start
    } cases[] = {
        {"alice", "chem", 86400},   // both limited: the group's is smaller
        {"alice", "busy", -1},      // the group's -1: never
        {"nobody", "chem", -1},     // the user's -1: never
    };
    for (const Case& c : cases) {
        auto* p = request();
        p->schedule = "0 8 * * *";
        p->owner = c.owner;
        p->group = c.group;
        // Kept aside because p is handed to Made on the next line and not read again.
        const int64_t start = p->start_time;
        Made m(p);
        ASSERT_EQ(m.check(), 0) << c.owner << " " << c.group;
        EXPECT_EQ(m.t.expiration, c.expiration < 0 ? -1 : start + c.expiration)
            << c.owner << " " << c.group;
    }
}

// The job-step checks on a step the daemon holds.
TEST_F(ReservationRequests, AJobStepMustBeTheOwnersAndOfAKindThatCanBeReserved) {
    qwpeers::SimStep plain;
    qwpeers::SimStep cosched;
    cosched.name = "cosched";
    // This flag is the only thing that matters for the second job's -32; its owner matches, so the
    // ownership check cannot be the cause.
    cosched.varFlags |= StepVars::COSCHEDULED;
    ASSERT_TRUE(world_.jobNew({world_.job(1, {plain}, "alice"), world_.job(2, {cosched}, "alice")}));
    world_.admit();
    const std::string first = world_.name("schedd") + ".1.0";
    const std::string second = world_.name("schedd") + ".2.0";
    ASSERT_NE(world_.step(first), nullptr);
    struct Case {
        std::string step;
        const char* owner;
        int administrator;
        int mode;
        int code;
    } cases[] = {
        {first, "alice", 0, 0, 0},
        {first, "held", 0, 0, -19},  // not the owner
        {first, "held", 1, 0, -19},  // the record's administrator mark counts for nothing
        {second, "alice", 0, 0, -32},
    };
    for (const Case& c : cases) {
        auto* p = request();
        p->request_type = QwMakeReservationParms::BY_JOBSTEP;
        p->job_step = c.step;
        p->owner = c.owner;
        p->administrator = c.administrator;
        p->mode = c.mode;
        Made m(p);
        EXPECT_EQ(m.check(), c.code) << c.step << " " << c.owner;
    }
    // A step of a recurring job may not be bound soft by default.
    cmStep* s = world_.step(first);
    // Changes the held step itself, so it is set back at the end. Mode 8 lies in the accepted
    // range and alice owns the step, which leaves the recurring job as the reason for -40.
    s->setRecurring(1);
    auto* p = request();
    p->request_type = QwMakeReservationParms::BY_JOBSTEP;
    p->job_step = first;
    p->mode = 8;
    Made m(p);
    EXPECT_EQ(m.check(), -40);
    s->setRecurring(0);
}

// The time before the start the cluster asks for.
struct TimeCase {
    const char* globals;
    int64_t startFromNow;
    int code;
};

class StartTime : public ::testing::TestWithParam<TimeCase> {};

// Uses no shared fixture, since each row needs a world with different globals.
TEST_P(StartTime, IsCheckedAgainstTheAdvanceAndSetUpTimes) {
    admtest::AdmissionWorld world(1, GetParam().globals, limitStanzas());
    ASSERT_TRUE(world.ok()) << world.error();
    Clock::ManualScope clock;
    Clock::setMillis(kNow * 1000);
    auto* p = request();
    p->start_time = kNow + GetParam().startFromNow;
    Made m(p);
    EXPECT_EQ(m.check(), GetParam().code) << GetParam().globals << " " << GetParam().startFromNow;
}

INSTANTIATE_TEST_SUITE_P(
    Table, StartTime,
    ::testing::Values(
        TimeCase{"RESERVATION_MIN_ADVANCE_TIME = 10\nRESERVATION_SETUP_TIME = 0\n", 600, 0},
        TimeCase{"RESERVATION_MIN_ADVANCE_TIME = 10\nRESERVATION_SETUP_TIME = 0\n", 599, -2},
        TimeCase{"RESERVATION_MIN_ADVANCE_TIME = 0\nRESERVATION_SETUP_TIME = 300\n", 300, 0},
        TimeCase{"RESERVATION_MIN_ADVANCE_TIME = 0\nRESERVATION_SETUP_TIME = 300\n", 299, -2},
        // Now plus the advance does not fit the 32 bits of the times on the wire.
        TimeCase{"RESERVATION_MIN_ADVANCE_TIME = 8000000\n", 480000000, -18}));

TEST(ReservationLimit, TheClusterLimitIsReachedAtItsCount) {
    admtest::AdmissionWorld world(1, "MAX_RESERVATIONS = 2\n", limitStanzas());
    ASSERT_TRUE(world.ok()) << world.error();
    Clock::ManualScope clock;
    Clock::setMillis(kNow * 1000);
    // The counter is static and outlives this test, so its value is saved here and restored at the
    // end. The checks in between are EXPECT, not ASSERT, so a failure cannot skip the restoring.
    const uint32_t before = cmReservation::cur_total_reservations.load();
    cmReservation::cur_total_reservations = 2;
    Made m(request());
    // With a limit of 2, a count of 2 already refuses, since the new reservation would be the
    // third; a count of 1 leaves room for one more.
    EXPECT_EQ(m.check(), -1);
    cmReservation::cur_total_reservations = 1;
    Made again(request());
    EXPECT_EQ(again.check(), 0);
    cmReservation::cur_total_reservations = before;
}

// ---------------------------------------------------------------- change

class ChangeLimits : public ReservationRequests {
  protected:
    // The transaction over a request of the given fields, read, with its
    // target: a counted reservation of alice in chem.
    std::unique_ptr<ChangeReservationInboundTransaction> change(
        QwChangeReservationParms* p, bool recurring = false) {
        // Held by the fixture because the returned transaction keeps using its stream. Each call
        // replaces the reader, so the transaction of an earlier call must be gone by then; the
        // loop below ensures that by its scope.
        reader_ = std::make_unique<qwpeers::MemoryReader>(recordOf(p));
        auto t = std::make_unique<ChangeReservationInboundTransaction>(&reader_->stream(), nullptr);
        EXPECT_EQ(t->receiveRequestfromAPI(), 0);
        auto* r = new cmReservation(string("schedd1.3.r"));
        r->owner = "alice";
        r->group = "chem";
        // Expiration limits are measured from this start, so the expiration rows below write kNow
        // + 86400 plus the distance allowed.
        r->start_time = kNow + 86400;
        if (recurring) r->reservation_type = Reservation::RECURRING;
        r->get_ref("test");
        r->initializeCM(nullptr, nullptr);
        // The target is set by hand, as checkLimits is called here straight after the reception.
        t->target = r;
        return t;
    }
    std::unique_ptr<qwpeers::MemoryReader> reader_;
};

// Owner, group and duration come with a mark that says the field is to change, so a row sets both.
// The expiration rows set no mark but need a recurring target.
TEST_F(ChangeLimits, AreCheckedOnWhatChanges) {
    struct Case {
        const char* what;
        void (*fill)(QwChangeReservationParms&);
        bool recurring;
        int code;
    } cases[] = {
        {"nothing that the limits see", [](QwChangeReservationParms&) {}, false, 0},
        {"a new owner at the limit",
         [](QwChangeReservationParms& p) {
             p.owner = "full";
             p.owner_mark = 1;
         },
         false, -7},
        {"a longer duration than the group allows",
         [](QwChangeReservationParms& p) {
             p.duration_mark = 1;
             // alice's limit is 7200, so 3601 is refused on account of chem's 3600; the row with
             // 3600 shows that the limit itself is still allowed.
             p.duration = 3601;
         },
         false, -20},
        {"a duration the limits allow",
         [](QwChangeReservationParms& p) {
             p.duration_mark = 1;
             p.duration = 3600;
         },
         false, 0},
        {"a new group at its limit",
         [](QwChangeReservationParms& p) {
             p.group = "zero";
             p.group_mark = 1;
         },
         false, -6},
        {"an owner and group that may own none",
         [](QwChangeReservationParms& p) {
             p.owner = "nobody";
             p.owner_mark = 1;
             p.group = "closed";
             p.group_mark = 1;
         },
         false, -19},
        {"an expiration beyond the smaller limit",
         [](QwChangeReservationParms& p) { p.expiration = kNow + 86400 + 86401; }, true, -37},
        {"an expiration within it",
         [](QwChangeReservationParms& p) { p.expiration = kNow + 86400 + 86400; }, true, 0},
    };
    // "full" may own one, and owns one already.
    auto* owned = new cmReservation(string("schedd1.4.r"));
    owned->owner = "full";
    owned->group = "chem";
    owned->get_ref("test");
    // Makes the reservation count for its owner. Without it full would have none against its limit
    // of 1, and the row expecting -7 would pass the limits.
    owned->initializeCM(nullptr, nullptr);
    for (const Case& c : cases) {
        auto* p = new QwChangeReservationParms;
        p->id = "schedd1.3.r";
        c.fill(*p);
        auto t = change(p, c.recurring);
        EXPECT_EQ(t->checkLimits(), c.code) << c.what;
    }
    // Released only after the loop, since the reservation has to count while the rows are checked.
    owned->rel_ref("test");
}

}  // namespace
