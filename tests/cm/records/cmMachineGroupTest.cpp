// Machine groups: which machines share a group (a table of descriptions
// that differ in one attribute each), machines that change and leave, the
// reuse of an emptied group, the enforcement settings that count only with
// workload-manager support, membership bookkeeping (pending marks, the
// exclusive count of a member whose mode changed), and the machine group
// instances a startd report opens with.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "cm/records/cmMachine.h"
#include "cm/records/cmMachineGroup.h"
#include "cm/sched/Hard.h"
#include "cm/sched/Scheduler.h"
#include "cm/support/ClassUserSupport.h"
#include "cm/support/StartdReportSupport.h"
#include "log/Log.h"
#include "model/QwMachineGroup.h"
#include "peers/RawRecord.h"
#include "stream/Datum.h"
#include "stream/QwStream.h"

using srtest::MachineWorld;
using srtest::specOf;

namespace {

// The description that the grouping cases start from. A case appends its difference, as in kBase
// followed by " cpus=16", so a key can occur twice and the later one has to win; put in front of
// kBase, the difference would be lost.
const char* const kBase =
    "cpus=8 memory=16384 classes=small:4,large:1 features=fast pools=1 adapters=eth0";

// Machines are made or rewritten with described() and describe(), and only group() hands them to
// the scheduler's grouping. Tests compare getMachineGroup() before and after that call.
class MachineGrouping : public MachineWorld {
  protected:
    cmMachine* described(const std::string& name, const std::string& line) {
        cmMachine* m = machine(name);
        describe(m, line);
        return m;
    }
    // Rewrites an existing record under the machine lock, with the name put in front because a
    // description begins with it. Moving the machine to a fitting group is a separate step: follow
    // this with group().
    void describe(cmMachine* m, const std::string& line) {
        m->lockMachine("test");
        qwpeers::fillSimMachine(specOf(m->name().str() + " " + line), *m);
        m->unlockMachine("test");
    }
    void group(cmMachine* m) { hard()->groupMachine(m); }
    // The cast gives null for a scheduler that is not a Hard, and group() uses the result
    // directly, so these tests need a daemon whose scheduler is one.
    Hard* hard() { return dynamic_cast<Hard*>(daemon->scheduler); }
    size_t groupCount() { return static_cast<size_t>(daemon->machine_groups.count()); }
    // Looks under the number the group has now and also compares the pointer. A group that was
    // renumbered but not filed again fails here, as does another group found under the same
    // number.
    bool inTable(cmMachineGroup* g) {
        cmMachineGroup** e = daemon->machine_groups.lookup(g->number());
        return e && *e == g;
    }
};

// The 17 machines carry 15 labels: g01, g02 and g17 are alike and each of the others differs from
// them in one attribute. g17 comes last to show that the first group is still found once 14 others
// exist.
TEST_F(MachineGrouping, MachinesAlikeShareAGroupAndEachDifferenceMakesItsOwn) {
    struct {
        const char* name;
        std::string line;
        const char* group;  // machines of one label share a group
    } cases[] = {
        {"g01", kBase, "base"},
        {"g02", kBase, "base"},
        {"g03", std::string(kBase) + " cpus=16", "cpus"},
        {"g04", std::string(kBase) + " memory=8192", "memory"},
        {"g05", std::string(kBase) + " features=fast,gpu", "features"},
        {"g06", std::string(kBase) + " pools=2", "pools"},
        {"g07", std::string(kBase) + " speed=1.0000001", "speed"},
        {"g08", std::string(kBase) + " classes=small:2,large:1", "classes"},
        {"g09", std::string(kBase) + " start=\"Memory > 1\"", "start"},
        {"g10", std::string(kBase) + " adapters=eth0,sw0/switch/7/16", "adapters"},
        {"g11", std::string(kBase) + " state=Down", "state"},
        {"g12", std::string(kBase) + " mode=exclusive", "mode"},
        {"g13", std::string(kBase) + " max_tasks=4", "tasks"},
        {"g14", std::string(kBase) + " resources=ConsumableMemory:100", "resources"},
        {"g15", std::string(kBase) + " opsys=Other", "opsys"},
        {"g16", std::string(kBase) + " smt=1", "smt"},
        {"g17", kBase, "base"},
    };
    // Holds the group that the first machine of each label was put in.
    std::map<std::string, cmMachineGroup*> byLabel;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cmMachine* m = described(c.name, c.line);
        group(m);
        cmMachineGroup* g = m->getMachineGroup();
        ASSERT_NE(g, nullptr);
        EXPECT_TRUE(g->isGrouped(m));
        EXPECT_TRUE(inTable(g));
        // emplace leaves an existing entry alone, so for a repeated label the iterator points at
        // the earlier group, and the machine must have landed in that same one.
        auto [it, fresh] = byLabel.emplace(c.group, g);
        if (!fresh) {
            EXPECT_EQ(it->second, g);
        }
    }
    // If two labels had ended up in one group, the set would hold fewer than the 15 entries of the
    // map. The table count after it also rules out groups that no label accounts for.
    std::set<cmMachineGroup*> distinct;
    for (auto& [label, g] : byLabel) distinct.insert(g);
    EXPECT_EQ(distinct.size(), byLabel.size());
    EXPECT_EQ(groupCount(), byLabel.size());
    EXPECT_EQ(byLabel["base"]->countAll(), 3);
}

