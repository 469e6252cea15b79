// Placement inside a firm reservation across real processes: a real
// Quern_negotiator with four machines of two starters (node02 to node05),
// its schedd simulated, and a reservation of node05 alone, the last machine
// of the server list. Steps bound firm to it by every placement method run
// on node05 or keep waiting when node05 cannot hold them (a host list that
// names another host among them); a step not bound to it that would outlast
// its start runs elsewhere.
#include <gtest/gtest.h>

#include <ctime>
#include <functional>
#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "api/ReservationParms.h"
#include "e2e/support/CommandCluster.h"
#include "e2e/support/NegotiatorFixture.h"
#include "peers/SimReservationRequests.h"
#include "peers/SimSchedd.h"
#include "util/Element.h"

namespace {

using e2e::CommandCluster;
using e2e::OWNER;

constexpr int64_t kHour = 3600;

const char* const kUsers = "bin: type = user\n    max_reservations = 20\n";

std::map<std::string, std::string> reservationKeywords() {
    return {{"RESERVATION_SETUP_TIME", "0"}, {"RESERVATION_MIN_ADVANCE_TIME", "0"}};
}

// bin's reservation of the named hosts for an hour from start, made as the
// schedd relays it: 0 when it was made.
int reserveHosts(CommandCluster& c, int number, int64_t start, const std::vector<const char*>& hosts) {
    auto* p = new QwMakeReservationParms;
    p->start_time = start;
    p->duration = static_cast<int32_t>(kHour);
    p->request_type = QwMakeReservationParms::BY_HOSTLIST;
    for (const char* h : hosts) p->host_list.insert(string(h));
    p->owner = "bin";
    p->group = "No_Group";
    p->schedd_host = "node01";
    p->submit_host = "node01";
    p->reservation_number = number;
    const qwpeers::SimRequester& bin = c.user(OWNER);
    return c.road()
        .schedd()
        .send(AllCommands::MakeReservation,
              qwpeers::relayedMakeRequest(bin.uid, bin.gid, bin.name, p))
        .ack();
}

// Every start the schedd was ordered: "step: machine machine...".
std::string starts(CommandCluster& c) {
    std::string out;
    for (const qwpeers::SimRun& run : c.road().schedd().runs()) {
        out += run.order.step + ":";
        for (const auto& [machine, use] : run.order.machines) out += " " + machine;
        out += "\n";
    }
    return out;
}

// The cluster started, and node02 to node05 on the server list.
void startWithMachinesListed(CommandCluster& c) {
    ASSERT_TRUE(c.start({})) << c.road().log();
    for (int i = 2; i <= 5; ++i)
        ASSERT_TRUE(
            c.road().n().waitLine("Adding machine " + e2e::machineName(i) + " to server list"))
            << c.road().log();
}

// count machines, node02 on, taken by hour-long steps of bin (jobs 100 on,
// two tasks each) until the test ends their runs; fillers, their jobs.
void fill(CommandCluster& c, int count, std::vector<qwpeers::SimJob>& fillers) {
    for (int i = 0; i < count; ++i) {
        qwpeers::SimJob j = e2e::commandJob(100 + i, e2e::RUNS_LONG, "bin");
        j.steps[0].nodes[0].initiators = j.steps[0].nodes[0].tasks = 2;
        fillers.push_back(j);
    }
    ASSERT_EQ(c.road().schedd().jobNew(fillers).ack(), 1) << c.road().log();
    ASSERT_TRUE(e2e::pollFor([&] { return c.road().schedd().runs().size() >= fillers.size(); }))
        << starts(c) << c.road().log();
}

std::vector<std::string> ranOn(CommandCluster& c, const std::string& step) {
    std::vector<std::string> out;
    for (const qwpeers::SimRun& run : c.road().schedd().runs())
        if (run.order.step == step)
            for (const auto& [machine, use] : run.order.machines) out.push_back(machine);
    return out;
}

enum Where { IN_RESERVATION, WAITS, OUTSIDE };

// Until two cycles have looked at each job's step where it waits: a bind
// before the step is filed would bind nothing, and a step bound before a
// cycle began after its arrival would keep the mark of a new arrival,
// which only the wait queues' steps lose.
void waitDecidedOnce(CommandCluster& c, const std::vector<qwpeers::SimJob>& jobs) {
    for (const qwpeers::SimJob& j : jobs) {
        const std::string looked =
            e2e::quoted("BF PR: do_dispatching considering " + j.stepId(0)) + "\\s*$";
        ASSERT_TRUE(e2e::pollFor([&] { return c.road().n().countMatching(looked) >= 2; },
                                 2 * e2e::NegotiatorFixture::kWaitMs))
            << looked << "\n"
            << c.road().log();
    }
}

struct BoundCase {
    const char* what;
    std::function<void(qwpeers::SimStep&)> shape;
    bool bound;
    // On node05 alone, never, or on one machine that is not node05.
    Where where;
};

void tasksBy(qwpeers::SimStep& s, int tasks, int blocking) {
    s.nodes[0].minInstances = s.nodes[0].maxInstances = tasks;
    s.blocking = blocking;
}

void geometry(qwpeers::SimStep& s, const char* text, int sets, int tasksPerSet) {
    s.taskGeometry = text;
    qwpeers::SimNode set;
    set.initiators = set.tasks = tasksPerSet;
    s.nodes.assign(static_cast<size_t>(sets), set);
}

TEST(ReservationPlacementProcess, EveryMethodBoundFirmRunsInsideItsReservationOrWaits) {
    if (!e2e::runningAsRoot()) GTEST_SKIP() << "bin's reservation needs root";
    const std::vector<BoundCase> cases = {
        {"by nodes", [](qwpeers::SimStep&) {}, true, IN_RESERVATION},
        {"blocking 2", [](qwpeers::SimStep& s) { tasksBy(s, 2, 2); }, true, IN_RESERVATION},
        {"packed", [](qwpeers::SimStep& s) { tasksBy(s, 2, 1); }, true, IN_RESERVATION},
        {"task geometry", [](qwpeers::SimStep& s) { geometry(s, "{(0,1)}", 1, 2); }, true,
         IN_RESERVATION},
        {"4 tasks by blocking 2", [](qwpeers::SimStep& s) { tasksBy(s, 4, 2); }, true, WAITS},
        {"geometry 2x2", [](qwpeers::SimStep& s) { geometry(s, "{(0,1) (2,3)}", 2, 2); }, true,
         WAITS},
        {"host list inside", [](qwpeers::SimStep& s) { s.hostList = {"node05"}; }, true,
         IN_RESERVATION},
        {"host list outside", [](qwpeers::SimStep& s) { s.hostList = {"node04"}; }, true, WAITS},
        {"unbound, blocking 2, outlasting the start",
         [](qwpeers::SimStep& s) {
             tasksBy(s, 2, 2);
             s.wallHard = s.wallSoft = 2 * kHour;
         },
         false, OUTSIDE},
    };

    CommandCluster c("backfill", reservationKeywords(), kUsers);
    ASSERT_NO_FATAL_FAILURE(startWithMachinesListed(c));
    // node05 from six seconds on: a start that has passed when the request
    // arrives is refused, the lead leaves a loaded machine time for the way.
    ASSERT_EQ(reserveHosts(c, 1, ::time(nullptr) + 6, {"node05"}), 0) << c.road().log();
    const std::string rid = "node01.1.r";

    // node02 to node04 taken until the test ends their runs (the
    // reservation keeps these hour-long steps off node05), so that no step
    // can start before it is bound.
    std::vector<qwpeers::SimJob> fillers;
    ASSERT_NO_FATAL_FAILURE(fill(c, 3, fillers));

    std::vector<qwpeers::SimJob> jobs;
    size_t runs = fillers.size();
    auto* bind = new QwBindParms;
    bind->reservation_id = rid;
    bind->binding_method = QwBindParms::FIRM;
    for (size_t i = 0; i < cases.size(); ++i) {
        qwpeers::SimJob j = e2e::commandJob(static_cast<int>(i) + 1, e2e::RUNS_SHORT, "bin");
        qwpeers::SimStep& s = j.steps[0];
        s.wallHard = s.wallSoft = 60;
        s.runMs = 300;
        cases[i].shape(s);
        jobs.push_back(j);
        if (cases[i].bound) bind->steps.insert(string(j.stepId(0).c_str()));
        if (cases[i].where != WAITS) ++runs;
    }
    ASSERT_EQ(c.road().schedd().jobNew(jobs).ack(), 1) << c.road().log();
    waitDecidedOnce(c, jobs);
    const qwpeers::SimCommandReply bound = c.send(OWNER, AllCommands::JobBind, *bind);
    Element::discard(bind);
    ASSERT_EQ(bound.value, 0) << c.road().log();
    for (const qwpeers::SimJob& j : fillers) ASSERT_TRUE(c.road().schedd().endRunNow(j.stepId(0)));
    ASSERT_TRUE(c.road().schedd().waitRunsDone(runs, 4 * e2e::NegotiatorFixture::kWaitMs))
        << starts(c) << c.road().log();

    // The steps that cannot fit were looked at again in two placements after
    // the others ran, and still did not start.
    // (a step that started anyway is reported below).
    struct Waiting {
        std::string step;
        std::string attempt;
        int seen;
    };
    std::vector<Waiting> waiting;
    for (size_t i = 0; i < cases.size(); ++i) {
        if (cases[i].where != WAITS) continue;
        const std::string step = jobs[i].stepId(0);
        const std::string attempt =
            e2e::quoted("Attempting fabric number 0 [0] for step " + step + ".");
        waiting.push_back({step, attempt, c.road().n().countMatching(attempt)});
    }
    for (const Waiting& w : waiting) {
        ASSERT_TRUE(e2e::pollFor(
            [&] {
                return c.road().n().countMatching(w.attempt) >= w.seen + 2 ||
                       !ranOn(c, w.step).empty();
            },
            2 * e2e::NegotiatorFixture::kWaitMs))
            << w.attempt << "\n"
            << c.road().log();
    }
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].what);
        const std::vector<std::string> on = ranOn(c, jobs[i].stepId(0));
        if (cases[i].where == IN_RESERVATION) {
            EXPECT_EQ(on, std::vector<std::string>{"node05"});
        } else if (cases[i].where == WAITS) {
            EXPECT_TRUE(on.empty()) << ::testing::PrintToString(on);
        } else {
            ASSERT_EQ(on.size(), 1u);
            EXPECT_NE(on[0], "node05");
        }
    }
    EXPECT_TRUE(c.road().startd().overcommits().empty()) << c.road().startd().overcommits().front();
}

