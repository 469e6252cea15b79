// qwstatus -F against a real Quern_negotiator on loopback: the cluster's
// floating resources sorted by name, what a running step holds taken off
// the available amount, a long name cut unless -W, the names the
// configuration's SCHEDULE_BY_RESOURCES does not list marked with their
// footnote, and a cluster without floating resources.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e/support/Commands.h"
#include "e2e/support/NegotiatorFixture.h"
#include "e2e/support/RoadCluster.h"
#include "peers/RunProgram.h"
#include "thread/Clock.h"

using e2e::NegotiatorFixture;
using e2e::RoadCluster;
using qwpeers::SimJob;
using qwpeers::SimStep;

namespace {

qwpeers::ProgramResult qwstatus(RoadCluster& r, const std::vector<std::string>& args) {
    return e2e::runCommand(r.n().configPath(), "qwstatus", args);
}

// A row of the report: the name in 30 columns (or its own width), the
// amounts in 13.
std::string row(const std::string& name, const std::string& available, const std::string& total,
                size_t nameWidth = 30) {
    auto pad = [](const std::string& t, size_t w) { return t + std::string(w > t.size() ? w - t.size() : 0, ' '); };
    return pad(name, nameWidth) + " " + pad(available, 13) + " " + pad(total, 13) + "\n";
}

const std::string kLong = "averyveryverylongfloatingresource35";  // 35 characters
const std::string kFootnote =
    "\nResources with \"*\" appended to their names are not in the SCHEDULE_BY_RESOURCES list.\n";

TEST(FloatingStatus, TheResourcesWithWhatIsAvailable) {
    ASSERT_EQ(kLong.size(), 35u);
    RoadCluster r("backfill", RoadCluster::machines(2, "cpus=1 classes=No_Class:1"), {},
                  {{"FLOATING_RESOURCES", "licB(5) LicA(3) " + kLong + "(10)"},
                   {"SCHEDULE_BY_RESOURCES", "ConsumableCpus LICB"}});
    ASSERT_TRUE(r.start()) << r.log();
    // One step holds two of licB while it runs.
    std::vector<SimJob> jobs = RoadCluster::jobs(1, [](int, SimStep& s) {
        s.nodes[0].resources = {{"licB", 2}};
        s.runMs = 600000;
    });
    ASSERT_EQ(r.schedd().jobNew(jobs).ack(), 1) << r.log();

    const std::string expected = row("Floating Resource", "Available", "Total") +
                                 row(std::string(30, '-'), std::string(13, '-'), std::string(13, '-')) +
                                 row("LicA*", "3", "3") + row(kLong.substr(0, 28) + "-*", "10", "10") +
                                 row("licB", "3", "5") + kFootnote;
    qwpeers::ProgramResult out;
    const int64_t deadline = Clock::nowMillis() + NegotiatorFixture::kWaitMs;
    do {
        out = qwstatus(r, {"-F"});
        if (out.out == expected) break;
        Clock::sleepFor(100);
    } while (Clock::nowMillis() < deadline);
    EXPECT_EQ(out.out, expected) << r.log();
    EXPECT_EQ(out.status, 0);

    // -W widens the name column to the longest name.
    out = qwstatus(r, {"-F", "-W"});
    const size_t w = kLong.size() + 1;
    EXPECT_EQ(out.out, row("Floating Resource", "Available", "Total", w) +
                           row(std::string(w, '-'), std::string(13, '-'), std::string(13, '-'), w) +
                           row("LicA*", "3", "3", w) + row(kLong + "*", "10", "10", w) +
                           row("licB", "3", "5", w) + kFootnote);
}

TEST(FloatingStatus, AClusterWithoutFloatingResourcesSaysSo) {
    RoadCluster r("backfill", RoadCluster::machines(1, "cpus=1 classes=No_Class:1"));
    ASSERT_TRUE(r.start()) << r.log();
    qwpeers::ProgramResult out = qwstatus(r, {"-F"});
    ASSERT_TRUE(out.ended);
    EXPECT_EQ(out.out, "qwstatus: No floating consumable resource is defined in this Quernwright cluster.\n");
    EXPECT_EQ(out.status, 0);
}

}  // namespace