TEST_F(MachineGrouping, AMachineThatChangesLeavesAndTheOthersStay) {
    cmMachine* a = described("c1", kBase);
    cmMachine* b = described("c2", kBase);
    cmMachine* c = described("c3", kBase);
    for (cmMachine* m : {a, b, c}) group(m);
    cmMachineGroup* shared = a->getMachineGroup();
    // Kept to show that the group is not founded again when b leaves: with two members remaining,
    // its number must stay as it is.
    const int number = shared->number();

    describe(b, std::string(kBase) + " cpus=32");
    group(b);
    EXPECT_NE(b->getMachineGroup(), shared);
    EXPECT_EQ(a->getMachineGroup(), shared);
    EXPECT_EQ(c->getMachineGroup(), shared);
    EXPECT_EQ(shared->number(), number);
    EXPECT_EQ(shared->countAll(), 2);
    EXPECT_FALSE(shared->isGrouped(b));
    EXPECT_TRUE(inTable(shared));

    // Changed back, it joins the group it left.
    describe(b, kBase);
    group(b);
    EXPECT_EQ(b->getMachineGroup(), shared);
    EXPECT_EQ(shared->countAll(), 3);
}

// With no other member to hold the old group together, the same object is founded again for the
// changed machine instead of a second group being made. Code that remembers a group by number must
// therefore expect the number to go out of use.
TEST_F(MachineGrouping, TheLastMemberThatChangesKindKeepsItsGroupUnderANewNumber) {
    cmMachine* m = described("r1", kBase);
    group(m);
    cmMachineGroup* g = m->getMachineGroup();
    // Has to be read before the regrouping, since g itself carries the new number afterwards.
    const int before = g->number();
    describe(m, std::string(kBase) + " cpus=2");
    group(m);
    EXPECT_EQ(m->getMachineGroup(), g);
    EXPECT_GT(g->number(), before);
    EXPECT_EQ(g->number(), cmMachineGroup::lastNumber());
    // The entry under the old number must go when the new one is made; otherwise the table would
    // list the one group twice.
    EXPECT_FALSE(daemon->machine_groups.contains(before));
    EXPECT_TRUE(inTable(g));
    EXPECT_EQ(groupCount(), 1u);
    // rfind with position 0 matches only at the start, so this is a prefix test. The name has to
    // be built again with the new number, for example "machGroup_5[" for group 5.
    EXPECT_EQ(g->name().str().rfind("machGroup_" + std::to_string(g->number()) + "[", 0), 0u);
}

