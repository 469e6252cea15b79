// The machine examinations that the steps of one shape share within a
// dispatch cycle: whatever changes between two steps, and whatever the
// cycle itself charges, a map built with the shared examinations must equal
// the map of a twin step built at the same moment by a scheduler without
// them.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/BitVector.h"
#include "cm/records/Accumulator.h"
#include "cm/records/ClassRec.h"
#include "cm/records/cmMachine.h"
#include "cm/records/cmMachineGroup.h"
#include "cm/records/cmStep.h"
#include "cm/sched/Hard.h"
#include "cm/support/MachineTestSupport.h"
#include "cm/support/PlaceWorld.h"
#include "log/Log.h"
#include "model/AdapterReq.h"
#include "model/Node.h"
#include "model/QwAdapter.h"
#include "model/QwResource.h"
#include "model/QwRunpolicy.h"
#include "model/StepVars.h"

namespace {

using placetest::NodeShape;
using placetest::PlaceWorld;

// What a build leaves on the step, with the step's own id taken out of the
// text so that twins compare equal.
struct MapView {
    std::vector<int> entries;
    std::vector<std::string> vectors;
    std::string reasons;
    int usable = 0;
    int clusterMax = 0;

    bool operator==(const MapView&) const = default;
};

MapView view(cmStep* s, int machines) {
    MapView v;
    for (int i = 0; i < machines; ++i)
        v.entries.push_back(
            i < static_cast<int>(s->max_machine_tasks.size()) ? s->max_machine_tasks[i] : 0);
    for (int n = 0; n < s->nodeMachineMaps.size(); ++n) {
        std::string bits;
        for (int i = 0; i < machines; ++i) bits += s->nodeMachineMaps[n]->test(i) ? '1' : '0';
        v.vectors.push_back(bits);
    }
    v.reasons = s->staticReasons.c_str();
    const std::string id = s->id().c_str();
    for (size_t at = v.reasons.find(id); at != std::string::npos; at = v.reasons.find(id))
        v.reasons.replace(at, id.size(), "<step>");
    v.usable = s->usableMachineCount;
    v.clusterMax = s->max_cluster_tasks;
    return v;
}

std::ostream& operator<<(std::ostream& os, const MapView& v) {
    os << "usable " << v.usable << ", entries";
    for (int e : v.entries) os << ' ' << e;
    for (const std::string& b : v.vectors) os << ", bits " << b;
    return os << "\n" << v.reasons;
}

class ExamSharing : public ::testing::Test {
  protected:
    void SetUp() override {
        for (int i = 0; i < 4; ++i) {
            cmMachine* m = w.machine("m" + std::to_string(i), 4);
            m->resources().append(new QwResource("ConsumableMemory", 1000));
            ms.push_back(m);
        }
    }
    // A step of the one shape the tests share.
    cmStep* step(const std::string& requirements = "") {
        cmStep* s = w.step("s." + std::to_string(++made) + ".0", {shape});
        if (!requirements.empty()) s->node(0)->setRequirements(string(requirements.c_str()));
        return s;
    }
    // The map a scheduler without shared examinations builds now for a twin
    // of the step.
    MapView twin(cmStep* s) {
        cmStep* t = step(s->node(0)->requirements().c_str());
        plain.do_create_vector_map(t);
        return view(t, static_cast<int>(ms.size()));
    }
    MapView built(cmStep* s) { return view(s, static_cast<int>(ms.size())); }
    // Builds the step's map; how many machine locks the build took.
    int machineLocksToBuild(cmStep* s) {
        machtest::Capture log(dbg::LOCKING);
        w.hard.do_create_vector_map(s);
        return log.count("Acquired lock for machine");
    }

