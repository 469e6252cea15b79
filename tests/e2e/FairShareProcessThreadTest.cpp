// The fair-share requests across real processes: a real Quern_negotiator
// under the backfill scheduler with fair share on, its schedd node01 played
// by a SimSchedd that sends its fair-share table (153) and takes the
// central manager's fair-share orders (155). The query (154) answers the
// table to an administrator and the refusal to anyone else; an
// administrator's save writes the table into the named directory only, a
// reset clears it and orders the schedd to do the same, and a restore
// reads the saved file back and hands it to the schedd, whose data the
// central manager then takes as the schedd's again.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "api/CmdParms.h"
#include "api/FairShareParms.h"
#include "e2e/support/Commands.h"
#include "e2e/support/CommandCluster.h"
#include "e2e/support/NegotiatorFixture.h"
#include "model/FairShare.h"
#include "model/FairShareData.h"
#include "peers/ChildProcess.h"
#include "peers/PeerConversation.h"
#include "peers/RunProgram.h"
#include "peers/RawRecord.h"
#include "stream/QwStream.h"
#include "util/Vector.h"

using e2e::ADMIN;
using e2e::CommandCluster;
using e2e::OTHER;
using e2e::runningAsRoot;

namespace {

// The schedd's table, framed: its name, the count, each record's fast form.
std::string scheddTable(const std::vector<std::pair<std::string, double>>& users) {
    datum buffer;
    {
        QwStream s(&buffer, XDR_ENCODE);
        string name("node01");
        int count = static_cast<int>(users.size());
        s.route(name);
        s.route(count);
        for (auto& [user, cpu] : users) {
            FairShareData d(string(user.c_str()), cpu, ::time(nullptr), FairShare::USER, -1, 0);
            d.routeFastPath(s);
        }
        s.endofrecord(1);
    }
    std::string out(buffer.data ? buffer.data : "", static_cast<size_t>(buffer.size));
    free(buffer.data);
    return out;
}

struct Table {
    bool answered = false;
    int entries = 0;
    int total = 0, interval = 0;
    Vector<string> names;
    Vector<int> types, allocated, used, usedKs;
    int ending = -1;
};

class FairShareRoad : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!runningAsRoot()) GTEST_SKIP() << "the other users' credentials need root";
        // The schedd takes every fair-share order it is given.
        c_.road().schedd().setOrderHook(
            [](const qwpeers::ReceivedConversation& r) -> std::optional<qwpeers::SimMaster::Answer> {
                if (r.number() != AllCommands::FairShareOrder) return std::nullopt;
                qwpeers::SimMaster::Answer a;
                a.ack = 0;
                return a;
            });
        ASSERT_TRUE(c_.start({e2e::commandJob(1, e2e::RUNS_SHORT)})) << c_.road().log();
        ::chmod(dir_.path().c_str(), 0755);
    }

    bool sendTable(const std::vector<std::pair<std::string, double>>& users) {
        auto conv = qwpeers::PeerConversation::connectTcp("127.0.0.1", c_.road().n().cmPort(), 5000);
        return conv && conv->sendHeader(AllCommands::sendFairShareData, "node01") &&
               conv->sendRaw(scheddTable(users)) && conv->readAck(10).has_value();
    }

    Table query(e2e::Who who, int flags, const std::vector<std::string>& users = {}) {
        QueryParms p(10);
        p.setFlags(flags);
        for (const std::string& u : users) p.users().insert(string(u.c_str()));
        Table t;
        auto reply = c_.ask(who, AllCommands::QueryFairShare, p, [&](QwStream& s) {
            int time = 0;
            if (!s.route(t.entries)) return false;
            if (t.entries >= 0 &&
                (!s.route(time) || !s.route(t.total) || !s.route(t.interval) ||
                 !t.names.route(s) || !t.types.route(s) || !t.allocated.route(s) ||
                 !t.used.route(s) || !t.usedKs.route(s)))
                return false;
            Element* e = nullptr;
            if (!Element::route_decode(s, e) || !e) return false;
            e->to_int(t.ending);
            e->deallocate();
            return true;
        }, 212);
        t.answered = reply.answered;
        return t;
    }

    int order(e2e::Who who, int operation, const std::string& dir, const std::string& file) {
        QwFairShareParms p;
        p.setOperation(operation);
        p.setSaveDirectory(string(dir.c_str()));
        p.setSaveFile(string(file.c_str()));
        qwpeers::SimCommandReply r = c_.send(who, AllCommands::FairShareOrder, p);
        EXPECT_TRUE(r.answered) << r.error << c_.road().log();
        return r.value;
    }

    qwpeers::ProgramResult qwfs(const std::vector<std::string>& args) {
        return e2e::runCommand(c_.road().n().configPath(), "qwfs", args);
    }

    // The used shares of the row of that user in the whole table (-1: no row).
    int usedOf(const std::string& user) {
        Table t = query(ADMIN, QueryParms::ALL);
        for (int i = 0; i < t.names.size() && i < t.used.size(); ++i)
            if (t.names[i].str() == user && t.types[i] == FairShare::USER) return t.used[i];
        return -1;
    }
    // Whether every row of the whole table shows no use.
    bool nothingUsed() {
        Table t = query(ADMIN, QueryParms::ALL);
        for (int i = 0; i < t.used.size(); ++i)
            if (t.used[i] != 0) return false;
        return t.answered && t.entries >= 0;
    }

    size_t ordersToSchedd(const char* kind) {
        size_t n = 0;
        for (const auto& o : c_.road().schedd().orders())
            if (o.number() == AllCommands::FairShareOrder && !o.records.empty()) {
                qwpeers::MemoryReader r(qwpeers::frame(o.records.front()));
                int k = -1;
                if (r.stream().route(k) && k == (std::string(kind) == "RESTORE" ? 1 : 0)) ++n;
            }
        return n;
    }

    CommandCluster c_{"backfill", {{"FAIR_SHARE_TOTAL_SHARES", "100"}, {"FAIR_SHARE_INTERVAL", "24"}}};
    qwpeers::PrivateDir dir_{"fairshare"};
};