TEST_F(MachineGrouping, AMachineThatStillMatchesOnlyLosesItsPendingMark) {
    cmMachine* m = described("p1", kBase);
    group(m);
    cmMachineGroup* g = m->getMachineGroup();
    const int number = g->number();
    // The pending mark is group state and is set with the group's own lock held. It is released
    // before group(), which works on the same group.
    g->lock().p();
    g->setPending(m);
    g->lock().v();
    EXPECT_TRUE(g->isPending(m));
    group(m);
    EXPECT_EQ(m->getMachineGroup(), g);
    // An unchanged number tells that the machine was found to match and stayed, not that it was
    // taken out and its group founded again.
    EXPECT_EQ(g->number(), number);
    EXPECT_FALSE(g->isPending(m));
    // The grouping drops the machine's summaries: the next comparison sees
    // the machine as it is then.
    EXPECT_EQ(m->p_flSummary, nullptr);
}

TEST_F(MachineGrouping, AMemberWhoseFeaturesChangeLeavesItsGroup) {
    cmMachine* a = described("f1", kBase);
    cmMachine* b = described("f2", kBase);
    group(a);
    group(b);
    ASSERT_EQ(a->getMachineGroup(), b->getMachineGroup());
    // The first grouping dropped b's cached summaries, so its feature list is built again here
    // from "slow". A list kept from before would still say "fast" and b would stay where it was.
    describe(b, std::string(kBase) + " features=slow");
    group(b);
    EXPECT_NE(a->getMachineGroup(), b->getMachineGroup());
}

class EnforcementGrouping : public MachineGrouping {};

TEST_F(EnforcementGrouping, EnforcementSettingsCountOnlyWithWorkloadManagerSupport) {
    for (bool rxq : {false, true}) {
        SCOPED_TRACE(rxq);
        ASSERT_TRUE(config->reinstall(std::string(rxq ? "RXQ_SUPPORT = true\n" : "") +
                                      "MACHPRIO = 0 - LoadAvg"));
        // Each pass needs machines of its own, eo1 and eo2, then ew1 and ew2, so that nothing set
        // in the first pass is compared in the second.
        std::string prefix = rxq ? "ew" : "eo";
        cmMachine* a = described(prefix + "1", kBase);
        cmMachine* b = described(prefix + "2", kBase);
        a->setEnforcement(QwMachine::ENFORCE_RESOURCES);
        // The two machines differ in the ENFORCE_MEMORY bit alone, so only the enforcement
        // settings can part them.
        b->setEnforcement(QwMachine::ENFORCE_RESOURCES | QwMachine::ENFORCE_MEMORY);
        group(a);
        group(b);
        // One line covers both passes: without RXQ_SUPPORT the groups must be the same, with it
        // they must differ.
        EXPECT_EQ(a->getMachineGroup() == b->getMachineGroup(), !rxq);
        // Ends the first pass without groups, so the second starts from an empty table.
        srtest::dissolveMachineGroups(*daemon);
    }
}

class GroupMembers : public MachineGrouping {};

TEST_F(GroupMembers, AddingAMemberOrDroppingAStrangerChangesNothing) {
    cmMachine* founder = described("gm1", kBase);
    cmMachine* stranger = described("gm2", kBase);
    auto* g = new cmMachineGroup;
    // The test's own reference keeps the group alive after its last member has left; the rel_ref
    // at the end gives it up. These groups are built directly and do not pass through the
    // scheduler.
    g->get_ref("test");
    founder->lockMachine("test");
    g->init(*founder);
    g->addMachine(founder);
    founder->unlockMachine("test");
    // Taken after the founder joined, so it already includes the reference held by the group. A
    // second addMachine that took another one would show as a higher count.
    const int refs = founder->display_ref();
    // Starts after the real joining, so a single "add machine" line below can only come from the
    // repeated call.
    cutest::LogCapture log(dbg::PARAMS);
    g->addMachine(founder);
    g->delMachine(stranger);
    EXPECT_EQ(g->countAll(), 1);
    EXPECT_EQ(founder->display_ref(), refs);
    EXPECT_EQ(log.count("add machine"), 0);
    EXPECT_EQ(log.count("del machine"), 0);
    g->delMachine(founder);
    EXPECT_EQ(founder->getMachineGroup(), nullptr);
    g->rel_ref("test");
}

