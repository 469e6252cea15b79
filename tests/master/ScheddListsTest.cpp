// The master's schedd lists: the public schedds handed out in turn, the
// pause of the schedd-host timer, and the resource manager's answer read
// into names of known machines only.
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/String.h"
#include "master/ScheddLists.h"
#include "stream/QwStream.h"
#include "trans/Machine.h"
#include "util/Element.h"

namespace {

using Names = std::vector<std::string>;

// Each request starts at the entry after the one that led the last answer, goes round the list
// once and leaves out private names. cursorAfter is the index of the last leader: with A and C
// public the fourth answer is {C, A}, so the cursor rests at 2. With nobody to lead it stays at
// -1.
TEST(ScheddLists, ThePublicScheddsAreHandedOutEachTimeFromTheNextOne) {
    struct Case {
        const char* name;
        Names list;
        std::set<std::string> isPublic;
        std::vector<Names> answers;  // successive requests
        int cursorAfter;
    } cases[] = {
        {"all public",
         {"A", "B", "C"},
         {"A", "B", "C"},
         {{"A", "B", "C"}, {"B", "C", "A"}, {"C", "A", "B"}, {"A", "B", "C"}},
         0},
        {"only the second public", {"A", "B", "C"}, {"B"}, {{"B"}, {"B"}, {"B"}, {"B"}}, 1},
        {"two of three public, skipping the private one",
         {"A", "B", "C"},
         {"A", "C"},
         {{"A", "C"}, {"C", "A"}, {"A", "C"}, {"C", "A"}},
         2},
        {"none public", {"A", "B"}, {}, {{}, {}}, -1},
        {"empty", {}, {}, {{}, {}}, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ActiveSchedds list;
        EXPECT_EQ(-1, list.cursor());
        list.set(c.list);
        auto isPublic = [&](const std::string& n) { return c.isPublic.count(n) > 0; };
        // One list serves all requests of a case, as each answer depends on the cursor the one
        // before it left.
        for (size_t i = 0; i < c.answers.size(); ++i)
            EXPECT_EQ(c.answers[i], list.nextPublic(isPublic)) << "request " << i + 1;
        EXPECT_EQ(c.cursorAfter, list.cursor());
    }
}

TEST(ScheddLists, TheTimerPauseDoublesFromFiveSecondsToTenMinutes) {
    std::vector<int> periods = {ScheddHostTimer::kFirstMs};
    while (periods.size() < 12) periods.push_back(ScheddHostTimer::nextPeriod(periods.back()));
    // Six doublings lead from 5000 to 320000; the seventh would give 640000 and is cut to 600000,
    // where the period then stays.
    EXPECT_EQ((std::vector<int>{5000, 10000, 20000, 40000, 80000, 160000, 320000, 600000, 600000,
                                600000, 600000, 600000}),
              periods);
    EXPECT_EQ(0, ScheddHostTimer::nextPeriod(0));  // a stopped timer stays stopped
    // The cap applies to the doubled value, not only to periods already at the limit.
    EXPECT_EQ(600000, ScheddHostTimer::nextPeriod(599999));
}

// The answer as the resource manager sends it: string elements, then the
// integer element that ends them.
std::string answer(const Names& names, bool ended) {
    datum buffer{};
    {
        QwStream s(&buffer, XDR_ENCODE);
        for (const std::string& n : names) {
            Element* e = Element::allocate_string(n.c_str());
            s.route(e);
            e->deallocate();
        }
        // Without this integer the record closes right after the names, which is how the
        // broken-off case is made.
        if (ended) {
            Element* end = Element::allocate_int(0);
            s.route(end);
            end->deallocate();
        }
        s.endofrecord(1);
    }
    // The length is given because the encoded bytes can contain zeros, and the copy has to be made
    // before the buffer is freed.
    std::string bytes(buffer.data ? buffer.data : "", static_cast<size_t>(buffer.size));
    free(buffer.data);
    return bytes;
}

TEST(ScheddLists, TheAnswerKeepsTheKnownMachinesAndMakesNoRecordForOtherNames) {
    for (const char* known : {"sd-known-1", "sd-known-2"})
        if (Machine* m = Machine::get_machine(known)) m->rel_ref("test");
    // ok and read are judged apart: a broken-off answer returns false yet keeps sd-known-1, which
    // came before the break.
    struct Case {
        const char* name;
        Names sent;
        bool ended;
        bool ok;
        Names read;
    } cases[] = {
        {"known ones in order", {"sd-known-2", "sd-known-1"}, true, true, {"sd-known-2", "sd-known-1"}},
        {"an unknown name is left out", {"sd-known-1", "sd-ghost", "sd-known-2"}, true, true,
         {"sd-known-1", "sd-known-2"}},
        {"only the end", {}, true, true, {}},
        {"broken off before the end", {"sd-known-1"}, false, false, {"sd-known-1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string bytes = answer(c.sent, c.ended);
        datum buffer{};
        // The stream is pointed at the string's own memory, so bytes has to outlive s and nothing
        // is freed here.
        buffer.data = bytes.data();
        buffer.size = static_cast<int>(bytes.size());
        QwStream s(&buffer, XDR_DECODE);
        Names read;
        EXPECT_EQ(c.ok, GetActiveScheddsOutboundTransaction::readAnswer(s, &read));
        EXPECT_EQ(c.read, read);
    }
    EXPECT_EQ(nullptr, Machine::find_machine("sd-ghost", 0));
}

}  // namespace
