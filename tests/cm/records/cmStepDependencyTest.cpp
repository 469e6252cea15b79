// A step's dependency test (including texts that do not parse or that try
// to leave their parentheses), the oldest protocol version of its machines,
// and the launcher data of a checkpointable parallel step.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cm/daemon/cm.h"
#include "cm/records/cmJob.h"
#include "cm/records/cmMachine.h"
#include "cm/records/cmStep.h"
#include "cm/support/StepWorld.h"
#include "model/QwAdapter.h"

using qwpeers::SimJob;
using qwpeers::SimStep;
using steptest::Lines;
using steptest::StepWorld;

namespace {

struct DependencyCase {
    const char* text;
    bool flagged;    // the step has the dependency bit
    bool evaluable;  // what dependencyCanBeEvaluated answers
    int value;       // the value it leaves (-7: untouched)
    bool malformed;  // a "cannot be parsed" message is added to the step
};

class StepDependency : public ::testing::TestWithParam<DependencyCase> {};

TEST_P(StepDependency, Evaluation) {
    const DependencyCase& c = GetParam();
    StepWorld world;
    ASSERT_TRUE(world.ok()) << world.error();
    SimJob spec;
    spec.scheddHost = "dep-sd";
    SimStep prep;
    prep.name = "prep";
    SimStep main;
    main.name = "main";
    main.dependency = c.text;
    spec.steps = {prep, main};
    cmJob* job = world.admitted({spec})[0];
    // Return codes of finished steps are attributes of the job.
    job->addAttribute("prep", Element::allocate_int(0));
    job->addAttribute("post", Element::allocate_int(3));
    cmStep* step = StepWorld::step(job, 1);
    if (!c.flagged) step->clearFlag(Step::HAS_DEPENDENCY);
    if (c.flagged) step->setFlag(Step::HAS_DEPENDENCY);

    int value = -7;
    EXPECT_EQ(step->dependencyCanBeEvaluated(&value), c.evaluable);
    EXPECT_EQ(value, c.value);
    std::string messages = step->getMessages().str();
    EXPECT_EQ(messages.find("cannot be parsed") != std::string::npos, c.malformed) << messages;
    // Without a place for the value the answer is the same.
    EXPECT_EQ(step->dependencyCanBeEvaluated(nullptr), c.evaluable);
}

INSTANTIATE_TEST_SUITE_P(
    StepDependencyTexts, StepDependency,
    ::testing::Values(DependencyCase{"prep == 0", true, true, 1, false},
                      DependencyCase{"(prep == 0) && (post == 3)", true, true, 1, false},
                      DependencyCase{"prep != 0", true, true, 0, false},
                      // A step that has not finished yet: not yet, but not refused.
                      DependencyCase{"other == 0", true, false, -7, false},
                      DependencyCase{"prep != 0 || other == 0", true, false, -7, false},
                      DependencyCase{"prep == 0 || other == 0", true, true, 1, false},
                      DependencyCase{"", true, false, -7, false},
                      DependencyCase{"", false, true, -7, false},
                      DependencyCase{"anything at all", false, true, -7, false},
                      // Texts that do not parse can never hold: evaluated, false, and said why.
                      DependencyCase{"prep ==", true, true, 0, true},
                      DependencyCase{"(prep == 0", true, true, 0, true},
                      DependencyCase{"prep == 0)", true, true, 0, true},
                      DependencyCase{"other == 0) || (1 == 1", true, true, 0, true},
                      DependencyCase{"x = 1", true, true, 0, true},
                      DependencyCase{"prep == 0 &&& 1", true, true, 0, true},
                      // A value of the wrong kind is undetermined, not false.
                      DependencyCase{"prep + 1", true, false, -7, false}));

class StepMachineData : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(world.ok()) << world.error(); }
    cmMachine* machine(const char* name) {
        auto* m = dynamic_cast<cmMachine*>(Machine::get_machine(name));
        held.push_back(m);
        return m;
    }
    void TearDown() override {
        for (cmMachine* m : held)
            if (m) m->rel_ref("test");
    }
    StepWorld world;
    std::vector<cmMachine*> held;
};

