// The machine's starters and summaries: run-class records and starter limits
// from the run policy, the test that running starters belong to known steps,
// the summaries machine groups compare, the requirement tests (with machine
// types and requirement texts that try to break out of their place), the
// load estimate kept across reports and the heartbeat status.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cm/records/ClassRec.h"
#include "cm/records/cmMachine.h"
#include "cm/records/cmStep.h"
#include "cm/support/ClassUserSupport.h"
#include "cm/support/StartdReportSupport.h"
#include "log/Log.h"
#include "model/Node.h"
#include "model/QwAdapterManager.h"
#include "model/QwMachine.h"

using srtest::MachineWorld;
using srtest::specOf;

namespace {

// Gives null when the machine has no record for the class, which several tests expect. The cast is
// there because locate_value takes a plain char pointer.
RunClassRec* runclassOf(cmMachine* m, const char* cls) {
    return m->runclasses.locate_value(const_cast<char*>(cls));
}

// Base of the other fixtures in this file. A machine is filled from a description, and its
// run-class records follow only when set_initiators() is called, which the tests do with the
// machine lock held.
class RunClassInitiators : public MachineWorld {
  protected:
    cmMachine* described(const std::string& name, const std::string& line) {
        cmMachine* m = machine(name);
        qwpeers::fillSimMachine(specOf(name + " " + line), *m);
        return m;
    }
};

TEST_F(RunClassInitiators, ClassEntriesGiveMaximaFreeStartersAndDraining) {
    struct {
        // Each entry reads name:maximum:state:in use. State 0 is open, 8 flushing, and 2 and 4 are
        // the closed ones; state and use may be left out.
        const char* classes;
        // A limit on the sum over the classes. For small:2:8:5 that sum is the maximum 2 plus 3
        // draining, so 5 starters under a limit of 10 but only 4 under a limit of 4, while the
        // draining figure stays 3.
        int maxStarters;  // the run policy's
        // Data-staging starters are counted and limited apart from the others:
        // data_stage:2,small:1 with a limit of 1 gives one of each kind, though the data_stage
        // record itself keeps its maximum of 2.
        int maxDstgStarters;
        int runMax;  // the class record of the first class; -1: no record left
        // The maximum less the starters in use, 4 - 1 = 3 in the first row, and never below zero:
        // two allowed and five in use give 0.
        int runAvail;
        int starters;
        int dstgStarters;
        int draining;
    } cases[] = {
        {"small:4:0:1", 10, 0, 4, 3, 4, 0, 0},
        // Starters above the maximum of a flushing class drain.
        {"small:2:8:5", 10, 0, 2, 0, 5, 0, 3},
        {"small:2:8:5", 4, 0, 2, 0, 4, 0, 3},
        // Drained and draining classes have no starters; their use drains
        // (the record goes while no known step uses the class there).
        {"small:2:2:1", 10, 0, -1, 0, 1, 0, 1},
        {"small:2:4:3", 10, 0, -1, 0, 3, 0, 3},
        // A closed class with nothing in use leaves no record behind.
        {"small:2:4:0", 10, 0, -1, 0, 0, 0, 0},
        // Use above the maximum of an open class does not drain.
        {"small:3:0:5", 10, 0, 3, 0, 3, 0, 0},
        {"data_stage:2,small:1", 10, 1, 2, 2, 1, 1, 0},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.classes);
        cmMachine* m =
            described("ri" + std::to_string(n++), std::string("classes=") + c.classes + "");
        // The limits are set after the description is filled in and before set_initiators(), which
        // works them into the totals.
        m->runpolicy()->set_max_starters(c.maxStarters);
        m->runpolicy()->set_max_dstg_starters(c.maxDstgStarters);
        // The number of draining starters is checked through the log line that set_initiators()
        // writes, so the capture has to be in place before the call.
        cutest::LogCapture log(dbg::DISPATCH);
        m->lockMachine("test");
        m->set_initiators();
        m->unlockMachine("test");
        // Cuts at the first colon, so "data_stage:2,small:1" gives data_stage; only the first
        // class's record is looked at.
        std::string first = std::string(c.classes).substr(0, std::string(c.classes).find(':'));
        RunClassRec* rc = runclassOf(m, first.c_str());
        if (c.runMax < 0) {
            EXPECT_EQ(rc, nullptr);
        } else {
            ASSERT_NE(rc, nullptr);
            EXPECT_EQ(rc->max, c.runMax);
            EXPECT_EQ(rc->avail, c.runAvail);
            EXPECT_EQ(rc->run_stamp, 0);
        }
        EXPECT_EQ(m->max_starters, c.starters);
        EXPECT_EQ(m->max_dstg_starters, c.dstgStarters);
        EXPECT_TRUE(log.contains("Draining starters is " + std::to_string(c.draining)));
        EXPECT_TRUE(log.contains("Max starters is " + std::to_string(c.starters)));
    }
}