TEST_F(FairShareRoad, TheTableIsAnsweredToAnAdministratorOnly) {
    ASSERT_TRUE(sendTable({{"alice", 3600}, {"bob", 60}})) << c_.road().log();
    ASSERT_TRUE(e2e::pollFor([&] { return query(ADMIN, QueryParms::ALL).entries >= 2; }))
        << c_.road().log();
    Table all = query(ADMIN, QueryParms::ALL);
    ASSERT_TRUE(all.answered);
    EXPECT_EQ(all.total, 100);
    EXPECT_EQ(all.interval, 24);
    EXPECT_EQ(all.ending, 0);
    std::map<std::string, int> used;
    for (int i = 0; i < all.names.size(); ++i) used[all.names[i].str()] = all.used[i];
    ASSERT_TRUE(used.count("alice") && used.count("bob")) << testing::PrintToString(used);
    EXPECT_GT(used["alice"], used["bob"]);

    // Every user and group the central manager keeps has a row: those with
    // use, those with a stanza (alice, bob; physics, chemistry), those of
    // its records (bin owns the job), with 0 used where nobody reported.
    std::map<std::string, int> types;
    for (int i = 0; i < all.names.size(); ++i) types[all.names[i].str()] = all.types[i];
    for (const char* user : {"alice", "bob", "bin"}) EXPECT_EQ(types.count(user), 1u) << user;
    for (const char* group : {"physics", "chemistry"})
        EXPECT_EQ(types[group], FairShare::GROUP) << group;
    EXPECT_EQ(used["bin"], 0);

    // Named users: one row each that the central manager keeps; a name it
    // keeps nothing of gets none.
    Table named = query(ADMIN, QueryParms::BY_USERS, {"bob", "carol", "bin"});
    ASSERT_EQ(named.entries, 2);
    EXPECT_EQ(named.names[0], "bob");
    EXPECT_EQ(named.names[1], "bin");
    EXPECT_EQ(named.used[1], 0);
    EXPECT_TRUE(c_.road().n().waitLine("the central manager keeps no user carol"));

    Table refused = query(OTHER, QueryParms::ALL);
    ASSERT_TRUE(refused.answered);
    EXPECT_EQ(refused.entries, -41);
    EXPECT_EQ(refused.ending, 0);
    EXPECT_TRUE(c_.road().n().waitLine("API_NO_PERMISSION: nobody is not a Quernwright administrator"));
}