    NodeShape shape{1, 1, 1, "", {{"ConsumableMemory", 100}}};
    PlaceWorld w;
    Hard plain;
    std::vector<cmMachine*> ms;
    int made = 0;
};

TEST_F(ExamSharing, AMachineChangedBetweenTwoStepsOfOneShapeIsExaminedAgain) {
    struct Change {
        const char* what;
        std::function<void(PlaceWorld&, cmMachine*)> apply;
    };
    auto rc = [](PlaceWorld& w, cmMachine* m) {
        return m->runclasses.locate_value(w.cls("short")->name);
    };
    const std::vector<Change> table = {
        {"a report lowers the class initiators",
         [&](PlaceWorld& w, cmMachine* m) {
             rc(w, m)->max = 0;
             w.hard.inform_changes(m);
         }},
        {"a report lowers the consumable total",
         [](PlaceWorld& w, cmMachine* m) {
             m->resources().find("ConsumableMemory")->initial(10);
             w.hard.inform_changes(m);
         }},
        {"a report makes the machine an interactive one",
         [](PlaceWorld& w, cmMachine* m) {
             m->runpolicy()->set_machine_mode(string("interactive"));
             w.hard.inform_changes(m);
         }},
        {"the machine becomes a provision_node=FULL node",
         [](PlaceWorld& w, cmMachine* m) {
             m->set_provision_node(1);
             w.hard.inform_changes(m);
         }},
        {"the machine's initiators are set again from its policy",
         [](PlaceWorld&, cmMachine* m) { m->set_initiators(); }},
        {"the machine's task limit drops and its schedd tells",
         [](PlaceWorld&, cmMachine* m) {
             m->runpolicy()->set_max_tasks_per_machine(0);
             m->changed_time = Clock::now();
         }},
    };
    for (const Change& c : table) {
        SCOPED_TRACE(c.what);
        w.hard.beginExamCycle();
        cmStep* first = step();
        w.hard.do_create_vector_map(first);
        c.apply(w, ms[1]);
        cmStep* second = step();
        w.hard.do_create_vector_map(second);
        EXPECT_EQ(built(second), twin(second));
        EXPECT_NE(built(second), built(first)) << "the change made no difference";
        w.hard.endExamCycle();
        // Back as it was for the next row.
        ms[1]->get_runclass(w.cls("short"))->max = 4;
        ms[1]->resources().find("ConsumableMemory")->initial(1000);
        ms[1]->runpolicy()->set_machine_mode(string(""));
        ms[1]->runpolicy()->set_max_tasks_per_machine(-1);
        ms[1]->set_provision_node(0);
        w.hard.inform_changes(ms[1]);
    }
}

// Steps alike but for their adapter requirements do not share what a machine
// gave: the windows an instance takes differ.
TEST_F(ExamSharing, StepsOfOtherAdapterRequirementsAreExaminedForThemselves) {
    for (cmMachine* m : ms) m->adapters().append(new QwSwitchAdapter(string("sw0"), 1, 4));
    auto windows = [](cmStep* s, int instances) {
        auto* a = new AdapterReq;
        a->setName("sn_all");
        a->setCommMode(AdapterReq::USER_SPACE);
        a->setInstances(instances);
        s->addAdapterReq(a);
    };
    w.hard.beginExamCycle();
    cmStep* one = step();
    windows(one, 1);
    w.hard.do_create_vector_map(one);
    cmStep* eight = step();
    windows(eight, 8);
    w.hard.do_create_vector_map(eight);
    cmStep* plainTwin = step();
    windows(plainTwin, 8);
    plain.do_create_vector_map(plainTwin);
    EXPECT_EQ(built(eight), built(plainTwin));
    EXPECT_NE(built(eight), built(one));
    w.hard.endExamCycle();
}

TEST_F(ExamSharing, AnUnchangedMachineIsNeitherExaminedNorLockedForTheNextStep) {
    w.hard.beginExamCycle();
    w.hard.do_create_vector_map(step());
    cmStep* second = step();
    EXPECT_EQ(machineLocksToBuild(second), 0);
    EXPECT_EQ(built(second), twin(second));
    // A step with REQUIREMENTS reads the machine for them.
    cmStep* third = step("Machine != \"m2\"");
    EXPECT_EQ(machineLocksToBuild(third), static_cast<int>(ms.size()));
    EXPECT_EQ(built(third), twin(third));
    w.hard.endExamCycle();
}

// The same four machines, all of one machine group: the first machine met
// is examined and the group gives its result to the other members.
class GroupedExamSharing : public ExamSharing {
  protected:
    void SetUp() override {
        ExamSharing::SetUp();
        for (cmMachine* m : ms) w.hard.groupMachine(m);
        group = ms[0]->getMachineGroup();
        ASSERT_NE(group, nullptr);
        for (cmMachine* m : ms) ASSERT_EQ(m->getMachineGroup(), group);
    }
    void pending(cmMachine* m, bool on) {
        group->lock().p();
        on ? group->setPending(m) : group->unsetPending(m);
        group->lock().v();
    }
    cmMachineGroup* group = nullptr;
};

// A member that took its group's result takes it again when it changes,
// while the machine that gave it is unchanged and neither is pending.
TEST_F(GroupedExamSharing, AWalkAGroupGaveItsResultInSeesEveryChange) {
    auto rc = [](PlaceWorld& w, cmMachine* m) {
        return m->runclasses.locate_value(w.cls("short")->name);
    };
    struct Change {
        const char* what;
        std::function<void(cmMachine*)> apply, undo;
    };
    const std::vector<Change> table = {
        {"nothing changes", [](cmMachine*) {}, [](cmMachine*) {}},
        {"a step starts there",
         [](cmMachine* m) {
             m->initiator_usage.increaseReal(1);
             m->noteChange();
         },
         [](cmMachine* m) {
             m->initiator_usage.decreaseReal(1);
             m->noteChange();
         }},
        {"a member's report is under way, its figures read, its change not noted yet",
         [&](cmMachine* m) {
             pending(m, true);
             m->runpolicy()->set_max_tasks_per_machine(0);
         },
         [&](cmMachine* m) {
             m->runpolicy()->set_max_tasks_per_machine(-1);
             pending(m, false);
         }},
        {"a member's report lowers its class initiators",
         [&](cmMachine* m) {
             pending(m, true);
             rc(w, m)->max = 0;
             w.hard.inform_changes(m);
         },
         [&](cmMachine* m) {
             rc(w, m)->max = 4;
             w.hard.inform_changes(m);
             pending(m, false);
         }},
        {"a member leaves the group",
         [&](cmMachine* m) {
             group->lock().p();
             group->delMachine(m);
             group->lock().v();
         },
         [&](cmMachine* m) { w.hard.groupMachine(m); }},
    };
    for (const Change& c : table) {
        for (cmMachine* changed : {ms[0], ms[2]}) {
            SCOPED_TRACE(std::string(c.what) + " on " + changed->name().c_str());
            w.hard.beginExamCycle();
            w.hard.do_create_vector_map(step());
            // Nothing changed: repeated without reading any machine.
            cmStep* repeated = step();
            EXPECT_EQ(machineLocksToBuild(repeated), 0);
            EXPECT_EQ(built(repeated), twin(repeated));
            c.apply(changed);
            for (int i = 0; i < 2; ++i) {
                cmStep* s = step();
                w.hard.do_create_vector_map(s);
                EXPECT_EQ(built(s), twin(s)) << "step " << i << " after the change";
            }
            w.hard.endExamCycle();
            c.undo(changed);
            ASSERT_EQ(changed->getMachineGroup(), group);
        }
    }
}

TEST_F(ExamSharing, StepsOfOneShapeInARowGetTheMapsOfTheirTwins) {
    // Every reason a machine can give, and a provision_node=FULL machine
    // whose line names each step.
    ms[0]->set_provision_node(1);
    ms[1]->resources().find("ConsumableMemory")->initial(10);
    ms[2]->runpolicy()->set_machine_mode(string("interactive"));
    cmMachine* other = w.machine("other", 4, 0, "long");
    ms.push_back(other);
    cmMachine* small = w.machine("small", 4);
    small->resources().append(new QwResource("ConsumableMemory", 1000));
    small->runpolicy()->set_max_tasks_per_machine(0);
    ms.push_back(small);
    w.hard.beginExamCycle();
    for (int i = 0; i < 4; ++i) {
        cmStep* s = step();
        SCOPED_TRACE(s->id().c_str());
        w.hard.do_create_vector_map(s);
        EXPECT_EQ(built(s), twin(s));
        EXPECT_NE(s->staticReasons.find(s->id() + " cannot run on machine m0"), -1);
    }
    w.hard.endExamCycle();
}

// Steps of one shape hold one copy of the kept walk's entries: a machine
// that changes afterwards shows in the map of a step built again and of a
// step built new, never in the map of a step not built since.
TEST_F(ExamSharing, AStepsEntriesStayItsOwnWhenAnotherStepOfItsShapeIsBuiltAgain) {
    struct Change {
        const char* what;
        std::function<void()> apply;
    };
    const std::vector<Change> table = {
        {"a machine's class initiators are all taken",
         [&] { ms[1]->get_runclass(w.cls("short"))->max = 0; }},
        {"a machine's memory shrinks",
         [&] { ms[2]->resources().find("ConsumableMemory")->initial(10); }},
    };
    for (const Change& c : table) {
        SCOPED_TRACE(c.what);
        w.hard.beginExamCycle();
        // The first walks; the two after it take its entries.
        std::vector<cmStep*> steps = {step(), step(), step()};
        for (cmStep* s : steps) w.hard.do_create_vector_map(s);
        const MapView before = built(steps[2]);
        EXPECT_EQ(built(steps[1]), before);
        c.apply();
        for (cmMachine* m : ms) w.hard.inform_changes(m);
        w.hard.do_create_vector_map(steps[1]);
        EXPECT_EQ(built(steps[1]), twin(steps[1]));
        EXPECT_NE(built(steps[1]).entries, before.entries);
        EXPECT_EQ(built(steps[2]).entries, before.entries);
        EXPECT_EQ(built(steps[0]).entries, before.entries);
        cmStep* fresh = step();
        w.hard.do_create_vector_map(fresh);
        EXPECT_EQ(built(fresh), twin(fresh));
        w.hard.endExamCycle();
        // As before for the next row.
        ms[1]->get_runclass(w.cls("short"))->max = 4;
        ms[2]->resources().find("ConsumableMemory")->initial(1000);
        for (cmMachine* m : ms) w.hard.inform_changes(m);
    }
}

// One cycle, one shape, and between its steps the machines change: each
// step's map is the kept walk with only the changed machines examined again,
// and must read exactly as a fresh walk over every machine would, down to
// which machine each reason line names first and where the provision lines
// stand among them.
TEST_F(ExamSharing, MachinesChangingBetweenStepsGiveTheMapOfAFreshWalk) {
    for (int i = 4; i < 16; ++i) {
        cmMachine* m = w.machine("m" + std::to_string(i), 4);
        m->resources().append(new QwResource("ConsumableMemory", 1000));
        ms.push_back(m);
    }
    auto initiators = [this](int i, int n) {
        ms[i]->get_runclass(w.cls("short"))->max = n;
        w.hard.inform_changes(ms[i]);
    };
    auto memory = [this](int i, int64_t n) {
        ms[i]->resources().find("ConsumableMemory")->initial(n);
        w.hard.inform_changes(ms[i]);
    };
    auto provision = [this](int i, int on) {
        ms[i]->set_provision_node(on);
        w.hard.inform_changes(ms[i]);
    };
    auto mode = [this](int i, const char* m) {
        ms[i]->runpolicy()->set_machine_mode(string(m));
        w.hard.inform_changes(ms[i]);
    };
    struct Change {
        const char* what;
        std::function<void()> apply;
        int examined;  // machines the next step has to examine
    };
    const std::vector<Change> table = {
        {"the cycle's first step", [] {}, 16},
        {"nothing changed", [] {}, 0},
        {"a machine's class initiators are all taken", [&] { initiators(9, 0); }, 1},
        {"an earlier machine takes the same reason", [&] { initiators(2, 0); }, 1},
        {"the first machine of a reason serves again", [&] { initiators(2, 4); }, 1},
        {"the last machine of a reason serves again", [&] { initiators(9, 4); }, 1},
        {"a machine becomes a provision_node=FULL node", [&] { provision(6, 1); }, 1},
        {"a machine before it runs short of memory", [&] { memory(1, 10); }, 1},
        {"a machine after it runs short of memory", [&] { memory(12, 10); }, 1},
        {"three machines change at once",
         [&] {
             provision(6, 0);
             memory(1, 1000);
             mode(7, "interactive");
         },
         3},
        {"a change that changes nothing the map reads", [&] { ms[4]->noteChange(); }, 1},
        {"a machine goes down and loses its class",
         [&] {
             RunClassRec* rc = ms[3]->runclasses.locate_value(w.cls("short")->name);
             ms[3]->forget_runclass();
             ms[3]->runclasses.delete_element();
             delete rc;
         },
         1},
        {"the machine comes back with its class", [&] { initiators(3, 4); }, 1},
        {"a quarter of the machines and more change",
         [&] {
             for (int i = 0; i < 5; ++i) memory(i, 10);
         },
         5},
        {"they all serve again",
         [&] {
             for (int i = 0; i < 5; ++i) memory(i, 1000);
             memory(12, 1000);
             mode(7, "");
         },
         7},
        {"a machine joins the cluster",
         [&] {
             cmMachine* m = w.machine("late", 4);
             m->resources().append(new QwResource("ConsumableMemory", 10));
             ms.push_back(m);
         },
         1},
    };
    w.hard.beginExamCycle();
    for (const Change& c : table) {
        SCOPED_TRACE(c.what);
        c.apply();
        cmStep* s = step();
        EXPECT_EQ(machineLocksToBuild(s), c.examined);
        EXPECT_EQ(built(s), twin(s));
    }
    // A machine joining a group makes the steps walk again, group and all.
    w.hard.groupMachine(ms[5]);
    w.hard.groupMachine(ms[8]);
    for (int i = 0; i < 2; ++i) {
        cmStep* s = step();
        w.hard.do_create_vector_map(s);
        EXPECT_EQ(built(s), twin(s));
    }
    w.hard.endExamCycle();
}

TEST_F(ExamSharing, StepsOfOneShapeKeepTheirOwnRequirements) {
    const std::vector<std::string> requirements = {
        "", "Machine != \"m1\"", "Machine == \"m0\"", "NoSuchName > 1", "", "Machine != \"m3\"",
    };
    w.hard.beginExamCycle();
    for (const std::string& r : requirements) {
        SCOPED_TRACE(r);
        cmStep* s = step(r);
        w.hard.do_create_vector_map(s);
        EXPECT_EQ(built(s), twin(s));
    }
    w.hard.endExamCycle();
}

TEST_F(ExamSharing, MapsBuiltWhileTheCycleFillsTheMachinesEqualTheirTwins) {
    // Two one-task steps a machine fit its starters.
    for (cmMachine* m : ms) {
        m->setFlag(cmMachine::ON_SERVERPATH);
        m->max_starters = 2;
        m->runclasses.locate_value(w.cls("short")->name)->max = 2;
    }
    int started = 0;
    w.hard.beginExamCycle();
    for (int i = 0; i < 12; ++i) {
        // As the cycle decides a step: its map, its placement, the charge of
        // the machines it got.
        cmStep* s = step();
        SCOPED_TRACE(s->id().c_str());
        const MapView expected = twin(s);
        w.hard.do_create_vector_map(s);
        EXPECT_EQ(built(s), expected);
        SchedulingReasons::clear();
        Accumulator* placed = w.hard.schedule_step(s, 0);
        if (!placed) continue;
        ++started;
        s->recordLock().pr_promote();
        w.hard.virtual_assign_step(s, placed);
        s->setAccForJobStart(placed);
        // The start's charge, as this test plays it: one starter and one
        // class initiator of the machine for the rest of the cycle.
        for (int m = 0; m < s->runMachCount; ++m) {
            cmMachine* got = s->run_mach[m];
            got->lockMachine("test");
            got->initiator_usage.increaseVirtual(1);
            got->runclasses.locate_value(w.cls("short")->name)->count.increaseVirtual(1);
            got->unlockMachine("test");
        }
        w.hard.do_dispatching_post_schedule_step(s);
        s->recordLock().v();
        placed->rel_ref("test");
    }
    w.hard.endExamCycle();
    // Each machine took two steps and refused the rest.
    EXPECT_EQ(started, 2 * static_cast<int>(ms.size()));
}

// A step with a host list takes, within a cycle, the walk of its shape as
// if none of the machines were its hosts, and then its hosts' own results:
// on seeded changes of the machines between the steps, with hosts named by
// name, by alias or not at all, some of whose Nodes no host can run (more
// tasks than a host's class or task limit), each
// map equals the one a scheduler without shared examinations builds for a
// twin at the same moment.
TEST_F(ExamSharing, AHostListStepsMapIsItsOwnWhateverItsHosts) {
    uint32_t seed = 4242;
    auto next = [&seed](uint32_t n) {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 16) % n;
    };
    ms[3]->set_aliases({string("alias3")});
    const std::vector<std::string> names = {"m0", "m1", "m2", "m3", "alias3", "nohost"};
    auto hostStep = [&](const std::vector<std::string>& hosts, const std::vector<int>& tasks) {
        std::vector<NodeShape> nodes;
        for (int t : tasks) nodes.push_back(NodeShape{1, 1, t, "", {{"ConsumableMemory", 100}}});
        cmStep* s = w.step("h." + std::to_string(++made) + ".0", nodes);
        for (const std::string& h : hosts) s->stepVars().hostList().insert(string(h.c_str()));
        return s;
    };
    w.hard.beginExamCycle();
    for (int round = 0; round < 200; ++round) {
        SCOPED_TRACE(round);
        cmMachine* m = ms[next(4)];
        switch (next(6)) {
            case 0:  // a report changes the class's initiators
                m->get_runclass(w.cls("short"))->max = 2 + static_cast<int>(next(3));
                m->noteChange();
                break;
            case 1:
                m->runpolicy()->set_machine_mode(string(next(4) == 0 ? "interactive" : ""));
                m->noteChange();
                break;
            case 2:
                m->resources().find("ConsumableMemory")->initial(next(4) == 0 ? 50 : 1000);
                m->noteChange();
                break;
            case 3:  // a task limit a host's last Node may pass
                m->runpolicy()->set_max_tasks_per_machine(next(2) ? -1 : 2);
                m->noteChange();
                break;
            default:
                break;
        }
        const int nodes = 1 + static_cast<int>(next(2));
        std::vector<std::string> hosts;
        std::vector<int> tasks;
        for (int n = 0; n < nodes; ++n) {
            hosts.push_back(names[next(static_cast<uint32_t>(names.size()))]);
            // Now and then more than any host's class has.
            tasks.push_back(next(8) == 0 ? 5 : 1 + static_cast<int>(next(4)));
        }
        cmStep* s = hostStep(hosts, tasks);
        w.hard.do_create_vector_map(s);
        cmStep* t = hostStep(hosts, tasks);
        plain.do_create_vector_map(t);
        EXPECT_EQ(built(s), view(t, static_cast<int>(ms.size())));
    }
    w.hard.endExamCycle();
    for (cmMachine* m : ms) {
        m->get_runclass(w.cls("short"))->max = 4;
        m->runpolicy()->set_machine_mode(string(""));
        m->resources().find("ConsumableMemory")->initial(1000);
        m->runpolicy()->set_max_tasks_per_machine(-1);
    }
}

}  // namespace
