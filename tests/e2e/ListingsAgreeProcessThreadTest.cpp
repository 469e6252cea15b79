// The listings of one cluster agree with one another, against a real
// Quern_negotiator with its simulated schedd and startd: with steps running
// on two machines, one idle, one held, one deferred and one kept out of the
// queue, qwq's rows and summary, qwq -h of each machine, qwstatus's table
// and its long blocks and qwclass count the same steps on the same hosts.
// And a job of a schedd named by an address (127.0.0.2) is listed with its
// whole id, which qwq and qwcancel read back.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/support/Commands.h"
#include "e2e/support/NegotiatorFixture.h"
#include "e2e/support/PeerSetup.h"
#include "e2e/support/RoadCluster.h"
#include "model/Step.h"
#include "peers/RunProgram.h"
#include "peers/SimSchedd.h"

using e2e::RoadCluster;
using qwpeers::SimJob;
using qwpeers::SimStep;

namespace {

// The schedd of another machine, named by its address and speaking from it.
struct FarSchedd {
    FarSchedd() : schedd("127.0.0.2") {
        listening = schedd.listen(0, "127.0.0.2");
        schedd.setScript(e2e::answerReset());
    }
    qwpeers::SimSchedd schedd;
    bool listening = false;
};

class Listings {
  public:
    Listings()
        : r("backfill", RoadCluster::machines(2, "cpus=1 classes=No_Class:1"),
            [this](const std::string& example, int scheddPort, int startdPort) {
                return e2e::withPeerPorts(example, scheddPort, startdPort, true) +
                       "\ncarol: type = user\n    maxqueued = 1\n"
                       "127.0.0.2: type = machine\n    run_schedd = true\n    address = 127.0.0.2\n    schedd_port = " +
                       std::to_string(far.schedd.port()) + "\n";
            }) {}

    bool start() {
        if (!far.listening || !r.start()) return false;
        far.schedd.setCentralManager("127.0.0.1", r.n().cmPort());
        return far.schedd.scheddReset();
    }

    qwpeers::ProgramResult run(const std::string& program, const std::vector<std::string>& args) {
        return e2e::runCommand(r.n().configPath(), program, args);
    }

