// Reservations made, changed and removed across real processes: a real
// Quern_negotiator with four machines and its simulated schedd, the make
// request relayed by that schedd for its user, the others sent by the users
// themselves. A reservation of a host list keeps longer steps off its
// machine while the running daemon's cycles place them, a step bound to it
// runs there once it is active; a count of machines is reserved; a change of
// start, duration, hosts and users reaches the schedd, a failed one changes
// nothing; a recurring reservation whose machines are taken at some
// occurrences gets alternates; removals by the owner and by an administrator,
// of a whole series and of one occurrence. The schedd's orders are checked
// at each step.
#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "api/ReservationParms.h"
#include "e2e/support/CommandCluster.h"
#include "e2e/support/NegotiatorFixture.h"
#include "model/RecurringSchedule.h"
#include "model/Reservation.h"
#include "peers/SimReservationRequests.h"
#include "peers/SimSchedd.h"
#include "util/Element.h"

namespace {

using e2e::ADMIN;
using e2e::CommandCluster;
using e2e::OTHER;
using e2e::OWNER;
using qwpeers::ReceivedConversation;
using qwpeers::SimSchedd;

constexpr int64_t kHour = 3600;

const char* const kUsers =
    "bin: type = user\n    max_reservations = 20\n"
    "root: type = user\n    max_reservations = 20\n";

std::map<std::string, std::string> reservationKeywords() {
    return {{"RESERVATION_SETUP_TIME", "0"}, {"RESERVATION_MIN_ADVANCE_TIME", "0"}};
}

class Reservations {
  public:
    Reservations() : c("backfill", reservationKeywords(), kUsers, "cpus=1 classes=No_Class:1") {
        // A recurring reservation carries its occurrence as a record.
        Reservation::registerFactory();
    }

    // bin's request for an hour from start, numbered number.
    QwMakeReservationParms* request(int number, int64_t start) {
        auto* p = new QwMakeReservationParms;
        p->start_time = start;
        p->duration = static_cast<int32_t>(kHour);
        p->request_type = QwMakeReservationParms::BY_NODES;
        p->number_of_nodes = 1;
        p->owner = "bin";
        p->group = "No_Group";
        p->schedd_host = "node01";
        p->submit_host = "node01";
        p->reservation_number = number;
        return p;
    }
    QwMakeReservationParms* hosts(int number, int64_t start, std::vector<const char*> names) {
        QwMakeReservationParms* p = request(number, start);
        p->request_type = QwMakeReservationParms::BY_HOSTLIST;
        for (const char* n : names) p->host_list.insert(string(n));
        return p;
    }
    // The make request as the schedd relays it for bin.
    int make(QwMakeReservationParms* p) {
        const qwpeers::SimRequester& bin = c.user(OWNER);
        return c.road()
            .schedd()
            .send(AllCommands::MakeReservation,
                  qwpeers::relayedMakeRequest(bin.uid, bin.gid, bin.name, p))
            .ack();
    }
    int send(e2e::Who who, AllCommands number, Element* record) {
        const int answer = c.send(who, number, *record).value;
        Element::discard(record);
        return answer;
    }
    static std::string id(int number) { return "node01." + std::to_string(number) + ".r"; }
    // The cluster up, with its four machines on the server list (a count of
    // machines is chosen from it).
    bool start() {
        if (!c.start({})) return false;
        for (int i = 2; i <= 5; ++i)
            if (!c.road().n().waitLine("Adding machine " + e2e::machineName(i) +
                                       " to server list"))
                return false;
        return true;
    }

