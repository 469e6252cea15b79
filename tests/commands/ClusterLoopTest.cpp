// The turns of the -X cluster loop and the QW_CLUSTER_LIST each one sets.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "commands/lib/frame/ClusterLoop.h"

namespace {

std::string env() {
    const char* v = getenv("QW_CLUSTER_LIST");
    return v ? v : "(unset)";
}

TEST(ClusterLoop, WithoutClustersOneTurnForTheLocalCluster) {
    setenv("QW_CLUSTER_LIST", "stale", 1);
    SimpleVector<string> none;
    ClusterLoop loop(none);
    ASSERT_TRUE(loop.next());
    EXPECT_FALSE(loop.named());
    EXPECT_EQ(env(), "");
    EXPECT_TRUE(loop.cluster().empty());
    EXPECT_FALSE(loop.more());
    EXPECT_FALSE(loop.next());
    EXPECT_FALSE(loop.next());
    unsetenv("QW_CLUSTER_LIST");
}

TEST(ClusterLoop, EachNamedClusterIsOneTurnInOrder) {
    SimpleVector<string> clusters;
    clusters[0] = string("c1");
    clusters[1] = string("c2");
    ClusterLoop loop(clusters);
    std::vector<std::string> seen, envs;
    std::vector<bool> more;
    while (loop.next()) {
        EXPECT_TRUE(loop.named());
        seen.push_back(loop.cluster().str());
        envs.push_back(env());
        more.push_back(loop.more());
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"c1", "c2"}));
    EXPECT_EQ(envs, (std::vector<std::string>{"c1", "c2"}));
    EXPECT_EQ(more, (std::vector<bool>{true, false}));
    EXPECT_FALSE(loop.next());
    unsetenv("QW_CLUSTER_LIST");
}

}  // namespace
