// The central manager's machine record: a new record's defaults and machine
// number, the slot of a record that goes, machines made and decoded through
// the factories, the state flags, the two orders of machine records, the
// reservation list of field 25154, reference and heartbeat traces,
// the machine group reference, and the step indexes with their lock traces.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "cm/daemon/cm.h"
#include "cm/records/ClassRec.h"
#include "cm/records/cmMachine.h"
#include "cm/records/cmMachineGroup.h"
#include "cm/reservation/cmReservation.h"
#include "cm/support/MachineTestSupport.h"
#include "model/ModelFields.h"
#include "peers/RawRecord.h"
#include "peers/SimMachines.h"
#include "util/ElementValue.h"

namespace {

using machtest::Capture;
using MachineRecordCm = machtest::MachineFixture;

// Checks the central manager's machine record against the daemon that numbers it and keeps it in a
// slot. Records come from the fixture's make, from plain new or from the factories, and the way a
// record is made decides who must release it. Trace checks open a Capture with a category mask
// before the calls they watch, as the mask settles which lines are written. Tests that file
// something in an index set the sort key first.
TEST_F(MachineRecordCm, ANewRecordTakesTheNextNumberAndItsDefaults) {
    // The count is read first and the numbers are checked relative to it, so the test does not
    // depend on how many machines the daemon already has.
    int before = daemon.machine_count;
    cmMachine* a = make("a");
    cmMachine* b = make("b");
    EXPECT_EQ(a->machine_number, before);
    EXPECT_EQ(b->machine_number, before + 1);
    EXPECT_EQ(daemon.machine_count, before + 2);
    EXPECT_EQ(daemon.machines[a->machine_number], a);
    EXPECT_EQ(daemon.machines[b->machine_number], b);

    // 256 is the NOT_VERIFIED bit by itself: a new record carries no other flag.
    EXPECT_EQ(a->state_flags(), 256);
    EXPECT_TRUE(a->flagIsSet(cmMachine::NOT_VERIFIED));
    EXPECT_EQ(a->get_schedd_state(), 7);
    EXPECT_EQ(a->get_startd_state(), "Down");
    EXPECT_EQ(a->pcore_sibling_count, -1);
    EXPECT_EQ(a->machprio, 0.0f);
    EXPECT_EQ(a->type(), 17);
    EXPECT_EQ(a->sub_type(), 6);
    EXPECT_STREQ(a->type_name(), "QwMachine");
    EXPECT_EQ(a->scheduled_jobs.getReal(), 0);
    EXPECT_EQ(a->initiator_usage.getVirtual(0), 0);
    EXPECT_EQ(a->getMachineGroup(), nullptr);
    EXPECT_EQ(a->cpuManager()->sub_type(), 123);  // made by the daemon's factory

    // The startd state it was built with counts as set: setting it again
    // marks nothing.
    a->clearChanged();
    a->set_startd_state("Down");
    EXPECT_FALSE(a->specChanged(machine_spec::STARTD_STATE));
}

// A record that goes empties its slot; its number is not handed out again.
TEST_F(MachineRecordCm, ARecordThatGoesEmptiesItsSlot) {
    // Made with new and not through make, so that the reference taken here is the last one and its
    // release deletes the record.
    auto* gone = new cmMachine;
    gone->get_ref("test");
    // The number is copied out while the record lives, since gone must not be read after the
    // release.
    int number = gone->machine_number;
    ASSERT_EQ(daemon.machines[number], gone);
    EXPECT_EQ(gone->rel_ref("test"), 0);  // deleted
    EXPECT_EQ(daemon.machines[number], nullptr);
    cmMachine* next = make("next");
    // The freed slot stays null and the count does not go back: if gone had number 4, next gets 5.
    EXPECT_EQ(next->machine_number, number + 1);
    EXPECT_EQ(daemon.machines[number], nullptr);
}

TEST_F(MachineRecordCm, TheFactoriesMakeCentralManagerRecords) {
    Machine* indexed = Machine::get_machine("cm-factory-1");
    auto* m = dynamic_cast<cmMachine*>(indexed);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(daemon.machines[m->machine_number], m);
    // The lookup gives the caller a reference, which is handed back here.
    m->rel_ref("test");

    std::vector<qwpeers::SimMachineSpec> specs;
    ASSERT_TRUE(
        qwpeers::parseSimMachines("sim1 cpus=4 classes=small:2 adapters=eth0", &specs, nullptr));
    qwpeers::MemoryReader reader(qwpeers::encodeSimMachine(specs[0]));
    // Starting from null makes route_decode create the object itself, which is how the factory
    // comes into play.
    Element* e = nullptr;
    ASSERT_EQ(Element::route_decode(reader.stream(), e), 1);
    auto* decoded = dynamic_cast<cmMachine*>(e);
    ASSERT_NE(decoded, nullptr);
    // The decoded record needs a holder; releasing this reference further down deletes it and
    // empties its slot.
    decoded->get_ref("test");
    EXPECT_EQ(decoded->name(), "sim1");
    EXPECT_EQ(decoded->get_cpus(), 4);
    EXPECT_EQ(decoded->state_flags(), cmMachine::NOT_VERIFIED);
    int number = decoded->machine_number;
    EXPECT_EQ(daemon.machines[number], decoded);
    decoded->rel_ref("test");
    EXPECT_EQ(daemon.machines[number], nullptr);
}

TEST_F(MachineRecordCm, StateFlags) {
    cmMachine* m = make("f");
    m->set_connected(1);
    EXPECT_EQ(m->state_flags(), cmMachine::NOT_VERIFIED | cmMachine::CONNECTED);
    m->set_connected(0);
    EXPECT_FALSE(m->flagIsSet(cmMachine::CONNECTED));
    struct Flag {
        int bit;
        const char* name;
    };
    const Flag flags[] = {
        {cmMachine::CONNECTED, "CONNECTED"},
        {cmMachine::SCHEDD_UP, "SCHEDD_UP"},
        {cmMachine::STARTD_UP, "STARTD_UP"},
        {cmMachine::SERVERPATH_CHANGE, "SERVERPATH_CHANGE"},
        {cmMachine::VERIFY_STARTD, "VERIFY_STARTD"},
        {cmMachine::SEND_ALL_ACTIVE, "SEND_ALL_ACTIVE"},
        {cmMachine::ON_SERVERPATH, "ON_SERVERPATH"},
        {cmMachine::ASSIGNED, "ASSIGNED"},
        {cmMachine::NOT_VERIFIED, "NOT_VERIFIED"},
        {cmMachine::HEARD_FROM, "HEARD_FROM"},
        {cmMachine::MASTER_NODE_EXCLUSIVE, "MASTER_NODE_EXCLUSIVE"},
        {cmMachine::STARTD_SEEN, "STARTD_SEEN"},
        {cmMachine::VERIFY_SENT, "VERIFY_SENT"},
        {cmMachine::INITIATORS_UNACCOUNTED, "INITIATORS_UNACCOUNTED"},
        {cmMachine::VERIFY_JOBS_DUE, "VERIFY_JOBS_DUE"},
    };
    // Collects the flags one by one, so that a bit used twice shows up at the second flag that has
    // it.
    int all = 0;
    for (const Flag& f : flags) {
        EXPECT_EQ(all & f.bit, 0) << f.name << " shares a bit";
        all |= f.bit;
    }
    // The flags fill the low sixteen bits except 0x0800: 0xffff - 0x0800 = 0xf7ff.
    EXPECT_EQ(all, 0xf7ff);
    // Clears the whole mask in one call, including the NOT_VERIFIED a new record starts with, so
    // each round below begins at 0 and must show exactly its own bit.
    m->clearFlag(all);
    for (const Flag& f : flags) {
        m->setFlag(f.bit);
        EXPECT_EQ(m->state_flags(), f.bit) << f.name;
        m->clearFlag(f.bit);
    }
    EXPECT_EQ(m->state_flags(), 0);
}

TEST_F(MachineRecordCm, OrdersOfMachineRecords) {
    cmMachine* m3 = make("m3");
    cmMachine* m5 = make("m5");
    m3->machine_number = 3;
    m5->machine_number = 5;
    // The higher number sorts first: 3 against 5 gives 1. The results are checked as exactly 1, -1
    // and 0, while the priority order below is held to its sign only.
    EXPECT_EQ(machine_index_compare(m3, m5), 1);
    EXPECT_EQ(machine_index_compare(m5, m3), -1);
    EXPECT_EQ(machine_index_compare(m3, m3), 0);

    struct Case {
        float prioA;
        const char* nameA;
        float prioB;
        const char* nameB;
        int sign;  // of machine_prio_compare(a, b)
    };
    const Case cases[] = {
        {5.0f, "z", 3.0f, "a", -1},                                 // the larger MACHPRIO first
        {3.0f, "a", 5.0f, "z", 1},   {2.0f, "a1", 2.0f, "b1", -1},  // ties by name
        {2.0f, "b1", 2.0f, "a1", 1}, {-1e9f, "a", 0.0f, "b", 1},
    };
    for (const Case& c : cases) {
        cmMachine* a = make(c.nameA);
        cmMachine* b = make(c.nameB);
        a->machprio = c.prioA;
        b->machprio = c.prioB;
        int r = machine_prio_compare(a, b);
        // Reduces the result to -1, 0 or 1 before comparing, so any positive or negative value
        // will do.
        EXPECT_EQ((r > 0) - (r < 0), c.sign) << c.nameA << " " << c.prioA << " vs " << c.nameB;
    }
}

TEST_F(MachineRecordCm, Field25154IsTheReservationList) {
    cmMachine* m = make("r1");
    auto* late = new cmReservation("node.9.r");
    auto* early = new cmReservation("node.2.r");
    // The later id is filed first, so the sorted list read back below shows the order of the path
    // and not the order of filing.
    ASSERT_EQ(m->reservation_path.enqueue(late, nullptr), 1);
    ASSERT_EQ(m->reservation_path.enqueue(early, nullptr), 1);
    Element* e = m->fetch(machine_spec::RESERVATION_LIST);
    auto* a = dynamic_cast<ArrayElement*>(e);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->elementType(), QW_STRING);
    EXPECT_EQ(a->flag(), 1);
    std::vector<string> ids;
    ASSERT_TRUE(model_fields::read(e, ids));
    EXPECT_EQ(ids, (std::vector<string>{"node.2.r", "node.9.r"}));
    // The fetched element belongs to the caller, who gives it back once the ids are copied out.
    e->deallocate();