    // The last ChangeReservation order about the reservation, once at least
    // count of them came; false when none came in time.
    bool lastChange(const std::string& rid, size_t count, Reservation* out) {
        bool found = false;
        e2e::pollFor([&] {
            size_t seen = 0;
            for (const ReceivedConversation& o : c.road().schedd().orders()) {
                if (o.number() != AllCommands::ChangeReservation || o.records.empty()) continue;
                auto* r = new Reservation;
                r->get_ref("test");
                if (SimSchedd::parseChangeReservation(o.records.front(), r) && r->id() == rid) {
                    ++seen;
                    if (seen >= count) {
                        out->setData(*r);
                        out->setId(r->id());
                        found = true;
                    }
                }
                r->rel_ref("test");
            }
            return found;
        });
        return found;
    }
    // The ids the schedd was ordered to remove (with the occurrences
    // named, "id:n").
    std::vector<std::string> removals() {
        std::vector<std::string> out;
        for (const ReceivedConversation& o : c.road().schedd().orders()) {
            if (o.number() != AllCommands::RemoveReservation || o.records.empty()) continue;
            qwpeers::SimReservationRemove rm;
            if (!SimSchedd::parseRemoveReservation(o.records.front(), &rm)) continue;
            std::string line = rm.id;
            for (int n : rm.history) line += ":" + std::to_string(n);
            out.push_back(line);
        }
        return out;
    }
    // The machines the schedd was told to start the step on.
    std::vector<std::string> ranOn(const std::string& step) {
        std::vector<std::string> out;
        for (const qwpeers::SimRun& run : c.road().schedd().runs())
            if (run.order.step == step)
                for (const auto& [machine, use] : run.order.machines) out.push_back(machine);
        return out;
    }

