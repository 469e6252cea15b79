// The library's machine record: its element form (a simulated startd's report
// read back field for field, adapters of each kind, run policy and
// resources), a report read into the record the daemon already holds (held
// adapters updated in place, a peer that cannot make the machine's lists
// owning, scrubbing of adapters no longer reported), the marking setters,
// malformed reports, the configuration's machine stanza and the machine as a
// source of expression variables.
#include <gtest/gtest.h>

#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "config/ContextVariables.h"
#include "config/Expression.h"
#include "config/QwConfig.h"
#include "model/ModelFields.h"
#include "model/QwAdapterManager.h"
#include "model/QwMachine.h"
#include "model/support/MachineModelSupport.h"
#include "peers/RawRecord.h"
#include "peers/SimMachines.h"
#include "stream/QwStream.h"
#include "util/ElementValue.h"
#include "util/Hashtable.h"

using qwpeers::SimMachineSpec;

namespace {

// Fixture for the record tests: small helpers turn a one-line machine description into a spec, a
// record into bytes and bytes back into a record. Records passed to keep() stay referenced until
// TearDown, so a test can look at an adapter or resource after its machine has let go of it.
class MachineRecord : public ::testing::Test {
  protected:
    // decodeNew gives the decoder no object to fill, so the record classes have to be registered
    // before a test body runs. This happens again for each test of the fixture.
    void SetUp() override { QwMachine::register_factories(); }

    // The line must describe exactly one machine. The checks are EXPECT because ASSERT cannot be
    // used in a function that returns a value; after a failed parse the caller goes on with an
    // empty spec and the test is already marked failed.
    static SimMachineSpec spec(const std::string& line) {
        std::vector<SimMachineSpec> specs;
        std::string why;
        EXPECT_TRUE(qwpeers::parseSimMachines(line, &specs, &why)) << why;
        EXPECT_EQ(specs.size(), 1u);
        return specs.empty() ? SimMachineSpec{} : specs[0];
    }

    // A new record read from bytes through the record factories; null when
    // the read fails.
    static QwMachine* decodeNew(const std::string& bytes) {
        qwpeers::MemoryReader reader(bytes);
        // The null pointer asks route_decode to build a record of the class the bytes name;
        // decodeInto passes an existing object instead.
        Element* e = nullptr;
        if (!Element::route_decode(reader.stream(), e)) return nullptr;
        auto* m = dynamic_cast<QwMachine*>(e);
        // The bytes may hold a sound record of another class. It was built all the same, so it is
        // discarded here before null is returned.
        if (!m) Element::discard(e);
        return m;
    }
    // Reads a report into a record that already exists, as a daemon does with a machine it holds.
    // The decoder's result is handed back unchanged: the tests expect 1 for a finished read and 0
    // for a failed one.
    static int decodeInto(const std::string& bytes, QwMachine& m) {
        qwpeers::MemoryReader reader(bytes);
        // route_decode takes the pointer by reference, so it needs a named variable rather than &m
        // itself.
        Element* target = &m;
        return Element::route_decode(reader.stream(), target);
    }
    // The body of the record bytes hold, without the fragment markers.
    static std::string unframe(const std::string& bytes) {
        std::string body;
        size_t at = 0;
        while (at + 4 <= bytes.size()) {
            // A marker is four bytes, highest first: the top bit says this is the last fragment
            // and the other 31 bits give its length. For example 80 00 00 10 announces a last
            // fragment of 16 bytes. The uint8_t casts keep bytes of 0x80 and above from being
            // sign-extended.
            uint32_t marker = (uint8_t(bytes[at]) << 24) | (uint8_t(bytes[at + 1]) << 16) |
                              (uint8_t(bytes[at + 2]) << 8) | uint8_t(bytes[at + 3]);
            size_t n = marker & 0x7fffffffu;
            // substr stops at the end of the text, so a length that runs past the bytes gives a
            // shorter body, and the loop then ends because its position lies beyond the size.
            body += bytes.substr(at + 4, n);
            at += 4 + n;
            if (marker & 0x80000000u) break;
        }
        return body;
    }
    // The bytes returned still carry their fragment markers, so they can be compared directly with
    // those of encodeSimMachine or handed to a decode helper.
    static std::string encode(QwMachine& m) {
        mtest::Encoder enc;
        EXPECT_TRUE(m.route(enc.stream()));
        return enc.bytes();
    }

    // Holds a record for the test's length.
    template <class T>
    T* keep(T* rec) {
        // This reference comes on top of the ones held by lists. When a list drops the record the
        // test's own remains, which is why several tests expect display_ref() to be 1 afterwards.
        rec->get_ref("test");
        held_.push_back(rec);
        return rec;
    }
    // TearDown also runs after a failed ASSERT has left the test body early, so the references are
    // given back in that case too. Tests must not release a kept record themselves.
    void TearDown() override {
        for (Context* c : held_) c->rel_ref("test");
    }

