// qwstatus -F over a cluster record: the floating resources in strcmp order
// of their names, the "*" of a name the cluster does not schedule by (cut
// to 28 characters and "-*" from 30 characters on, unless -W), a listed
// name cut to 29 characters and "-" past 30, and the footnote only when a
// name is marked.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "commands/lib/frame/CommandFrame.h"
#include "commands/lib/status/Status.h"
#include "commands/lib/status/StatusFloating.h"
#include "model/QwClusterRecord.h"
#include "support/CapturedOutput.h"

using namespace qwstatus;

namespace {

// A row of the report: the name in its column (30 wide unless widened), the
// amounts in 13.
std::string row(const std::string& name, const std::string& available, const std::string& total,
                size_t width = 30) {
    auto pad = [](const std::string& t, size_t w) {
        return t + std::string(w > t.size() ? w - t.size() : 0, ' ');
    };
    return pad(name, width) + " " + pad(available, 13) + " " + pad(total, 13) + "\n";
}

std::string head(size_t width = 30) {
    return row("Floating Resource", "Available", "Total", width) +
           row(std::string(width, '-'), std::string(13, '-'), std::string(13, '-'), width);
}

const std::string kFootnote =
    "\nResources with \"*\" appended to their names are not in the SCHEDULE_BY_RESOURCES list.\n";

const std::string k30(30, 'r');  // a name of exactly 30 characters
const std::string k31 = std::string(31, 's');

struct FloatingCase {
    const char* name;
    std::vector<std::string> names;  // each with total 5, available 2
    std::vector<std::string> scheduledBy;
    bool wide;
    std::string expected;
};

class FloatingReport : public ::testing::TestWithParam<FloatingCase> {
  protected:
    void SetUp() override { frame_start("qwstatus", 0); }
    void TearDown() override { W_option = 0; }
};

TEST_P(FloatingReport, NamesAreSortedMarkedAndCut) {
    const FloatingCase& c = GetParam();
    QwClusterRecord cluster;
    for (const std::string& n : c.names) cluster.floating.push_back({string(n.c_str()), 5, 2});
    for (const std::string& n : c.scheduledBy)
        cluster.scheduleByResources.push_back(string(n.c_str()));
    W_option = c.wide ? 1 : 0;
    EXPECT_EQ(cmdtest::captured([&] { ProcessClusterResourceInfo(&cluster); }), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    StatusFloating, FloatingReport,
    ::testing::Values(
        // strcmp order: capitals before small letters, whatever the word.
        FloatingCase{"ByteOrderOfTheNames", {"alpha", "Zeta", "LicA"}, {"alpha", "zeta", "lica"},
                     false,
                     head() + row("LicA", "2", "5") + row("Zeta", "2", "5") +
                         row("alpha", "2", "5")},
        // A listed name matches without regard to case; the others are marked.
        FloatingCase{"TheNamesNotScheduledByAreMarked", {"licB", "LicA"}, {"LICB"}, false,
                     head() + row("LicA*", "2", "5") + row("licB", "2", "5") + kFootnote},
        FloatingCase{"WithoutAListEveryNameIsMarked", {"tape"}, {}, false,
                     head() + row("tape*", "2", "5") + kFootnote},
        // 30 characters are too many for the mark: cut to 28 and "-*".
        FloatingCase{"AThirtyCharacterNameNotListedIsCut", {k30}, {}, false,
                     head() + row(k30.substr(0, 28) + "-*", "2", "5") + kFootnote},
        FloatingCase{"AShorterNameNotListedKeepsItsMark", {k30.substr(0, 29)}, {}, false,
                     head() + row(k30.substr(0, 29) + "*", "2", "5") + kFootnote},
        // Listed: 30 fit, 31 are cut to 29 and "-".
        FloatingCase{"AListedNameFitsItsThirtyColumns", {k30}, {k30}, false,
                     head() + row(k30, "2", "5")},
        FloatingCase{"AListedNamePastThirtyIsCut", {k31}, {k31}, false,
                     head() + row(k31.substr(0, 29) + "-", "2", "5")},
        // -W keeps every name whole and widens the column to the longest.
        FloatingCase{"WideKeepsTheNamesWhole", {k30, "a"}, {"a"}, true,
                     head(31) + row("a", "2", "5", 31) + row(k30 + "*", "2", "5", 31) +
                         kFootnote}),
    [](const ::testing::TestParamInfo<FloatingCase>& i) { return std::string(i.param.name); });

}  // namespace
