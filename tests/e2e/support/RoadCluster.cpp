/*
 * Runs a real negotiator against a simulated schedd and startd and checks what became of the jobs.
 * The constructor lets the peers listen, then writes their ports into the administration file;
 * start() launches the daemon, tells each peer where to reach it, and resets the schedd before the
 * machines report. The static helpers make administration text, machine lines and jobs that agree
 * on node01 as the schedd and node02 onwards as the machines. Expectations are then checked
 * against both the daemon's log and the peers' own records.
 */
#include "e2e/support/RoadCluster.h"

#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <sstream>

#include "config/QwCluster.h"
#include "e2e/support/PeerSetup.h"

namespace e2e {

// Pads to two digits: 7 gives node07, 17 gives node17, 100 gives node100. The size test comes
// first because the unsigned subtraction would wrap for longer numbers.
std::string machineName(int i) {
    std::string n = std::to_string(i);
    return "node" + std::string(n.size() < 2 ? 2 - n.size() : 0, '0') + n;
}

RoadCluster::RoadCluster(const std::string& scheduler, const std::string& machines,
                         const AdminText& admin,
                         const std::map<std::string, std::string>& keywords)
    : schedd_("node01") {
    // Both peers must be listening before the administration file is written below, since their
    // ports go into it.
    EXPECT_TRUE(schedd_.listen(0));
    EXPECT_TRUE(startd_.listen(0));
    schedd_.setScript(answerReset());
    schedd_.setStartd(&startd_);
    // A flushed machine's runs are vacated by the schedd that plays them.
    startd_.setVacateHook(
        [this](const std::string&, const std::string& step) { schedd_.vacate(step); });
    schedd_.setDefaultRunMs(20);
    std::map<std::string, std::string> settings{{"SCHEDULER_TYPE", scheduler},
                                                {"MAX_CM_CYCLE_DELAY", "1"},
                                                {"MIN_CM_CYCLE_DELAY", "0"},
                                                {"CM_DEBUG", "params dispatch"}};
    // Assigned after the defaults, so a caller's value replaces the one above.
    for (const auto& [k, v] : keywords) settings[k] = v;
    n_.writeConfig(settings);
    // Read back only after writeConfig, which has already put the simulated master's port into
    // this text.
    const std::string example = slurp(n_.adminPath());
    spill(n_.adminPath(), admin ? admin(example, schedd_.port(), startd_.port())
                                : withPeerPorts(example, schedd_.port(), startd_.port(), true));
    std::string error;
    EXPECT_TRUE(startd_.addMachines(machines, &error)) << error;
    // The startd holds the machines to what the cluster floats as well.
    auto floating = settings.find("FLOATING_RESOURCES");
    // The lookup is by the upper-case spelling, so the startd learns the totals only from a
    // keyword given that way.
    if (floating != settings.end()) {
        std::vector<FloatingResource> list;
        std::string why;
        EXPECT_TRUE(QwCluster::parseFloatingResources(floating->second, list, &why)) << why;
        std::map<std::string, int64_t> totals;
        for (const FloatingResource& f : list) totals[f.name] = f.total;
        startd_.setFloating(totals);
    }
}

RoadCluster::~RoadCluster() {
    // The startd goes first, as its vacate hook calls into schedd_.
    startd_.stop();
    schedd_.stop();
}

bool RoadCluster::start(const std::vector<std::string>& env) {
    if (!n_.start({}, env) || !n_.waitListening()) return false;
    // The peers talk to different ports: the schedd to the manager's, the startd to the
    // collector's.
    schedd_.setCentralManager("127.0.0.1", n_.cmPort());
    startd_.setCentralManager("127.0.0.1", n_.collectorPort());
    // Reports begin only once the daemon itself has logged the schedd as up, not merely when the
    // reset returns.
    if (!schedd_.scheddReset() ||
        !n_.waitLine("Schedd on machine node01 is up", NegotiatorFixture::kWaitMs))
        return false;
    startd_.startReporting(200);
    return true;
}

RoadCluster::AdminText RoadCluster::adminFor(int count) {
    return [count](const std::string& example, int scheddPort, int startdPort) {
        // Takes the first master_port of the example; without one the port stays 0.
        std::smatch m;
        std::string master = "0";
        if (std::regex_search(example, m, std::regex(R"(master_port\s*=\s*([0-9]+))")))
            master = m[1];
        std::ostringstream a;
        a << "default: type = machine\n    address = 127.0.0.1\n    run_startd = true\n"
          << "    startd_port = " << startdPort << "\n    master_port = " << master << "\n"
          << "node01: type = machine\n    central_manager = true\n    run_schedd = true\n"
          << "    run_startd = false\n    schedd_port = " << scheddPort << "\n";
        // A count of 3 names node02 to node04; these stanzas give only a type and leave address
        // and ports to the default one.
        for (int i = 2; i < 2 + count; ++i) a << machineName(i) << ": type = machine\n";
        a << "default: type = class\n    maxjobs = -1\n"
          << "small: type = class\n    priority = 50\n"
          << "default: type = user\n    maxqueued = 1000\n    maxjobs = -1\n"
          << "default: type = group\n    maxqueued = 1000\n";
        return a.str();
    };
}

std::string RoadCluster::machines(int count, const std::string& spec) {
    std::string out;
    for (int i = 2; i < 2 + count; ++i) out += machineName(i) + " " + spec + "\n";
    return out;
}

std::vector<qwpeers::SimJob> RoadCluster::jobs(int count, const Shape& shape) {
    std::vector<qwpeers::SimJob> out;
    for (int i = 0; i < count; ++i) {
        qwpeers::SimJob j;
        j.scheddHost = "node01";
        j.number = 1 + i;
        j.owner = "alice";
        qwpeers::SimStep s;
        s.wallHard = s.wallSoft = 3600;
        // Run times cycle through 20, 30, 40 and 50 ms, so the fifth job is back at 20.
        s.runMs = 20 + 10 * (i % 4);
        // Called after the defaults so that it can override them; i counts from 0, so shape 0
        // belongs to job 1.
        shape(i, s);
        j.steps = {s};
        out.push_back(j);
    }
    return out;
}

void RoadCluster::expectRunsInShape(const std::vector<qwpeers::SimJob>& jobs) {
    // Waiting for every step comes before the peers' records are read; a step that never completes
    // is noted as a failure and the checks go on.
    for (const qwpeers::SimJob& j : jobs)
        EXPECT_TRUE(
            n_.waitLine(quoted("QW: Step " + j.stepId(0) + ": state change ") + ".*->Completed"))
            << j.stepId(0);
    // front() is evaluated only when the expectation fails, hence never on an empty list.
    EXPECT_TRUE(startd_.overcommits().empty()) << startd_.overcommits().front();
    std::map<std::string, const qwpeers::SimStep*> shapes;
    for (const qwpeers::SimJob& j : jobs) shapes[j.stepId(0)] = &j.steps[0];
    for (const qwpeers::SimRun& run : schedd_.runs()) {
        EXPECT_EQ(run.startedAck, 1) << run.order.step;
        EXPECT_EQ(run.completedAck, 1) << run.order.step;
        // A run of a step outside jobs gets a null pointer here, and the assertion below then
        // leaves the function.
        const qwpeers::SimStep* shape = shapes[run.order.step];
        ASSERT_NE(shape, nullptr) << run.order.step;
        EXPECT_EQ(run.order.machines.size(), static_cast<size_t>(shape->nodes[0].maxInstances))
            << run.order.step;
        // With maxInstances 2 and initiators 4, a run must hold two machines with four tasks on
        // each.
        for (auto& [machine, use] : run.order.machines)
            EXPECT_EQ(use.tasks, shape->nodes[0].initiators) << run.order.step << " " << machine;
    }
}

std::set<std::string> RoadCluster::completed() {
    std::set<std::string> out;
    // Kept in a local because the regex iterators point into the string while the loop runs.
    const std::string log = n_.child().log();
    static const std::regex re(R"(QW: Step (\S+): state change \S*->Completed)");
    for (auto it = std::sregex_iterator(log.begin(), log.end(), re); it != std::sregex_iterator();
         ++it)
        out.insert((*it)[1]);
    return out;
}

}  // namespace e2e