TEST_F(GroupMembers, AMachineWithoutARunPolicyFailsTheComparisonsSilently) {
    cmMachine* founder = described("np1", kBase);
    cmMachine* bare = described("np2", kBase);
    // Run policies are part of what the comparisons look at. Without one, both must answer false
    // before they touch it, and without a log line for the mismatch.
    bare->setRunpolicy(nullptr);
    auto* g = new cmMachineGroup;
    g->get_ref("test");
    g->init(*founder);
    cutest::LogCapture log(dbg::PARAMS);
    EXPECT_FALSE(g->isGroupable_dynamic(bare));
    EXPECT_FALSE(g->isGroupable_static(bare));
    EXPECT_EQ(log.count("CMP_MACH"), 0);
    EXPECT_FALSE(log.contains("isGroupable_dynamic"));
    g->rel_ref("test");
}

TEST_F(GroupMembers, LeavingLowersTheExclusiveCountByWhatJoiningRaised) {
    struct {
        const char* modeAtJoin;
        const char* modeAtLeave;
        // The group has to remember how a member counted when it joined. In the second row, going
        // by the mode at leaving would take one from 0 and end at -1; in the first it would leave
        // a 1 behind for good.
        int countWhileMember;
    } cases[] = {
        {"exclusive", "general", 1},
        {"general", "exclusive", 0},
        {"exclusive", "exclusive", 1},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(n);
        cmMachine* m =
            described("ex" + std::to_string(n++), std::string(kBase) + " mode=" + c.modeAtJoin);
        auto* g = new cmMachineGroup;
        g->get_ref("test");
        g->init(*m);
        g->addMachine(m);
        EXPECT_EQ(g->exclusiveCount(), c.countWhileMember);
        // Changes the mode while the machine is a member and without telling the group, as a later
        // report can do.
        m->runpolicy()->set_machine_mode(string(c.modeAtLeave));
        g->delMachine(m);
        EXPECT_EQ(g->exclusiveCount(), 0);
        EXPECT_EQ(g->countAll(), 0);
        g->rel_ref("test");
    }
}

TEST_F(GroupMembers, GroupNumbersGrowByOnePerFounding) {
    cmMachine* m = described("num1", kBase);
    auto* a = new cmMachineGroup;
    auto* b = new cmMachineGroup;
    a->get_ref("test");
    b->get_ref("test");
    // Construction gives no number. Only init() draws one, so the two groups, both constructed
    // before either init, are numbered in the order of their init calls.
    EXPECT_EQ(a->number(), 0);
    EXPECT_EQ(a->name(), "UNKNOWN");
    a->init(*m);
    b->init(*m);
    EXPECT_EQ(b->number(), a->number() + 1);
    EXPECT_EQ(b->number(), cmMachineGroup::lastNumber());
    a->rel_ref("test");
    b->rel_ref("test");
}

