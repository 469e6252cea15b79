// Steps bound to a reservation start inside it once it is active, whichever
// road bound them, against a real Quern_negotiator with its simulated schedd
// taking the users' submissions and make requests: a step submitted on
// hold, bound with qwbind and released; the job of qwmkres -f held by its
// file and released; a step that arrives already bound, before any cycle
// saw it. While a bound step waits in an active reservation, qwq -s does
// not say that the reservation is not active yet.
#include <gtest/gtest.h>

#include <ctime>
#include <regex>
#include <string>
#include <vector>

#include "api/ReservationParms.h"
#include "e2e/support/Commands.h"
#include "e2e/support/CommandCluster.h"
#include "e2e/support/NegotiatorFixture.h"
#include "model/Job.h"
#include "model/Reservation.h"
#include "model/Step.h"
#include "peers/RunProgram.h"
#include "peers/SimReservationRequests.h"
#include "peers/SimSchedd.h"
#include "peers/SimSubmissions.h"
#include "util/Element.h"

namespace {

using e2e::CommandCluster;
using qwpeers::ReceivedConversation;
using qwpeers::SimSchedd;

constexpr int64_t kHour = 3600;

class BoundSteps {
  public:
    BoundSteps()
        : c("backfill",
            {{"RESERVATION_SETUP_TIME", "0"},
             {"RESERVATION_MIN_ADVANCE_TIME", "0"},
             {"QUERN_ADMIN", "quern"}},
            "root: type = user\n    max_reservations = 20\n"),
          relay(c.road().schedd()) {
        Reservation::registerFactory();
    }

    bool start() {
        if (!c.start({})) return false;
        for (int i = 2; i <= 5; ++i)
            if (!c.road().n().waitLine("Adding machine " + e2e::machineName(i) + " to server list"))
                return false;
        return true;
    }

    // root's reservation of node02 for an hour from start, numbered
    // number, as the schedd relays the make request.
    int make(int number, int64_t start) {
        qwpeers::SimRequester as;
        if (!qwpeers::SimRequester::lookup("root", as)) return -99;
        auto* p = new QwMakeReservationParms;
        p->start_time = start;
        p->duration = static_cast<int32_t>(kHour);
        p->request_type = QwMakeReservationParms::BY_HOSTLIST;
        p->host_list.insert(string("node02"));
        p->owner = "root";
        p->group = "No_Group";
        p->schedd_host = "node01";
        p->submit_host = "node01";
        p->reservation_number = number;
        return c.road()
            .schedd()
            .send(AllCommands::MakeReservation,
                  qwpeers::relayedMakeRequest(as.uid, as.gid, as.name, p))
            .ack();
    }
    static std::string id(int number) { return "node01." + std::to_string(number) + ".r"; }

    // Waits until qwqres lists the reservation active.
    bool active(const std::string& rid) {
        return e2e::pollFor([&] { return stillActive(rid); }, 30000, 200);
    }
    bool known(const std::string& step) {
        return c.road().n().waitLine(e2e::quoted("Step " + step + " added to global_steppath."));
    }

    qwpeers::ProgramResult run(const std::string& program, const std::vector<std::string>& args) {
        return e2e::runCommand(c.road().n().configPath(), program, args);
    }
    // A job command file of one step of ten minutes, on hold or not; its
    // path.
    std::string jobFile(const std::string& name, bool held, int machines = 1) {
        const std::string path = c.road().n().configPath() + "." + name;
        e2e::spill(path, "executable = /bin/sleep\narguments = 1\njob_type = parallel\n" +
                             std::string(held ? "hold = user\n" : "") +
                             "nodes = " + std::to_string(machines) +
                             "\nwall_clock_limit = 00:10:00\n");
        return path;
    }
    // Submits the file with qwsubmit; the job's id, empty on failure.
    std::string submit(const std::string& path) {
        qwpeers::ProgramResult r = run("qwsubmit", {path});
        std::smatch m;
        if (!r.ended || r.status != 0 ||
            !std::regex_search(r.out, m,
                               std::regex("The job \"(node01\\.[0-9]+)\" has been submitted")))
            return "";
        return m[1];
    }

    bool boundOrder(const std::string& step, const std::string& rid) {
        return e2e::pollFor([&] {
            for (const ReceivedConversation& o : c.road().schedd().orders()) {
                qwpeers::SimJobBind b;
                if (o.number() == AllCommands::JobBind && !o.records.empty() &&
                    SimSchedd::parseJobBind(o.records.front(), &b) && b.step == step &&
                    b.reservation == rid)
                    return true;
            }
            return false;
        });
    }
    // The machines the schedd was told to start the step on, once it was.
    std::vector<std::string> ranOn(const std::string& step) {
        std::vector<std::string> out;
        e2e::pollFor([&] {
            for (const qwpeers::SimRun& r : c.road().schedd().runs())
                if (r.order.step == step)
                    for (const auto& [machine, use] : r.order.machines) out.push_back(machine);
            return !out.empty();
        });
        return out;
    }
    // Whether the reservation is still listed active.
    bool stillActive(const std::string& rid) {
        qwpeers::ProgramResult r = run("qwqres", {"-l", "-R", rid});
        return r.status == 0 && r.out.find("           Status: ACTIVE\n") != std::string::npos;
    }