TEST_F(StepMachineData, OldestVersionOfTheStepsMachines) {
    cmStep s;
    s.setId("ver.1.0");
    auto* n = new Node;
    s.addNode(n);
    const int versions[] = {212, 210, 200};
    int i = 0;
    for (const char* name : {"ver-a", "ver-b", "ver-c"}) {
        cmMachine* m = machine(name);
        m->setLastKnownVersion(versions[i++]);
        n->addMachine(m, 1);
    }
    Lines log(0x100000);
    s.updateOldestQWVersion();
    EXPECT_EQ(s.oldestVersion(), 200);
    EXPECT_EQ(log.count("The Oldest QW version of Step is"), 2);
    EXPECT_EQ(
        log.count("is 212  and the QW verison  on the machine (ver-b) assigned to Step is 210."),
        1);
}

TEST_F(StepMachineData, LauncherDataOfACheckpointableParallelStep) {
    cmStep s;
    s.setId("ckpt.1.0");
    s.setJobType(Step::JOB_PARALLEL);
    s.stepVars().setCheckpointMode(StepVars::CKPT_YES);
    s.stepVars().setFlags(16 | StepVars::CKPT_PRODUCT);
    auto* n = new Node;
    s.addNode(n);
    std::vector<cmMachine*> ms;
    int i = 0;
    for (const char* name : {"ck-a", "ck-b", "ck-c"}) {
        cmMachine* m = machine(name);
        ms.push_back(m);
        if (m->adapters().records().empty()) {
            auto* a = new QwAdapter(string("en") + string(i), "ethernet");
            a->setInterfaceName(string("en") + string(i));
            a->setInterfaceAddress(string("10.0.0.") + string(i + 1));
            m->adapters().append(a);
        }
        n->addMachine(m, 1);
        ++i;
    }
    EXPECT_EQ(s.corvaneAddLauncherAdapterInfo(), 0);
    EXPECT_EQ(s.launcherMachine(), "ck-a");
    EXPECT_EQ(s.launcherAdapter(), "en0");
    EXPECT_EQ(s.launcherAddress(), "10.0.0.1");
    EXPECT_EQ(s.launcherNetwork(), "ethernet");
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(n->usage(k)->adapterName(), string("en") + string(k));
        EXPECT_EQ(n->usage(k)->adapterAddress(), string("10.0.0.") + string(k + 1));
    }

    // A machine without adapter data stops the walk; what came before stays.
    cmStep t;
    t.setId("ckpt.2.0");
    t.setJobType(Step::JOB_PARALLEL);
    t.stepVars().setCheckpointMode(StepVars::CKPT_YES);
    t.stepVars().setFlags(16 | StepVars::CKPT_PRODUCT);
    auto* tn = new Node;
    t.addNode(tn);
    tn->addMachine(ms[0], 1);
    tn->addMachine(machine("ck-bare"), 1);
    tn->addMachine(ms[2], 1);
    EXPECT_EQ(t.corvaneAddLauncherAdapterInfo(), -1);
    EXPECT_EQ(tn->usage(0)->adapterName(), "en0");
    EXPECT_EQ(tn->usage(2)->adapterName(), "");

    // Steps that need no launcher data are left alone.
    struct Case {
        int jobType;
        int mode;
        uint32_t flags;
    };
    for (const Case& c : {Case{Step::JOB_SERIAL, StepVars::CKPT_YES, 16 | StepVars::CKPT_PRODUCT},
                          Case{Step::JOB_PARALLEL, StepVars::CKPT_NO, 16 | StepVars::CKPT_PRODUCT},
                          Case{Step::JOB_PARALLEL, StepVars::CKPT_YES, 16}}) {
        cmStep u;
        u.setJobType(c.jobType);
        u.stepVars().setCheckpointMode(c.mode);
        u.stepVars().setFlags(c.flags);
        EXPECT_EQ(u.corvaneAddLauncherAdapterInfo(), 0);
        EXPECT_EQ(u.launcherMachine(), "");
    }
}

}  // namespace