    CommandCluster c;
};

TEST(ReservationRequestsProcess, AReservationKeepsOtherStepsOffAndRunsTheBoundOne) {
    if (!e2e::runningAsRoot()) GTEST_SKIP() << "the other users' credentials need root";
    Reservations t;
    ASSERT_TRUE(t.start()) << t.c.road().log();
    const int64_t now = ::time(nullptr);
    // node02 from six seconds on, for an hour; one machine in three hours.
    // A start that has passed when the request arrives is refused: the lead
    // leaves a loaded machine seconds for the request's way there.
    ASSERT_EQ(t.make(t.hosts(1, now + 6, {"node02"})), 0) << t.c.road().log();
    ASSERT_EQ(t.make(t.request(2, now + 3 * kHour)), 0) << t.c.road().log();
    Reservation r1;
    ASSERT_TRUE(t.lastChange(Reservations::id(1), 1, &r1));
    EXPECT_EQ(r1.reserved_nodes, std::vector<string>{string("node02")});
    Reservation r2;
    ASSERT_TRUE(t.lastChange(Reservations::id(2), 1, &r2));
    EXPECT_EQ(r2.reserved_nodes.size(), 1u);

    // Four steps of an hour: none may run on node02, which the reservation
    // takes before they would end.
    std::vector<qwpeers::SimJob> jobs;
    for (int i = 1; i <= 4; ++i) {
        qwpeers::SimJob j = e2e::commandJob(i, e2e::RUNS_LONG, "bin");
        j.steps[0].wallHard = j.steps[0].wallSoft = kHour;
        j.steps[0].runMs = 8000;
        jobs.push_back(j);
    }
    ASSERT_EQ(t.c.road().schedd().jobNew(jobs).ack(), 1);
    ASSERT_TRUE(e2e::pollFor([&] { return t.c.road().schedd().runs().size() >= 3; }))
        << t.c.road().log();

    // A short step of bin, bound to the reservation: it runs on node02 once
    // the reservation is active.
    qwpeers::SimJob bound = e2e::commandJob(5, e2e::RUNS_SHORT, "bin");
    bound.steps[0].wallHard = bound.steps[0].wallSoft = 60;
    ASSERT_EQ(t.c.road().schedd().jobNew({bound}).ack(), 1);
    // The answer comes before the step is filed: a bind that came first
    // would find no step and bind nothing.
    ASSERT_TRUE(t.c.road().n().waitLine(
        e2e::quoted("Step " + bound.stepId(0) + " added to global_steppath.")))
        << t.c.road().log();
    auto* bind = new QwBindParms;
    bind->steps.insert(string(bound.stepId(0).c_str()));
    bind->reservation_id = Reservations::id(1);
    // nobody may not use bin's reservation; bin binds its step to it.
    EXPECT_EQ(t.send(OTHER, AllCommands::JobBind, bind), -19);
    bind = new QwBindParms;
    bind->steps.insert(string(bound.stepId(0).c_str()));
    bind->reservation_id = Reservations::id(1);
    EXPECT_EQ(t.send(OWNER, AllCommands::JobBind, bind), 0);
    ASSERT_TRUE(e2e::pollFor([&] { return !t.ranOn(bound.stepId(0)).empty(); }))
        << t.c.road().log();
    EXPECT_EQ(t.ranOn(bound.stepId(0)), std::vector<std::string>{"node02"});
    for (const qwpeers::SimJob& j : jobs)
        for (const std::string& m : t.ranOn(j.stepId(0))) EXPECT_NE(m, "node02") << j.stepId(0);
    // The schedd learnt the binding.
    EXPECT_TRUE(e2e::pollFor([&] {
        for (const ReceivedConversation& o : t.c.road().schedd().orders()) {
            qwpeers::SimJobBind b;
            if (o.number() == AllCommands::JobBind && !o.records.empty() &&
                SimSchedd::parseJobBind(o.records.front(), &b) && b.step == bound.stepId(0) &&
                b.reservation == Reservations::id(1))
                return true;
        }
        return false;
    }));

    // Removed by its owner, the other by an administrator; nobody else may.
    auto* rm = new QwRemoveReservationParms;
    rm->ids.insert(string(Reservations::id(2).c_str()));
    EXPECT_EQ(t.send(OTHER, AllCommands::RemoveReservation, rm), -19);
    rm = new QwRemoveReservationParms;
    rm->ids.insert(string(Reservations::id(1).c_str()));
    EXPECT_EQ(t.send(OWNER, AllCommands::RemoveReservation, rm), 0);
    rm = new QwRemoveReservationParms;
    rm->ids.insert(string("all"));
    EXPECT_EQ(t.send(ADMIN, AllCommands::RemoveReservation, rm), 0);
    ASSERT_TRUE(e2e::pollFor([&] { return t.removals().size() >= 2; })) << t.c.road().log();
    EXPECT_EQ(t.removals(),
              (std::vector<std::string>{Reservations::id(1), Reservations::id(2)}));
}

TEST(ReservationRequestsProcess, ChangesRecurringAlternatesAndRemovalsReachTheSchedd) {
    if (!e2e::runningAsRoot()) GTEST_SKIP() << "the other users' credentials need root";
    Reservations t;
    ASSERT_TRUE(t.start()) << t.c.road().log();
    const int64_t now = ::time(nullptr);
    ASSERT_EQ(t.make(t.hosts(1, now + 2 * kHour, {"node02"})), 0) << t.c.road().log();

    // Start, duration, hosts and users at once.
    auto* ch = new QwChangeReservationParms;
    ch->id = Reservations::id(1);
    ch->start_change = QwChangeReservationParms::START_RELATIVE;
    ch->start_value = kHour;
    ch->duration_mark = QwChangeReservationParms::DURATION_ABSOLUTE;
    ch->duration = 2 * kHour;
    ch->request_type = QwMakeReservationParms::BY_HOSTLIST;
    ch->host_list.insert(string("node05"));
    ch->users_change = 1;
    ch->users.insert(string("nobody"));
    EXPECT_EQ(t.send(OWNER, AllCommands::ChangeReservation, ch), 0) << t.c.road().log();
    Reservation r;
    ASSERT_TRUE(t.lastChange(Reservations::id(1), 2, &r)) << t.c.road().log();
    EXPECT_EQ(r.start_time, now + 3 * kHour);
    EXPECT_EQ(r.duration, 2 * kHour);
    EXPECT_EQ(r.reserved_nodes, std::vector<string>{string("node05")});
    EXPECT_EQ(r.users, std::vector<string>{string("nobody")});
    // A host nobody knows: refused, and nothing changes; nobody may not change it.
    ch = new QwChangeReservationParms;
    ch->id = Reservations::id(1);
    ch->request_type = QwChangeReservationParms::ADD_HOSTS;
    ch->host_list.insert(string("nowhere"));
    EXPECT_EQ(t.send(OWNER, AllCommands::ChangeReservation, ch), -11);
    ch = new QwChangeReservationParms;
    ch->id = Reservations::id(1);
    ch->duration_mark = QwChangeReservationParms::DURATION_RELATIVE;
    ch->duration = 60;
    EXPECT_EQ(t.send(OTHER, AllCommands::ChangeReservation, ch), -19);
    ch = new QwChangeReservationParms;
    ch->id = Reservations::id(1);
    ch->duration_mark = QwChangeReservationParms::DURATION_RELATIVE;
    ch->duration = 60;
    EXPECT_EQ(t.send(OWNER, AllCommands::ChangeReservation, ch), 0);
    ASSERT_TRUE(t.lastChange(Reservations::id(1), 3, &r));
    EXPECT_EQ(r.duration, 2 * kHour + 60);
    EXPECT_EQ(r.reserved_nodes, std::vector<string>{string("node05")});

    // A daily reservation of one machine from eight hours on, while node02
    // and node05 are held for the whole of its first days, node03 at its
    // second occurrence and node04 at its third: no machine serves every
    // occurrence, so one of them carries the other machine as an alternate.
    const int64_t first = now + 8 * kHour - (now % 60);
    std::tm tm{};
    const time_t at = static_cast<time_t>(first);
    localtime_r(&at, &tm);
    const std::string text = std::to_string(tm.tm_min) + " " + std::to_string(tm.tm_hour) + " * * *";
    RecurringSchedule s;
    ASSERT_TRUE(s.set(string(text.c_str()), first));
    QwMakeReservationParms* wide = t.hosts(2, first - kHour, {"node02", "node05"});
    wide->duration = static_cast<int32_t>(4 * 86400);
    ASSERT_EQ(t.make(wide), 0) << t.c.road().log();
    ASSERT_EQ(t.make(t.hosts(3, s.timeAtIndex(1), {"node03"})), 0) << t.c.road().log();
    ASSERT_EQ(t.make(t.hosts(5, s.timeAtIndex(2), {"node04"})), 0) << t.c.road().log();
    QwMakeReservationParms* daily = t.request(4, first);
    daily->schedule = text;
    daily->expiration = first + 3 * 86400;
    ASSERT_EQ(t.make(daily), 0) << t.c.road().log();
    Reservation d;
    ASSERT_TRUE(t.lastChange(Reservations::id(4), 1, &d)) << t.c.road().log();
    ASSERT_EQ(d.reserved_nodes.size(), 1u);
    ASSERT_EQ(d.alternates().size(), 1u);
    const bool onThree = d.reserved_nodes[0] == string("node03");
    EXPECT_EQ(d.alternates()[0].time, s.timeAtIndex(onThree ? 1 : 2));
    EXPECT_EQ(d.alternates()[0].machines,
              std::vector<string>{string(onThree ? "node04" : "node03")});

    // One later occurrence, then the whole series.
    auto* rm = new QwRemoveReservationParms;
    rm->ids.insert(string((Reservations::id(4) + ".3").c_str()));
    EXPECT_EQ(t.send(OWNER, AllCommands::RemoveReservation, rm), 0);
    ASSERT_TRUE(e2e::pollFor([&] { return !t.removals().empty(); })) << t.c.road().log();
    EXPECT_EQ(t.removals().front(), Reservations::id(4) + ":3");
    rm = new QwRemoveReservationParms;
    rm->ids.insert(string(Reservations::id(4).c_str()));
    EXPECT_EQ(t.send(ADMIN, AllCommands::RemoveReservation, rm), 0);
    ASSERT_TRUE(e2e::pollFor([&] { return t.removals().size() >= 3; })) << t.c.road().log();
    EXPECT_EQ(t.removals()[1], Reservations::id(4) + ".0:0");
    EXPECT_EQ(t.removals()[2], Reservations::id(4));
}

// The owning group of a new reservation brings that group's limits and
// rights: a user names one of the groups the relayed user belongs to, an
// administrator any. A refused request makes nothing.
TEST(ReservationRequestsProcess, TheOwningGroupIsOneOfTheRelayedUsersGroups) {
    if (!e2e::runningAsRoot()) GTEST_SKIP() << "the other users' credentials need root";
    Reservations t;
    ASSERT_TRUE(t.start()) << t.c.road().log();
    const int64_t later = ::time(nullptr) + 2 * kHour;
    struct Case {
        e2e::Who who;
        const char* group;
        int answer;
    };
    const Case cases[] = {
        {OWNER, "No_Group", 0}, {OWNER, "bin", 0}, {OWNER, "sys", -19}, {ADMIN, "sys", 0}};
    int number = 10;
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(k.group) + (k.who == ADMIN ? " by root" : " by bin"));
        const qwpeers::SimRequester& as = t.c.user(k.who);
        ++number;
        QwMakeReservationParms* p = t.request(number, later + number * kHour);
        p->owner = as.name.c_str();
        p->group = k.group;
        const int answer = t.c.road()
                               .schedd()
                               .send(AllCommands::MakeReservation,
                                     qwpeers::relayedMakeRequest(as.uid, as.gid, as.name, p))
                               .ack();
        EXPECT_EQ(answer, k.answer) << t.c.road().log();
        Reservation r;
        if (k.answer == 0) {
            ASSERT_TRUE(t.lastChange(Reservations::id(number), 1, &r)) << t.c.road().log();
            EXPECT_EQ(r.group, string(k.group));
        }
    }
    EXPECT_TRUE(t.c.road().n().waitLine(
        e2e::quoted("the request names the group sys, but bin is no member of it")))
        << t.c.road().log();
    // Only the reservations made reached the schedd.
    size_t changes = 0;
    for (const ReceivedConversation& o : t.c.road().schedd().orders())
        if (o.number() == AllCommands::ChangeReservation) ++changes;
    EXPECT_EQ(changes, 3u);
}