  private:
    std::vector<Context*> held_;
};

// Gives most fields a value that can be told apart when read back. In the compound entries,
// large:2:8:1 is a class with maximum 2, state 8 and 1 in use, and ib0/switch/7/64 is a switch
// adapter on network 7 with 64 windows. The expectations of the next test are worked out from this
// text, so the two change together.
const char* const kFullMachine =
    "node07 arch=ppc64 opsys=AIX cpus=16 memory=65536 total_memory=70000 free_memory=1200 "
    "swap=2097152 disk=500000 tmp=40000 large_page_size=16777216 large_page_count=64 "
    "large_page_free=10 load=1.75 speed=2.5 state=Busy config_time=1700000000 microsec=42 "
    "running=3 entered=1700000100 keyboard_idle=600 custom_metric=-4 heartbeat=down smt=1 "
    "rset=0 consumable_cpus=1 master_node_exclusive=1 max_starters=9 max_dstg_starters=2 "
    "max_tasks=12 mode=batch start=\"LoadAvg < 4 && Memory > 1024\" features=gpu,fast "
    "pools=3,1 classes=small:4,large:2:8:1 resources=ConsumableCpus:16:ALL,ConsumableMemory:60000 "
    "adapters=eth0,ib0/switch/7/64,ml0/multilink/9 threads=2 mcms=2 mcm_adapters=1:ib0";

TEST_F(MachineRecord, ASimulatedReportReadsBackAsTheSameRecord) {
    SimMachineSpec s = spec(kFullMachine);
    std::string bytes = qwpeers::encodeSimMachine(s);
    ASSERT_FALSE(bytes.empty());

    QwMachine* m = keep(decodeNew(bytes));
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->sub_type(), 6);
    // A record built from bytes does not enter the machine index, unlike one obtained through
    // Machine::get_machine.
    EXPECT_FALSE(m->indexed());
    // Every field comes back: the record sends the same bytes again.
    EXPECT_EQ(encode(*m), bytes);

    EXPECT_EQ(m->name(), "node07");
    EXPECT_EQ(m->get_architecture(), "ppc64");
    EXPECT_EQ(m->get_cpus(), 16);
    EXPECT_EQ(m->get_real_memory(), 65536);
    EXPECT_EQ(m->get_swap_space(), 2097152);
    EXPECT_DOUBLE_EQ(m->get_load_average(), 1.75);
    EXPECT_EQ(m->get_startd_state(), "Busy");
    EXPECT_EQ(m->get_startd_configtime(), 1700000000);
    EXPECT_EQ(m->machineHeartbeatStatusValue(), HB_DOWN);
    EXPECT_TRUE(m->isConsumableCpusEnabled());
    EXPECT_EQ(m->features(), (std::vector<string>{"gpu", "fast"}));
    EXPECT_EQ(m->pools(), (std::vector<int>{3, 1}));
    // Its processors: 16 CPUs, eight cores of two, two modules of eight,
    // the second near ib0.
    const ProcessorTopology t = m->processorTopology();
    EXPECT_EQ(t.cpus.count(), 16);
    ASSERT_EQ(t.cores.size(), 8u);
    // With threads=2, core n holds CPUs 2n and 2n+1, so the last of the eight, core 7, holds 14
    // and 15. With mcms=2 the 16 CPUs split into eights, so module 1 starts at CPU 8.
    EXPECT_EQ(processor_wire::cpuList(t.cores[7]), (std::vector<int>{14, 15}));
    ASSERT_EQ(t.mcms.size(), 2u);
    EXPECT_EQ(t.mcms[1].id, 1);
    EXPECT_EQ(processor_wire::cpuList(t.mcms[1].cpus).front(), 8);
    EXPECT_EQ(t.mcms[1].adapters, (std::vector<string>{"ib0"}));
    EXPECT_TRUE(t.mcms[0].adapters.empty());

    ASSERT_NE(m->runpolicy(), nullptr);
    QwRunpolicy& p = *m->runpolicy();
    EXPECT_EQ(p.max_starters(), 9);
    EXPECT_EQ(p.machine_mode(), "batch");
    ASSERT_NE(p.start_expr(), nullptr);
    QwRunclass* large = p.find_class("large");
    ASSERT_NE(large, nullptr);
    EXPECT_EQ(large->max(), 2);
    EXPECT_EQ(large->state(), 8);
    EXPECT_EQ(large->inuse(), 1);
    // State 8 has to read as draining but not as closed; the two answers come from the one state
    // value sent in the class entry.
    EXPECT_TRUE(large->draining());
    EXPECT_FALSE(large->closed());

    QwResource* cpus = m->resources().find("ConsumableCpus");
    ASSERT_NE(cpus, nullptr);
    EXPECT_EQ(cpus->initial(), 16u);
    // The flag comes from the :ALL suffix of the entry. ConsumableMemory has no suffix and must
    // therefore come back with flags 0.
    EXPECT_TRUE(cpus->flagIsSet(QwResource::ALL));
    EXPECT_EQ(m->resources().find("ConsumableMemory")->flags(), 0);

    // Each adapter is made of its own class.
    QwAdapter* eth = m->find_adapter("eth0");
    QwAdapter* ib = m->find_adapter("ib0");
    ASSERT_NE(eth, nullptr);
    ASSERT_NE(ib, nullptr);
    EXPECT_FALSE(eth->isType(adapter_kind::SWITCH));
    // The cast proves that the decoder built a switch adapter and not a plain one that merely
    // carries the same name; the window count and network number are then read through it.
    auto* sw = dynamic_cast<QwSwitchAdapter*>(ib);
    ASSERT_NE(sw, nullptr);
    EXPECT_EQ(sw->windowCount(), 64);
    EXPECT_EQ(sw->networkId(), 7u);
    EXPECT_TRUE(eth->isCurrent());
    EXPECT_EQ(m->find_adapter("ml0")->networkType(), "multilink");
}

