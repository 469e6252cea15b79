// The order of the server path: larger MACHPRIO first, equal values by name,
// a MACHPRIO that is not a number after every other, so that a machine filed
// with any value can be found again.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "cm/records/StepNeighbours.h"
#include "cm/records/cmMachine.h"
#include "cm/records/cmStep.h"
#include "cm/support/StartdReportSupport.h"
#include "cm/timeline/ClusterAvailabilityVSpace.h"
#include "model/StepVars.h"

using srtest::MachineWorld;

namespace {

// Checks the order machines take in the server path and the daemon's count of top dogs. The order
// is tried twice: through a real index, where filing, scanning, finding and removing must agree,
// and by calling machine_prio_compare directly with the arguments both ways round. The count is
// tried by filling the daemon's allocation list by hand and emptying it again, since that list
// belongs to the daemon and not to the test.
class MachinePrioOrder : public MachineWorld {};

TEST_F(MachinePrioOrder, LargerFirstTiesByNameAndNotANumberLast) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct {
        const char* name;
        float prio;
    } machines[] = {
        {"b1", 3.0f},           {"nan-b", nan}, {"a1", 3.0f}, {"c1", 5.0f},  {"nan-a", nan},
        {"d1", -1000000000.0f}, {"e1", -0.0f},  {"f1", 0.0f}, {"g1", -2.5f},
    };
    // -0.0f and 0.0f compare equal, so e1 comes before f1 by name alone; the two NaN machines are
    // ordered by name in the same way.
    const std::vector<std::string> expected = {"c1", "a1", "b1",    "e1",   "f1",
                                               "g1", "d1", "nan-a", "nan-b"};
    BTreeManager<cmMachine, cmMachine> index(machine_prio_compare, "test-path");
    std::vector<cmMachine*> ms;
    for (const auto& m : machines) {
        ms.push_back(machine(m.name));
        // The priority is set before the enqueue because the index places a machine by it.
        ms.back()->machprio = m.prio;
        ASSERT_EQ(index.enqueue(ms.back(), nullptr), 1) << m.name;
    }
    std::vector<std::string> order;
    index.scan([&](cmMachine* m, void*, void*) { order.push_back(m->name().str()); });
    EXPECT_EQ(order, expected);
    // Every machine, whatever its value, is found and taken out again.
    for (cmMachine* m : ms) {
        // NaN is neither less than, greater than nor equal to a number, so an order built on plain
        // < and > would treat it as a tie with each number and a search could turn the wrong way.
        cmMachine* found = index.find_r(m);
        EXPECT_EQ(found, m) << m->name().str();
        // The find hands back a counted reference, which is released here.
        if (found) found->rel_ref(nullptr);
        EXPECT_EQ(index.dequeue(m), 1) << m->name().str();
    }
    EXPECT_EQ(index.count(), 0);
}

TEST_F(MachinePrioOrder, TheComparisonAnswersBothWaysAlike) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct {
        float a;
        const char* an;
        float b;
        const char* bn;
        int sign;  // of compare(a, b)
    } cases[] = {
        {5.0f, "x", 3.0f, "y", -1}, {3.0f, "x", 5.0f, "y", 1},  {3.0f, "a1", 3.0f, "b1", -1},
        {nan, "x", 3.0f, "y", 1},   {3.0f, "x", nan, "y", -1},  {nan, "a", nan, "b", -1},
        {nan, "a", nan, "a", 0},    {-1e9f, "x", nan, "y", -1},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(n++);
        // Names repeat between cases, so each machine is made under a unique one and then renamed
        // to the name the comparison is to see.
        cmMachine* a = machine(std::string("cmp-a-") + c.an + std::to_string(n));
        cmMachine* b = machine(std::string("cmp-b-") + c.bn + std::to_string(n));
        a->setName(string(c.an));
        b->setName(string(c.bn));
        a->machprio = c.a;
        b->machprio = c.b;
        int ab = machine_prio_compare(a, b);
        int ba = machine_prio_compare(b, a);
        // Just the sign is compared; the size of the result is left open.
        EXPECT_EQ((ab > 0) - (ab < 0), c.sign);
        EXPECT_EQ((ba > 0) - (ba < 0), -c.sign);
    }
}

class TopDogCount : public MachineWorld {};

TEST_F(TopDogCount, OnlyTopDogsCountAndOfACoscheduledSetOnlyItsPrimary) {
    EXPECT_EQ(daemon->countOfTopDogs(), 0);
    struct {
        bool topDog;
        bool coscheduled;
        bool nonPrimary;
        bool counts;
    } entries[] = {
        {true, false, false, true}, {true, true, false, true},    {true, true, true, false},
        {true, false, true, true},  {false, false, false, false},
    };
    std::vector<ResourceAllocation*> made;
    int expected = 0;
    int n = 0;
    for (const auto& e : entries) {
        cmStep* s = newStep(("td." + std::to_string(n++) + ".0").c_str());
        if (e.coscheduled) s->stepVars().setFlags(s->stepVars().flags() | StepVars::COSCHEDULED);
        // The mark is set apart from the COSCHEDULED flag: the fourth row has the mark alone and
        // still counts, so expected ends at 3.
        s->nonPrimaryCoscheduleMark = e.nonPrimary ? 1 : 0;
        ResourceAllocation* a = e.topDog ? new TopDog : new ResourceAllocation;
        a->step = s;
        made.push_back(a);
        daemon->resource_allocations.insert(a);
        expected += e.counts;
    }
    daemon->resource_allocations.insert(static_cast<ResourceAllocation*>(nullptr));  // emptied
    EXPECT_EQ(daemon->countOfTopDogs(), expected);
    // The list is cleared before the deletes so that the daemon is not left holding freed
    // allocations.
    daemon->resource_allocations.clear();
    for (ResourceAllocation* a : made) delete a;
}

}  // namespace
