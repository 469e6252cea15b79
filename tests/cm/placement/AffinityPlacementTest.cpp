// Processor affinity in placement: the machine's rset check by request type
// and support type (with the machine results it records), the distinct CPUs
// a placement gives each task and hands to the step's Nodes, the charge of
// those CPUs when the step starts and their return at its end and on
// preemption, and a blocked step's usages trimmed to the tasks it got.
#include <gtest/gtest.h>

#include <climits>
#include <set>
#include <string>
#include <vector>

#include "cm/records/Accumulator.h"
#include "cm/records/cmMachine.h"
#include "cm/records/cmStep.h"
#include "cm/resources/StepResources.h"
#include "cm/resources/cmCpuManager.h"
#include "cm/support/PlaceWorld.h"
#include "cm/support/ProcessorWorld.h"
#include "model/CpuUsage.h"
#include "model/Node.h"
#include "model/NodeMachineUsage.h"
#include "model/RSetReq.h"
#include "model/StepScheduleResult.h"
#include "model/StepVars.h"

namespace {

using placetest::NodeShape;
using placetest::PlaceWorld;
using proctest::numbers;
using Sets = std::vector<std::vector<int>>;

// The machine reports cpus CPUs in cores of two and, with mcms, modules.
void giveProcessors(cmMachine* m, int cpus, int support, bool consumable, int mcms = 0) {
    ProcessorTopology t;
    for (int c = 0; c < cpus; ++c) t.cpus.set(c);
    for (int c = 0; c < cpus; c += 2) {
        BitArray core;
        core.set(c);
        core.set(c + 1);
        t.cores.push_back(core);
    }
    for (int i = 0; i < mcms; ++i) {
        ProcessorTopology::Mcm mcm;
        mcm.id = i;
        for (int c = i * cpus / mcms; c < (i + 1) * cpus / mcms; ++c) mcm.cpus.set(c);
        t.mcms.push_back(mcm);
    }
    m->setProcessorTopology(t);
    m->set_rset_support_type(support);
    m->setConsumableCpusEnabled(consumable);
    m->set_smt_state(0);
    // Its startd has reported: what starts there is charged at once.
    m->setFlag(cmMachine::STARTD_SEEN);
}

void useCpus(cmMachine* m, const std::vector<int>& cpus) {
    BitArray b;
    for (int c : cpus) b.set(c);
    CpuUsage* u = new CpuUsage(b);
    u->get_ref("test");
    cmCpuManager::of(m)->decreaseRealResources(u);
    u->rel_ref("test");
}

Sets setsOf(const std::vector<CpuUsage*>& usages) {
    Sets out;
    for (const CpuUsage* u : usages) out.push_back(numbers(u->cpuBArray()));
    return out;
}

RSetReq cpuRequest(int type, int cpusPerTask) {
    RSetReq r;
    r.setRSetType(type);
    r.setCpusPerTask(cpusPerTask);
    return r;
}

struct RSetCase {
    const char* what;
    int support;  // the machine's rset support type
    bool consumable;
    RSetReq req;
    std::vector<int> used;
    int fewest;
    int mode;
    int rc;
    int count;
    int msg;               // the machine result recorded (0: none)
    const char* text;      // part of its text
    Sets usages;
};

RSetReq withCores(RSetReq r) {
    r.pcoreReq().setCoreMode(PCoreReq::MODE_CORES);
    r.pcoreReq().setCountPerTask(1);
    return r;
}

TEST(AffinityChecks, TheMachineServesTheRequestByTypeOrSaysWhyNot) {
    const std::vector<RSetCase> cases = {
        {"a CPU request on an MCM machine", 0, true, cpuRequest(1, 2), {}, 2, 0, -2, 0, 720,
         "rset request type RSET_CONSUMABLE_CPUS does not match", {}},
        {"cores on a CPU machine", 1, true, withCores(cpuRequest(3, 0)), {}, 2, 0, -2, 0, 815,
         "Task Affinity", {}},
        {"cores without ConsumableCpus", 0, false, withCores(cpuRequest(0, 2)), {}, 2, 0, -2, 0,
         796, "ConsumableCpus is not configured on machine m1", {}},
        {"distinct CPUs per task", 1, true, cpuRequest(1, 2), {}, 2, 0, 0, 2, 0, "",
         {{0, 1}, {2, 3}}},
        {"the CPUs in use are passed over", 1, true, cpuRequest(1, 2), {0, 1, 4}, 2, 0, 0, 2, 0,
         "", {{2, 3}, {5, 6}}},
        {"too few free CPUs", 1, true, cpuRequest(1, 4), {0, 1, 2, 3, 4}, 2, 0, -1, 0, 815,
         "RSet/CPU", {}},
        {"mode 1 counts the machine as empty", 1, true, cpuRequest(1, 4),
         {0, 1, 2, 3, 4, 5, 6, 7}, 2, 1, 0, 2, 0, "", {}},
        {"8 free, 3 per task, 4 tasks", 0, true, cpuRequest(0, 3), {}, 4, 0, -1, 0, 0, "", {}},
        {"2 free, 3 per task", 0, true, cpuRequest(0, 3), {0, 1, 2, 3, 4, 5}, 4, 0, -2, 0, 0, "",
         {}},
        {"always satisfied", 2, false, cpuRequest(2, 0), {}, 2, 0, 0, INT_MAX, 0, "", {}},
    };
    for (const RSetCase& c : cases) {
        SCOPED_TRACE(c.what);
        PlaceWorld w;
        cmMachine* m = w.machine("m1", 8);
        giveProcessors(m, 8, c.support, c.consumable, 2);
        useCpus(m, c.used);
        StepScheduleResult result;
        StepScheduleResult::Scope scope(result);
        StepScheduleResult::setupMachineScheduleResult(m->name());
        std::vector<RSetUsage*> usages;
        int count = -1;
        int level = 0;
        EXPECT_EQ(m->checkRSetUsage(c.req, c.fewest, c.fewest, usages, c.mode, count, level), c.rc);
        EXPECT_EQ(count, c.count);
        const StepScheduleResult::MachineResult* r = result.machineResult(m->name());
        if (c.msg == 0) {
            EXPECT_TRUE(r == nullptr || r->msg == 0) << r->text.c_str();
        } else {
            ASSERT_NE(r, nullptr);
            EXPECT_EQ(r->msg, c.msg);
            EXPECT_NE(std::string(r->text.c_str()).find(c.text), std::string::npos)
                << r->text.c_str();
        }
        if (c.mode == 0) {
            Sets got;
            for (RSetUsage* u : usages)
                if (u->cpuUsage()) got.push_back(numbers(u->cpuUsage()->cpuBArray()));
            EXPECT_EQ(got, c.usages);
        }
        for (RSetUsage* u : usages) delete u;
    }
}

// A step of two instances of two tasks, two CPUs a task, on machines of
// eight CPUs: each allocation holds its tasks' CPUs, none shared, and the
// step's Nodes take them with the placement.
class AffinityPlacement : public ::testing::Test {
  protected:
    cmStep* affinityStep(const std::string& id, int instances, int tasks, int cpusPerTask) {
        cmStep* s = w.step(id, {NodeShape{instances, instances, tasks}});
        s->stepVars().rsetReq() = cpuRequest(RSetReq::RSET_CPUS, cpusPerTask);
        w.hard.do_create_vector_map(s);
        s->max_cluster_tasks_virtual = INT_MAX;
        return s;
    }
    // Placed and written into the step's Nodes, as the decision does.
    Accumulator* place(cmStep* s) {
        s->recordLock().pr_promote();
        Accumulator* acc = w.hard.schedule_step(s, 0);
        if (acc) w.hard.virtual_assign_single_step(s, acc);
        s->recordLock().v();
        return acc;
    }
    Sets stepCpus(cmStep* s, cmMachine* m) {
        Sets out;
        Node* n = s->node(0);
        for (int i = 0; i < n->machineCount(); ++i)
            if (n->usage(i)->machine() == m)
                for (const CpuUsage* u : n->usage(i)->cpuUsages())
                    out.push_back(numbers(u->cpuBArray()));
        return out;
    }
    std::vector<int> used(cmMachine* m) { return numbers(cmCpuManager::of(m)->usedCpusBArray()); }