TEST_F(FairShareRoad, AnAdministratorSavesResetsAndRestoresTheTable) {
    ASSERT_TRUE(sendTable({{"alice", 3600}})) << c_.road().log();
    ASSERT_TRUE(e2e::pollFor([&] { return usedOf("alice") > 0; })) << c_.road().log();
    const int rows = query(ADMIN, QueryParms::ALL).entries;
    const std::string dir = dir_.path(), file = dir + "/fair_share.saved";

    // A user's order changes nothing; a file outside the directory is not written.
    EXPECT_EQ(order(OTHER, QwFairShareParms::RESET, "", ""), -41);
    EXPECT_EQ(order(OTHER, QwFairShareParms::SAVE, dir, file), -41);
    EXPECT_EQ(order(ADMIN, QwFairShareParms::SAVE, dir, dir + "/../elsewhere"), -43);
    EXPECT_EQ(order(ADMIN, QwFairShareParms::SAVE, dir, "/tmp/fair_share.saved"), -43);
    EXPECT_EQ(order(ADMIN, QwFairShareParms::SAVE, "", file), -43);
    EXPECT_EQ(::access(file.c_str(), F_OK), -1);
    EXPECT_EQ(query(ADMIN, QueryParms::ALL).entries, rows);
    EXPECT_GT(usedOf("alice"), 0);
    EXPECT_EQ(ordersToSchedd("RESET"), 0u);

    EXPECT_EQ(order(ADMIN, QwFairShareParms::SAVE, dir, file), 0) << c_.road().log();
    EXPECT_EQ(::access(file.c_str(), R_OK), 0);

    // Reset: the table is cleared and the schedd told.
    EXPECT_EQ(order(ADMIN, QwFairShareParms::RESET, "", ""), 0) << c_.road().log();
    EXPECT_TRUE(nothingUsed());
    EXPECT_TRUE(e2e::pollFor([&] { return ordersToSchedd("RESET") == 1; })) << c_.road().log();

    // A restore from a file that is not there keeps the table as it is.
    EXPECT_EQ(order(ADMIN, QwFairShareParms::RESET, "", dir + "/missing"), -42);
    EXPECT_EQ(ordersToSchedd("RESTORE"), 0u);

    // Restored: the schedd takes the saved data, which is its own again.
    EXPECT_EQ(order(ADMIN, QwFairShareParms::RESET, "", file), 0) << c_.road().log();
    EXPECT_TRUE(e2e::pollFor([&] { return ordersToSchedd("RESTORE") == 1; })) << c_.road().log();
    EXPECT_TRUE(e2e::pollFor([&] { return usedOf("alice") > 0; })) << c_.road().log();
    Table back = query(ADMIN, QueryParms::BY_USERS, {"alice"});
    ASSERT_EQ(back.entries, 1);
    EXPECT_GT(back.used[0], 0);
}

