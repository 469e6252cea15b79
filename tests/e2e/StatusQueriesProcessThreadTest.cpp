// The status queries across a real central manager on loopback, with a
// simulated startd reporting four machines: the machine query lists them,
// the class query sums their slots, and the daemon information request is
// taken from the daemons' user and refused to any other.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "api/CmdParms.h"
#include "e2e/support/RoadCluster.h"
#include "model/QwClusterRecord.h"
#include "model/QwMachine.h"
#include "peers/SimCommandClient.h"
#include "stream/QwStream.h"
#include "trans/AllCommands.h"
#include "util/Element.h"
#include "util/Vector.h"

namespace {

using e2e::RoadCluster;
using qwpeers::SimCommandClient;
using qwpeers::SimRequester;

bool runningAsRoot() {
    return ::geteuid() == 0;
}

bool readObjects(QwStream& s, std::vector<std::string>& names, int& ending) {
    return qwpeers::readAnswer(
        s,
        [&](Element* e) {
            if (auto* m = dynamic_cast<QwMachine*>(e)) names.push_back(m->name().str());
            Element::discard(e);
            return true;
        },
        &ending);
}

// Whether the names hold each of the startd's machines, node02 to node05.
bool hasAll(const std::vector<std::string>& names) {
    for (int i = 2; i < 6; ++i)
        if (std::find(names.begin(), names.end(), e2e::machineName(i)) == names.end()) return false;
    return true;
}

class StatusQueries : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!runningAsRoot()) GTEST_SKIP() << "the other users' credentials need root";
        // The answer's machine records are read as a command reads them.
        QwMachine::register_factories();
        QwClusterRecord::registerFactory();
        ASSERT_TRUE(SimRequester::lookup("root", admin));
        ASSERT_TRUE(SimRequester::lookup("nobody", user));
        ASSERT_TRUE(r.start());
    }
    SimCommandClient client() { return SimCommandClient("127.0.0.1", r.n().cmPort(), "node02"); }

    // The machine query's names once every machine reported (or the wait ended).
    std::vector<std::string> machines(const SimRequester& as, int* ending) {
        std::vector<std::string> names;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        do {
            names.clear();
            QueryParms p(1);
            p.setFlags(QueryParms::ALL);
            client().ask(as, AllCommands::QueryMachines, p,
                         [&](QwStream& s) { return readObjects(s, names, *ending); });
            if (hasAll(names)) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        } while (std::chrono::steady_clock::now() < deadline);
        return names;
    }

    RoadCluster r{"backfill", RoadCluster::machines(4, "cpus=2 classes=No_Class:2 adapters=eth0")};
    SimRequester admin, user;
};

TEST_F(StatusQueries, MachinesAndClassesOfTheReportedMachines) {
    int ending = -1;
    std::vector<std::string> names = machines(user, &ending);
    EXPECT_TRUE(hasAll(names));
    // Each machine once, in name order.
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
    EXPECT_EQ(std::adjacent_find(names.begin(), names.end()), names.end());
    EXPECT_EQ(ending, 0);  // nobody is no administrator
    machines(admin, &ending);
    EXPECT_EQ(ending, 1);  // root is an administrator

    QueryParms p(0);
    p.setFlags(QueryParms::ALL);
    Vector<string> classes;
    int classEnding = -1;
    Vector<int> imax, ifree, icon;
    auto reply = client().ask(user, AllCommands::QueryClasses, p, [&](QwStream& s) {
        Element* e = nullptr;
        if (!classes.route(s) || !imax.route(s) || !ifree.route(s) || !icon.route(s)) return false;
        if (!Element::route_decode(s, e) || !e) return false;
        e->to_int(classEnding);
        e->deallocate();
        return true;
    });
    ASSERT_TRUE(reply.answered) << reply.error;
    ASSERT_EQ(classes.size(), 1);
    EXPECT_EQ(classes[0], "No_Class");
    EXPECT_EQ(imax[0], 8);
    EXPECT_EQ(ifree[0], 8);
    EXPECT_EQ(icon[0], 0);
    EXPECT_EQ(classEnding, 0);
}

TEST_F(StatusQueries, TheDaemonInformationIsWrittenOnlyForAnAdministrator) {
    QueryParms p(0);
    p.setFlags(0x80);
    client().send(user, AllCommands::DaemonInfo, p, 5);
    ASSERT_TRUE(r.n().waitLine("nobody.*is not an administrator"));
    EXPECT_EQ(r.log().find("DAEMON_INFO: Got request for daemon info."), std::string::npos);
    client().send(admin, AllCommands::DaemonInfo, p, 5);
    EXPECT_TRUE(r.n().waitLine("DAEMON_INFO: Got request for daemon info."));
    EXPECT_TRUE(r.n().waitLine("BF PR: inventory, START"));
}

// The cluster query answers ALL with the own cluster's record, and any
// other selection with the ending integer alone.
TEST_F(StatusQueries, TheClusterQueryAnswersTheOwnClusterRecord) {
    auto ask = [&](int flags, std::vector<QwClusterRecord*>& records, int& ending) {
        QueryParms p(3);
        p.setFlags(flags);
        return client().ask(user, AllCommands::QueryClusters, p, [&](QwStream& s) {
            return qwpeers::readAnswer(
                s,
                [&](Element* e) {
                    auto* c = dynamic_cast<QwClusterRecord*>(e);
                    if (!c) Element::discard(e);
                    if (c) records.push_back(c);
                    return c != nullptr;
                },
                &ending);
        });
    };
    std::vector<QwClusterRecord*> records;
    int ending = -1;
    auto reply = ask(QueryParms::ALL, records, ending);
    ASSERT_TRUE(reply.answered) << reply.error;
    ASSERT_EQ(records.size(), 1u);
    QwClusterRecord* c = records[0];
    EXPECT_EQ(c->name, "");  // the example cluster has no multi-cluster record
    ASSERT_EQ(c->centralManagers.size(), 1u);
    EXPECT_EQ(c->centralManagers[0], "node01");
    EXPECT_EQ(c->servingCm, "node01");
    EXPECT_EQ(c->negotiatorInterval, 1);  // the road cluster's MAX_CM_CYCLE_DELAY
    EXPECT_EQ(c->schedulerType, 1);       // backfill
    EXPECT_EQ(c->kestraneSupport, 0);
    EXPECT_EQ(c->kestranePresent, 0);
    EXPECT_EQ(c->machprio, "0 - (LoadAvg)");
    EXPECT_EQ(ending, 0);
    for (QwClusterRecord* r : records) Element::discard(r);

    records.clear();
    ending = -1;
    reply = ask(QueryParms::BY_HOSTS, records, ending);
    ASSERT_TRUE(reply.answered) << reply.error;
    EXPECT_TRUE(records.empty());
    EXPECT_EQ(ending, 0);
}

}  // namespace
