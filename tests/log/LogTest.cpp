#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "log/Catalog.h"
#include "log/Fatal.h"
#include "log/Log.h"

namespace {

// Captures what the default printer writes while the test runs.
class LogCapture {
public:
    LogCapture() {
        Printer::defPrinter().setSink(
            [this](uint64_t, std::string_view line) { lines.emplace_back(line); });
        Printer::defPrinter().disablePrint();
    }
    ~LogCapture() {
        Printer::defPrinter().setSink({});
        Printer::defPrinter().enablePrint();
        Printer::defPrinter().setDebugFlags(0);
    }
    std::vector<std::string> lines;
};

TEST(Log, CategoriesFilterMessages) {
    LogCapture cap;
    Printer::defPrinter().setDebugFlags(dbg::LOCKING);
    struct Case {
        uint64_t mask;
        bool shown;
    } cases[] = {
        {dbg::ALWAYS, true},      {dbg::ERROR, true},          {dbg::LOCKING, true},
        {dbg::STREAM, false},     {dbg::CATALOG, false},       {dbg::CATALOG | 0x2, true},
        {dbg::REFCOUNT, false},   {dbg::REFCOUNT | 0x20, true},
    };
    for (const Case& c : cases) {
        cap.lines.clear();
        dprintfx(c.mask, "m %llx", static_cast<unsigned long long>(c.mask));
        EXPECT_EQ(cap.lines.size(), c.shown ? 1u : 0u) << std::hex << c.mask;
        EXPECT_EQ(dprintf_flag_is_set(c.mask), c.shown) << std::hex << c.mask;
    }
    Printer::defPrinter().setDebugFlags(dbg::REFCOUNT);
    EXPECT_TRUE(dprintf_flag_is_set(dbg::REFCOUNT));
    EXPECT_FALSE(dprintf_flag_is_set(dbg::LOCKING));
}

TEST(Log, LongMessagesAreNotCut) {
    LogCapture cap;
    std::string big(5000, 'x');
    dprintfx(1, "%s!", big.c_str());
    ASSERT_EQ(cap.lines.size(), 1u);
    EXPECT_EQ(cap.lines[0].size(), 5001u);
}

TEST(Catalog, SameConversions) {
    struct Case {
        const char* a;
        const char* b;
        bool same;
    } cases[] = {
        {"%1$s: x %2$d", "%1$s: y %2$d", true},
        {"%1$s: x %2$d", "%s: y %d", true},
        {"%1$s: %2$d", "%1$s: %2$s", false},
        {"%s %ld", "%s %d", false},
        {"100%% %s", "%s", true},
        {"%-10s|%5.2f", "%s %f", true},
        {"%s", "", false},
        {"%2$d %1$s", "%1$s %2$d", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(MessageCatalog::sameConversions(c.a, c.b), c.same) << c.a << " / " << c.b;
}

TEST(Catalog, BuiltCatalogueAndDefaults) {
    MessageCatalog& cat = MessageCatalog::instance();
    ASSERT_TRUE(cat.open(QW_BUILD_DIR "/share/quern.cat"));
    // The catalogue's text wins when it takes the same arguments.
    EXPECT_STREQ(cat.text(250, 1, "%1$s: other %2$d.\n"),
                 "%1$s: 7446-001 Message catalogue test text %2$d.\n");
    // A text with other conversions, an absent message: the default serves.
    EXPECT_STREQ(cat.text(250, 1, "%1$s: %2$s"), "%1$s: %2$s");
    EXPECT_STREQ(cat.text(250, 999, "dflt %d"), "dflt %d");
    std::string out;
    EXPECT_GT(dprintfToBuf(out, 2, 250, 1, "%1$s %2$d\n", "prog", 7), 0);
    EXPECT_EQ(out, "prog: 7446-001 Message catalogue test text 7.\n");
    // Without a catalogue only the default text is used.
    EXPECT_FALSE(cat.open(""));
    dprintfToBuf(out, 2, 250, 1, "%1$s %2$d\n", "prog", 7);
    EXPECT_EQ(out, "prog 7\n");
    LogCapture cap;
    dprintfx(0x83, 250, 1, "%1$s: text %2$d", "p", 3);
    ASSERT_EQ(cap.lines.size(), 1u);
    EXPECT_EQ(cap.lines[0], "p: text 3");
}

TEST(FatalDeathTest, QwexceptEndsTheProgramWithFileAndLine) {
    EXPECT_DEATH(QW_FATAL("Step %s already terminated.", "m.1.0"),
                 "Step m.1.0 already terminated., file .*LogTest.cpp, line");
    EXPECT_DEATH(QW_ASSERT(1 == 2), "assertion 1 == 2");
}

TEST(Fatal, QwexceptWithoutExitOnlyLogs) {
    LogCapture cap;
    qwexcept("soft", "f.cpp", 9, 0);
    ASSERT_EQ(cap.lines.size(), 1u);
    EXPECT_NE(cap.lines[0].find("soft, file f.cpp, line 9"), std::string::npos);
}

}  // namespace