// qwfs as the administrator runs it (root is one).
TEST_F(FairShareRoad, QwfsShowsSavesAndResetsTheTable) {
    ASSERT_TRUE(sendTable({{"alice", 3600}})) << c_.road().log();
    ASSERT_TRUE(e2e::pollFor([&] { return usedOf("alice") > 0; })) << c_.road().log();
    const std::string header =
        "FAIR_SHARE_TOTAL_SHARES = 100\nFAIR_SHARE_INTERVAL = 24 hours\n\n"
        "Name                 Type  Allocated Shares Used Shares\n"
        "-------------------- ----- ---------------- -----------\n";
    auto run = [&](const std::vector<std::string>& args, int status) {
        qwpeers::ProgramResult r = qwfs(args);
        EXPECT_EQ(r.status, status) << r.out;
        EXPECT_EQ(r.out.rfind("Current Time: ", 0), 0u) << r.out;
        const size_t end = r.out.find('\n');
        return end == std::string::npos ? std::string() : r.out.substr(end + 1);
    };
    auto table = [&](const std::vector<std::string>& args) { return run(args, 0); };
    auto rowsOf = [](const Table& t) {
        std::string out;
        for (int i = 0; i < t.names.size(); ++i) {
            char row[128];
            std::snprintf(row, sizeof row, "%-20s %-5s %16d %11d\n", t.names[i].c_str(),
                          t.types[i] ? "group" : "user", t.allocated[i], t.used[i]);
            out += row;
        }
        return out;
    };
    // Every entry the central manager keeps, as the query answers them.
    EXPECT_EQ(table({}), header + rowsOf(query(ADMIN, QueryParms::ALL)));
    Table alice = query(ADMIN, QueryParms::BY_USERS, {"alice"});
    ASSERT_EQ(alice.entries, 1);
    const std::string aliceRow = rowsOf(alice);
    // The group's row as the whole table has it: its stanza's shares, no use.
    std::string physics;
    {
        std::istringstream rows(rowsOf(query(ADMIN, QueryParms::ALL)));
        for (std::string l; std::getline(rows, l);)
            if (l.rfind("physics ", 0) == 0) physics = l + "\n";
    }
    ASSERT_FALSE(physics.empty());
    EXPECT_EQ(table({"-u", "alice", "-g", "physics"}), header + aliceRow + physics);
    // A name the central manager keeps nothing of is said, after the rows
    // of the others, and the command fails.
    EXPECT_EQ(run({"-u", "alice", "nosuch"}, 1), header + aliceRow);
    EXPECT_EQ(qwfs({"-u", "alice", "nosuch"}).err,
              "qwfs: 7430-625 The central manager keeps no user named nosuch.\n");
    EXPECT_EQ(run({"-g", "nosuchgroup"}, 1), header);
    EXPECT_EQ(qwfs({"-g", "nosuchgroup"}).err,
              "qwfs: 7430-626 The central manager keeps no group named nosuchgroup.\n");

    struct {
        std::vector<std::string> args;
        int status;
        std::string out;  // the beginning of what is shown: an error on standard error
    } cases[] = {
        {{"-s"}, 1, "Usage: qwfs [ -? | -H | -v | -s savedir | -r [savedfile] | [ -u userlist ] [ -g grouplist ] ]\n"},
        {{"-r", "/x", "-u", "alice"}, 1, "Usage: qwfs"},
        {{"-u", "alice", "-s", "/x"}, 1, "Usage: qwfs"},
        {{"-u"}, 1, "qwfs: 7430-251 No userlist was specified."},
        {{"-g"}, 1, "qwfs: 7430-848 No grouplist was specified. grouplist is required with the -g option."},
        {{"-s", dir_.path()}, 0, "qwfs: The fair share data was saved in " + dir_.path() + "/fair_share_data."},
        {{"-r", dir_.path() + "/missing"}, 1, "qwfs: The fair share data was not changed: the central manager cannot read " + dir_.path() + "/missing (an absolute path of a regular file, no link on the way).\nqwfs: Check the central manager log for more information.\n"},
        {{"-r"}, 0, "qwfs: request has been sent to Quernwright.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        qwpeers::ProgramResult r = qwfs(c.args);
        ASSERT_TRUE(r.ended);
        EXPECT_EQ(r.status, c.status) << r.out;
        const std::string& shown = c.status == 0 || c.out.rfind("Usage:", 0) == 0 ? r.out : r.err;
        EXPECT_EQ(shown.substr(0, c.out.size()), c.out) << r.out << r.err;
    }
    // The reset cleared the use; the entries are still listed.
    EXPECT_TRUE(nothingUsed());
    EXPECT_EQ(table({}), header + rowsOf(query(ADMIN, QueryParms::ALL)));
}

// Before any schedd reported fair-share use, a reset or restore has no
// schedd to tell and changes nothing: qwfs says so and fails. The users and
// groups the central manager keeps are listed all the same.
TEST_F(FairShareRoad, WithNoScheddThatReportsUseAResetChangesNothingAndSaysSo) {
    const std::string none =
        "qwfs: The fair share data was not changed: no schedd that reports fair share data to "
        "the central manager is up.\n";
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-r"}, std::vector<std::string>{"-r", dir_.path() + "/x"}}) {
        SCOPED_TRACE(testing::PrintToString(args));
        qwpeers::ProgramResult r = qwfs(args);
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_EQ(r.err, none);
    }
    EXPECT_EQ(ordersToSchedd("RESET"), 0u);
    qwpeers::ProgramResult all = qwfs({});
    EXPECT_EQ(all.status, 0) << all.out;
    for (const char* name : {"alice ", "bob ", "physics ", "chemistry "})
        EXPECT_NE(all.out.find(std::string("\n") + name), std::string::npos) << name << all.out;
}