// Groups and their members hold references on each other; the daemon takes
// both with it when it goes. A machine leaves its group instance when it is
// destroyed, which the probe instance shows.
TEST(MachineGroupTable, TheDaemonTakesItsGroupsAndTheirMembersWithIt) {
    // This test builds its daemon by hand instead of using the fixture, so it does the set-up
    // itself: factories first, then a scheduler that must be a Hard for the grouping call.
    cmMachine::registerFactories();
    auto daemon = std::make_unique<cm>();
    daemon->scheduler = Scheduler::create(Scheduler::BACKFILL);
    auto* hard = dynamic_cast<Hard*>(daemon->scheduler);
    auto* probe = new QwMachineGroupInstance;
    // This reference lets the probe outlive the daemon, so its member count can be read after the
    // machines are gone.
    probe->get_ref("test");
    for (const char* name : {"dt1", "dt2", "dt3"}) {
        auto* m = new cmMachine;
        m->get_ref("test");
        qwpeers::fillSimMachine(specOf(std::string(name) + " " + kBase), *m);
        // The link has two sides, the machine's pointer to its instance and the instance's member
        // list, and both are set here.
        m->setMachineGroupInstance(probe);
        probe->addMachine(m);
        hard->groupMachine(m);
        EXPECT_EQ(m->display_ref(), 2);  // the test's and the group's
        // From here the group's reference alone keeps the machine. If the daemon failed to let go
        // of its groups, the machines would live on and the probe would still count three members.
        m->rel_ref("test");
    }
    ASSERT_EQ(daemon->machine_groups.count(), 1u);
    EXPECT_EQ(probe->memberCount(), 3);
    daemon.reset();
    EXPECT_EQ(probe->memberCount(), 0);
    probe->rel_ref("test");
}

// ---------------------------------------------------------------- group instances

class GroupInstances : public MachineGrouping {
  protected:
    void SetUp() override {
        MachineGrouping::SetUp();
        group_ = new QwMachineGroup(string("test"));
        group_->get_ref("test");
    }
    // The fixture is taken down first, while the test's reference still holds the group that its
    // machines were configured with.
    void TearDown() override {
        MachineGrouping::TearDown();
        group_->rel_ref("test");
    }
    // Gives the machine the group in which its instances are looked up and shared. Without one a
    // received instance is only read past.
    cmMachine* member(const std::string& name) {
        cmMachine* m = machine(name);
        m->setConfiguredMachineGroup(group_);
        return m;
    }
    // The bytes of the instance a startd of spec reports; trailer, when not
    // 0, follows it in the same record as one integer.
    static std::string instanceBytes(const std::string& line, int trailer = 0, int64_t swap = -2) {
        QwMachine* sim = qwpeers::makeSimMachine(specOf(line));
        sim->get_ref("test");
        QwMachineGroupInstance* mgi = QwMachineGroupInstance::fromMachine(*sim);
        // -2 means that the value taken from the machine stays. -1 would not do as that sign,
        // because it is a value an instance's swap really holds.
        if (swap != -2) mgi->update_swap(swap);
        mgi->get_ref("test");
        datum buffer;
        {
            QwStream s(&buffer, XDR_ENCODE);
            Element* e = mgi;
            EXPECT_TRUE(s.route(e));
            if (trailer) {
                EXPECT_TRUE(s.route(trailer));
            }
        }
        mgi->rel_ref("test");
        sim->rel_ref("test");
        // Copied by size, as the encoded bytes may contain zeros, and before the buffer is freed,
        // which is left to the caller of the stream.
        std::string bytes(buffer.data, static_cast<size_t>(buffer.size));
        free(buffer.data);
        return bytes;
    }
    static int receive(cmMachine* m, const std::string& bytes) {
        qwpeers::MemoryReader reader(bytes);
        return m->receive_machine_group_instance(reader.stream());
    }
    // getMachineGroupInstance() hands out a reference, which is given back at once so that the
    // tests need not track it. The result is good only as long as a member or another holder keeps
    // the instance; once its last member has moved away, don't follow it.
    static QwMachineGroupInstance* instanceOf(cmMachine* m) {
        QwMachineGroupInstance* i = m->getMachineGroupInstance();
        if (i) i->rel_ref("test");
        return i;
    }
    QwMachineGroup* group_ = nullptr;
};

