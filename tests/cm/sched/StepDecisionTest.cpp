// The backfill decision for one step: the steps it passes over without a
// word, the refusals that leave a message, and a step no machine can take
// now, whose message gives the placement's reasons and the top-dog outcome.
#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <string>
#include <vector>

#include "cm/records/ClassRec.h"
#include "cm/records/cmMachine.h"
#include "cm/records/cmStep.h"
#include "cm/reservation/cmReservation.h"
#include "cm/sched/GlobalQuotas.h"
#include "cm/sched/StepDecision.h"
#include "cm/support/PlaceWorld.h"
#include "model/StepVars.h"
#include "model/VirtualSpaces.h"

namespace {

using placetest::NodeShape;
using placetest::PlaceWorld;

// Runs the decision against a world with one machine that is up. The count of machines with free
// initiators is set by hand to 1, because with none free and no room for a top dog the decision
// refuses before it tries any placement.
class StepDecisionTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The override points into this fixture, so a test can change settings up to the moment it
        // calls decide(). TearDown has to clear it, or the next user of StepDecision would read a
        // destroyed object.
        StepDecision::override_ = &settings;
        w.hard.machines_with_free_initiators = 1;
        w.machine("sd1", 2, 10)->setFlag(cmMachine::ON_SERVERPATH);
    }
    void TearDown() override { StepDecision::override_ = nullptr; }

    // Holds the step's record lock around the decision. Position and deadline start from zero on
    // each call and are dropped afterwards, so no case inherits them from the one before.
    StepDecision::Outcome decide(cmStep* s, cmReservation* r = nullptr) {
        int position = 0;
        int64_t deadline = 0;
        s->recordLock().pr_promote();
        StepDecision::Outcome o = StepDecision::decide(w.hard, s, position, deadline, r);
        s->recordLock().v();
        return o;
    }
    static std::string messages(cmStep* s) { return s->getMessages().c_str(); }

    StepDecision::Settings settings;
    PlaceWorld w;
};

// A step that is passed over must come out as it went in, so a message is planted first and has to
// survive the decision unchanged.
TEST_F(StepDecisionTest, PassesOverStepsItDoesNotDecide) {
    struct Case {
        const char* what;
        std::function<void(cmStep*)> make;
    };
    // The first two cases leave the state alone and set only a flag or the starting mark. A step
    // handed over for its start can still be Idle while it waits behind a victim, so the state by
    // itself would not show that it is taken.
    const std::vector<Case> cases = {
        {"newly arrived", [](cmStep* s) { s->cmFlags |= cmStep::JUST_ARRIVED; }},
        {"starting", [](cmStep* s) { s->startingMark = 1; }},
        {"preempt pending", [](cmStep* s) { s->assignState(Step::PREEMPT_PENDING); }},
        {"starting state", [](cmStep* s) { s->assignState(Step::STARTING); }},
        {"running", [](cmStep* s) { s->assignState(Step::RUNNING); }},
    };
    int i = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        cmStep* s = w.step("sd.1." + std::to_string(i++));
        c.make(s);
        s->messages(string("earlier\n"));
        EXPECT_EQ(decide(s), StepDecision::SKIPPED);
        EXPECT_EQ(messages(s), "earlier\n");
        EXPECT_EQ(s->runMachCount, 0);
    }
}

// The planted message has to be gone afterwards: the whole text is compared, so a refusal replaces
// earlier messages and does not add to them.
TEST_F(StepDecisionTest, RefusalsSayWhy) {
    struct Case {
        const char* what;
        std::function<void(cmStep*)> make;
        std::string message;
    };
    // Ids are numbered in table order and the first message names sd.2.0, so that case has to stay
    // first. An empty message stands for a refusal whose text is the step's own static reasons.
    const std::vector<Case> cases = {
        {"priority below the threshold", [](cmStep* s) { s->setQSysprio(-6); },
         "Step sd.2.0 can not be run because its q_sysprio (-6) is below the threshold (-5) "
         "specified by the SYSPRIO_THRESHOLD_TO_IGNORE_STEP keyword.\n"},
        {"scale-across without its configuration",
         [](cmStep* s) { s->stepVars().setFlags(s->stepVars().flags() | StepVars::SCALE_ACROSS); },
         "This is a scale-across step but the current configuration does not support "
         "scale-across scheduling.\n"},
        {"no machine qualifies",
         [](cmStep* s) { s->node(0)->setRequirements(string("(Arch == \"none\")")); }, ""},
    };
    // The comparison is strict: with a threshold of -5, a priority of -6 is refused, while the
    // step at -5 further down goes on to a placement.
    settings.sysprioThreshold = -5;
    int i = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        cmStep* s = w.step("sd.2." + std::to_string(i++));
        c.make(s);
        s->messages(string("earlier\n"));
        EXPECT_EQ(decide(s), StepDecision::REFUSED);
        if (!c.message.empty())
            EXPECT_EQ(messages(s), c.message);
        else
            EXPECT_EQ(messages(s), std::string(s->staticReasons.c_str()));
        EXPECT_EQ(s->runMachCount, 0);
    }
    // At the threshold a step is decided (and here fits nowhere).
    cmStep* at = w.step("sd.2.9", {NodeShape{2, 2, 1}});
    // The node asks for two machines and one is up, so passing the threshold shows as WAITING and
    // not as a start.
    at->setQSysprio(-5);
    EXPECT_EQ(decide(at), StepDecision::WAITING);
}