TEST_F(RunClassInitiators, ClassesThatLeftThePolicyGoUnlessStartersAreInUse) {
    cmMachine* m = described("rl1", "classes=small:2,large:2,busy:1");
    m->lockMachine("test");
    m->set_initiators();
    // Stands for a known step running in this class. It is the one thing that separates busy from
    // large, which leaves the policy in the same report.
    runclassOf(m, "busy")->count.increaseReal(1);
    qwpeers::fillSimMachine(specOf("rl1 classes=small:2"), *m);
    m->set_initiators();
    m->unlockMachine("test");
    EXPECT_NE(runclassOf(m, "small"), nullptr);
    EXPECT_EQ(runclassOf(m, "large"), nullptr);
    RunClassRec* busy = runclassOf(m, "busy");
    ASSERT_NE(busy, nullptr);
    // The record stays so that its count is not lost, but a maximum of 0 offers no starters, and
    // the total of 2 comes from small alone.
    EXPECT_EQ(busy->max, 0);
    EXPECT_EQ(m->max_starters, 2);
}

class InitiatorAccounting : public RunClassInitiators {};

// Starters in use must be covered by those counted for known steps plus the preempted ones. Three
// in use against 2 + 1 is accounted for and clears the marks; three against 2 + 0 sets
// NOT_VERIFIED and INITIATORS_UNACCOUNTED.
TEST_F(InitiatorAccounting, StartersInUseMustBelongToKnownOrPreemptedSteps) {
    const int NV = cmMachine::NOT_VERIFIED, UN = cmMachine::INITIATORS_UNACCOUNTED,
              SENT = cmMachine::VERIFY_SENT, DUE = cmMachine::VERIFY_JOBS_DUE;
    struct {
        const char* name;
        const char* classes;
        int counted;  // starters the first class's record holds for known steps
        int preempted;
        int dstgPreempted;
        // With VERIFY_SENT among these, known steps that still run are not enough: NOT_VERIFIED
        // stays until their starters are free. Preempted ones do not hold it up.
        int flagsBefore;
        // Flags that must be set after the check, as flagsClear lists those that must not be. A
        // flag in neither list is not tested in that row.
        int flagsSet;
        int flagsClear;
        const char* line;
    } cases[] = {
        {"three in use, two known, one preempted", "small:4:0:3", 2, 1, 0, NV | DUE, 0,
         NV | UN | DUE, "All initiators accounted for; machine"},
        {"three in use, two known, none preempted", "small:4:0:3", 2, 0, 0, NV, NV | UN, 0,
         "Class small initiators not accounted for."},
        {"no class at all", "", 0, 0, 0, NV, NV | UN, 0, "All initiators NOT accounted for"},
        {"data-staging starters unaccounted", "data_stage:2:0:2", 0, 0, 0, NV, NV | UN, 0,
         "Class data_stage dstg initiators not accounted for."},
        {"verified after being down, nothing in use", "small:4:0:0", 0, 0, 0, SENT | NV, 0,
         SENT | NV | UN, "All initiators accounted for; machine"},
        // Back from down, starters busy with known steps still keep it from
        // new work until they are free.
        {"verified after being down, all in use known", "small:4:0:2", 2, 0, 0, SENT | NV,
         SENT | NV, UN, "has not yet verified all jobs after being down"},
        {"verified after being down, all in use preempted", "small:4:0:2", 0, 2, 0, SENT, 0,
         SENT | NV, "All initiators accounted for; machine"},
        {"verified after being down, starters unknown", "small:4:0:2", 0, 1, 0, SENT,
         SENT | NV | UN, 0, "has not yet verified all jobs after being down"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cmMachine* m = described("ia" + std::to_string(n++),
                                 std::string(*c.classes ? "classes=" : "") + c.classes);
        // The row without classes empties the policy's list itself, before set_initiators() reads
        // it.
        if (!*c.classes) m->runpolicy()->classes().clear();
        m->lockMachine("test");
        m->set_initiators();
        if (*c.classes) {
            std::string first = std::string(c.classes).substr(0, std::string(c.classes).find(':'));
            // The record exists only once set_initiators() has run, so the count cannot be raised
            // any earlier.
            runclassOf(m, first.c_str())->count.increaseReal(c.counted);
        }
        m->preempted_initiators = c.preempted;
        m->dstg_preempted_initiators = c.dstgPreempted;
        // Wipes what making the machine and set_initiators() may have left, so the check starts
        // from flagsBefore alone.
        m->clearFlag(0xffff);
        m->setFlag(c.flagsBefore);
        cutest::LogCapture log(dbg::DISPATCH);
        m->check_initiators();
        m->unlockMachine("test");
        EXPECT_EQ(m->state_flags() & c.flagsSet, c.flagsSet);
        EXPECT_EQ(m->state_flags() & c.flagsClear, 0);
        EXPECT_TRUE(log.contains(c.line));
        // Holds in every row, also where all starters are accounted for: small:4:0:0 ends with
        // avail 0 although none of its four starters is in use.
        for (RunClassRec* rc = m->runclasses.locate_first(); rc; rc = m->runclasses.locate_next())
            EXPECT_EQ(rc->avail, 0);
    }
}

// ---------------------------------------------------------------- summaries

class MachineSummaries : public RunClassInitiators {};

TEST_F(MachineSummaries, FeaturesAndPoolsAreSortedAndKept) {
    cmMachine* m = described("ms1", "features=zeta,alpha,mid pools=9,1,4");
    FeatureListSummary_t* f = m->getFeatureListSummary();
    EXPECT_EQ(*f, (FeatureListSummary_t{"alpha", "mid", "zeta"}));
    // The same pointer shows that the second call hands back the kept list. After a change of
    // features it stays out of date until the summaries are cleaned.
    EXPECT_EQ(m->getFeatureListSummary(), f);
    EXPECT_EQ(*m->getPoolListSummary(), (PoolListSummary_t{1, 4, 9}));
    cmMachine* bare = described("ms2", "");
    // A machine without features still gets a list, an empty one, so callers need no null test.
    EXPECT_TRUE(bare->getFeatureListSummary()->empty());
}

TEST_F(MachineSummaries, ResourcesLeaveRdmaOutAndRunClassesKeepStateAndMaximum) {
    cmMachine* m = described("ms3",
                             "resources=ConsumableMemory:2048,RDMA:4,ConsumableCpus:8 "
                             "classes=small:4:8:1,large:1");
    EXPECT_EQ(*m->getResourceListSummary(),
              (ResourceListSummary_t{{"ConsumableCpus", 8}, {"ConsumableMemory", 2048}}));
    // Each pair is state, then maximum: small:4:8:1 becomes {8, 4}. The one starter in use is left
    // out, so machines alike in their classes compare equal however busy they are.
    EXPECT_EQ(*m->getRunclassSummary(), (RunclassSummary_t{{"large", {0, 1}}, {"small", {8, 4}}}));
}

TEST_F(MachineSummaries, AdaptersCountSwitchFabricsByNetworkAndNameTheOthers) {
    cmMachine* m = described("ms4", "adapters=eth1,eth0,sw0/switch/7/16");
    auto* down = new QwSwitchAdapter(string("sw1"), 7, 4);
    // An adapter that is not ready is still counted. Network 7 then has one ready, sw0, and one
    // not, sw1.
    down->setReady(0);
    m->adapters().append(down);
    // The aggregate is counted through its members, one ready and one not on network 9, and its
    // own name agg0 appears nowhere in the summary.
    auto* agg = new QwAggregateAdapter(string("agg0"));
    agg->addAdapter(new QwSwitchAdapter(string("a0"), 9, 4));
    auto* a1 = new QwSwitchAdapter(string("a1"), 9, 4);
    a1->setReady(0);
    agg->addAdapter(a1);
    m->adapters().append(agg);
    // A striped adapter is the opposite case: it is listed by its own name, and network 11 of its
    // member is not counted.
    auto* striped = new QwStripedAdapter(string("stripe0"));
    striped->addAdapter(new QwSwitchAdapter(string("s0"), 11, 4));
    m->adapters().append(striped);

    AdapterSummary_t* s = m->getAdapterSummary();
    EXPECT_EQ(s->names, (std::vector<string>{"eth0", "eth1", "stripe0"}));
    using Counts = std::map<uint64_t, std::pair<int, int>>;
    EXPECT_EQ(s->networks, (Counts{{7, {1, 1}}, {9, {1, 1}}}));
}

TEST_F(MachineSummaries, CleaningDropsEverySummaryAndTheCachedTexts) {
    cmMachine* m = described("ms5", "start=\"Memory > 5\" features=a");
    // Called for its effect: the sibling count is then 0, whereas the bare machine at the end,
    // without this call, gives -1.
    m->pcoreManager();
    // Builds all the summaries in one call and returns the text of the start expression.
    EXPECT_EQ(m->doAllSummary(), "Memory > 5");
    EXPECT_EQ(m->pcore_sibling_count, 0);
    EXPECT_NE(m->p_flSummary, nullptr);
    EXPECT_NE(m->p_mcmMgrSummary, nullptr);
    m->cleanAllSummary();
    EXPECT_EQ(m->p_rlSummary, nullptr);
    EXPECT_EQ(m->p_adpSummary, nullptr);
    EXPECT_EQ(m->p_mcmMgrSummary, nullptr);
    EXPECT_EQ(m->p_flSummary, nullptr);
    EXPECT_EQ(m->p_plSummary, nullptr);
    EXPECT_EQ(m->p_runclassSummary, nullptr);
    // -1 and the empty text are the cleaned state, as null is for the pointers. A count of 0 would
    // pass for a real result.
    EXPECT_EQ(m->pcore_sibling_count, -1);
    EXPECT_EQ(m->start_expr_text, "");

    cmMachine* bare = machine("ms6");
    EXPECT_EQ(bare->getPCoreMgrSiblingCnt(), -1);
    EXPECT_EQ(bare->getSTARTExpr(), "");
}

// ---------------------------------------------------------------- requirements

class RequirementChecks : public RunClassInitiators {
  protected:
    // The requirement text belongs to a node, so the step gets one node that carries it. An empty
    // text is a step that asks for nothing.
    cmStep* stepRequiring(const std::string& text) {
        cmStep* s = newStep("req.1.0");
        auto* node = new Node;
        node->setRequirements(string(text.c_str()));
        s->addNode(node);
        return s;
    }
};

// 0 means that the requirements hold or that there are none, -9 that they were evaluated and are
// false, and -8 that they could not be evaluated. The machine has 1024 of memory, so "> 512" holds
// and "> 4096" gives -9.
TEST_F(RequirementChecks, StepRequirementsHoldFailOrCannotBeEvaluated) {
    // The 14 characters are repeated 2143 times, which with the last term makes 30012; each term
    // is true, so a text cut short on the way would most likely no longer parse and give -8.
    std::string longTrue;
    while (longTrue.size() < 30000) longTrue += "Memory > 1 && ";
    longTrue += "Memory > 1";
    // Blanks followed by TRUE would hold if they were parsed, so the -8 expected for this text can
    // only be due to its length.
    std::string tooLong(70000, ' ');
    tooLong += "TRUE";
    struct {
        const char* name;
        std::string text;
        int expected;
    } cases[] = {
        {"none", "", 0},
        {"holds", "Memory > 512 && Feature == \"gpu\"", 0},
        {"fails", "Memory > 4096", -9},
        {"unknown variable", "Nonsense > 1", -8},
        {"does not parse", "Memory >", -8},
        {"breaks out of its parentheses", ") || (TRUE", -8},
        {"longer than a fixed buffer would hold", longTrue, 0},
        {"longer than the parser takes", tooLong, -8},
    };
    cmMachine* m = described("rq1", "memory=1024 features=gpu");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Put between parentheses unchecked, ") || (TRUE" would become "() || (TRUE)". It must be
        // refused with -8 and never count as holding.
        EXPECT_EQ(m->checkStepRequirements(stepRequiring(c.text)), c.expected);
    }
}