    void holdUntil(bool preempted) {
        cmMachine* m = w.machine("m1", 8);
        giveProcessors(m, 8, RSetReq::RSET_CPUS, true);
        cmStep* first = affinityStep("s.1.0", 1, 3, 2);
        Accumulator* a1 = place(first);
        ASSERT_NE(a1, nullptr);
        StepResources::chargeReal(first);
        EXPECT_EQ(used(m), (std::vector<int>{0, 1, 2, 3, 4, 5}));

        cmStep* second = affinityStep("s.2.0", 1, 1, 2);
        Accumulator* a2 = place(second);
        ASSERT_NE(a2, nullptr);
        EXPECT_EQ(stepCpus(second, m), (Sets{{6, 7}}));
        StepResources::chargeReal(second);

        cmStep* third = affinityStep("s.3.0", 1, 1, 2);
        SchedulingReasons::clear();
        third->recordLock().pr_promote();
        Accumulator* none = w.hard.schedule_step(third, 0);
        third->recordLock().v();
        EXPECT_EQ(none, nullptr);
        string why;
        SchedulingReasons::getReport(why);
        EXPECT_NE(std::string(why.c_str())
                      .find("Machine m1 cannot be used: cannot meet the affinity requirement."),
                  std::string::npos)
            << why.c_str();

        if (preempted)
            first->preempt_used_resources();
        else
            first->decrement_count();
        EXPECT_EQ(used(m), (std::vector<int>{6, 7}));
        second->decrement_count();
        EXPECT_TRUE(used(m).empty());
        a1->rel_ref("test");
        a2->rel_ref("test");
    }