    Element* cpus = m->fetch(machine_spec::CPUS);  // answered by the library's record
    // Starts at -1 so that a conversion that wrote nothing could not pass for the expected 0.
    int v = -1;
    ASSERT_NE(cpus, nullptr);
    EXPECT_TRUE(cpus->to_int(v));
    EXPECT_EQ(v, 0);
    cpus->deallocate();
    for (cmReservation* r : {early, late}) m->reservation_path.dequeue(r);
}

TEST_F(MachineRecordCm, ReferenceTracesNeedBothCategories) {
    struct Case {
        uint64_t flags;
        int lines;
    };
    // With both bits set, get_ref and rel_ref write one line each, hence 2; either bit alone gives
    // none.
    const Case cases[] = {{0x200000000ULL | 0x10000, 2}, {0x200000000ULL, 0}, {0x10000, 0}};
    for (const Case& c : cases) {
        Capture log(c.flags);
        auto* m = new cmMachine;
        m->setName("traced");
        m->get_ref("first holder");
        // The last reference goes here and the record with it, so m is not used again. A null
        // label is printed as NULL.
        m->rel_ref(nullptr);
        EXPECT_EQ(log.count("REF(MACHINE): traced:"), c.lines) << std::hex << c.flags;
        if (c.lines) {
            EXPECT_TRUE(
                log.has("+REF(MACHINE): traced: count incremented to 1, label first holder."));
            EXPECT_TRUE(log.has("-REF(MACHINE): traced: count decremented to 0, label NULL."));
        }
    }
}