// Another user's step is neither bound nor unbound: the request is refused
// as the log says, and the binding stays.
TEST(ReservationRequestsProcess, AnotherUsersStepIsNotUnbound) {
    if (!e2e::runningAsRoot()) GTEST_SKIP() << "the other users' credentials need root";
    Reservations t;
    ASSERT_TRUE(t.start()) << t.c.road().log();
    ASSERT_EQ(t.make(t.hosts(1, ::time(nullptr) + 2 * kHour, {"node02"})), 0)
        << t.c.road().log();
    qwpeers::SimJob job = e2e::commandJob(5, e2e::STAYS_IDLE, "bin");
    ASSERT_EQ(t.c.road().schedd().jobNew({job}).ack(), 1);
    ASSERT_TRUE(t.c.road().n().waitLine(
        e2e::quoted("Step " + job.stepId(0) + " added to global_steppath.")))
        << t.c.road().log();
    auto bindCount = [&] {
        size_t n = 0;
        for (const ReceivedConversation& o : t.c.road().schedd().orders())
            if (o.number() == AllCommands::JobBind) ++n;
        return n;
    };
    auto request = [&](bool unbind) {
        auto* b = new QwBindParms;
        b->steps.insert(string(job.stepId(0).c_str()));
        if (unbind)
            b->unbind = 1;
        else
            b->reservation_id = Reservations::id(1);
        return b;
    };
    EXPECT_EQ(t.send(OWNER, AllCommands::JobBind, request(false)), 0);
    ASSERT_TRUE(e2e::pollFor([&] { return bindCount() == 1; })) << t.c.road().log();
    EXPECT_EQ(t.send(OTHER, AllCommands::JobBind, request(true)), -19);
    EXPECT_TRUE(t.c.road().n().waitLine(
        e2e::quoted("nobody has no permission to bind or unbind step " + job.stepId(0))))
        << t.c.road().log();
    // The owner's unbind is the next order: the refused one sent none.
    EXPECT_EQ(t.send(OWNER, AllCommands::JobBind, request(true)), 0);
    ASSERT_TRUE(e2e::pollFor([&] { return bindCount() >= 2; })) << t.c.road().log();
    EXPECT_EQ(bindCount(), 2u);
    qwpeers::SimJobBind last;
    for (const ReceivedConversation& o : t.c.road().schedd().orders())
        if (o.number() == AllCommands::JobBind && !o.records.empty())
            SimSchedd::parseJobBind(o.records.front(), &last);
    EXPECT_EQ(last.step, job.stepId(0));
    EXPECT_EQ(last.reservation, "");
}

}  // namespace