// A machine type is matched as a feature name. Quotes, backslashes and line feeds must stay part
// of that name, which the rows show from both sides: absent gives -9, and the very same text as a
// feature gives 0. A backslash at the end matters because it could otherwise escape the closing
// quote.
TEST_F(RequirementChecks, AMachineTypeStaysOneStringWhateverItHolds) {
    // Pasted into the expression without care, the first would read as
    // ((Feature == "nope") || (1 == 1) || ("a")), which holds everywhere.
    const std::string breakout = "nope\") || (1 == 1) || (\"a";
    struct {
        const char* name;
        std::string type;
        std::string features;  // one feature, "" for none
        int expected;
    } cases[] = {
        {"empty type", "", "", 0},
        {"plain type present", "gpu", "gpu", 0},
        {"plain type absent", "fast", "gpu", -9},
        {"quote that would close the literal", breakout, "gpu", -9},
        {"the same text as a feature", breakout, breakout, 0},
        {"backslash at the end", "a\\", "gpu", -9},
        {"backslash as a feature", "a\\", "a\\", 0},
        {"line feed", "a\nb", "gpu", -9},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cmMachine* m = machine("mt" + std::to_string(n++));
        // Set directly and not through a description line, as the text holds blanks and quotes
        // that would have a meaning of their own there.
        if (!c.features.empty()) m->set_features({string(c.features.c_str())});
        EXPECT_EQ(m->checkMachineTypeRequirements(string(c.type.c_str())), c.expected);
    }
}