// The schedd's step counts travel with the record; a record that leaves
// the schedd's fields out (a startd's) leaves the receiver's as they were.
TEST_F(MachineRecord, TheScheddsFieldsTravelUnlessTheSenderLeavesThemOut) {
    QwMachine* sent = keep(qwpeers::makeSimMachine(spec("n1 cpus=2")));
    sent->set_schedd_state(0);
    // The last count is the total and equals the sum of the nine before it: 1 + 2 + 1 + 3 = 7.
    // Neither 7 nor 3 occurs twice, so looking up TOTAL or COMPLETED at a wrong position would
    // give another number.
    sent->set_schedd_jobs({1, 0, 0, 2, 0, 1, 0, 0, 3, 7});
    QwMachine* back = keep(decodeNew(encode(*sent)));
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->get_schedd_state(), 0);
    EXPECT_EQ(back->schedd_jobs(), (std::vector<int>{1, 0, 0, 2, 0, 1, 0, 0, 3, 7}));
    EXPECT_EQ(back->schedd_job_count(schedd_jobs::TOTAL), 7);
    // An index outside the list answers 0 instead of reading beyond it.
    EXPECT_EQ(back->schedd_job_count(-1), 0);

    // Stands in for a startd's sender. encodes() is asked with a field's number, and a false
    // answer leaves that field out of the bytes.
    struct StartdSide : QwMachine {
        bool encodes(QW_Specification spec, const QwStream&) const override {
            return spec != machine_spec::SCHEDD_STATE && spec != machine_spec::SCHEDD_JOBS;
        }
    };
    auto* startd = keep(new StartdSide);
    qwpeers::fillSimMachine(spec("n1 cpus=4"), *startd);
    // The CPU count goes from 2 to 4, which shows that the report was applied, while the state and
    // the counts set by the first record stay. A missing field means "no news", not a reset.
    ASSERT_TRUE(decodeInto(encode(*startd), *back));
    EXPECT_EQ(back->get_cpus(), 4);
    EXPECT_EQ(back->get_schedd_state(), 0);
    EXPECT_EQ(back->schedd_job_count(schedd_jobs::COMPLETED), 3);
}

TEST_F(MachineRecord, AdapterManagersTravelWithTheAdaptersTheyManage) {
    QwMachine* m = keep(new QwMachine);
    m->setName("agg1");
    // The two switch adapters are added to bond0 and not to the machine's own list, so they can
    // reach the receiver only inside their manager.
    auto* agg = new QwAggregateAdapter("bond0");
    agg->addAdapter(new QwSwitchAdapter("sn0", 11, 8));
    agg->addAdapter(new QwSwitchAdapter("sn1", 12, 8));
    m->adapters().append(agg);
    m->adapters().append(new QwStripedAdapter("striped0"));

    QwMachine* back = keep(decodeNew(encode(*m)));
    ASSERT_NE(back, nullptr);
    auto* bond = dynamic_cast<QwAggregateAdapter*>(back->find_adapter("bond0"));
    ASSERT_NE(bond, nullptr);
    // Notes the adapters in the order traverse visits them, so the check covers both that the
    // members came back and that their order was kept.
    struct Names : AdapterFunctor {
        std::vector<std::string> seen;
        int operator()(QwSwitchAdapter* a) override {
            seen.push_back(a->adapterName().str());
            return 1;
        }
    } names;
    EXPECT_EQ(bond->traverse(names), 2);
    EXPECT_EQ(names.seen, (std::vector<std::string>{"sn0", "sn1"}));

    struct Kind {
        const char* adapter;
        int kind;
        bool answers;
    };
    // An adapter answers to its own kind and to the broader kinds it belongs to: bond0 is an
    // aggregate, a manager, a switch and an adapter. The false rows make sure the two sibling
    // kinds, aggregate and striped, are not taken for each other.
    const Kind kinds[] = {
        {"bond0", adapter_kind::ADAPTER, true},       {"bond0", adapter_kind::SWITCH, true},
        {"bond0", adapter_kind::MANAGER, true},       {"bond0", adapter_kind::AGGREGATE, true},
        {"bond0", adapter_kind::STRIPED, false},      {"striped0", adapter_kind::STRIPED, true},
        {"striped0", adapter_kind::AGGREGATE, false},
    };
    for (const Kind& k : kinds) {
        EXPECT_EQ(back->find_adapter(k.adapter)->isType(k.kind), k.answers)
            << k.adapter << " as " << k.kind;
    }
}

TEST_F(MachineRecord, AReportUpdatesTheHeldAdaptersInPlaceAndScrubsTheUnreported) {
    QwMachine* m = keep(qwpeers::makeSimMachine(spec("n1 adapters=eth0,ib0/switch/7/16")));
    QwAdapter* eth = keep(m->find_adapter("eth0"));  // a snapshot holds references
    QwAdapter* ib = keep(m->find_adapter("ib0"));

    // Before the startd's report every adapter is marked not current.
    for (QwAdapter* a : m->adapters().records()) a->markNotCurrent();
    // The report covers three cases at once: ib0 is held and reported again with 8 windows instead
    // of 16, sn5 is new, and eth0 is not mentioned.
    ASSERT_TRUE(
        decodeInto(qwpeers::encodeSimMachine(spec("n1 adapters=ib0/switch/7/8,sn5/switch/9")), *m));
    EXPECT_EQ(m->find_adapter("ib0"), ib);  // the same record, updated
    EXPECT_EQ(static_cast<QwSwitchAdapter*>(ib)->windowCount(), 8);
    // Reading a report adds and updates but removes nothing here, so eth0, ib0 and sn5 are all
    // still listed. Only the scrub drops what is still marked not current, and it returns how many
    // that were: one, eth0.
    EXPECT_EQ(m->adapters().count(), 3);
    EXPECT_EQ(m->scrubAdapterList(), 1);
    EXPECT_EQ(m->find_adapter("eth0"), nullptr);
    ASSERT_NE(m->find_adapter("sn5"), nullptr);
    // The scrubbed adapter lives on while the snapshot holds it.
    EXPECT_EQ(eth->display_ref(), 1);
    EXPECT_EQ(eth->adapterName(), "eth0");
}