// Both initiator counts and the top-dog limit have to be zero. With an initiator free and the same
// limit of 0, the "global limit" case of the next test ends in WAITING. Here the top-dog line
// follows directly on the first one, with no placement reasons between them.
TEST_F(StepDecisionTest, NoFreeInitiatorsAndNoTopDogRoomIsRefusedAtOnce) {
    w.hard.machines_with_free_initiators = 0;
    w.hard.machines_with_free_dstg_initiators = 0;
    settings.maxTopDogs = 0;
    cmStep* s = w.step("sd.3.0");
    EXPECT_EQ(decide(s), StepDecision::REFUSED);
    EXPECT_EQ(messages(s),
              "Not enough resources to start now.\n"
              "This step can not become a top-dog. Global MAX_TOP_DOGS limit of 0 reached.\n");
}

// The message is checked in three parts: the static reasons and the "not now" line at the front,
// the top-dog outcome at the end, and the placement's reasons in between.
TEST_F(StepDecisionTest, AStepThatFitsNowhereWaitsWithTheReasonsAndTheTopDogOutcome) {
    const std::string notNow = "Not enough resources to start now.\n";
    struct Case {
        const char* what;
        int maxTopDogs;
        int classLimit;
        bool inReservation;
        std::string topDog;
    };
    // Each later case changes one input of the first: the global limit, the class limit or the
    // reservation. Only the first, where nothing forbids a top dog, gets the "as top-dog" wording;
    // the others say "to be backfilled" and then name what stood in the way.
    const std::vector<Case> cases = {
        {"may become a top dog", 1, 1, false, "Not enough resources for this step as top-dog.\n"},
        {"global limit", 0, 1, false,
         "Not enough resources for this step to be backfilled.\n"
         "This step can not become a top-dog. Global MAX_TOP_DOGS limit of 0 reached.\n"},
        {"class limit", 1, 0, false,
         "Not enough resources for this step to be backfilled.\n"
         "This step can not become a top-dog. MAX_TOP_DOGS limit of 0 reached for class "
         "\"short\".\n"},
        {"inside a reservation", 1, 1, true,
         "Not enough resources for this step to be backfilled.\n"
         "This step can not become a top-dog. No top-dogs are allowed for "
         "reservation-firm-bound steps.\n"},
    };
    int i = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Settings and class record are shared by the whole loop, so both limits are written on
        // every pass. Otherwise the class limit of 0 from the third case would still hold in the
        // fourth and hide the reservation's message.
        settings.maxTopDogs = c.maxTopDogs;
        w.cls("short")->max_top_dogs = c.classLimit;
        // Two machines for a node where one machine is up.
        cmStep* s = w.step("sd.4." + std::to_string(i++), {NodeShape{2, 2, 1}});
        cmReservation reservation(string("r.1"));
        const StepDecision::Outcome o = decide(s, c.inReservation ? &reservation : nullptr);
        EXPECT_EQ(o, StepDecision::WAITING);
        const std::string m = messages(s);
        const std::string statics = s->staticReasons.c_str();
        // Searching backwards from position 0 can match only at the very start, which makes this a
        // prefix test. It is an ASSERT because the substr below throws if the message is shorter
        // than the prefix.
        ASSERT_EQ(m.rfind(statics + notNow, 0), 0u) << m;
        const std::string after = m.substr(statics.size() + notNow.size());
        // The placement's reasons come before the top-dog outcome, each once.
        ASSERT_GE(after.size(), c.topDog.size());
        // Compared from the end, since the length of the placement's reasons is not fixed here.
        // The size check above keeps the unsigned subtraction from wrapping round.
        EXPECT_EQ(after.substr(after.size() - c.topDog.size()), c.topDog) << m;
        EXPECT_EQ(s->runMachCount, 0);
        // A step that waits is still marked as considered, at the instant of virtual space 0.
        EXPECT_EQ(s->consideredAt(), virtual_spaces().instant(0));
    }
}

// The step fits nowhere, so it goes through the full decision without starting, and a changed flag
// comes from the decision and not from a start.
TEST_F(StepDecisionTest, TheQuotaBitsAreClearedButTheScheddsStays) {
    cmStep* s = w.step("sd.5.0", {NodeShape{2, 2, 1}});
    // All the bits are set beforehand, so the decision has to clear both groups itself and cannot
    // pass by finding them unset.
    s->setFlag(GlobalQuotas::TASK_BITS | GlobalQuotas::JOB_BITS | GlobalQuotas::SCHEDD_JOBS);
    decide(s);
    EXPECT_EQ(s->flags() & (GlobalQuotas::TASK_BITS | GlobalQuotas::JOB_BITS), 0u);
    EXPECT_NE(s->flags() & GlobalQuotas::SCHEDD_JOBS, 0u);
}

}  // namespace