// ---------------------------------------------------------------- load and heartbeat

class LoadEstimate : public RunClassInitiators {};

TEST_F(LoadEstimate, ReportsChangeTheMachineWhenLoadOrSpaceMoveEnough) {
    // The reported load has to be more than this away from the estimate to count: 2.0 against 3.5
    // does, 3.0 against 3.5 does not.
    daemon->loadavg_increment = 1.0;
    struct {
        const char* name;
        // Passed in by the caller when something else in the report has already changed. The
        // result then stays 1, and even a small difference such as 3.5 to 3.2 is taken over.
        int changedIn;
        double reported;
        float adjusted;
        // How many reports may still lag behind steps just started. Each report takes one off,
        // down to 0, and while any are pending a lower load is not believed; a load higher by
        // enough is.
        int adjustments;
        // Only growth counts, and it must exceed 5120: 1000 to 6121 is a change, 1000 to 6120 is
        // not, nor is a fall from 900000 to 1.
        int64_t swapBefore, swapNow, diskBefore, diskNow;
        int result;
        float adjustedAfter;
        int adjustmentsAfter;
        // Moves to the present value only when the result is 1. Small growths therefore add up:
        // after 1000 to 6120 the mark is still 1000, and one unit more would count.
        int64_t lastSwapAfter;
    } cases[] = {
        {"downward difference ignored while adjustments are pending", 0, 2.0, 3.5f, 1, 0, 0, 0, 0,
         0, 3.5f, 0, 0},
        {"downward difference without adjustments", 0, 2.0, 3.5f, 0, 0, 0, 0, 0, 1, 2.0f, 0, 0},
        {"upward difference counts also while adjustments are pending", 0, 5.0, 3.5f, 1, 0, 0, 0, 0,
         1, 5.0f, 0, 0},
        {"difference within the increment", 0, 3.0, 3.5f, 0, 100, 200, 0, 0, 0, 3.5f, 0, 100},
        {"swap grew by 5121", 0, 3.5, 3.5f, 0, 1000, 6121, 0, 0, 1, 3.5f, 0, 6121},
        {"swap grew by 5120", 0, 3.5, 3.5f, 0, 1000, 6120, 0, 0, 0, 3.5f, 0, 1000},
        {"swap shrank a lot", 0, 3.5, 3.5f, 0, 900000, 1, 0, 0, 0, 3.5f, 0, 900000},
        {"disk grew", 0, 3.5, 3.5f, 0, 10, 10, 0, 6000, 1, 3.5f, 0, 10},
        {"changed already", 1, 3.2, 3.5f, 0, 10, 20, 0, 0, 1, 3.2f, 0, 20},
        {"changed already, adjustments pending", 1, 3.2, 3.5f, 2, 10, 20, 0, 0, 1, 3.5f, 1, 20},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cmMachine* m = machine("le" + std::to_string(n++));
        m->set_load_average(c.reported);
        m->adjusted_loadavg = c.adjusted;
        m->loadavg_adjustments = c.adjustments;
        m->last_swap_space = c.swapBefore;
        m->set_swap_space(c.swapNow);
        m->last_disk = c.diskBefore;
        m->set_disk(c.diskNow);
        EXPECT_EQ(m->update_from_context(c.changedIn), c.result);
        EXPECT_FLOAT_EQ(m->adjusted_loadavg, c.adjustedAfter);
        EXPECT_EQ(m->loadavg_adjustments, c.adjustmentsAfter);
        EXPECT_EQ(m->last_swap_space, c.lastSwapAfter);
    }
}