    CommandCluster c;
    qwpeers::SimSubmissions relay;
};

TEST(ReservationBoundSteps, AStepHeldBoundAndReleasedRunsInsideTheActiveReservation) {
    if (!e2e::runningAsRoot()) GTEST_SKIP() << "the schedd relays for root";
    BoundSteps t;
    ASSERT_TRUE(t.start()) << t.c.road().log();
    // The start leaves a loaded machine seconds for the request's way.
    ASSERT_EQ(t.make(50, ::time(nullptr) + 10), 0) << t.c.road().log();
    const std::string rid = BoundSteps::id(50);
    const std::string job = t.submit(t.jobFile("held.cmd", true));
    ASSERT_FALSE(job.empty()) << t.c.road().log();
    const std::string step = job + ".0";
    ASSERT_TRUE(t.known(step)) << t.c.road().log();

    qwpeers::ProgramResult r = t.run("qwbind", {"-R", "50", step});
    ASSERT_EQ(r.status, 0) << r.out << r.err << t.c.road().log();
    ASSERT_TRUE(t.boundOrder(step, rid)) << t.c.road().log();
    ASSERT_TRUE(t.active(rid)) << t.c.road().log();
    r = t.run("qwhold", {"-r", step});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(t.ranOn(step), std::vector<std::string>{"node02"}) << t.c.road().log();
    EXPECT_TRUE(t.stillActive(rid));
}

// qwmkres -f binds the job of the file; held by its file, it waits until
// its owner releases it into the active reservation.
TEST(ReservationBoundSteps, TheHeldJobOfAReservationMadeForItRunsInsideOnceReleased) {
    if (!e2e::runningAsRoot()) GTEST_SKIP() << "the schedd relays for root";
    BoundSteps t;
    ASSERT_TRUE(t.start()) << t.c.road().log();
    qwpeers::ProgramResult made = t.run(
        "qwmkres",
        {"-t", e2e::when(::time(nullptr) + 2 * kHour), "-d", "60", "-f", t.jobFile("reserved.cmd", true)});
    ASSERT_EQ(made.status, 0) << made.out << made.err << t.c.road().log();
    std::smatch m;
    ASSERT_TRUE(std::regex_search(
        made.out, m,
        std::regex("The reservation (node01\\.[0-9]+\\.r) has been successfully made\\.\n"
                   "qwmkres: The job \"(node01\\.[0-9]+)\" has been submitted")))
        << made.out;
    const std::string rid = m[1], step = std::string(m[2]) + ".0";
    ASSERT_TRUE(t.boundOrder(step, rid)) << t.c.road().log();
    // Its start moved to a few seconds from now.
    auto* ch = new QwChangeReservationParms;
    ch->id = rid.c_str();
    ch->start_change = QwChangeReservationParms::START_ABSOLUTE;
    ch->start_value = ::time(nullptr) + 10;
    const int changed = t.c.send(e2e::ADMIN, AllCommands::ChangeReservation, *ch).value;
    Element::discard(ch);
    ASSERT_EQ(changed, 0) << t.c.road().log();
    ASSERT_TRUE(t.active(rid)) << t.c.road().log();
    qwpeers::ProgramResult r = t.run("qwhold", {"-r", step});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const std::vector<std::string> on = t.ranOn(step);
    ASSERT_EQ(on.size(), 1u) << t.c.road().log();
    qwpeers::ProgramResult listed = t.run("qwqres", {"-l", "-R", rid});
    EXPECT_NE(listed.out.find("                   " + on[0] + "\n"), std::string::npos)
        << listed.out;
    EXPECT_TRUE(t.stillActive(rid));
}

// A step that arrives bound goes straight into its reservation's queue; it
// starts there in the cycles that follow. One that the reservation cannot
// hold waits, and qwq -s says why: not that the reservation is not active.
TEST(ReservationBoundSteps, AStepThatArrivesBoundStartsAndOneTooBigIsToldWhyItWaits) {
    if (!e2e::runningAsRoot()) GTEST_SKIP() << "the schedd relays for root";
    BoundSteps t;
    ASSERT_TRUE(t.start()) << t.c.road().log();
    const int64_t start = ::time(nullptr) + 10;
    ASSERT_EQ(t.make(60, start), 0) << t.c.road().log();
    const std::string rid = BoundSteps::id(60);

    // Held and bound while the reservation waits: the big one (five
    // machines, more than the cluster has) is told the reservation is not
    // active yet; it is released once it is.
    const std::string big = t.submit(t.jobFile("big.cmd", true, 5)) + ".0";
    ASSERT_TRUE(t.known(big)) << t.c.road().log();
    qwpeers::ProgramResult r = t.run("qwbind", {"-R", "60", big});
    ASSERT_EQ(r.status, 0) << r.out << r.err << t.c.road().log();
    ASSERT_TRUE(t.boundOrder(big, rid)) << t.c.road().log();
    ASSERT_TRUE(t.active(rid)) << t.c.road().log();
    r = t.run("qwhold", {"-r", big});
    ASSERT_EQ(r.status, 0) << r.out << r.err;

    // As a schedd re-sends a bound job: the step already carries the
    // reservation.
    qwpeers::SimJob spec = e2e::commandJob(70, e2e::RUNS_SHORT, "root");
    spec.steps[0].wallHard = spec.steps[0].wallSoft = 600;
    Job* job = qwpeers::buildJob(spec);
    job->firstStep()->setReservationId(string(rid.c_str()));
    ASSERT_EQ(t.c.road().schedd().jobNew(std::vector<Job*>{job}).ack(), 1) << t.c.road().log();
    delete job;
    EXPECT_EQ(t.ranOn(spec.stepId(0)), std::vector<std::string>{"node02"}) << t.c.road().log();

    // The big one's reason, once a cycle has decided it inside.
    std::string out;
    EXPECT_TRUE(e2e::pollFor([&] {
        out = t.run("qwq", {"-s", big}).out;
        return out.find("Considered for scheduling at") != std::string::npos &&
               out.find("not active yet") == std::string::npos;
    })) << out;
    EXPECT_EQ(out.find("can only start after the reservation becomes active"), std::string::npos)
        << out;
    EXPECT_TRUE(t.stillActive(rid));
}

}  // namespace