// The over-commit invariant beside a reservation: node04 and node05
// reserved, a randomised mix of every method, some steps bound firm to it
// and the others not, some host lists naming a machine on the other side.
// Bound steps run on node04 and node05 alone, the others on node02 and
// node03 (they would outlast the reservation's start), a host list naming
// the other side never runs, and no machine ever holds more than it has.
// QW_PLACEMENT_SEED repeats a run.
TEST(ReservationPlacementProcess, ARandomisedMixBesideAReservationNeverOvercommits) {
    if (!e2e::runningAsRoot()) GTEST_SKIP() << "bin's reservation needs root";
    unsigned seed = std::random_device{}();
    if (const char* v = std::getenv("QW_PLACEMENT_SEED")) seed = static_cast<unsigned>(std::stoul(v));
    SCOPED_TRACE("QW_PLACEMENT_SEED=" + std::to_string(seed));
    std::mt19937 rng(seed);
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };

    CommandCluster c("backfill", reservationKeywords(), kUsers);
    ASSERT_NO_FATAL_FAILURE(startWithMachinesListed(c));
    ASSERT_EQ(reserveHosts(c, 1, ::time(nullptr) + 6, {"node04", "node05"}), 0)
        << c.road().log();
    // node02 and node03 taken until the steps are bound (as above).
    std::vector<qwpeers::SimJob> fillers;
    ASSERT_NO_FATAL_FAILURE(fill(c, 2, fillers));

    const std::set<std::string> inside = {"node04", "node05"};
    const std::set<std::string> outside = {"node02", "node03"};
    std::vector<qwpeers::SimJob> jobs;
    std::set<std::string> boundSteps, never;
    auto* bind = new QwBindParms;
    bind->reservation_id = "node01.1.r";
    bind->binding_method = QwBindParms::FIRM;
    // Fewer idle steps than the example cluster lets one user have at once
    // (maxidle 10).
    for (int i = 0; i < 8; ++i) {
        qwpeers::SimJob j = e2e::commandJob(i + 1, e2e::RUNS_SHORT, "bin");
        qwpeers::SimStep& s = j.steps[0];
        const bool bound = pick(0, 1) == 1;
        s.wallHard = s.wallSoft = 60;
        s.runMs = pick(50, 300);
        // Every shape fits two machines of two starters.
        switch (pick(0, 4)) {
            case 0:
                s.nodes[0].minInstances = s.nodes[0].maxInstances = pick(1, 2);
                s.nodes[0].initiators = s.nodes[0].tasks = pick(1, 2);
                break;
            case 1:
                tasksBy(s, pick(2, 4), 2);
                break;
            case 2:
                tasksBy(s, pick(1, 4), 1);
                break;
            case 3:
                geometry(s, "{(0) (1)}", 2, 1);
                s.nodes[0].initiators = s.nodes[0].tasks = pick(1, 2);
                break;
            default: {
                s.jobType = 1;
                const std::set<std::string>& own = bound ? inside : outside;
                const std::set<std::string>& other = bound ? outside : inside;
                const bool strays = pick(0, 3) == 0;
                s.hostList = {*own.begin()};
                s.hostList.push_back(strays ? *other.begin() : *own.rbegin());
                s.nodes.assign(2, qwpeers::SimNode{});
                if (strays) never.insert(j.stepId(0));
                break;
            }
        }
        if (bound) {
            bind->steps.insert(string(j.stepId(0).c_str()));
            boundSteps.insert(j.stepId(0));
        }
        jobs.push_back(j);
    }
    ASSERT_EQ(c.road().schedd().jobNew(jobs).ack(), 1) << c.road().log();
    waitDecidedOnce(c, jobs);
    const qwpeers::SimCommandReply answer = c.send(OWNER, AllCommands::JobBind, *bind);
    Element::discard(bind);
    ASSERT_EQ(answer.value, 0) << c.road().log();
    for (const qwpeers::SimJob& j : fillers) ASSERT_TRUE(c.road().schedd().endRunNow(j.stepId(0)));
    const size_t runs = fillers.size() + jobs.size() - never.size();
    ASSERT_TRUE(c.road().schedd().waitRunsDone(runs, 4 * e2e::NegotiatorFixture::kWaitMs))
        << starts(c) << c.road().log();

    for (const qwpeers::SimJob& j : jobs) {
        const std::string step = j.stepId(0);
        SCOPED_TRACE(step);
        const std::vector<std::string> on = ranOn(c, step);
        if (never.count(step)) {
            EXPECT_TRUE(on.empty()) << ::testing::PrintToString(on);
            continue;
        }
        const std::set<std::string>& allowed = boundSteps.count(step) ? inside : outside;
        for (const std::string& m : on) EXPECT_TRUE(allowed.count(m)) << m;
    }
    EXPECT_TRUE(c.road().startd().overcommits().empty())
        << ::testing::PrintToString(c.road().startd().overcommits());
}

}  // namespace