// A peer may send a list as owning and ask for the receiving list to be
// cleared: the machine's lists clear by releasing, so records that others
// hold survive.
TEST_F(MachineRecord, APeerCannotMakeTheMachinesListsOwning) {
    // The records the list read from an earlier report are its own.
    QwMachine* m = keep(new QwMachine);
    ASSERT_TRUE(decodeInto(
        qwpeers::encodeSimMachine(spec("n2 resources=ConsumableCpus:4 adapters=eth0")), *m));
    QwAdapter* eth = keep(m->find_adapter("eth0"));
    QwResource* cpus = keep(m->resources().find("ConsumableCpus"));

    QwMachine* sender =
        keep(qwpeers::makeSimMachine(spec("n2 resources=ConsumableMemory:100 adapters=eth1")));
    mtest::Encoder enc;
    // These settings belong to the sending stream and have to be made before the record is routed,
    // since the lists write them out as they go.
    enc.stream().setOwnerSetting(1);  // every list says "owning"
    enc.stream().setListMode(0);      // and "clear what you hold"
    ASSERT_TRUE(sender->route(enc.stream()));
    ASSERT_TRUE(decodeInto(enc.bytes(), *m));

    // No scrub is needed here, unlike after an ordinary report: the sender's list mode makes the
    // receiving list drop its old entries before it takes the new ones.
    EXPECT_EQ(m->find_adapter("eth0"), nullptr);
    ASSERT_NE(m->find_adapter("eth1"), nullptr);
    EXPECT_EQ(m->resources().find("ConsumableCpus"), nullptr);
    // The owner setting of the receiving lists stays 0 whatever the peer sent. An owning list
    // would delete its entries when cleared, leaving other holders with dangling pointers.
    EXPECT_EQ(m->adapters().owner(), 0);
    EXPECT_EQ(m->resources().owner(), 0);
    // A count of 1 means the list gave up its reference and the test's is the last. Had the record
    // been deleted, this line and the name check below would read freed memory.
    EXPECT_EQ(eth->display_ref(), 1);  // released, not deleted
    EXPECT_EQ(cpus->display_ref(), 1);
    EXPECT_EQ(cpus->name(), "ConsumableCpus");
}

TEST_F(MachineRecord, TheRunPolicyArrivesWhole) {
    QwMachine* m = keep(qwpeers::makeSimMachine(spec("n3 classes=a:1,b:2 max_starters=3")));
    // Kept for comparing addresses only. The read puts another policy in its place, so this
    // pointer must not be followed afterwards.
    QwRunpolicy* before = m->runpolicy();
    ASSERT_TRUE(decodeInto(qwpeers::encodeSimMachine(spec("n3 classes=a:5")), *m));
    ASSERT_NE(m->runpolicy(), nullptr);
    EXPECT_NE(m->runpolicy(), before);
    // The new policy replaces the old one and is not merged with it: class b, which the second
    // report does not name, is gone.
    EXPECT_EQ(m->runpolicy()->classes().count(), 1);
    EXPECT_EQ(m->runpolicy()->find_class("a")->max(), 5);
    EXPECT_EQ(m->runpolicy()->find_class("b"), nullptr);
    // The second spec gives no max_starters. The value is 5, as in its one class entry a:5, and
    // not the 3 of the earlier policy.
    EXPECT_EQ(m->runpolicy()->max_starters(), 5);

    // A START text that does not parse leaves no expression.
    mtest::LogCapture log;
    EXPECT_EQ(m->runpolicy()->set_start("Memory >"), 0);
    EXPECT_EQ(m->runpolicy()->start_expr(), nullptr);
    EXPECT_TRUE(log.contains("cannot be parsed"));
}

// A record that breaks off in the middle fails the read; nothing of it is
// built, and a report read into a held record leaves the run policy it had.
TEST_F(MachineRecord, ATruncatedReportFails) {
    // The markers are removed before cutting and put back by frame() afterwards. The fragment
    // length then fits the shortened body, so the break lies inside the record and not in the
    // framing.
    std::string body = unframe(qwpeers::encodeSimMachine(spec(kFullMachine)));
    ASSERT_GT(body.size(), 64u);
    // The cuts fall at different depths. Eight bytes are just the two header integers, type and
    // sub type; leaving off the last four bytes removes nothing but the end-of-context number, and
    // even that must fail the read.
    for (size_t keepBytes : {size_t{8}, size_t{40}, body.size() / 2, body.size() - 4}) {
        mtest::LogCapture log;
        EXPECT_EQ(decodeNew(qwpeers::frame(body.substr(0, keepBytes))), nullptr) << keepBytes;
    }
    QwMachine* held = keep(qwpeers::makeSimMachine(spec("n4 classes=x:1")));
    QwRunpolicy* policy = held->runpolicy();
    // Taking 40 bytes off the end lets many fields be read before the failure. The policy pointer
    // checked below must still be the one the machine had before.
    std::string cut = qwpeers::frame(body.substr(0, body.size() - 40));
    mtest::LogCapture log;
    EXPECT_EQ(decodeInto(cut, *held), 0);
    EXPECT_EQ(held->runpolicy(), policy);
}

// Field-by-field malformed reports: a value of the wrong kind is refused and
// the field keeps its value; the read goes on.
struct BadField {
    const char* what;
    std::function<void(QwStream&)> write;  // one field: number and element
    std::function<bool(QwMachine&)> check;
};

// Joins the fixture's helpers with a table row as parameter, so that the test body below runs once
// per row.
class MachineBadField : public MachineRecord, public ::testing::WithParamInterface<BadField> {};

