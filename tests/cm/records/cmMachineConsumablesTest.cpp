// The consumable amounts a startd's report bounds: ConsumableCpus given as
// ALL takes the machine's CPU count; with enforcement on in the cluster and
// on the machine, each enforced resource is lowered to what the machine
// reported it has (CPUs set to it either way).
#include <gtest/gtest.h>

#include <string>

#include "cm/records/cmMachine.h"
#include "cm/support/ClassUserSupport.h"
#include "cm/support/StartdReportSupport.h"
#include "model/QwMachine.h"
#include "model/QwResource.h"

using srtest::MachineWorld;

namespace {

// Carries MachineWorld's configuration, machines and report helper under a name of its own. Both
// tests send a startd report through report() and then read the consumable amounts, either from
// the machine's resource list or from config_consumable_cpus.
class ConsumableCorrections : public MachineWorld {};

// In every row the CHANGED mark is expected exactly when the amount left on the machine differs
// from the one the report named: 10000 lowered to 8000 is marked, 7000 under the same limit is
// not.
TEST_F(ConsumableCorrections, EnforcedResourcesAreBoundedByWhatTheStartdReported) {
    // Names all four resources, so a row built on it has enforcement on in the cluster for
    // whichever resource it looks at. Rows that need a gap in the cluster's settings give an empty
    // text or a shorter list instead.
    const std::string all =
        "ENFORCE_RESOURCE_USAGE = true\nENFORCED_RESOURCES = ConsumableCpus ConsumableMemory "
        "ConsumableVirtualMemory ConsumableLargePageMemory\n";
    struct {
        const char* name;
        std::string cluster;  // keyword lines
        // Units differ between the keys: swap counts kilobytes, so 1048576 adds 1024 to a
        // total_memory of 8000 and gives 9024. Large page sizes are bytes: 10 pages of 16777216
        // make 160 megabytes. A size of 9223372036854775807 times 4 does not fit 64 bits, and the
        // reported 500 is then kept.
        std::string machine;  // description of the report
        bool enforcing;       // the machine enforces resources
        // Read only for ConsumableCpus. The smaller of this and the reported cpus replaces the
        // amount in either direction: with cpus=8, a 12 here turns 16 into 8, and a 6 raises 2 to
        // 6.
        int configCpus;       // ConsumableCpus as the configuration gave it
        const char* resource;
        uint64_t expected;
        bool changedMark;
    } cases[] = {
        {"virtual memory lowered to the real memory", all,
         "total_memory=8000 swap=0 resources=ConsumableVirtualMemory:10000", true, 0,
         "ConsumableVirtualMemory", 8000, true},
        {"virtual memory below the limit stays", all,
         "total_memory=8000 swap=0 resources=ConsumableVirtualMemory:7000", true, 0,
         "ConsumableVirtualMemory", 7000, false},
        {"virtual memory counts the swap space", all,
         "total_memory=8000 swap=1048576 resources=ConsumableVirtualMemory:10000", true, 0,
         "ConsumableVirtualMemory", 9024, true},
        {"memory lowered to the real memory", all,
         "memory=16384 total_memory=16000 resources=ConsumableMemory:20000", true, 0,
         "ConsumableMemory", 16384, true},
        {"memory lowered to the total real memory", all + "CONSUMABLE_MEMORY_TOTAL = true\n",
         "memory=16384 total_memory=16000 resources=ConsumableMemory:20000", true, 0,
         "ConsumableMemory", 16000, true},
        {"large pages in megabytes", all,
         "large_page_size=16777216 large_page_count=10 resources=ConsumableLargePageMemory:500",
         true, 0, "ConsumableLargePageMemory", 160, true},
        {"large pages too many to count", all,
         "large_page_size=9223372036854775807 large_page_count=4 "
         "resources=ConsumableLargePageMemory:500",
         true, 0, "ConsumableLargePageMemory", 500, false},
        {"CPUs set to the smaller of reported and configured", all,
         "cpus=8 resources=ConsumableCpus:16", true, 12, "ConsumableCpus", 8, true},
        {"CPUs raised to the configured count", all, "cpus=8 resources=ConsumableCpus:2", true, 6,
         "ConsumableCpus", 6, true},
        {"enforcement off in the cluster", "",
         "total_memory=8000 swap=0 resources=ConsumableVirtualMemory:10000", true, 0,
         "ConsumableVirtualMemory", 10000, false},
        {"resource not enforced",
         "ENFORCE_RESOURCE_USAGE = true\nENFORCED_RESOURCES = ConsumableMemory\n",
         "total_memory=8000 swap=0 resources=ConsumableVirtualMemory:10000", true, 0,
         "ConsumableVirtualMemory", 10000, false},
        {"machine not enforcing", all,
         "total_memory=8000 swap=0 resources=ConsumableVirtualMemory:10000", false, 0,
         "ConsumableVirtualMemory", 10000, false},
        {"ALL takes the CPU count", "", "cpus=8 consumable_cpus=1 resources=ConsumableCpus:4:ALL",
         false, 0, "ConsumableCpus", 8, true},
        {"ALL without consumable CPUs stays", "",
         "cpus=8 consumable_cpus=0 resources=ConsumableCpus:4:ALL", false, 0, "ConsumableCpus", 4,
         false},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Installed anew for each row, because the rows with an empty cluster text come after rows
        // that switched enforcement on and must not inherit it.
        ASSERT_TRUE(config->reinstall(c.cluster + "MACHPRIO = 0 - LoadAvg\n"));
        // The counter gives each row a machine of its own, cons0, cons1 and so on, so no amount or
        // CHANGED mark is carried over from the row before.
        cmMachine* m = machine("cons" + std::to_string(n++));
        m->config_consumable_cpus = c.configCpus;
        const bool enforcing = c.enforcing;
        // A startd that is down: the report changes no server path.
        ASSERT_EQ(report(m, c.machine + " state=Down",
                         [enforcing](QwMachine& q) {
                             q.setEnforcement(enforcing ? QwMachine::ENFORCE_RESOURCES : 0);
                         }),
                  1);
        // A pointer into the machine's own list, so it shows what the report left there; the null
        // test must stop the row before it is followed.
        QwResource* r = m->resources().find(c.resource);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->initial(), c.expected);
        EXPECT_EQ(r->flagIsSet(QwResource::CHANGED), c.changedMark);
    }
}

TEST_F(ConsumableCorrections, ConsumableCpusGivenAsAllFollowTheReportedCount) {
    cmMachine* m = machine("allcpus");
    ASSERT_EQ(report(m, "cpus=8 consumable_cpus=1 resources=ConsumableCpus:8:ALL state=Down"), 1);
    EXPECT_EQ(m->config_consumable_cpus, 8);
    // The second report still says 8:ALL but has only four CPUs. Both the resource and the stored
    // count must come down to 4, so the 8 kept from the first report may not act as a lasting
    // configured value.
    ASSERT_EQ(report(m, "cpus=4 consumable_cpus=1 resources=ConsumableCpus:8:ALL state=Down"), 1);
    EXPECT_EQ(m->resources().find("ConsumableCpus")->initial(), 4u);
    EXPECT_EQ(m->config_consumable_cpus, 4);
}

}  // namespace