    FarSchedd far;
    RoadCluster r;
};

// The words of each line of a listing that starts with one of the words
// given (a row of that id or name).
std::vector<std::string> words(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> out;
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}
std::map<std::string, std::vector<std::string>> rows(const std::string& listing,
                                                     const std::regex& first) {
    std::map<std::string, std::vector<std::string>> out;
    std::istringstream in(listing);
    for (std::string l; std::getline(in, l);) {
        std::vector<std::string> w = words(l);
        if (!w.empty() && std::regex_match(w[0], first)) out[w[0]] = w;
    }
    return out;
}
const std::regex kStepId("[0-9a-z.]+\\.[0-9]+\\.[0-9]+");

// qwq's rows: each step's state code and the machine it runs on (empty
// when none).
struct Row {
    std::string state, on;
};
std::map<std::string, Row> steps(const std::string& listing) {
    std::map<std::string, Row> out;
    for (const auto& [id, w] : rows(listing, kStepId))
        if (w.size() >= 7) out[id] = {w[4], w.size() > 7 ? w[7] : ""};
    return out;
}

TEST(ListingsAgree, EveryListingCountsTheSameStepsOnTheSameHosts) {
    Listings t;
    ASSERT_TRUE(t.start()) << t.r.log();
    // Two run on the two machines for good; one waits for them, one is on
    // hold, one deferred; carol may have one step queued, her second is
    // not.
    std::vector<SimJob> jobs = RoadCluster::jobs(6, [](int i, SimStep& s) {
        if (i <= 1) s.runMs = 600000;
        if (i == 3) s.flags = Step::USER_HOLD;
        if (i == 4) s.startDate = 4102444800;  // 2100-01-01
    });
    jobs[5].owner = "carol";
    jobs[5].steps.push_back(jobs[5].steps[0]);
    ASSERT_EQ(t.r.schedd().jobNew(jobs).ack(), 1) << t.r.log();
    std::string listing;
    std::map<std::string, Row> listed;
    ASSERT_TRUE(e2e::pollFor([&] {
        listing = t.run("qwq", {}).out;
        listed = steps(listing);
        int running = 0;
        for (const auto& [id, row] : listed) running += row.state == "R" ? 1 : 0;
        return running == 2 && listed.count("node01.6.1") && listed["node01.6.1"].state == "NQ";
    })) << listing << t.r.log();

    // The rows, and the summary that counts them: the not queued step
    // waits, the held and the deferred one are held.
    std::map<std::string, std::string> want = {
        {"node01.1.0", "R"}, {"node01.2.0", "R"}, {"node01.3.0", "I"}, {"node01.4.0", "H"},
        {"node01.5.0", "D"}, {"node01.6.0", "I"}, {"node01.6.1", "NQ"}};
    std::map<std::string, std::string> got;
    std::map<std::string, std::vector<std::string>> onHost;
    for (const auto& [id, row] : listed) {
        got[id] = row.state;
        if (!row.on.empty()) onHost[row.on].push_back(id);
    }
    EXPECT_EQ(got, want) << listing;
    EXPECT_NE(listing.find("\n7 job step(s) in queue, 3 waiting, 0 pending, 2 running, 2 held, "
                           "0 preempted\n"),
              std::string::npos)
        << listing;
    ASSERT_EQ(onHost.size(), 2u) << listing;

    // The machines' running tasks are the startds' word: their next report
    // after the starts brings them.
    std::string table;
    std::map<std::string, std::vector<std::string>> machines;
    EXPECT_TRUE(e2e::pollFor([&] {
        table = t.run("qwstatus", {}).out;
        machines = rows(table, std::regex("node0[0-9]"));
        for (const auto& [host, ids] : onHost)
            if (!machines.count(host) || machines[host].size() < 6 ||
                machines[host][5] != std::to_string(ids.size()))
                return false;
        return true;
    }, 60000, 200)) << table;
    for (const auto& [host, ids] : onHost) {
        SCOPED_TRACE(host);
        // qwq -h: what runs there (nothing was submitted from it).
        const std::map<std::string, Row> there = steps(t.run("qwq", {"-h", host}).out);
        std::vector<std::string> shown;
        for (const auto& [id, row] : there) shown.push_back(id);
        EXPECT_EQ(shown, ids);
        // qwstatus -l: the steps running there.
        std::string running = "Running Steps       =";
        for (const std::string& id : ids) running += " " + id;
        EXPECT_NE(t.run("qwstatus", {"-l", host}).out.find(running + "\n"), std::string::npos)
            << running;
    }
    // The schedd's row: its steps in the queue and those active.
    ASSERT_TRUE(machines.count("node01")) << table;
    EXPECT_EQ(machines.at("node01").at(2), std::to_string(listed.size())) << table;
    EXPECT_EQ(machines.at("node01").at(3), "2") << table;
    // qwq -h of the schedd's machine: every step submitted there.
    EXPECT_EQ(steps(t.run("qwq", {"-h", "node01"}).out).size(), listed.size());
    // qwclass: of the class's two slots, the two running steps hold both.
    const auto classes = rows(t.run("qwclass", {}).out, std::regex("No_Class"));
    ASSERT_TRUE(classes.count("No_Class"));
    EXPECT_EQ(classes.at("No_Class").at(3), "0");
    EXPECT_EQ(classes.at("No_Class").at(4), "2");
}

// A schedd named by its address: its job's id is listed whole, and qwq and
// qwcancel take it back as typed.
TEST(ListingsAgree, AJobOfAScheddNamedByAnAddressIsListedAndReadBackWhole) {
    Listings t;
    ASSERT_TRUE(t.start()) << t.r.log();
    SimJob held = RoadCluster::jobs(1, [](int, SimStep& s) { s.flags = Step::USER_HOLD; })[0];
    held.scheddHost = "127.0.0.2";
    held.number = 7;
    ASSERT_EQ(t.far.schedd.jobNew({held}).ack(), 1) << t.r.log();
    const std::string id = "127.0.0.2.7.0";
    std::map<std::string, Row> listed;
    ASSERT_TRUE(e2e::pollFor([&] {
        listed = steps(t.run("qwq", {}).out);
        return !listed.empty();
    })) << t.r.log();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed.begin()->first, id);
    for (const std::string& typed : {id, std::string("127.0.0.2.7")}) {
        SCOPED_TRACE(typed);
        const std::map<std::string, Row> one = steps(t.run("qwq", {typed}).out);
        ASSERT_EQ(one.size(), 1u);
        EXPECT_EQ(one.begin()->first, id);
    }
    qwpeers::ProgramResult r = t.run("qwcancel", {"127.0.0.2.7"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(e2e::pollFor([&] {
        for (const qwpeers::ReceivedConversation& o : t.far.schedd.orders())
            if (o.number() == AllCommands::JobTerminate) return true;
        return false;
    })) << t.r.log();
}

}  // namespace
