// The machine inventory over the simulated control system: building the
// model, refreshing it in place, rebuilding it when the control system
// reports another machine, and refusing what the model cannot hold.
#include <gtest/gtest.h>

#include "cm/ks/support/KsWorld.h"
#include "cm/support/CmTestSupport.h"

namespace {

using kstest::KsWorld;
using kstest::machineText;

// Loads a simulated machine into the model and checks the counts, ids, states and result codes
// that come out. A world is built from a text describing the machine; loading in mode 1 is checked
// on machine(), in mode 2 on queryMachine(). Many tests load once, change the control system or
// make a read fail, and load again, to see whether the same records were refreshed or the model
// was built anew. The captured log tells which path a load took where the result code alone does
// not. After a failed load the next one has to start over and not add to what was left.
cmKsBP* bpOf(cmKsMachine& m, const char* id) {
    return m.findBP(string(id));
}

TEST(KsInventory, OneBasePartitionMachine) {
    KsWorld w(machineText(1, 1, 1, "machine_id = ONE\nimage mloader = /boot/ml\n"));
    ASSERT_TRUE(w.ok()) << w.error();
    ASSERT_EQ(w.load(2), 0);
    cmKsMachine& m = w.queryMachine();
    EXPECT_TRUE(m.initialized);
    EXPECT_EQ(m.machineId, "ONE");
    EXPECT_EQ(w.machine().images[KsMachine::MLOADER], "/boot/ml");
    EXPECT_EQ(m.BPs.count(), 1);
    // One switch for each of the three dimensions.
    EXPECT_EQ(m.Switches.count(), 3);
    EXPECT_EQ(m.Wires.count(), 6);  // into and out of each switch; no ring of one
    cmKsBP* bp = bpOf(m, "R000");
    ASSERT_NE(bp, nullptr);
    EXPECT_EQ(bp->nodeCards.count(), 16);
    // Without an ionodes line each node card has 2 I/O nodes, and 16 cards make 32. The base
    // partition has 8x8x8 = 512 compute nodes, so one I/O node serves 16, which is the smallest
    // partition expected next.
    EXPECT_EQ(bp->ionode_count, 32);
    EXPECT_EQ(bp->min_partition_size, 16);
    EXPECT_EQ(m.min_ks_partition, 16);
    EXPECT_EQ(m.bpSize, (Size3D{8, 8, 8}));
    EXPECT_EQ(m.fullSizeMachine, (Size3D{1, 1, 1}));
    // Mode 2 builds no topology tables.
    EXPECT_TRUE(m.sizeToShapes.empty());
    for (int q = 0; q < 4; ++q) EXPECT_EQ(bp->quarters[q].nodeCards.size(), 4u);
}

TEST(KsInventory, TwoByTwoByTwoCountsAndLocations) {
    KsWorld w(machineText(2, 2, 2));
    ASSERT_TRUE(w.ok()) << w.error();
    ASSERT_EQ(w.load(1), 0);
    cmKsMachine& m = w.machine();
    EXPECT_EQ(m.BPs.count(), 8);
    EXPECT_EQ(m.Switches.count(), 24);
    // Each switch: its two cables and one ring cable (two-switch rings).
    EXPECT_EQ(m.Wires.count(), 24 * 3);
    // The list is typed on the base class; the cast is needed to reach the switches and the
    // position.
    for (KsBP* b : m.BPs) {
        auto* bp = static_cast<cmKsBP*>(b);
        EXPECT_EQ(bp->switches.size(), 3u);
        // The position table and the list must lead to the same record: looking up a record's own
        // position gives that record back.
        EXPECT_EQ(m.bpAt(bp->position.x, bp->position.y, bp->position.z), bp);
    }
    // The list keeps the control system's location order, x fastest.
    EXPECT_EQ(m.BPs[1]->id, "R100");
    EXPECT_EQ(m.BPs[2]->id, "R010");
    EXPECT_EQ(m.BPs[4]->id, "R001");
}

// I/O nodes per base partition and the smallest partition they allow.
TEST(KsInventory, SmallestPartitionFollowsTheIONodes) {
    // The plain ionodes line sets all 16 cards and the nodecard lines then override single ones:
    // in the third case 16 cards with 1 each, less 8 cards set to 0, leave 8. From 4 I/O nodes on
    // the minimum is 512 divided by their number, such as 512 / 8 = 64. With 3 or with none it is
    // the whole base partition of 512.
    struct Case {
        const char* lines;
        int ionodes;
        int minimum;
    } cases[] = {
        {"ionodes = 0\nnodecard R000 N00 ionodes = 2\nnodecard R000 N01 ionodes = 1\n", 3, 512},
        {"ionodes = 0\nnodecard R000 N00 ionodes = 2\nnodecard R000 N01 ionodes = 2\n", 4, 128},
        {"ionodes = 1\nnodecard R000 N00 ionodes = 0\nnodecard R000 N01 ionodes = 0\n"
         "nodecard R000 N02 ionodes = 0\nnodecard R000 N03 ionodes = 0\nnodecard R000 N04 ionodes "
         "= 0\n"
         "nodecard R000 N05 ionodes = 0\nnodecard R000 N06 ionodes = 0\nnodecard R000 N07 ionodes "
         "= 0\n",
         8, 64},
        {"ionodes = 1\n", 16, 32},
        {"ionodes = 2\n", 32, 16},
        {"ionodes = 0\n", 0, 512},
    };
    for (const Case& c : cases) {
        KsWorld w(machineText(1, 1, 1, c.lines));
        ASSERT_TRUE(w.ok()) << w.error();
        ASSERT_EQ(w.load(2), 0) << c.lines;
        cmKsBP* bp = bpOf(w.queryMachine(), "R000");
        EXPECT_EQ(bp->ionode_count, c.ionodes) << c.lines;
        EXPECT_EQ(bp->min_partition_size, c.minimum) << c.lines;
        // With a single base partition the machine's minimum is that partition's own.
        EXPECT_EQ(w.queryMachine().min_ks_partition, c.minimum) << c.lines;
    }
}

TEST(KsInventory, MinimumPartitionIsTheSmallestOfTheMachineAndAtMostOneBasePartition) {
    KsWorld w(machineText(2, 1, 1, "ionodes = 1\nbp_size = 4 4 4\n"));
    ASSERT_TRUE(w.ok());
    ASSERT_EQ(w.load(2), 0);
    // 16 I/O nodes allow 32, but a base partition holds only 64 compute nodes.
    EXPECT_EQ(w.queryMachine().min_ks_partition, 32);
    // A base partition of 2x2x2 has 8 compute nodes. Its 32 I/O nodes would allow 16, which is
    // more than it holds, so the minimum is cut to 8.
    KsWorld small(machineText(1, 1, 1, "ionodes = 2\nbp_size = 2 2 2\n"));
    ASSERT_EQ(small.load(2), 0);
    EXPECT_EQ(small.queryMachine().min_ks_partition, 8);
}

TEST(KsInventory, StatesQuartersAndTheUsableCorrection) {
    KsWorld w(machineText(2, 1, 1,
                          "bp R100 usable = 15\n"
                          "nodecard R000 N05 quarter = 4\n"
                          "nodecard R000 N01 quarter = 2\n"
                          "bp R000 sdb = 1\n"));
    ASSERT_TRUE(w.ok()) << w.error();
    ASSERT_EQ(w.load(1), 0);
    cmKsMachine& m = w.machine();
    EXPECT_EQ(bpOf(m, "R100")->state, KS_BP_ERROR);  // state 0 without 16 is in error
    EXPECT_EQ(bpOf(m, "R000")->state, KS_BP_UP);
    EXPECT_EQ(bpOf(m, "R000")->sdb, 1);
    cmKsNodeCard* n5 = bpOf(m, "R000")->findNodeCard(string("N05"));
    cmKsNodeCard* n1 = bpOf(m, "R000")->findNodeCard(string("N01"));
    // The quarters are numbered 0 to 3, so a card reported in quarter 4 belongs to none but is
    // still found by its name.
    EXPECT_EQ(n5->quarterOf, nullptr);
    // The pointer leads into the array inside the base partition record, so it is valid as long as
    // that record.
    EXPECT_EQ(n1->quarterOf, &bpOf(m, "R000")->quarters[2]);
    // Each quarter starts from four cards. N01 moved from the first to the third, which gives 3
    // and 5; N05 left the second, which gives 3 there.
    EXPECT_EQ(bpOf(m, "R000")->quarters[0].nodeCards.size(), 3u);
    EXPECT_EQ(bpOf(m, "R000")->quarters[1].nodeCards.size(), 3u);
    EXPECT_EQ(bpOf(m, "R000")->quarters[2].nodeCards.size(), 5u);
    EXPECT_EQ(n1->ioNodeVec.size(), 2u);
    EXPECT_EQ(n1->ioNodeVec[1]->fullName, "R000-N01-J01");
}

TEST(KsInventory, UpdatesInPlaceAndReadsNodeCardsOnlyOfUnhealthyBasePartitions) {
    KsWorld w(machineText(2, 2, 1));
    ASSERT_TRUE(w.ok());
    ASSERT_EQ(w.load(1), 0);
    // Kept across the loads to show that an update refreshes the record in place; pointers to it
    // held elsewhere depend on that.
    cmKsBP* before = bpOf(w.machine(), "R010");
    const int initReads = w.sim().calls("rm_get_nodecards");
    // The first load reads the node cards of all four base partitions, since there is no model
    // yet.
    EXPECT_EQ(initReads, 4);
    ASSERT_EQ(w.load(1), 0);
    EXPECT_EQ(w.sim().calls("rm_get_nodecards"), initReads);  // healthy: none read again
    w.sim().change([](kssim::Machine& m) {
        // The state of the base partition is what makes its cards be read again. Without it the
        // card error set next to it would go unread, as the load before this one shows.
        m.findBP("R010")->state = KS_BP_DOWN;
        m.findNodeCard("R010", "N03")->state = KS_NODECARD_ERROR;
    });
    ASSERT_EQ(w.load(1), 0);
    // One read more, for R010 alone; the other three are still healthy.
    EXPECT_EQ(w.sim().calls("rm_get_nodecards"), initReads + 1);
    EXPECT_EQ(bpOf(w.machine(), "R010"), before);  // the same record, refreshed
    EXPECT_EQ(before->state, KS_BP_DOWN);
    EXPECT_EQ(before->findNodeCard(string("N03"))->state, KS_NODECARD_ERROR);
    // Mode 2 reads every base partition's node cards.
    ASSERT_EQ(w.load(2), 0);
    // The first load in mode 2 builds the query machine, so the count is taken after it. The
    // second is a plain refresh and still reads all four.
    const int afterInit = w.sim().calls("rm_get_nodecards");
    ASSERT_EQ(w.load(2), 0);
    EXPECT_EQ(w.sim().calls("rm_get_nodecards"), afterInit + 4);
}

TEST(KsInventory, AnotherMachineIsWipedAndBuiltAgainInTheSameLoad) {
    KsWorld w(machineText(2, 1, 1));
    cmtest::LogCapture log(0x20000);
    ASSERT_EQ(w.load(1), 0);
    w.sim().change([](kssim::Machine& m) {
        std::vector<int> rings[3];
        // Built with the same base partition size, so the two machines differ in their extent:
        // 4x1x1 against 2x1x1.
        kssim::Machine bigger = kssim::buildRegular(Size3D{4, 1, 1}, m.bpSize, 2, rings, false);
        m.bps = bigger.bps;
        m.switches = bigger.switches;
        m.wires = bigger.wires;
        m.size = bigger.size;
    });
    // Finding the mismatch, wiping and building again all happen within this one call, which still
    // reports success.
    EXPECT_EQ(w.load(1), 0);
    EXPECT_GE(log.count("doesn't match 4x1x1 from bridge"), 1);
    EXPECT_GE(log.count("Must wipe old info and re-init!"), 1);
    EXPECT_EQ(w.machine().BPs.count(), 4);
    // The count derived from the machine's size and the length of the list have to agree after the
    // rebuild.
    EXPECT_EQ(w.machine().bpCount(), 4);
}

TEST(KsInventory, ComponentsTheModelLacksMakeTheUpdateRebuild) {
    struct Case {
        const char* what;
        std::function<void(kssim::Machine&)> change;
    } cases[] = {
        {"ionode", [](kssim::Machine& m) { m.findNodeCard("R000", "N02")->ioNodes[1].id = "J07"; }},
        {"nodecard", [](kssim::Machine& m) { m.findBP("R000")->nodeCards[4].id = "N44"; }},
        {"switch",
         [](kssim::Machine& m) {
             // Renamed with the wires at its ends, so that the new machine wires up.
             m.findSwitch("Y_R100")->id = "Y_R999";
             // A wire names its switches by id, so both ends have to follow the new name, or the
             // wires would point at a switch that does not exist.
             for (kssim::Wire& w : m.wires) {
                 if (w.from == "Y_R100") w.from = "Y_R999";
                 if (w.to == "Y_R100") w.to = "Y_R999";
             }
         }},
        {"wire", [](kssim::Machine& m) { m.findWire("R000>X_R000")->id = "R000>X_R000b"; }},
    };
    for (const Case& c : cases) {
        // Each case gets its own world, because a rebuild by one case would hide whether the next
        // one causes its own.
        KsWorld w(machineText(2, 1, 1));
        ASSERT_EQ(w.load(1), 0);
        // The I/O node and the node card are read again only where something
        // is unhealthy.
        w.sim().change([](kssim::Machine& m) {
            m.findBP("R000")->sdb = 1;
            m.findNodeCard("R000", "N02")->state = 1;
        });
        // Comes after the first load, so that the model knows the old name and the control system
        // reports the new one, such as J07 where the model has J01.
        w.sim().change(c.change);
        cmtest::LogCapture log(0x20000);
        EXPECT_EQ(w.load(1), 0) << c.what;
        EXPECT_GE(log.count("Must wipe old info and re-init!"), 1) << c.what;
        // The rebuild has to finish within the same load; a model that was only wiped would not be
        // initialised.
        EXPECT_TRUE(w.machine().initialized) << c.what;
    }
}

TEST(KsInventory, ASwitchWhoseUpdateFailsKeepsTheConnectionsReadSoFar) {
    KsWorld w(machineText(2, 1, 1,
                          "partition P1 bps = R000 R100\n"
                          "partition P1 state = ready\n"
                          "partition P1 switch X_R000 = 2:0 1:3 4:0 2:5\n"));
    ASSERT_TRUE(w.ok()) << w.error();
    ASSERT_EQ(w.load(1), 0);
    cmKsSwitch* sw = w.machine().findSwitch(string("X_R000"));
    ASSERT_EQ(sw->portConnections.count(), 4);
    EXPECT_EQ(sw->portConnections[0]->partitionId, "P1");
    // The third connection does not read: the two before it stay.
    w.sim().failData(ks_spec::SWITCH_NEXT_CONN, -1, 1, 1);
    cmtest::LogCapture log(0x20000);
    EXPECT_EQ(w.load(1), 1);
    EXPECT_EQ(log.count("Failed to get the next Switch Connection from DB"), 1);
    // The failing load had already replaced the four connections of the load before, so what
    // remains are the two it read itself. The first read of a next connection passes and the
    // second one fails.
    EXPECT_EQ(sw->portConnections.count(), 2);
    EXPECT_EQ(w.load(1), 0);
    // The failure was set for one read. The list is filled afresh and not added to, so it holds 4
    // connections and not 6.
    EXPECT_EQ(sw->portConnections.count(), 4);
}

TEST(KsInventory, DuplicateIdsAndLocationsFailTheInitialisationCheaply) {
    {
        KsWorld w(machineText(2, 1, 1, "bp R100 id = R000\n"));
        cmtest::LogCapture log(0x20000);
        EXPECT_EQ(w.load(1), 1);
        EXPECT_EQ(log.count("BP id R000 is reported twice"), 1);
        // Every later load tries again from an empty model and fails the same
        // way, before any topology is computed.
        EXPECT_EQ(w.load(1), 1);
        // Covers both loads: the message that starts the topology work appears in neither, so the
        // check for duplicates comes before it.
        EXPECT_EQ(log.count("setupDataStructures() of KS machine start"), 0);
        // With a duplicate id nothing of the failed build remains in the list.
        EXPECT_EQ(w.machine().BPs.count(), 0);
    }
    {
        KsWorld w(machineText(2, 1, 1, "bp R100 location = 0 0 0\n"));
        cmtest::LogCapture log(0x20000);
        // Moving R100 to the place of R000 causes two findings at once: two base partitions at
        // 0x0x0 and none at 1x0x0.
        EXPECT_EQ(w.load(1), 1);
        EXPECT_EQ(log.count("Missing BP at 1x0x0."), 1);
        EXPECT_EQ(log.count("are reported at one location 0x0x0"), 1);
        // What was built before the gap stays, held by the list; nothing else.
        ASSERT_EQ(w.machine().BPs.count(), 1);
        // The position table points at the record in the list and is no second copy; the gap next
        // to it stays null.
        EXPECT_EQ(w.machine().bpsByPosition[0], w.machine().BPs[0]);
        EXPECT_EQ(w.machine().bpsByPosition[1], nullptr);
        EXPECT_EQ(w.load(1), 1);
    }
}

TEST(KsInventory, SizesTheModelCannotHoldAreRefused) {
    const char* refused[] = {"bp_size = 0 8 8\n", "bp_size = 8 9 8\n"};
    for (const char* lines : refused) {
        KsWorld w(machineText(1, 1, 1, lines));
        // The simulator accepts these sizes; it is the load that refuses them.
        ASSERT_TRUE(w.ok()) << w.error();
        cmtest::LogCapture log(0x20000);
        EXPECT_EQ(w.load(1), 1) << lines;
        EXPECT_EQ(log.count("cannot be represented"), 1) << lines;
    }
    // The machine is 2 long in X, so the valid positions there are 0 and 1.
    KsWorld outside(machineText(2, 1, 1, "bp R100 location = 5 0 0\n"));
    cmtest::LogCapture log(0x20000);
    EXPECT_EQ(outside.load(1), 1);
    EXPECT_EQ(log.count("lies outside the machine of 2x1x1 BPs"), 1);
}

TEST(KsInventory, ResultCodesOfTheLoad) {
    {
        // The active state is asked through static calls and not through a world, so this world
        // gets a block of its own and is gone before the next one is made.
        KsWorld off(machineText(1, 1, 1), false);
        ASSERT_TRUE(off.ok());
        cmKsManager manager;
        cmKsMachine machine;
        EXPECT_EQ(manager.loadResources(&machine, 1), KsManager::KS_NOT_SUPPORTED);
    }
    KsWorld w(machineText(1, 1, 1));
    ASSERT_TRUE(w.ok());
    // One failed call is enough to make the system inactive, and the next load has to activate it
    // before it can read anything.
    w.sim().failNext("rm_get_KS", -1);
    EXPECT_EQ(w.load(1), KsManager::KS_ERROR);
    EXPECT_FALSE(KsManager::ksActive());
    // The next load makes the bridge usable again and loads.
    EXPECT_EQ(w.load(1), 0);
    EXPECT_TRUE(KsManager::ksActive());
    // Without any bridge the system cannot be made active.
    KsBridge::install(nullptr, BridgeConfig{});
    // Clearing the state makes the next load try to activate the system, which is where the lack
    // of a bridge shows.
    KsManager::setKsActive(false);
    EXPECT_EQ(w.load(1), KsManager::KS_LIBRARIES_NOT_LOADED);
}

TEST(KsInventory, AFailedReadInTheMiddleLeavesAModelTheNextLoadReplaces) {
    KsWorld w(machineText(2, 1, 1));
    // Fails a single read while the switches are being read, so the build stops halfway.
    w.sim().failData(ks_spec::SWITCH_DIM, -1, 1);
    EXPECT_EQ(w.load(1), 1);
    EXPECT_FALSE(w.machine().initialized);
    EXPECT_EQ(w.load(1), 0);
    EXPECT_TRUE(w.machine().initialized);
    // Two base partitions with three switches each. A higher number would mean that the failed
    // load's switches had been kept and built on.
    EXPECT_EQ(w.machine().Switches.count(), 6);
}

TEST(KsInventory, WiresInErrorThatAllMeetOneMidplaneTakeItOutOfUse) {
    KsWorld w(machineText(4, 1, 1));
    ASSERT_EQ(w.load(1), 0);
    cmtest::LogCapture log(0x20000);
    w.sim().change([](kssim::Machine& m) {
        // The X ring runs R000, R100, R200, R300 and back to R000. These two wires have R200 as
        // their one common end, so the error is put down to it.
        m.findWire("X_R100>X_R200")->state = KS_WIRE_ERROR;
        m.findWire("X_R200>X_R300")->state = KS_WIRE_ERROR;
    });
    ASSERT_EQ(w.load(1), 0);
    EXPECT_EQ(log.count("link card for midplane R200"), 1);
    // The control system was not told that R200 is bad; the load derives this state from the
    // wires.
    EXPECT_EQ(bpOf(w.machine(), "R200")->state, KS_BP_ERROR);
    // Wires that share no midplane name none.
    w.sim().change([](kssim::Machine& m) {
        // The errors are now on R300>R000, R000>R100 and the cable between R200 and its own
        // switch. The first two meet at R000, but the third does not touch it, so no midplane is
        // common to all three.
        m.findWire("X_R200>X_R300")->state = KS_WIRE_UP;
        m.findWire("X_R300>X_R000")->state = KS_WIRE_ERROR;
        m.findWire("X_R100>X_R200")->state = KS_WIRE_UP;
        m.findWire("X_R000>X_R100")->state = KS_WIRE_ERROR;
        m.findWire("R200>X_R200")->state = KS_WIRE_ERROR;
    });
    ASSERT_EQ(w.load(1), 0);
    EXPECT_EQ(log.count("multiple midplanes with link card errors"), 1);
}

}  // namespace