TEST_P(MachineBadField, IsRefusedAndTheReadGoesOn) {
    const BadField& c = GetParam();
    // The checks in the table rely on these starting values: 4 CPUs and state Idle are what a
    // refused field must leave behind.
    QwMachine* m = keep(qwpeers::makeSimMachine(spec("n5 cpus=4 state=Idle")));
    mtest::Encoder enc;
    QwStream& s = enc.stream();
    // A record starts with its type and sub type, 17 and 6 for a machine. They are variables
    // because route() takes its argument by reference, the same call serving for reading and
    // writing.
    int type = 17, sub = 6;
    ASSERT_TRUE(s.route(type) && s.route(sub));
    c.write(s);
    int idleNumber = machine_spec::KEYBOARD_IDLE;
    IntElement idle(77);  // a sound field after the bad one
    int end = QW_SPEC_END_OF_CONTEXT;
    ASSERT_TRUE(s.route(idleNumber) && idle.route(s) && s.route(end));
    mtest::LogCapture log;
    // The result is 1 although a field was refused. The 77 checked below shows that the bad value
    // was consumed to its exact end; otherwise the next field number would be read from the wrong
    // place.
    ASSERT_EQ(decodeInto(enc.bytes(), *m), 1) << c.what;
    EXPECT_TRUE(c.check(*m)) << c.what;
    EXPECT_EQ(m->get_keyboard_idle(), 77) << c.what;
}

// Writes a field as it stands in a record, its number followed by its element. It takes over the
// element and frees it, so callers pass a freshly allocated one and do not use it again.
void field(QwStream& s, int spec, Element* e) {
    s.route(spec);
    e->route(s);
    e->deallocate();
}

// Most rows expect the old value to stay. The exceptions are the heartbeat status, where 9 reads
// as HB_UNKNOWN, and the delay, where -2.5 becomes 0. In the 64-bit row the low 32 bits of 1 << 40
// are all zero, so a plain truncation would give 0 CPUs and not the expected 4.
const BadField kBadFields[] = {
    {"a text where a number belongs",
     [](QwStream& s) { field(s, machine_spec::CPUS, Element::allocate_string("many")); },
     [](QwMachine& m) { return m.get_cpus() == 4; }},
    {"a number where a text belongs",
     [](QwStream& s) { field(s, machine_spec::STARTD_STATE, Element::allocate_int(3)); },
     [](QwMachine& m) { return m.get_startd_state() == "Idle"; }},
    {"a 64-bit number too large for an int field",
     [](QwStream& s) { field(s, machine_spec::CPUS, Element::allocate_int64(1LL << 40)); },
     [](QwMachine& m) { return m.get_cpus() == 4; }},
    {"an unknown heartbeat status counts as none",
     [](QwStream& s) { field(s, machine_spec::HEARTBEAT_STATUS, Element::allocate_int(9)); },
     [](QwMachine& m) { return m.machineHeartbeatStatusValue() == HB_UNKNOWN; }},
    {"a field number the record does not know",
     [](QwStream& s) { field(s, 25999, Element::allocate_int(1)); },
     [](QwMachine& m) { return m.get_cpus() == 4; }},
    {"a negative hierarchical level delay is stored as 0",
     [](QwStream& s) {
         field(s, machine_spec::HIERARCHICAL_LEVEL_DELAY, Element::allocate_float(-2.5));
     },
     [](QwMachine& m) { return m.get_hierarchical_level_delay() == 0; }},
    {"an array of numbers where names belong",
     [](QwStream& s) {
         SimpleVector<int> v;
         v.insert(1);
         field(s, machine_spec::FEATURES, Element::allocate_array(QW_INTEGER, v));
     },
     [](QwMachine& m) { return m.features().empty(); }},
};

// A processor field that does not read leaves the machine's processors as
// they were (none here).
Element* ints(std::initializer_list<int> values) {
    SimpleVector<int> v;
    for (int x : values) v.insert(x);
    return Element::allocate_array(QW_INTEGER, v);
}

// A core is written as a count followed by its CPUs, so {3, 0, 1} promises three and supplies two.
// A module is its id, a count and its CPUs, so {0, 1, 0, 0, 1, 1} is module 0 with CPU 0 and then
// module 0 again with CPU 1. An adapter entry is module:name, and this machine has no module 5. A
// bad entry refuses the whole field: CPU 0 is not kept beside 70000.
const BadField kBadProcessors[] = {
    {"a CPU number out of range",
     [](QwStream& s) { field(s, machine_spec::PROCESSOR_CPUS, ints({0, 70000})); },
     [](QwMachine& m) { return m.processorTopology().cpus.isEmpty(); }},
    {"a core whose count runs past the array",
     [](QwStream& s) { field(s, machine_spec::PROCESSOR_CORES, ints({3, 0, 1})); },
     [](QwMachine& m) { return m.processorTopology().cores.empty(); }},
    {"a module named twice",
     [](QwStream& s) { field(s, machine_spec::PROCESSOR_MCMS, ints({0, 1, 0, 0, 1, 1})); },
     [](QwMachine& m) { return m.processorTopology().mcms.empty(); }},
    {"an adapter of no module",
     [](QwStream& s) {
         field(s, machine_spec::PROCESSOR_MCM_ADAPTERS,
               model_fields::element(std::vector<string>{"5:sw0"}));
     },
     [](QwMachine& m) { return m.processorTopology().mcms.empty(); }},
    {"an adapter entry without its module",
     [](QwStream& s) {
         field(s, machine_spec::PROCESSOR_MCM_ADAPTERS,
               model_fields::element(std::vector<string>{"sw0"}));
     },
     [](QwMachine& m) { return m.processorTopology().mcms.empty(); }},
};

// Both tables feed the same test; the first argument becomes the prefix that keeps their test
// names apart.
INSTANTIATE_TEST_SUITE_P(Table, MachineBadField, ::testing::ValuesIn(kBadFields));
INSTANTIATE_TEST_SUITE_P(Processors, MachineBadField, ::testing::ValuesIn(kBadProcessors));

