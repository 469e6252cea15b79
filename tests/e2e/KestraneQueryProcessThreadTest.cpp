// The Kestrane inventory query (150) across a real central manager on
// loopback whose Kestrane machine is the simulated control system of a
// machine description: the machine, some or all base partitions, the
// partitions, and the refusals, each read back as the status command reads
// them.
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <memory>

#include "api/CmdParms.h"
#include "e2e/support/Commands.h"
#include "e2e/support/NegotiatorFixture.h"
#include "model/KsMachine.h"
#include "peers/RunProgram.h"
#include "peers/SimCommandClient.h"
#include "stream/QwStream.h"

using e2e::NegotiatorFixture;

namespace {

constexpr int64_t kWait = NegotiatorFixture::kWaitMs;

// Four base partitions, each in a different condition: P1 spans all of R000 and R100, P2 takes
// just two node cards of R110, and R010 belongs to no partition. The counts, the grid and the
// lists expected in the tests are derived from this text, so a change here has to be carried
// through to them.
const char* const kDescription =
    "machine_id = SIM-E2E\n"
    "size = 2 2 1\n"
    "split_wires = true\n"
    "partition P1 bps = R000 R100\n"
    "partition P1 state = ready\n"
    "partition P1 description = Quernwright Partition\n"
    "partition P1 owner = alice\n"
    "partition P2 bps = R110\n"
    "partition P2 nodecards = N00 N01\n"
    "partition P2 state = ready\n";


// What one query brought back. The defaults tell failures apart: answered stays -1 if no status
// arrived, and read turns true only after the whole reply was taken in, a refusal included. The
// machine is null unless answered is 1, so check answered before using it.
struct Reply {
    bool read = false;
    int answered = -1;
    std::unique_ptr<KsMachine> machine;
};

class KestraneQuery : public ::testing::Test {
  protected:
    // Kestrane support is on in both cases; withMachine decides only whether a control system is
    // configured. The description has to be on disk and named in the configuration before the
    // daemon starts.
    void start(bool withMachine) {
        std::map<std::string, std::string> keywords{{"KESTRANE_SUPPORT", "true"}};
        if (withMachine) {
            const std::string desc = n.child().dir() + "/machine.desc";
            e2e::spill(desc, kDescription);
            keywords["KESTRANE_SIMULATOR"] = desc;
        }
        n.writeConfig(keywords);
        ASSERT_TRUE(n.start());
        ASSERT_TRUE(n.waitListening()) << n.child().log();
    }
    // Sends one query over a client of its own. The type goes in as the flags, and the names, base
    // partitions or partitions alike, travel in the host list.
    Reply ask(int type, const std::vector<std::string>& names = {}) {
        QueryParms parms;
        parms.setFlags(type);
        for (const std::string& name : names) parms.hosts().insert(string(name.c_str()));
        Reply r;
        qwpeers::SimCommandClient client("127.0.0.1", n.cmPort(), "node02");
        client.ask(e2e::me(), AllCommands::QueryKestrane, parms, [&](QwStream& s) {
            // The status comes first and a machine follows only on status 1, so the reads must
            // keep this order. Returning false leaves read unset.
            if (!s.route(r.answered)) return false;
            s.skiprecord();
            if (r.answered == 1) {
                // Set before it is filled: after a broken transfer the pointer is non-null but
                // read is still false.
                r.machine = std::make_unique<KsMachine>();
                if (!r.machine->routeFastPath(s)) return false;
            }
            r.read = true;
            return true;
        });
        return r;
    }
    // Keeps the order of the reply, so the comparisons check order as well as content.
    static std::vector<std::string> bpIds(const KsMachine& m) {
        std::vector<std::string> out;
        for (KsBP* bp : m.BPs) out.push_back(bp->id.str());
        return out;
    }
    qwpeers::ProgramResult qwstatus(const std::vector<std::string>& args) {
        return e2e::runCommand(n.configPath(), "qwstatus", args);
    }
    static bool has(const std::string& text, const std::string& part) {
        return text.find(part) != std::string::npos;
    }
    NegotiatorFixture n;
};

TEST_F(KestraneQuery, TheMachineItsBasePartitionsAndItsPartitions) {
    start(true);
    // The dispatch cycle loads the scheduling machine with its tables.
    EXPECT_TRUE(
        n.waitLine(R"(QW: KS: cmKsMachine::setupDataStructures\(\) of KS machine end)", kWait))
        << n.child().log();

    Reply whole = ask(0x1);
    ASSERT_TRUE(whole.read) << n.child().log();
    ASSERT_EQ(whole.answered, 1);
    EXPECT_EQ(whole.machine->machineId, "SIM-E2E");
    EXPECT_EQ(whole.machine->machineSize, (Size3D{2, 2, 1}));
    // X runs fastest: R000 and R100 fill the row Y=0, then R010 and R110 the row Y=1. Index 1
    // below is therefore R100, which P1 holds.
    EXPECT_EQ(bpIds(*whole.machine), (std::vector<std::string>{"R000", "R100", "R010", "R110"}));
    EXPECT_EQ(whole.machine->BPs[1]->currentPartitionId, "P1");
    EXPECT_EQ(whole.machine->BPs[1]->nodeCards.count(), 16);
    EXPECT_EQ(whole.machine->Switches.count(), 12);
    EXPECT_GT(whole.machine->lastUpdate, 0);

    Reply some = ask(0x4000, {"R110", "R010"});
    ASSERT_EQ(some.answered, 1);
    // Asked for as R110, R010, yet answered with R010 first: the order of the request does not
    // carry over.
    EXPECT_EQ(bpIds(*some.machine), (std::vector<std::string>{"R010", "R110"}));
    Reply all = ask(0x4000, {"ALL"});
    ASSERT_EQ(all.answered, 1);
    EXPECT_EQ(all.machine->BPs.count(), 4);
    // The restriction was undone after its reply.
    EXPECT_EQ(ask(0x1).machine->BPs.count(), 4);

    Reply parts = ask(0x8000, {"all"});
    ASSERT_EQ(parts.answered, 1);
    EXPECT_EQ(parts.machine->machineId, "SIM-E2E");
    // A partition query still names the machine but carries no base partitions.
    EXPECT_EQ(parts.machine->BPs.count(), 0);
    ASSERT_EQ(parts.machine->Partitions.count(), 2);
    EXPECT_EQ(parts.machine->Partitions[0]->name, "P1");
    EXPECT_EQ(parts.machine->Partitions[0]->owner, "alice");
    // P1 has two whole base partitions of 512 compute nodes, 2 x 512 = 1024. P2 has two of the 16
    // node cards of one, 2 x 512 / 16 = 64, and so counts as small.
    EXPECT_EQ(parts.machine->Partitions[0]->cnodeCount, 1024);
    EXPECT_EQ(parts.machine->Partitions[1]->small, 1);
    EXPECT_EQ(parts.machine->Partitions[1]->cnodeCount, 64);
    Reply named = ask(0x8000, {"P2", "NONE"});
    ASSERT_EQ(named.answered, 1);
    // NONE matches no partition and is passed over; the query still succeeds with P2 alone.
    ASSERT_EQ(named.machine->Partitions.count(), 1);
    EXPECT_EQ(named.machine->Partitions[0]->name, "P2");

    // A type the query does not know is refused, and the daemon goes on.
    Reply odd = ask(0x2);
    // A refusal is a complete reply: read is true with status 0, which a dropped connection would
    // not give.
    EXPECT_TRUE(odd.read);
    EXPECT_EQ(odd.answered, 0);
    EXPECT_EQ(ask(0x1).answered, 1);
}

// qwstatus -b, -b -l, -B and -P read the same query and print its machine.
TEST_F(KestraneQuery, QwstatusListsTheMachineItsBasePartitionsAndItsPartitions) {
    start(true);
    ASSERT_TRUE(
        n.waitLine(R"(QW: KS: cmKsMachine::setupDataStructures\(\) of KS machine end)", kWait))
        << n.child().log();

    qwpeers::ProgramResult row = qwstatus({"-b"});
    EXPECT_EQ(row.status, 0) << row.err;
    // Each base partition is 8x8x8 compute nodes, so 2x2x1 becomes 16x16x8. Both job counts are 0
    // because this test submits nothing.
    EXPECT_EQ(row.out,
              "Name         Base Partitions c-nodes    InQ Run\n"
              "SIM-E2E      2x2x1           16x16x8      0   0\n")
        << row.out;

    qwpeers::ProgramResult wide = qwstatus({"-b", "-l"});
    EXPECT_EQ(wide.status, 0) << wide.err;
    // The total is 16 x 16 x 8 = 2048. The grid prints the highest Y first, so R010 and R110 stand
    // above R000 and R100. R110 shows <sdb> and a star in place of a state and a name, since P2
    // holds only part of it.
    for (const char* part : {"\tTotal Kestrane Base Partitions  4\n",
                             "\tTotal Kestrane Compute Nodes    2048\n",
                             "\tMachine Size in Compute Nodes    X=16 Y=16 Z=8\n",
                             "Z = 0\n=====\n",
                             "   +-------------------------+\n"
                             "   |        R010|        R110|\n"
                             " 1 |      <none>|       <sdb>|\n"
                             "   |      <none>|          * |\n"
                             "   |-------------------------|\n"
                             "   |        R000|        R100|\n"
                             " 0 |       READY|       READY|\n"
                             "   |          P1|          P1|\n"
                             "   +-------------------------+\n\n",
                             "\t-- list of wires --\nWire Id: "})
        EXPECT_TRUE(has(wide.out, part)) << part << "\n" << wide.out;
    // Without the debug bit the switches are not listed.
    EXPECT_FALSE(has(wide.out, "-- list of switches --")) << wide.out;

    qwpeers::ProgramResult bps = qwstatus({"-B", "R110", "R000"});
    EXPECT_EQ(bps.status, 0) << bps.err;
    EXPECT_TRUE(has(bps.out, "Base Partition Id: R000\n  Base Partition State: UP\n"
                             "  Location: (0,0,0)\n"))
        << bps.out;
    EXPECT_TRUE(has(bps.out, "  PartitionState=READY Partition=P1\n")) << bps.out;
    // R110 is divided among small partitions: its node cards are listed.
    EXPECT_TRUE(has(bps.out, "Base Partition Id: R110\n")) << bps.out;
    EXPECT_TRUE(has(bps.out, "  Sub Divided Busy: True\n  Node Card List:\n")) << bps.out;
    // R100 shares P1 with R000, so this also shows that the entry for R000 does not list the
    // partition's other members.
    EXPECT_FALSE(has(bps.out, "R100")) << bps.out;

    qwpeers::ProgramResult parts = qwstatus({"-P", "all"});
    EXPECT_EQ(parts.status, 0) << parts.err;
    // The base partition and node card lists end in a blank before the newline, and the expected
    // text includes it.
    for (const char* part : {"Partition Id: P1\n", "  Owner: alice\n", "  Size: 1024\n",
                             "  Base Partition List: R000 R100 \n", "Partition Id: P2\n",
                             "  Small Partitions: True\n", "  Node Card List: N00 N01 \n"})
        EXPECT_TRUE(has(parts.out, part)) << part << "\n" << parts.out;

    // An unknown name is no error to the command: it exits with 0 and prints its message on
    // standard output.
    qwpeers::ProgramResult none = qwstatus({"-P", "NOSUCH"});
    EXPECT_EQ(none.status, 0) << none.err;
    EXPECT_EQ(none.out, "qwstatus: There is currently no partition status to report.\n");
}

// Support is switched on but no simulator is named, so the keyword KESTRANE_SUPPORT alone does not
// make the query work.
TEST_F(KestraneQuery, WithoutAControlSystemTheQueryIsRefused) {
    start(false);
    Reply r = ask(0x1);
    EXPECT_TRUE(r.read) << n.child().log();
    // An unknown type gets the same status 0; the reason is found only in the daemon's log, hence
    // the two waits below.
    EXPECT_EQ(r.answered, 0);
    EXPECT_TRUE(n.waitLine("Kestrane is not enabled or is not active", kWait));
    EXPECT_TRUE(
        n.waitLine(R"(no Kestrane control system is configured \(KESTRANE_SIMULATOR\))", kWait));
    qwpeers::ProgramResult out = qwstatus({"-b"});
    // Unlike the empty partition list, this message goes to standard error.
    EXPECT_EQ(out.err, "qwstatus: 7430-306 The Kestrane system is not active.\n") << out.out;
}

}  // namespace