TEST_F(MachineRecordCm, HeartbeatStatusAndItsTraces) {
    cmMachine* m = make("hb1");
    {
        // The inner block ends this capture before the next one starts with another mask.
        Capture quiet(0);
        m->setMachineHeartbeatStatusValue(HB_UP);
        EXPECT_EQ(m->machineHeartbeatStatusValue(), HB_UP);
        EXPECT_FALSE(quiet.has("heartbeat"));
    }
    Capture log(0x2000000);
    m->setMachineHeartbeatStatusValue(HB_DOWN);
    EXPECT_EQ(m->machineHeartbeatStatusValue(), HB_DOWN);
    // HB_DOWN is printed as the number 2. The text is matched to the letter, including the two
    // spaces before the number in this line and the single one in the last.
    EXPECT_TRUE(log.has(": hb1 heartbeat state is set to  2"));
    EXPECT_TRUE(log.has("HB: "));
    EXPECT_TRUE(log.has(": hb1 heartbeat state is 2"));
}

TEST_F(MachineRecordCm, KeepsACountedReferenceOnItsGroup) {
    cmMachine* m = make("g1");
    auto* first = new cmMachineGroup;
    auto* second = new cmMachineGroup;
    // The test's own reference keeps the second group alive after the machine lets go: its count
    // runs 1, 2 with the machine, then 1 again. The first group has no such holder.
    second->get_ref("test");
    m->setMachineGroup(first);
    EXPECT_EQ(first->display_ref(), 1);
    m->setMachineGroup(first);  // the same group: nothing changes
    EXPECT_EQ(first->display_ref(), 1);
    Capture log(0x200000000ULL);
    // first is deleted by this call and must not be touched afterwards. The group was never given
    // a name, so its trace says UNKNOWN.
    m->setMachineGroup(second);  // the first group's last reference goes
    EXPECT_TRUE(log.has("-REF(cmMachineGroup): UNKNOWN: count decremented to 0"));
    EXPECT_EQ(second->display_ref(), 2);
    m->setMachineGroup(nullptr);
    EXPECT_EQ(second->display_ref(), 1);
    second->rel_ref("test");
}