// A list of the wrong record class, and a record of another class where the
// run policy belongs, fail the read.
TEST_F(MachineRecord, RecordsOfAnotherClassFailTheRead) {
    QwMachine* donor = keep(qwpeers::makeSimMachine(spec("d1 resources=R:1")));
    // The same resource list is sent in both places: as the adapter list, where the element class
    // is wrong, and as the run policy, where a single record belongs.
    for (int field : {machine_spec::ADAPTERS, machine_spec::RUN_POLICY}) {
        QwMachine* m = keep(qwpeers::makeSimMachine(spec("n6 adapters=eth0")));
        mtest::Encoder enc;
        QwStream& s = enc.stream();
        int type = 17, sub = 6, number = field, end = QW_SPEC_END_OF_CONTEXT;
        ASSERT_TRUE(s.route(type) && s.route(sub) && s.route(number));
        ASSERT_TRUE(donor->resources().route(s));  // a list of resources
        ASSERT_TRUE(s.route(end));
        mtest::LogCapture log;
        // A wrong record class ends the read with 0, while a wrong simple value is skipped and the
        // read returns 1. The adapter held before must survive the failed read.
        EXPECT_EQ(decodeInto(enc.bytes(), *m), 0) << field;
        EXPECT_NE(m->find_adapter("eth0"), nullptr) << field;
    }
}

TEST_F(MachineRecord, TheNameOfAMachineInTheIndexIsItsKey) {
    Machine* indexed = Machine::get_machine("keyed01");
    ASSERT_NE(indexed, nullptr);
    auto* m = dynamic_cast<QwMachine*>(indexed);
    ASSERT_NE(m, nullptr);
    EXPECT_TRUE(m->indexed());
    // The index finds the machine by its name, so a rename would leave it filed under a key that
    // no longer matches. setName therefore refuses once the record is indexed.
    EXPECT_FALSE(m->setName("other"));
    mtest::LogCapture log;
    // A report under another name is not rejected: its CPU count is applied, the name is ignored
    // and the mismatch is logged.
    ASSERT_TRUE(decodeInto(qwpeers::encodeSimMachine(spec("impostor cpus=3")), *m));
    EXPECT_EQ(m->name(), "keyed01");
    EXPECT_EQ(m->get_cpus(), 3);
    EXPECT_TRUE(log.contains("names machine impostor"));
    // Gives back the reference that came with get_machine. The record was not passed to keep(), so
    // TearDown does not release it.
    m->rel_ref("test");
}

// One row of the setter table: the field number that must be marked, and a call that changes that
// field. The call has to be repeatable, because the test makes it twice with the same value.
struct Setter {
    const char* what;
    QW_Specification spec;
    std::function<void(QwMachine&)> set;
};

class MachineSetters : public ::testing::TestWithParam<Setter> {};

// A setter that changes the value marks its number; the same value again
// marks nothing.
TEST_P(MachineSetters, MarkOnlyAChange) {
    const Setter& c = GetParam();
    QwMachine m;
    c.set(m);
    EXPECT_TRUE(m.specChanged(c.spec)) << c.what;
    // A count of 1 shows that the setter marked its own number and no other.
    EXPECT_EQ(m.changedSpecs().count(), 1) << c.what;
    // The marks are cleared but the value stays, so the second call meets an equal value and must
    // leave the set empty.
    m.clearChanged();
    c.set(m);
    EXPECT_FALSE(m.specChanged(c.spec)) << c.what;
    EXPECT_TRUE(m.changedSpecs().isEmpty()) << c.what;
}

// Each value has to differ from what a new machine holds, or the first call changes nothing and
// the test fails. A row that set the delay to 0, for instance, would not work.
const Setter kSetters[] = {
    {"architecture", 25005, [](QwMachine& m) { m.set_architecture("x86_64"); }},
    {"custom metric", 25011, [](QwMachine& m) { m.set_custom_metric(5); }},
    {"disk", 25013, [](QwMachine& m) { m.set_disk(1LL << 40); }},
    {"keyboard idle", 25028, [](QwMachine& m) { m.set_keyboard_idle(30); }},
    {"load average", 25030, [](QwMachine& m) { m.set_load_average(0.5); }},
    {"tmp", 25036, [](QwMachine& m) { m.set_tmp(7); }},
    {"master node exclusive", 25040, [](QwMachine& m) { m.set_master_node_exclusive(1); }},
    {"opsys", 25053, [](QwMachine& m) { m.set_opsys("Linux"); }},
    {"schedd runs here", 25073, [](QwMachine& m) { m.set_schedd_runs_here(1); }},
    {"startd configuration time", 25082, [](QwMachine& m) { m.set_startd_configtime(9); }},
    {"startd running", 25085, [](QwMachine& m) { m.set_startd_running(2); }},
    {"startd runs here", 25086, [](QwMachine& m) { m.set_startd_runs_here(1); }},
    {"startd entered state", 25089, [](QwMachine& m) { m.set_startd_enteredstate(4); }},
    {"startd state", 25090, [](QwMachine& m) { m.set_startd_state("Idle"); }},
    {"pages paged in", 25115, [](QwMachine& m) { m.set_pages_paged_in(1); }},
    {"pages paged out", 25116, [](QwMachine& m) { m.set_pages_paged_out(1); }},
    {"pages freed", 25117, [](QwMachine& m) { m.set_pages_freed(1); }},
    {"pages scanned", 25118, [](QwMachine& m) { m.set_pages_scanned(1); }},
    {"free real memory", 25119, [](QwMachine& m) { m.set_free_real_memory(100); }},
    {"hierarchical level delay", 25131, [](QwMachine& m) { m.set_hierarchical_level_delay(1.5); }},
    {"large page free", 25135, [](QwMachine& m) { m.set_large_page_free(3); }},
    {"startd microsecond time", 25148, [](QwMachine& m) { m.set_startd_microsec_time(8); }},
    {"cpus", machine_spec::CPUS, [](QwMachine& m) { m.set_cpus(2); }},
    {"real memory", machine_spec::REAL_MEMORY, [](QwMachine& m) { m.set_real_memory(2048); }},
    {"swap space", machine_spec::SWAP_SPACE, [](QwMachine& m) { m.set_swap_space(4096); }},
};

