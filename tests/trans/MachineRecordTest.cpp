/*
 * Exercises the shared index of Machine records together with the reference counts, queues,
 * endpoint lookup and counters that hang off a record. Each test obtains records by name through
 * static functions and hands its references back with rel_ref, while the index keeps a reference
 * of its own until remove_machine. Because that index outlives a single test, names come from
 * uniqueName and totals are checked as lower bounds or differences. The factory and the admission
 * rule are also shared state, so a test that sets one puts it back before it ends.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "trans/Machine.h"
#include "trans/TransActionCounter.h"
#include "trans/support/TransSupport.h"

namespace {

// Its distinct type lets a test prove, by dynamic_cast and type_name, that a record came from the
// installed factory.
class OwnMachine : public Machine {
  public:
    const char* type_name() const override { return "OwnMachine"; }
};
Machine* makeOwn() {
    return new OwnMachine;
}
// Stands for a factory that fails: get_machine must then pass on a null result.
Machine* makeNothing() {
    return nullptr;
}

TEST(MachineRecord, GetMakesOnceFindOnlyFinds) {
    const std::string name = uniqueName("rec");
    EXPECT_EQ(nullptr, Machine::find_machine(name.c_str()));
    Machine* a = Machine::get_machine(name.c_str());
    ASSERT_NE(nullptr, a);
    EXPECT_EQ(name, a->name().str());
    EXPECT_EQ(2, a->display_ref()) << "the index's reference and the caller's";
    Machine* b = Machine::get_machine(name.c_str());
    Machine* c = Machine::find_machine(name.c_str());
    EXPECT_EQ(a, b);
    EXPECT_EQ(a, c);
    EXPECT_EQ(4, a->display_ref());
    // With 0 as second argument the lookup adds no reference, so the count stays at 4 and d must
    // not be released.
    Machine* d = Machine::find_machine(name.c_str(), 0);
    EXPECT_EQ(a, d);
    EXPECT_EQ(4, a->display_ref());
    // a, b and c are one pointer holding three references, so three releases take the count from 4
    // to 1, the index's own.
    for (Machine* m : {a, b, c}) m->rel_ref("test");
    EXPECT_EQ(1, a->display_ref());
    EXPECT_EQ(nullptr, Machine::get_machine(""));
    EXPECT_EQ(nullptr, Machine::get_machine(nullptr));
    EXPECT_EQ(nullptr, Machine::find_machine(nullptr));
}

TEST(MachineRecord, TheProgramsFactoryMakesTheRecords) {
    Machine::_allocFcn = makeOwn;
    Machine* m = Machine::get_machine(uniqueName("own").c_str());
    Machine::_allocFcn = makeNothing;
    Machine* none = Machine::get_machine(uniqueName("none").c_str());
    // Restored ahead of the assertions, since a failing ASSERT returns at once and would leave
    // makeNothing installed for later tests.
    Machine::_allocFcn = nullptr;
    ASSERT_NE(nullptr, m);
    EXPECT_NE(nullptr, dynamic_cast<OwnMachine*>(m));
    EXPECT_STREQ("OwnMachine", m->type_name());
    EXPECT_EQ(nullptr, none);
    m->rel_ref("test");
}

TEST(MachineRecord, TheAdmissionDecidesWhichNamesGetARecord) {
    const std::string known = uniqueName("configured");
    const std::string invented = uniqueName("invented");
    const int before = Machine::machineCount();
    // The lambda captures the local name by reference, so the rule must be cleared before this
    // test returns.
    Machine::setAdmission([&](const std::string& name) { return name == known; });
    Machine* k = Machine::get_machine(known.c_str());
    Machine* i = Machine::get_machine(invented.c_str());
    Machine* address = Machine::get_machine("127.0.0.5");
    Machine::setAdmission({});
    ASSERT_NE(nullptr, k);
    EXPECT_EQ(nullptr, i);
    EXPECT_EQ(nullptr, address);
    // Three names were requested and one admitted, so the count grows by exactly one.
    EXPECT_EQ(before + 1, Machine::machineCount());
    EXPECT_EQ(nullptr, Machine::find_machine(invented.c_str()));
    // A record made before keeps being found.
    Machine::setAdmission([](const std::string&) { return false; });
    // The rule now refuses every name, yet the lookup succeeds: admission governs making a record,
    // not finding one.
    Machine* again = Machine::get_machine(known.c_str());
    Machine::setAdmission({});
    EXPECT_EQ(k, again);
    for (Machine* m : {k, again}) m->rel_ref("test");
}

TEST(MachineRecord, ARemovedMachineLeavesTheIndexAndItsQueuesClose) {
    const std::string name = uniqueName("gone");
    Machine* m = Machine::get_machine(name.c_str());
    ASSERT_NE(nullptr, m);
    EXPECT_TRUE(Machine::remove_machine(name.c_str()));
    EXPECT_FALSE(Machine::remove_machine(name.c_str()));
    EXPECT_EQ(nullptr, Machine::find_machine(name.c_str()));
    // Removal gives up the index's reference, 2 - 1 = 1, and the caller's keeps the record alive
    // for the queue checks below.
    EXPECT_EQ(1, m->display_ref()) << "only the caller's reference is left";
    for (QueueKind k : {QueueKind::Schedd, QueueKind::Startd, QueueKind::Master,
                        QueueKind::CentralManager, QueueKind::Local})
        EXPECT_TRUE(m->queue(k).closed());
    // A new record of the name is a new machine.
    Machine* fresh = Machine::get_machine(name.c_str());
    // Comparing pointers is meaningful because m is still referenced, so its memory cannot have
    // been reused for the new record.
    EXPECT_NE(m, fresh);
    fresh->rel_ref("test");
    m->rel_ref("test");
}

TEST(MachineRecord, VersionAddressAndPorts) {
    Machine* m = Machine::get_machine(uniqueName("v").c_str());
    EXPECT_EQ(212, m->getLastKnownVersion());
    m->setLastKnownVersion(130);
    EXPECT_EQ(130, m->getLastKnownVersion());
    EXPECT_EQ("", m->address());
    EXPECT_EQ(-1, m->port(QueueKind::Schedd));
    m->setAddress("10.0.0.7");
    m->setPort(QueueKind::Schedd, 7000);
    EXPECT_EQ("10.0.0.7", m->address());
    EXPECT_EQ(7000, m->port(QueueKind::Schedd));
    EXPECT_EQ(-1, m->port(QueueKind::Startd));
    QueueEndpoint where;
    ASSERT_TRUE(MachineQueue::defaultResolve(*m, QueueKind::Schedd, where));
    EXPECT_EQ("10.0.0.7", where.host);
    EXPECT_EQ(7000, where.port);
    // No port was set for Master, so the resolver supplies 9616, whereas Schedd above got the 7000
    // stored on the record.
    ASSERT_TRUE(MachineQueue::defaultResolve(*m, QueueKind::Master, where));
    EXPECT_EQ(9616, where.port);
    m->setAddress("");
    ASSERT_TRUE(MachineQueue::defaultResolve(*m, QueueKind::CentralManager, where));
    // The host now comes from the record's name instead of the address set earlier.
    EXPECT_EQ(m->name().str(), where.host);
    EXPECT_EQ(9614, where.port);
    m->rel_ref("test");
}

TEST(MachineRecord, CountersAddUpOverTheIndex) {
    Machine* a = Machine::get_machine(uniqueName("cnt").c_str());
    // The same prefix must still yield a second name, or both variables would share one set of
    // counters.
    Machine* b = Machine::get_machine(uniqueName("cnt").c_str());
    a->transactionCounter().incrData(TransActionCounter::INBOUND);
    a->transactionCounter().incrData(TransActionCounter::INBOUND);
    b->transactionCounter().incrData(TransActionCounter::INBOUND);
    b->transactionCounter().incrData(TransActionCounter::FAILED_OUTBOUND);
    // Neither 6 nor -1 selects a counter: the calls must be harmless, and the total reads 0 for 6.
    b->transactionCounter().incrData(6);
    b->transactionCounter().incrData(-1);
    TransActionCounter total;
    std::set<std::string> seen;
    Machine::forEach([&](Machine& m) {
        total.accumData(m.transactionCounter());
        seen.insert(m.name().str());
    });
    EXPECT_TRUE(seen.count(a->name().str()) && seen.count(b->name().str()));
    // a adds 2 and b adds 1; records left in the index by other tests may add more, hence at least
    // 3.
    EXPECT_GE(total.getData(TransActionCounter::INBOUND), 3);
    EXPECT_GE(total.getData(TransActionCounter::FAILED_OUTBOUND), 1);
    EXPECT_EQ(0, total.getData(6));
    TransActionCounter copy = b->transactionCounter();
    EXPECT_EQ(1, copy.getData(TransActionCounter::INBOUND));
    // Clearing the copy must leave the record's own count at 1, which shows that the two share no
    // storage.
    copy.clear();
    EXPECT_EQ(0, copy.getData(TransActionCounter::INBOUND));
    EXPECT_EQ(1, b->transactionCounter().getData(TransActionCounter::INBOUND));
    EXPECT_GE(Machine::machineCount(), 2);
    a->rel_ref("test");
    b->rel_ref("test");
}

}  // namespace
