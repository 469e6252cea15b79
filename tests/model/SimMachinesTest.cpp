// The text form of simulated machines: name ranges, list values, quoted
// values, and the lines it refuses with their reasons.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "peers/SimMachines.h"

using qwpeers::SimMachineSpec;

namespace {

// Two machine lines give four machines: node[08-10] becomes node08, node09 and node10, and the
// indented gpu1 line is the fourth. The line starting with # and the empty line add none.
TEST(SimMachineText, ExpandsNameRangesAndReadsEveryList) {
    std::vector<SimMachineSpec> out;
    std::string why;
    ASSERT_TRUE(qwpeers::parseSimMachines(
        "# two kinds of machine\n"
        "\n"
        "node[08-10] cpus=8 classes=small:4,large:1:8:2 resources=ConsumableCpus:8:ALL\n"
        "   gpu1  adapters=eth0,ib0/switch/7/16,ml0/multilink start=\"Memory > 1 && LoadAvg < "
        "2\"\n",
        &out, &why))
        << why;
    ASSERT_EQ(out.size(), 4u);
    EXPECT_EQ(out[0].name, "node08");
    EXPECT_EQ(out[2].name, "node10");
    EXPECT_EQ(out[1].cpus, 8);
    ASSERT_EQ(out[0].classes.size(), 2u);
    // large:1:8:2 is split at the colons: the name comes first, the third number field gives 2 in
    // use, and the one before it gives state 8.
    EXPECT_EQ(out[0].classes[1].name, "large");
    EXPECT_EQ(out[0].classes[1].state, 8);
    EXPECT_EQ(out[0].classes[1].inuse, 2);
    EXPECT_TRUE(out[0].resources[0].all);
    const SimMachineSpec& gpu = out[3];
    EXPECT_EQ(gpu.name, "gpu1");
    EXPECT_EQ(gpu.start, "Memory > 1 && LoadAvg < 2");
    ASSERT_EQ(gpu.adapters.size(), 3u);
    // A bare adapter name is no switch. ib0/switch/7/16 gives network id 7 and 16 windows, and in
    // ml0/multilink the word after the slash becomes the network type.
    EXPECT_FALSE(gpu.adapters[0].isSwitch);
    EXPECT_TRUE(gpu.adapters[1].isSwitch);
    EXPECT_EQ(gpu.adapters[1].networkId, 7u);
    EXPECT_EQ(gpu.adapters[1].windows, 16);
    EXPECT_EQ(gpu.adapters[2].networkType, "multilink");

    out.clear();
    ASSERT_TRUE(qwpeers::parseSimMachines("n[7-9]", &out, &why));
    EXPECT_EQ(out.back().name, "n9");  // no padding without a leading zero
}

TEST(SimMachineText, RefusesWhatItCannotRead) {
    struct Case {
        const char* text;
        const char* reason;
    };
    const Case cases[] = {
        {"a cpus", "line 1: \"cpus\" is not key=value"},
        {"a colour=red", "line 1: \"colour\" is not a machine key"},
        {"a cpus=eight", "line 1: \"eight\" is not a value of cpus"},
        {"a cpus=99999999999", "line 1: \"99999999999\" is not a value of cpus"},
        {"ok\nb start=\"open", "line 2: a quoted value is not closed"},
        {"n[5-2]", "line 1: the name range \"[5-2]\" is not valid"},
        {"n[1-x]", "line 1: the name range \"[1-x]\" is not valid"},
        {"n[1-200000]", "line 1: the name range \"[1-200000]\" is not valid"},
        {"n[1", "line 1: a name range is written [first-last]"},
        {"a classes=:3", "line 1: \":3\" is not a value of classes"},
        {"a resources=R", "line 1: \"R\" is not a value of resources"},
        {"a resources=R:-1", "line 1: \"R:-1\" is not a value of resources"},
        {"a resources=R:1:SOME", "line 1: \"R:1:SOME\" is not a value of resources"},
        {"a adapters=x/switch/id", "line 1: \"x/switch/id\" is not a value of adapters"},
        {"a pools=1,,2", "line 1: \"1,,2\" is not a value of pools"},
    };
    // Each case gets its own list and reason, so a message left by an earlier case cannot make a
    // later one pass.
    for (const Case& c : cases) {
        std::vector<SimMachineSpec> out;
        std::string why;
        EXPECT_FALSE(qwpeers::parseSimMachines(c.text, &out, &why)) << c.text;
        EXPECT_EQ(why, c.reason) << c.text;
    }
}

}  // namespace