TEST_F(LoadEstimate, StartedStepsRaiseTheEstimateAndTheFiledPriority) {
    cmMachine* m = machine("le-adj");
    m->set_load_average(1.0);
    // Read before the adjustment, to be compared with the count after it.
    const uint64_t changes = m->changeCount();
    m->adjust_loadavg(2);  // 1.0 + 2 x 0.5
    EXPECT_GT(m->changeCount(), changes);  // its place in the server list moves
    EXPECT_FLOAT_EQ(m->adjusted_loadavg, 2.0f);
    EXPECT_EQ(m->loadavg_adjustments, 1);
    // The priority is the negated estimate and must follow it at once, without waiting for the
    // next report.
    EXPECT_FLOAT_EQ(m->machprio, -2.0f);
    EXPECT_FLOAT_EQ(m->new_machprio, -2.0f);
    EXPECT_DOUBLE_EQ(m->get_load_average(), 1.0);  // the reported load stays
    m->adjust_loadavg(1);                          // on the estimate while adjustments are pending
    // 2.0 + 1 x 0.5. Starting again from the reported 1.0 would give 1.5 and forget the two steps
    // started before.
    EXPECT_FLOAT_EQ(m->adjusted_loadavg, 2.5f);
    EXPECT_FLOAT_EQ(m->machprio, -2.5f);
}