TEST_F(MachineRecordCm, HasAdapterMatchesByName) {
    cmMachine* m = make("ad1");
    QwAdapter probe("ib0");
    EXPECT_EQ(m->hasAdapter(&probe), 0);  // no adapters at all
    EXPECT_EQ(m->hasAdapter(nullptr), 0);
    m->adapters().append(new QwAdapter("eth0"));
    EXPECT_EQ(m->hasAdapter(&probe), 0);
    // The probe is a separate object of a different type from this adapter, yet it matches,
    // because both are named ib0.
    m->adapters().append(new QwSwitchAdapter("ib0", 3));
    EXPECT_EQ(m->hasAdapter(&probe), 1);
}

TEST_F(MachineRecordCm, CmInitKeepsTheConsumableCpusAndLogsTheAdapters) {
    cmMachine* m = make("init1");
    m->adapters().append(new QwAdapter("eth0", "ethernet"));
    // The amount of this resource, 12, is what cmInit stores in config_consumable_cpus.
    m->resources().append(new QwResource("ConsumableCpus", 12));
    Capture log(0x20000);
    m->cmInit("init1");
    EXPECT_EQ(m->config_consumable_cpus, 12);
    EXPECT_TRUE(log.has("Machine Number index is " + std::to_string(m->machine_number) +
                        ", adapter list size is 1"));
    EXPECT_TRUE(
        log.has("The adapter \"eth0\" is in machine init1 with type ethernet and isCurrent = 1"));
    cmMachine* none = make("init2");
    // A value other than 0 is planted so that the check proves cmInit resets it when the machine
    // has no such resource, and does not merely leave a default in place.
    none->config_consumable_cpus = 5;
    none->cmInit("init2");
    EXPECT_EQ(none->config_consumable_cpus, 0);
}

TEST_F(MachineRecordCm, TheMachineIndexPrintsEachMachine) {
    BTreeManager<cmMachine, cmMachine> index(machine_prio_compare, "test machines");
    cmMachine* a = make("pa");
    a->machprio = 5;
    a->adjusted_loadavg = 0.5f;
    ASSERT_EQ(index.enqueue(a, nullptr), 1);
    Capture log(0x20);
    // Without a callback the scan prints the entries instead, taking each machine's lock in shared
    // mode while it does so.
    EXPECT_EQ(index.scan(nullptr), 1);
    EXPECT_TRUE(log.has("\t\tmachine pa   priority=5.000000   loadavg=0.500000"));
    EXPECT_TRUE(
        log.has(" LOCK: Acquired shared lock for cmMachine for machine pa in print_contents"));
    // The machine is taken out before the local index goes out of scope.
    index.dequeue(a);
}

TEST_F(MachineRecordCm, MachineLockTraces) {
    cmMachine* m = make("lk1");
    Capture log(0x20);
    m->lockMachine("caller");
    m->unlockMachine("caller");
    // The read lock is released by the same unlockMachine as the exclusive one, and each lock is
    // released before the next is taken.
    m->lockMachineRead("reader");
    m->unlockMachine("reader");
    EXPECT_TRUE(log.has("caller: Requesting lock for machine lk1."));
    EXPECT_TRUE(log.has("caller: Acquired lock for machine lk1."));
    EXPECT_TRUE(log.has("caller: Released lock for machine lk1."));
    EXPECT_TRUE(log.has("reader: Acquired lock for machine lk1."));
}

// A machine keeps one run-class record per class, made on first asking, and
// frees them when it goes.
TEST_F(MachineRecordCm, RunClassRecordsAreTheMachinesOwn) {
    cmMachine* m = make("rc1");
    Capture quiet(0);
    ClassRec small("small");
    ClassRec large("large");
    RunClassRec* a = m->get_runclass(&small);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->class_rec, &small);
    // The second request for a class returns the record made by the first, so pointers to it can
    // be compared.
    EXPECT_EQ(m->get_runclass(&small), a);
    RunClassRec* b = m->get_runclass(&large);
    EXPECT_NE(b, a);
    // Three requests for two classes leave two records.
    EXPECT_EQ(m->runclasses.count(), 2);
    // The records are searched by class name, so a plain string finds what was made from the
    // ClassRec.
    char key[] = "large";
    EXPECT_EQ(m->runclasses.locate_value(key), b);
    EXPECT_EQ(m->get_runclass(nullptr), nullptr);
}

}  // namespace