// A restore reads only a regular file of a bounded size, reached through no
// link: a FIFO is refused at once (the open does not wait for a writer), so
// are a file too large, a link, and a path through a linked directory. The
// same file through its true path is restored.
TEST_F(FairShareRoad, ARestoreReadsOnlyARegularBoundedFileReachedThroughNoLink) {
    ASSERT_TRUE(sendTable({{"alice", 3600}})) << c_.road().log();
    ASSERT_TRUE(e2e::pollFor([&] { return usedOf("alice") > 0; })) << c_.road().log();
    const std::string dir = dir_.path(), real = dir + "/real", saved = real + "/fs.saved";
    ASSERT_EQ(::mkdir(real.c_str(), 0755), 0);
    ASSERT_EQ(order(ADMIN, QwFairShareParms::SAVE, real, saved), 0) << c_.road().log();
    ASSERT_EQ(::symlink(real.c_str(), (dir + "/linkdir").c_str()), 0);
    ASSERT_EQ(::symlink(saved.c_str(), (dir + "/link.saved").c_str()), 0);
    ASSERT_EQ(::mkfifo((dir + "/fifo").c_str(), 0600), 0);
    {
        // The saved file's own lines, its entries repeated past the bound:
        // a file that would read.
        std::ifstream in(saved);
        std::string stamp, entries, line;
        std::getline(in, stamp);
        while (std::getline(in, line)) entries += line + "\n";
        ASSERT_FALSE(entries.empty());
        std::ofstream big(dir + "/big.saved");
        big << stamp << "\n";
        for (size_t n = 0; n <= (9u << 20); n += entries.size()) big << entries;
    }
    struct {
        const char* what;
        std::string file;
    } refused[] = {
        {"a FIFO", dir + "/fifo"},
        {"a file above the bound", dir + "/big.saved"},
        {"a link to the saved file", dir + "/link.saved"},
        {"the saved file through a linked directory", dir + "/linkdir/fs.saved"},
        {"a directory", real},
        {"a relative path", "real/fs.saved"},
    };
    for (const auto& r : refused) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(order(ADMIN, QwFairShareParms::RESET, "", r.file), -42) << c_.road().log();
    }
    EXPECT_EQ(ordersToSchedd("RESTORE"), 0u);
    EXPECT_EQ(ordersToSchedd("RESET"), 0u);
    EXPECT_GT(usedOf("alice"), 0);
    EXPECT_EQ(order(ADMIN, QwFairShareParms::RESET, "", saved), 0) << c_.road().log();
    EXPECT_TRUE(e2e::pollFor([&] { return ordersToSchedd("RESTORE") == 1; })) << c_.road().log();
}

// A schedd that reports its users' use, as the local cluster's does: the use
// of a step it ran reaches the table; qwfs -r resets the table and orders
// the schedd to reset its own, which it does, so that its next report
// brings no use back.
TEST_F(FairShareRoad, TheUseAScheddReportsIsResetByQwfsAtTheScheddToo) {
    qwpeers::SimSchedd& schedd = c_.road().schedd();
    auto ran = [&](const std::string& step) {
        return e2e::pollFor(
            [&] {
                for (const qwpeers::SimRun& r : schedd.runs())
                    if (r.order.step == step && r.done) return true;
                return false;
            },
            e2e::NegotiatorFixture::kWaitMs);
    };
    // The set-up's job (of the same user) has ended before fair share is
    // on, so that only this test's job brings use.
    ASSERT_TRUE(ran(e2e::commandJob(1, e2e::RUNS_SHORT).stepId(0))) << c_.road().log();
    schedd.setOrderHook({});
    schedd.setFairShare(true);
    qwpeers::SimJob job = e2e::commandJob(7, e2e::RUNS_SHORT, "bin");
    job.steps[0].runMs = 300;
    ASSERT_EQ(schedd.jobNew({job}).ack(), 1) << c_.road().log();
    ASSERT_TRUE(ran(job.stepId(0))) << c_.road().log();
    std::map<std::string, double> use = schedd.fairShareUse();
    EXPECT_GT(use["USER_bin"], 0.2);
    EXPECT_GT(use["GROUP_No_Group"], 0.2);

    // The central manager counts it as a schedd that reports: the reset
    // goes, and reaches the schedd, which takes it.
    qwpeers::ProgramResult r;
    ASSERT_TRUE(e2e::pollFor([&] { return (r = qwfs({"-r"})).status == 0; }))
        << r.out << r.err << c_.road().log();
    EXPECT_EQ(r.out, "qwfs: request has been sent to Quernwright.\n");
    ASSERT_TRUE(e2e::pollFor([&] { return ordersToSchedd("RESET") == 1; })) << c_.road().log();
    EXPECT_TRUE(e2e::pollFor([&] { return schedd.fairShareUse().empty(); }));
    // Its next report brings no use back.
    ASSERT_TRUE(schedd.sendFairShareData());
    EXPECT_TRUE(nothingUsed());
}

}  // namespace