INSTANTIATE_TEST_SUITE_P(Table, MachineSetters, ::testing::ValuesIn(kSetters));

TEST(MachineChangedSet, KeepsOnlyNumbersWithinItsRange) {
    QwMachine m;
    // These are the nearest numbers on either side of the range, which runs from changedBase() up
    // to but not including changedBase() + changedSize(). Both must be ignored rather than land
    // outside the set.
    m.markChanged(m.changedBase() - 1);
    m.markChanged(m.changedBase() + m.changedSize());
    EXPECT_TRUE(m.changedSpecs().isEmpty());
    m.markChanged(m.changedBase());
    // The set is indexed by the number's distance from the base, so the base itself is position 0.
    EXPECT_TRUE(m.changedSpecs().test(0));
    // A delay not above 0 is stored as 0, the value a new record has.
    m.clearChanged();
    m.set_hierarchical_level_delay(-1);
    EXPECT_EQ(m.get_hierarchical_level_delay(), 0);
    EXPECT_FALSE(m.specChanged(machine_spec::HIERARCHICAL_LEVEL_DELAY));
}

TEST(MachineCopy, UpdateStatusFromStartdCopiesTheReportedFigures) {
    QwMachine from;
    qwpeers::fillSimMachine(
        [] {
            std::vector<SimMachineSpec> v;
            qwpeers::parseSimMachines(
                "src cpus=6 disk=9 load=2.5 memory=512 swap=33 "
                "keyboard_idle=4 tmp=8 config_time=77 entered=5 running=2",
                &v, nullptr);
            return v[0];
        }(),
        from);
    QwMachine to;
    to.update_status_from_startd(from);
    EXPECT_EQ(to.get_cpus(), 6);
    EXPECT_EQ(to.get_disk(), 9);
    EXPECT_DOUBLE_EQ(to.get_load_average(), 2.5);
    EXPECT_EQ(to.get_real_memory(), 512);
    EXPECT_EQ(to.get_swap_space(), 33);
    EXPECT_EQ(to.get_keyboard_idle(), 4);
    EXPECT_EQ(to.get_tmp(), 8);
    EXPECT_EQ(to.get_startd_configtime(), 77);
    EXPECT_EQ(to.get_startd_enteredstate(), 5);
    EXPECT_EQ(to.get_startd_running(), 2);
    // One mark for each of the ten figures checked above. The copy marks changes in the receiver
    // just as single setters would; all ten differ from the values of a new machine.
    EXPECT_EQ(to.changedSpecs().count(), 10);
    EXPECT_EQ(to.get_opsys(), "");  // not one of the copied figures
}

TEST(MachineSteps, ListsOfStepIdentifiers) {
    QwMachine m;
    m.append_step("s.1.0");
    std::vector<string> two = {"s.2.0", "s.3.0"};
    m.append_step_list(two);
    // Both append calls add to what is there: one identifier and then two more make three.
    // set_step_list below replaces the whole list instead.
    EXPECT_EQ(m.step_list().size(), 3u);
    m.set_step_list(&two);
    EXPECT_EQ(m.step_list(), two);
    // A null list is accepted and empties the machine's list.
    m.set_step_list(nullptr);
    EXPECT_TRUE(m.step_list().empty());
}

TEST(MachineVariables, TheMachineAnswersItsVariablesByName) {
    QwMachine m;
    std::vector<SimMachineSpec> v;
    ASSERT_TRUE(qwpeers::parseSimMachines(
        "v1 memory=4096 load=0.5 features=gpu,big arch=x86_64 state=Idle mode=batch", &v, nullptr));
    qwpeers::fillSimMachine(v[0], m);
    struct Case {
        const char* text;
        int expected;  // -1: cannot be determined
    };
    // The machine has the features gpu and big, and Feature == "gpu" holds because one of them
    // matches. The Arch row shows that text is compared without regard to case: X86_64 equals the
    // x86_64 given above.
    const Case cases[] = {
        {"Memory >= 4096 && LoadAvg < 1.0", 1},
        {"Feature == \"gpu\"", 1},
        {"Feature == \"fpga\"", 0},
        {"Arch == \"X86_64\" && State == \"Idle\"", 1},
        {"Machine == \"v1\" && Machine_Mode == \"batch\"", 1},
        {"NoSuchVariable > 1", -1},
    };
    for (const Case& c : cases) {
        Expression* e = scan(c.text);
        ASSERT_NE(e, nullptr) << c.text;
        // 7 is neither of the expected results, so an evaluation that reports success without
        // storing a value is noticed.
        int value = 7;
        int rc = evaluate_bool(e, &value, static_cast<Context*>(&m));
        // For an undetermined expression only the negative return code is checked; the value says
        // nothing then and is not looked at.
        if (c.expected < 0) {
            EXPECT_LT(rc, 0) << c.text;
        } else {
            EXPECT_EQ(rc, 0) << c.text;
            EXPECT_EQ(value, c.expected) << c.text;
        }
        // The expression from scan() belongs to the caller and is freed on each pass.
        free_expr(e);
    }
}

TEST(MachineAdapterHash, HashesAnAdapterByItsName) {
    QwAdapter a("eth0");
    EXPECT_EQ(hashfunction<QwAdapter*>()(&a), hashText("eth0", 4));
    EXPECT_EQ(hashfunction<QwAdapter*>()(nullptr), 0u);
    Hashtable<QwAdapter*, int> table;
    QwAdapter b("eth0");  // same name, another adapter: another key
    table.insert(&a, 1);
    table.insert(&b, 2);
    // The two adapters have the same hash, but keys are compared as pointers. Equal names
    // therefore share a hash value and still make two entries.
    EXPECT_EQ(table.size(), 2u);
}

