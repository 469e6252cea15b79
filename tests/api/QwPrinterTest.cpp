// The command printers: reference counts, and dprintfx writing through the
// default printer exactly what it is given.
#include <gtest/gtest.h>

#include <string>

#include "api/QwPrinter.h"
#include "log/Log.h"

namespace {

// Collects the output in a string of the test and reports its own destruction through a flag. Both
// belong to the test and must outlive the printer, since the destructor still writes to gone.
struct Capture : PrinterObj {
    std::string* text;
    bool* gone;
    Capture(std::string* t, bool* g) : text(t), gone(g) {}
    ~Capture() override { *gone = true; }
    void write(std::string_view s) override { text->append(s); }
};

// A new printer starts with no references, and both calls return the count after the change: 1, 2,
// then 1, 0. At 0 the printer is gone, so p must not be used again.
TEST(QwPrinter, TheLastReleaseDeletesThePrinterAndItsSink) {
    std::string text;
    bool gone = false;
    auto* p = new QwPrinter(new Capture(&text, &gone), 1);
    EXPECT_EQ(p->get_ref(), 1);
    EXPECT_EQ(p->get_ref(), 2);
    EXPECT_EQ(p->rel_ref(), 1);
    EXPECT_FALSE(gone);
    EXPECT_EQ(p->rel_ref(), 0);
    EXPECT_TRUE(gone);
}

// No get_ref comes first, so the count is already 0 at the release. The statement runs in a child
// process, and the empty pattern accepts whatever it prints.
TEST(QwPrinterDeathTest, AReleaseWithoutAReferenceAborts) {
    EXPECT_DEATH(
        {
            std::string text;
            bool gone = false;
            auto* p = new QwPrinter(new Capture(&text, &gone), 1);
            p->rel_ref();
        },
        "");
}

TEST(QwPrinter, TheDefaultPrinterTakesCataloguedAndPlainTextsAsTheyAre) {
    std::string text;
    bool gone = false;
    auto* p = new QwPrinter(new Capture(&text, &gone), 1);
    p->get_ref();
    p->catalog("quern.cat", "qwtest", 0);
    QwPrinter::setDefPrinter(p);
    EXPECT_EQ(QwPrinter::defPrinter(), p);
    dprintfx(0x83, 999, 1, "%1$s: part one, ", "qwtest");
    dprintfx(3, "%s", "part two\n");
    // The default printer holds a reference of its own.
    EXPECT_EQ(p->rel_ref(), 1);
    EXPECT_FALSE(gone);
    // The test gave back its own reference above, so this drops the last one and deletes both
    // printer and sink. The program name is still readable afterwards.
    QwPrinter::setDefPrinter(nullptr);
    EXPECT_TRUE(gone);
    EXPECT_EQ(text, "qwtest: part one, part two\n");
    EXPECT_STREQ(qw_program_name(), "qwtest");
    // With no default printer nothing is written anywhere.
    testing::internal::CaptureStderr();
    dprintfx(3, "%s", "lost\n");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    Printer::defPrinter().enablePrint();
}

}  // namespace