TEST_F(GroupInstances, MachinesReportingAlikeShareAnInstanceAndAChangeMovesOne) {
    cmMachine* a = member("i1");
    cmMachine* b = member("i2");
    ASSERT_EQ(receive(a, instanceBytes("x cpus=8 memory=4096 swap=1000")), 1);
    ASSERT_EQ(receive(b, instanceBytes("x cpus=8 memory=4096 swap=2000")), 1);
    QwMachineGroupInstance* shared = instanceOf(a);
    ASSERT_NE(shared, nullptr);
    EXPECT_EQ(instanceOf(b), shared);
    EXPECT_EQ(group_->instanceCount(), 1);
    // The swap space goes to the machine, not into the alike test.
    EXPECT_EQ(a->get_swap_space(), 1000);
    EXPECT_EQ(b->get_swap_space(), 2000);
    // The machines reported 1000 and 2000 but share this instance, so neither figure may be kept
    // in it; -1 says that it holds none.
    EXPECT_EQ(shared->swap(), -1);
    EXPECT_EQ(shared->name().str().rfind("test.mgi.", 0), 0u);

    // The same again: nothing moves.
    ASSERT_EQ(receive(a, instanceBytes("x cpus=8 memory=4096 swap=1000")), 1);
    EXPECT_EQ(instanceOf(a), shared);

    ASSERT_EQ(receive(b, instanceBytes("x cpus=16 memory=4096")), 1);
    QwMachineGroupInstance* other = instanceOf(b);
    EXPECT_NE(other, shared);
    EXPECT_EQ(group_->instanceCount(), 2);
    // The member list is read under its own lock, held shared. One member is left, since b has
    // moved to the instance with 16 CPUs.
    shared->memberMachinesLock().pr();
    EXPECT_EQ(shared->memberCount(), 1);
    shared->memberMachinesLock().v();

    // The last member of an instance takes it out of the group when it goes.
    ASSERT_EQ(receive(a, instanceBytes("x cpus=16 memory=4096")), 1);
    EXPECT_EQ(instanceOf(a), other);
    EXPECT_EQ(group_->instanceCount(), 1);
}

TEST_F(GroupInstances, AnInstanceThatCannotBeReadLeavesTheMachineAsItWas) {
    cmMachine* m = member("bad1");
    ASSERT_EQ(receive(m, instanceBytes("x cpus=8")), 1);
    QwMachineGroupInstance* before = instanceOf(m);
    // Both values differ from what the machine has, so a record applied in part would show as
    // another instance or as a swap space of 777.
    std::string good = instanceBytes("x cpus=4 swap=777");
    // The cut is reckoned from the unframed length, which makes the record end eight bytes early.
    std::string cut = srtest::truncated(good, srtest::unframe(good).size() - 8);
    cutest::LogCapture log;
    EXPECT_EQ(receive(m, cut), 0);
    EXPECT_TRUE(
        log.contains("Cannot receive QwMachineGroupInstance update info from startd at bad1"));
    EXPECT_EQ(instanceOf(m), before);
    EXPECT_EQ(m->get_swap_space(), 1048576);
}

TEST_F(GroupInstances, AMachineWithoutAGroupHasItsInstanceReadPast) {
    cmMachine* m = machine("nogroup");
    m->setConfiguredMachineGroup(nullptr);
    // The trailer goes into the same record behind the instance, so it reads back as 4711 only if
    // exactly the instance's bytes were consumed.
    std::string bytes = instanceBytes("x cpus=8 swap=3000", 4711);
    qwpeers::MemoryReader reader(bytes);
    cutest::LogCapture log;
    // The result is 1 although nothing is stored: a machine without a group is not a failed read,
    // and the caller can go on with the rest of the report.
    EXPECT_EQ(m->receive_machine_group_instance(reader.stream()), 1);
    EXPECT_TRUE(log.contains("Machine nogroup has a NULL machine group."));
    EXPECT_EQ(instanceOf(m), nullptr);
    // The stream is still in step: what follows the instance reads.
    int trailer = 0;
    EXPECT_TRUE(reader.stream().route(trailer));
    EXPECT_EQ(trailer, 4711);
}

}  // namespace
