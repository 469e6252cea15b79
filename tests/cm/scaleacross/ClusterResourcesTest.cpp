// A step's offer table: one record per cluster in the order they came, each
// holding what it keeps with references that go with the table.
#include <gtest/gtest.h>

#include "cm/records/ScaleAcrossStepData.h"
#include "cm/scaleacross/MetaData.h"
#include "cm/scaleacross/ScaleAcrossClusterResources.h"
#include "model/QwMCluster.h"

namespace {

TEST(ClusterResources, EachClusterHasOneRecordAndItsReferencesGoWithTheTable) {
    auto* a = new QwMCluster(string("res-a"));
    auto* b = new QwMCluster(string("res-b"));
    auto* offer = new MetaResourceAllocation;
    auto* aid = new MetaResponseSchedulingAid;
    // The test's own reference keeps each object alive after the table is gone, so its count can
    // still be read. A count of 2 inside the block is the test and the table; 1 after it is the
    // test alone.
    for (Context* c : std::initializer_list<Context*>{a, b, offer, aid}) c->get_ref("test");
    {
        // The table belongs to this step data and goes with it at the end of the block.
        ScaleAcrossStepData data("r.1.0");
        ScaleAcrossClusterResources& table = ScaleAcrossClusterResources::of(data);
        EXPECT_EQ(&ScaleAcrossClusterResources::of(data), &table);
        ClusterMetaResourceAllocations* ra = table.do_get(a);
        ClusterMetaResourceAllocations* rb = table.do_get(b);
        EXPECT_EQ(table.at(1), rb);
        // Positions start at 0, so with two records position 2 is past the end and gives null.
        EXPECT_EQ(table.at(2), nullptr);
        EXPECT_EQ(table.do_get(a), ra);
        EXPECT_EQ(table.size(), 2u);
        EXPECT_EQ(table.find(nullptr), nullptr);
        ra->addOffer(offer);
        ra->setSchedulingAid(aid);
        // Setting the same aid again must not add a reference: the count stays 2, not 3.
        ra->setSchedulingAid(aid);
        EXPECT_EQ(a->display_ref(), 2);
        EXPECT_EQ(offer->display_ref(), 2);
        EXPECT_EQ(aid->display_ref(), 2);
    }
    EXPECT_EQ(a->display_ref(), 1);
    EXPECT_EQ(b->display_ref(), 1);
    EXPECT_EQ(offer->display_ref(), 1);
    EXPECT_EQ(aid->display_ref(), 1);
    for (Context* c : std::initializer_list<Context*>{a, b, offer, aid}) c->rel_ref("test");
}

}  // namespace
