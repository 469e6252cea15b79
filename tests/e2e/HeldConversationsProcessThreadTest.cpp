// One user holds a real Quern_negotiator's conversations the way any user of
// a MUNGE host could: "nobody", with its own valid credential, keeps twice
// each listener's bound of connections open on the central manager's port
// and its collector port, each after a whole header for a hold, then
// silence, and opens every one the daemon closes again at once. Meanwhile
// the administrator's qwq and qwstatus, another user's query and the
// startd's report are admitted and answered, while nobody's own query finds
// its share taken. (How long they take is bench/HeldConversationsBench's.)
#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <csignal>
#include <functional>
#include <string>
#include <vector>

#include "api/CmdParms.h"
#include "e2e/support/RoadCluster.h"
#include "model/QwClusterRecord.h"
#include "model/QwMachine.h"
#include "peers/ChildProcess.h"
#include "peers/RunProgram.h"
#include "peers/SimCommandClient.h"
#include "stream/QwStream.h"
#include "util/Element.h"

using e2e::NegotiatorFixture;
using e2e::RoadCluster;
using qwpeers::SimCommandClient;
using qwpeers::SimRequester;

namespace {

constexpr int64_t kWait = NegotiatorFixture::kWaitMs;
// The listeners' bounds of this test.
constexpr int kBound = 32, kShare = 4, kKept = 8;

class HeldConversations : public ::testing::Test {
  protected:
    void SetUp() override {
        if (::geteuid() != 0 || !getpwnam("nobody") || !getpwnam("bin"))
            GTEST_SKIP() << "needs root and the users nobody and bin";
        // The answer's machine records are read as a command reads them.
        QwMachine::register_factories();
        QwClusterRecord::registerFactory();
        ASSERT_TRUE(SimRequester::lookup("nobody", nobody_));
        ASSERT_TRUE(SimRequester::lookup("bin", bin_));
        ASSERT_TRUE(cluster_.start()) << cluster_.log();
        qwpeers::ChildProcess::Options o;
        o.program = "/usr/bin/setpriv";
        o.args = {"--reuid=" + std::to_string(nobody_.uid),
                  "--regid=" + std::to_string(nobody_.gid),
                  "--clear-groups",
                  std::string(QW_BIN_DIR) + "/qw_conversation_holder",
                  "--connections",
                  std::to_string(2 * kBound),
                  "--tcp",
                  "127.0.0.1:" + std::to_string(n().cmPort()),
                  "--tcp",
                  "127.0.0.1:" + std::to_string(n().collectorPort())};
        ASSERT_TRUE(holder_.start(o));
        // Held: nobody's share of each listener is taken, and more of its
        // conversations keep coming.
        for (const char* listener : {"stream listener", "collector"})
            ASSERT_TRUE(n().waitLine(std::string("refused: user nobody holds ") +
                                     std::to_string(kShare) + " conversations of the " +
                                     listener + " already"))
                << listener << "\n"
                << holder_.log() << cluster_.log().substr(0, 4000);
    }
    void TearDown() override {
        // The holder before the cluster it holds.
        if (holder_.running()) {
            holder_.signal(SIGKILL);
            holder_.waitExit(kWait);
        }
    }

    NegotiatorFixture& n() { return cluster_.n(); }

    // A command as the administrator runs it on node01.
    qwpeers::ProgramResult command(const std::string& name) {
        qwpeers::ProgramRun::Options o;
        o.program = std::string(QW_BIN_DIR) + "/" + name;
        o.env = {"QW_CONFIG=" + n().configPath(), "QW_MACHINE_NAME=node01",
                 "QW_CATALOG=" QW_BUILD_DIR "/share/quern.cat"};
        return qwpeers::runProgram(o, kWait);
    }

    // The machine query as the user, answered to its end.
    bool machinesAs(const SimRequester& who) {
        QueryParms p(1);
        p.setFlags(QueryParms::ALL);
        return SimCommandClient("127.0.0.1", n().cmPort(), "node01")
            .ask(who, AllCommands::QueryMachines, p, qwpeers::readToTheEnd)
            .answered;
    }

    RoadCluster cluster_{"backfill", RoadCluster::machines(2, "cpus=2 classes=No_Class:2"), {},
                         {{"MAX_CONVERSATIONS", std::to_string(kBound)},
                          {"CONVERSATIONS_PER_USER", std::to_string(kShare)},
                          {"RESERVED_CONVERSATIONS", std::to_string(kKept)},
                          // The held ones stay held for the whole test.
                          {"FIRST_RECORD_TIMEOUT", "60"},
                          {"CM_DEBUG", ""}}};
    qwpeers::ChildProcess holder_;
    SimRequester nobody_, bin_;
};

TEST_F(HeldConversations, OthersAreAdmittedAndAnsweredWhileOneUserHoldsAllItMay) {
    struct Row {
        const char* what;
        std::function<bool()> served;
        bool expected;
    };
    const std::vector<Row> rows = {
        {"the administrator's qwq",
         [&] {
             qwpeers::ProgramResult r = command("qwq");
             return r.ended && r.status == 0 &&
                    r.out.find("There is currently no job status to report") != std::string::npos;
         },
         true},
        {"the administrator's qwstatus",
         [&] {
             qwpeers::ProgramResult r = command("qwstatus");
             return r.ended && r.status == 0 && r.out.find("node02") != std::string::npos;
         },
         true},
        {"another user's machine query", [&] { return machinesAs(bin_); }, true},
        {"the startd's report", [&] { return cluster_.startd().reportStartdInfo("node02"); },
         true},
        {"a query of the user that holds its share", [&] { return machinesAs(nobody_); },
         false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(row.served(), row.expected) << cluster_.log().substr(0, 4000);
    }
    // It held on throughout.
    EXPECT_TRUE(holder_.running()) << holder_.log();
    EXPECT_TRUE(n().child().running());
}

}  // namespace