class HeartbeatStatus : public RunClassInitiators {};

// Status 1 brings the startd up and 2 takes it down; 0 and 7 leave the flag as it was and are only
// logged. A change is reported only when the flag really moves, so 1 on a machine already up gives
// STATE_NOT_CHANGED.
TEST_F(HeartbeatStatus, TheHeartbeatDecidesStartdAvailabilityAndAdapterChangesWin) {
    struct {
        int heartbeat;
        bool upBefore;
        int adapterChanged;
        // Only one change can be returned. With an adapter change and status 1 on a machine that
        // was down, the flag still goes up but the result is STATE_ADAPTER_CHANGED.
        StateChangeType_t result;
        bool upAfter;
        const char* line;
    } cases[] = {
        {1, false, 0, STATE_STARTD_CHANGED, true, "to \"Idle\""},
        {1, true, 0, STATE_NOT_CHANGED, true, ""},
        {2, true, 0, STATE_STARTD_CHANGED, false, "to \"Down\""},
        {2, false, 0, STATE_NOT_CHANGED, false, ""},
        {0, true, 0, STATE_NOT_CHANGED, true, "was HB_UNKNOWN"},
        {7, false, 0, STATE_NOT_CHANGED, false, "was UNDEFINED(7)"},
        {1, false, 1, STATE_ADAPTER_CHANGED, true, "Reset of machine"},
        {0, false, 1, STATE_ADAPTER_CHANGED, false, "Reset of machine"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(n);
        cmMachine* m = machine("hb" + std::to_string(n++));
        m->setMachineHeartbeatStatusValue(static_cast<HeartbeatStatus_t>(c.heartbeat));
        if (c.upBefore) m->setFlag(cmMachine::STARTD_UP);
        m->setAdapterStateChanged(c.adapterChanged);
        cutest::LogCapture log(0x2000000 | dbg::DISPATCH);
        EXPECT_EQ(m->evalMachineStatus(), c.result);
        EXPECT_EQ(m->flagIsSet(cmMachine::STARTD_UP), c.upAfter);
        // The evaluation uses up the adapter mark, so the same change is not reported a second
        // time.
        EXPECT_EQ(m->adapterStateChanged(), 0);
        if (*c.line) {
            EXPECT_TRUE(log.contains(c.line));
        }
    }
}

}  // namespace