    PlaceWorld w;
};

TEST_F(AffinityPlacement, EachTaskGetsCpusOfItsOwnAndTheStepKeepsThem) {
    cmMachine* m1 = w.machine("m1", 8);
    cmMachine* m2 = w.machine("m2", 8);
    giveProcessors(m1, 8, RSetReq::RSET_CPUS, true);
    giveProcessors(m2, 8, RSetReq::RSET_CPUS, true);
    cmStep* s = affinityStep("s.1.0", 2, 2, 2);
    Accumulator* acc = place(s);
    ASSERT_NE(acc, nullptr);
    UiLink<Machine_Allocation>* cur = nullptr;
    int allocations = 0;
    while (Machine_Allocation* a = acc->runlist[0]->next(cur)) {
        ++allocations;
        EXPECT_EQ(setsOf(a->cpuUsages()), (Sets{{0, 1}, {2, 3}})) << a->machine->name().c_str();
    }
    EXPECT_EQ(allocations, 2);
    EXPECT_EQ(stepCpus(s, m1), (Sets{{0, 1}, {2, 3}}));
    EXPECT_EQ(stepCpus(s, m2), (Sets{{0, 1}, {2, 3}}));
    acc->rel_ref("test");
}

// Started, the step holds its CPUs: the next step gets the others, and a
// step that needs more than are left waits with the affinity reason. Its
// end, or its preemption, gives them back.
TEST_F(AffinityPlacement, AStartedStepHoldsItsCpusUntilItEnds) {
    holdUntil(false);
}

TEST_F(AffinityPlacement, APreemptedStepGivesItsCpusBack) {
    holdUntil(true);
}

// By blocking a machine is asked for as many tasks as the step has and
// keeps the CPUs of the tasks its blocks gave it.
TEST_F(AffinityPlacement, ABlockedStepKeepsTheCpusOfTheTasksItWasGiven) {
    cmMachine* m1 = w.machine("m1", 8);
    cmMachine* m2 = w.machine("m2", 8);
    giveProcessors(m1, 8, RSetReq::RSET_CPUS, true);
    giveProcessors(m2, 8, RSetReq::RSET_CPUS, true);
    cmStep* s = affinityStep("s.1.0", 6, 1, 1);
    s->setBlocking(2);
    Accumulator* acc = place(s);
    ASSERT_NE(acc, nullptr);
    UiLink<Machine_Allocation>* cur = nullptr;
    std::vector<size_t> kept;
    while (Machine_Allocation* a = acc->runlist[0]->next(cur)) {
        EXPECT_EQ(static_cast<int>(a->cpuUsages().size()), a->num_tasks)
            << a->machine->name().c_str();
        std::set<int> cpus;
        for (const CpuUsage* u : a->cpuUsages())
            for (int c : numbers(u->cpuBArray())) EXPECT_TRUE(cpus.insert(c).second) << c;
        kept.push_back(a->cpuUsages().size());
    }
    EXPECT_EQ(kept, (std::vector<size_t>{4, 2}));
    acc->rel_ref("test");
}

}  // namespace
