// The cluster's floating consumable resources: how many tasks of a node they
// hold, how the configuration makes them, and how a started step takes and
// gives back the units its machines do not have.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "cm/records/cmMachine.h"
#include "cm/resources/ConsumableInventory.h"
#include "cm/resources/StepResources.h"
#include "model/Node.h"
#include "model/QwResource.h"
#include "model/QwResourceReq.h"
#include "model/VirtualSpaces.h"

namespace {

// Starts and ends with no floating resource, so that no test sees
// another's.
class Floating : public ::testing::Test {
  protected:
    void SetUp() override {
        ClusterResources::floating().clear();
        virtual_spaces().reset();
    }
    void TearDown() override { ClusterResources::floating().clear(); }

    // The new resource is handed to the floating list and the test never deletes it; the returned
    // pointer is only for looking at its usage. The used amount is charged as real usage without a
    // check against the total, which lets a case start with 12 used out of 10.
    QwResource* add(const char* name, uint64_t total, uint64_t used = 0) {
        auto* r = new QwResource(name, total);
        ClusterResources::floating().append(r);
        if (used) r->usage(0).increaseReal(used);
        return r;
    }
};

// The caller must keep the returned pointer alive while floatingTasks reads the raw Node. An
// amount of 0 is still added as a request, so the zero case tests how the request is treated, not
// its absence.
std::unique_ptr<Node> node(const std::vector<std::pair<const char*, int64_t>>& requests) {
    auto n = std::make_unique<Node>();
    for (auto [name, amount] : requests) n->addResourceReq(new QwResourceReq(name, amount));
    return n;
}

TEST_F(Floating, TasksHeldAreTheFreeUnitsOverTheAmountPerTask) {
    // INT_MAX means that no floating resource limits the tasks. Otherwise the result is a division
    // rounded down: with 10 in total, 4 used and 3 per task, the free units give 6 / 3 = 2, and
    // with whole set the total gives 10 / 3 = 3.
    struct Case {
        const char* what;
        uint64_t total, used;
        std::vector<std::pair<const char*, int64_t>> requests;
        bool whole;
        int tasks;
    };
    // At 1 unit per task this total, just under the largest 64-bit value, gives a quotient far
    // above INT_MAX, so a plain cast to int would yield a wrong count.
    const uint64_t huge = ~0ULL - 5;
    const std::vector<Case> cases = {
        {"no request", 10, 0, {}, false, INT_MAX},
        {"a resource the cluster does not float", 10, 0, {{"ConsumableCpus", 1}}, false, INT_MAX},
        {"free units over the amount", 10, 4, {{"licence", 3}}, false, 2},
        {"the totals ignore what is in use", 10, 4, {{"licence", 3}}, true, 3},
        {"none free", 10, 10, {{"licence", 1}}, false, 0},
        {"more used than there is never wraps", 10, 12, {{"licence", 1}}, false, 0},
        {"a total beyond what an int counts is clamped", huge, 0, {{"licence", 1}}, false, INT_MAX},
        {"a zero amount asks for nothing", 10, 10, {{"licence", 0}}, false, INT_MAX},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The fixture clears the list once per test, not per case; without this line a second
        // "licence" would be appended beside the one of the case before.
        ClusterResources::floating().clear();
        add("licence", c.total, c.used);
        // The temporary Node lives until the end of the full expression, so the raw pointer stays
        // valid during the call.
        EXPECT_EQ(ClusterResources::floatingTasks(node(c.requests).get(), c.whole), c.tasks);
    }
}

TEST_F(Floating, TheScarcestResourceBoundsTheTasks) {
    add("licence", 10);
    add("tape", 3);
    // Licence allows 10 / 2 = 5 tasks and tape 3 / 1 = 3, so tape decides; in the next check
    // licence allows only 10 / 5 = 2 and becomes the scarcer one.
    EXPECT_EQ(ClusterResources::floatingTasks(node({{"licence", 2}, {"tape", 1}}).get(), false), 3);
    EXPECT_EQ(ClusterResources::floatingTasks(node({{"licence", 5}, {"tape", 1}}).get(), false), 2);
}

// A step of several Nodes: the least tasks of every Node together, each at
// its own amount, and the tasks beyond them at the largest amount.
TEST_F(Floating, EveryNodesLeastTasksMustFitTogether) {
    // Each entry of nodes pairs a Node's requests with its least number of tasks. With 8 licences,
    // the least tasks use 2 * 1 + 1 * 3 = 5; the 3 left hold one task at the larger amount, so 3 +
    // 1 = 4. With 4 licences those 5 do not fit, and the result falls to 1, below the 3 tasks the
    // Nodes need together.
    struct Case {
        const char* what;
        uint64_t licence, tape;
        std::vector<std::pair<std::vector<std::pair<const char*, int64_t>>, int64_t>> nodes;
        int tasks;
    };
    const std::vector<Case> cases = {
        {"one Node: the free units over its amount", 10, 0, {{{{"licence", 1}}, 2}}, 10},
        {"the second Node's amount does not fit beside the first's", 4, 0,
         {{{{"licence", 1}}, 2}, {{{"licence", 3}}, 1}}, 1},
        {"both fit; one task more at the larger amount", 8, 0,
         {{{{"licence", 1}}, 2}, {{{"licence", 3}}, 1}}, 4},
        {"another resource for the second Node, too scarce", 10, 1,
         {{{{"licence", 1}}, 2}, {{{"tape", 2}}, 1}}, 0},
        {"another resource for the second Node, enough", 10, 4,
         {{{{"licence", 1}}, 2}, {{{"tape", 2}}, 1}}, 4},
        {"no Node asks for one", 10, 4, {{{}, 2}, {{{"ConsumableCpus", 1}}, 1}}, INT_MAX},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ClusterResources::floating().clear();
        add("licence", c.licence);
        add("tape", c.tape);
        // The second vector holds raw pointers, so this one must own the Nodes until the call is
        // over. When it grows it moves the owning pointers, not the Nodes, and the addresses
        // already stored stay valid.
        std::vector<std::unique_ptr<Node>> held;
        std::vector<std::pair<const Node*, int64_t>> nodes;
        for (const auto& [requests, least] : c.nodes) {
            held.push_back(node(requests));
            nodes.emplace_back(held.back().get(), least);
        }
        EXPECT_EQ(ClusterResources::floatingTasks(nodes, false), c.tasks);
    }
}

TEST_F(Floating, ConfigurationKeepsWhatIsInUseOfTheResourcesItNamesAgain) {
    QwResource* licence = add("licence", 10, 4);
    add("gone", 5);
    // One call covers the three outcomes: "licence" is named again and changes its total, "gone"
    // is not named and leaves the list, "tape" is new and is made with 2 units.
    ClusterResources::configure({{"licence", 6}, {"tape", 2}});
    std::vector<std::string> names;
    for (QwResource* r : ClusterResources::floating().records()) names.push_back(r->name().c_str());
    EXPECT_EQ(names, (std::vector<std::string>{"licence", "tape"}));
    // The same object must still be in the list, because its usage lives in it: the total drops
    // from 10 to 6 while the 4 units in use stay charged.
    ASSERT_EQ(ClusterResources::floating().find("licence"), licence);
    EXPECT_EQ(licence->initial(), 6u);
    EXPECT_EQ(licence->usage(0).getReal(), 4u);
    EXPECT_EQ(ClusterResources::floating().find("tape")->initial(), 2u);
}

// A step on a machine without the resource takes it from the cluster; the
// end of the step gives it back.
TEST_F(Floating, AStepTakesWhatItsMachineLacksFromTheClusterUntilItEnds) {
    QwResource* licence = add("licence", 10);
    // The test holds its own reference on the machine from here to the rel_ref at the end, so the
    // machine outlasts both releases.
    auto* m = new cmMachine;
    m->get_ref("test");
    m->setName("fm1");
    m->resources().append(new QwResource("ConsumableCpus", 8));
    auto n = node({{"licence", 2}, {"ConsumableCpus", 1}});
    // The amounts are per task: 3 tasks take 3 * 2 = 6 licences from the cluster, as the machine
    // has none, and 3 * 1 = 3 CPUs from the machine. The step name given here is the key by which
    // the two releases below find what to give back.
    StepResources::consume(m, n.get(), 3, "f.1.0");
    EXPECT_EQ(licence->usage(0).getReal(), 6u);
    EXPECT_EQ(m->resources().find("ConsumableCpus")->usage(0).getReal(), 3u);
    StepResources::release(m, "f.1.0");
    EXPECT_EQ(licence->usage(0).getReal(), 6u);  // the machine's release keeps the cluster's
    StepResources::releaseFloating("f.1.0");
    EXPECT_EQ(licence->usage(0).getReal(), 0u);
    m->rel_ref("test");
}

}  // namespace