TEST(MachineConfiguration, InitReadsTheMachinesStanza) {
    // The stanza for m1 overrides the broader settings: its schedd_port 21000 wins over
    // SCHEDD_STREAM_PORT 20000, and its mode exclusive over the default's shared. The adapter is
    // reached through the name in adapter_stanzas, which must match the en0 stanza.
    mtest::ConfigScope config(
        "SCHEDD_STREAM_PORT = 20000\n"
        "default: type = machine\n"
        "    machine_mode = shared\n"
        "m1: type = machine\n"
        "    address = 127.0.0.1\n"
        "    schedd_port = 21000\n"
        "    max_jobs_scheduled = 4\n"
        "    master_node_exclusive = true\n"
        "    machine_mode = exclusive\n"
        "    start = (LoadAvg < 2) && (Memory > 64)\n"
        "    feature = gpu big\n"
        "    pool_list = 4 2\n"
        "    adapter_stanzas = en0\n"
        "en0: type = adapter\n"
        "    interface_name = en0\n"
        "    interface_address = 10.0.0.1\n"
        "    network_type = ethernet\n"
        "    network_id = 42\n");
    ASSERT_TRUE(config.ok()) << config.error();
    QwMachine m;
    ASSERT_TRUE(m.setName("m1"));
    ASSERT_EQ(m.init("m1"), 1);
    EXPECT_EQ(m.get_max_jobs_scheduled(), 4);
    EXPECT_EQ(m.get_master_node_exclusive(), 1);
    EXPECT_EQ(m.features(), (std::vector<string>{"gpu", "big"}));
    EXPECT_EQ(m.pools(), (std::vector<int>{4, 2}));
    ASSERT_NE(m.runpolicy(), nullptr);
    EXPECT_TRUE(m.runpolicy()->exclusive());
    ASSERT_NE(m.runpolicy()->start_expr(), nullptr);
    // The policy keeps the START text as it was written, parentheses included, beside the parsed
    // expression.
    EXPECT_EQ(m.runpolicy()->start_text(), "(LoadAvg < 2) && (Memory > 64)");
    EXPECT_EQ(m.address(), "127.0.0.1");
    EXPECT_EQ(m.port(QueueKind::Schedd), 21000);
    QwAdapter* en0 = m.find_adapter("en0");
    ASSERT_NE(en0, nullptr);
    EXPECT_EQ(en0->networkId(), 42u);
    EXPECT_EQ(en0->interfaceAddress(), "10.0.0.1");
    EXPECT_TRUE(en0->isCurrent());
    // Reading the stanza a second time must find en0 in the list and not append another, so the
    // count below stays 1.
    EXPECT_EQ(m.reInit(), 1);
    EXPECT_EQ(m.adapters().count(), 1);  // read again, not twice

    // A machine without a stanza of its own takes the default one, but not
    // its name as an address.
    QwMachine other;
    ASSERT_TRUE(other.setName("m9"));
    ASSERT_EQ(other.init("m9"), 1);
    EXPECT_EQ(other.runpolicy()->machine_mode(), "shared");
    EXPECT_EQ(other.address(), "");
    // Neither the default stanza nor the global settings give a limit, so the value is -1. The 4
    // of m1 applies to m1 alone.
    EXPECT_EQ(other.get_max_jobs_scheduled(), -1);
}

TEST(MachineConfiguration, WithoutAConfigurationNothingIsRead) {
    // install() returns the configuration that was in place, which has to be put back for the
    // tests that run later. The checks in between are EXPECT, so a failure does not leave the test
    // before that is done.
    QwConfig* saved = QwConfig::install(nullptr);
    QwMachine m;
    EXPECT_EQ(m.default_is_initialized(), 0);
    EXPECT_EQ(m.init("m1"), 0);
    EXPECT_EQ(m.reInit(), 0);
    QwConfig* none = QwConfig::install(saved);
    EXPECT_EQ(none, nullptr);
    // The reference on the earlier configuration is dropped only after it has been installed
    // again; the other way round it could be destroyed before going back. There may have been
    // none, hence the test for null.
    if (saved) saved->rel_ref("test");
}

}  // namespace

namespace {

// Writes bytes as lower-case hex with a space after every four, so that the expected text can be
// laid out in four-byte words. The unsigned cast matters: a negative char would be widened and
// print as more than two digits, which buf could not hold.
std::string hexOf(const std::string& bytes) {
    std::string out;
    char buf[4];
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (i && i % 4 == 0) out += ' ';
        snprintf(buf, sizeof buf, "%02x", static_cast<unsigned char>(bytes[i]));
        out += buf;
    }
    return out;
}

// The byte form of a held record, as docs/wire.md gives it.
TEST(MachineHeldRecords, ARunClassInBytes) {
    QwRunclass rc("small", 4, 0, 1);
    mtest::Encoder enc;
    ASSERT_TRUE(rc.route(enc.stream()));
    std::string bytes = enc.bytes();
    // Guards the substr(4) below, which skips the fragment marker and would throw on a shorter
    // text.
    ASSERT_GT(bytes.size(), 4u);
    // The whole body is compared, so a change in field order, field number, padding or end marker
    // shows up here even when the program could still read its own output.
    EXPECT_EQ(hexOf(bytes.substr(4)),
              "00000011 000000bf "
              "00006285 00000037 00000005 736d616c 6c000000 "
              "00006286 0000001d 00000004 "
              "00006287 0000001d 00000000 "
              "00006288 0000001d 00000001 "
              "00000fa1");
}

}  // namespace
