/*
 * Drives the process-wide printer, the message catalogue and the fatal exits, and checks what
 * comes out. Messages go in through dprintfx; LogCapture diverts them into a vector, while
 * PrinterOnFile points the same printer at a file that the test then reads back. Because the
 * printer is one object shared by the tests, both helpers put its settings back when they end.
 * With buffering on, a test has to flush, point the printer elsewhere or wait before the file is
 * sure to hold the lines.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "log/Catalog.h"
#include "log/Fatal.h"
#include "log/Log.h"

namespace {

// Captures what the default printer writes while the test runs.
class LogCapture {
public:
    // The sink keeps a pointer to this object, so the capture must stay where it was built until
    // its destructor takes the sink out.
    LogCapture() {
        Printer::defPrinter().setSink(
            [this](uint64_t, std::string_view line) { lines.emplace_back(line); });
        Printer::defPrinter().disablePrint();
    }
    // Clears the debug flags as well, so a test may set them and leave the reset to the capture.
    ~LogCapture() {
        Printer::defPrinter().setSink({});
        Printer::defPrinter().enablePrint();
        Printer::defPrinter().setDebugFlags(0);
    }
    std::vector<std::string> lines;
};

// One passing bit is enough: with only LOCKING set, CATALOG alone is dropped, yet CATALOG | 0x2 is
// shown.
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
        // The sink only appends, so without this the count below would include earlier cases.
        cap.lines.clear();
        dprintfx(c.mask, "m %llx", static_cast<unsigned long long>(c.mask));
        EXPECT_EQ(cap.lines.size(), c.shown ? 1u : 0u) << std::hex << c.mask;
        EXPECT_EQ(dprintf_flag_is_set(c.mask), c.shown) << std::hex << c.mask;
    }
    // Setting flags replaces the old ones instead of adding to them: LOCKING, set above, is off
    // afterwards.
    Printer::defPrinter().setDebugFlags(dbg::REFCOUNT);
    EXPECT_TRUE(dprintf_flag_is_set(dbg::REFCOUNT));
    EXPECT_FALSE(dprintf_flag_is_set(dbg::LOCKING));
}

TEST(Log, LongMessagesAreNotCut) {
    LogCapture cap;
    std::string big(5000, 'x');
    dprintfx(1, "%s!", big.c_str());
    ASSERT_EQ(cap.lines.size(), 1u);
    // 5000 times x and the exclamation mark; the sink is handed the line without a newline.
    EXPECT_EQ(cap.lines[0].size(), 5001u);
}

// The default printer on a file of a private directory, given back to
// standard error, unbounded and without times, at the end.
class PrinterOnFile : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name into its argument, hence a writable array and not a
        // literal.
        char tmpl[] = "/tmp/qw-log-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        path = dir + "/CMLog";
    }
    void TearDown() override {
        Printer& p = Printer::defPrinter();
        p.setBuffered(false);
        // Take the printer off the file before its directory is removed.
        p.useStream(stderr);
        p.setLimit(0);
        p.setTimestamps(false);
        std::filesystem::remove_all(dir);
    }
    // Gives "" for a file that cannot be opened, so an upper bound on the size alone does not
    // prove that the file exists.
    static std::string read(const std::string& file) {
        std::ifstream in(file);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    std::string dir, path;
};

TEST_F(PrinterOnFile, ABoundedLogMovesAsideOnceAndKeepsTheNewestLines) {
    struct Case {
        const char* what;
        std::string before;  // the file as the daemon finds it
        bool truncate;
        int lines;
        bool moved;
    };
    const std::string earlier(900, 'e');
    // Each line is 19 characters and a newline, 20 bytes. Against the bound of 1000, 10 lines make
    // 200 and stay, 100 lines make 2000 and move; 901 bytes already held plus 200 make 1101 and
    // move, unless the file was truncated at opening.
    const Case cases[] = {
        {"a fresh file within the bound", "", true, 10, false},
        {"a fresh file past the bound", "", true, 100, true},
        {"an appended file counts what it held", earlier + "\n", false, 10, true},
        {"a truncated file does not", earlier + "\n", true, 10, false},
    };
    for (const bool buffered : {false, true})
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SCOPED_TRACE(buffered ? "buffered" : "unbuffered");
        // A file moved aside by the previous case would make this one look moved.
        std::filesystem::remove(path + ".old");
        std::ofstream(path) << c.before;
        Printer& p = Printer::defPrinter();
        ASSERT_TRUE(p.openFile(path, c.truncate));
        p.setBuffered(buffered);
        p.setLimit(1000);
        for (int i = 0; i < c.lines; ++i) dprintfx(dbg::ALWAYS, "line %03d of the log", i);
        // Leaving the file writes out what is still buffered, so the reads below see every line.
        p.useStream(stderr);
        const std::string now = read(path);
        EXPECT_LE(now.size(), 1000u);
        EXPECT_NE(now.find(qw_format("line %03d of the log", c.lines - 1)), std::string::npos);
        EXPECT_EQ(std::filesystem::exists(path + ".old"), c.moved);
        if (c.moved) {
            const std::string old = read(path + ".old");
            EXPECT_LE(old.size(), 1000u);
            // Nothing is lost at the move: the old file ends where the new begins.
            if (c.lines == 100) {
                int firstNew = -1;
                std::sscanf(now.c_str(), "line %d", &firstNew);
                ASSERT_GT(firstNew, 0);
                EXPECT_NE(old.find(qw_format("line %03d of the log\n", firstNew - 1)),
                          std::string::npos);
            }
        }
    }
}

TEST_F(PrinterOnFile, LinesCarryTheTimeToTheMillisecond) {
    Printer& p = Printer::defPrinter();
    ASSERT_TRUE(p.openFile(path, true));
    p.setTimestamps(true);
    dprintfx(dbg::ALWAYS, "first");
    dprintfx(dbg::ALWAYS, "second\n");
    p.useStream(stderr);
    const std::string text = read(path);
    const std::regex line(R"(^\d\d/\d\d \d\d:\d\d:\d\d\.\d\d\d (first|second)$)");
    std::istringstream in(text);
    int n = 0;
    for (std::string l; std::getline(in, l); ++n) EXPECT_TRUE(std::regex_match(l, line)) << l;
    // Two lines and no blank one: a newline is added to "first" but not doubled after "second\n".
    EXPECT_EQ(n, 2);
}

TEST_F(PrinterOnFile, TheBoundCountsTheTimes) {
    // 40 lines of 21 stamped bytes each fill 840: past a bound of 500 once.
    Printer& p = Printer::defPrinter();
    ASSERT_TRUE(p.openFile(path, true));
    p.setTimestamps(true);
    p.setLimit(500);
    for (int i = 0; i < 40; ++i) dprintfx(dbg::ALWAYS, "x");
    p.useStream(stderr);
    // Were the times not counted, the 40 lines would pass for 80 bytes, and the file would grow to
    // 840 without moving.
    EXPECT_LE(read(path).size(), 500u);
    EXPECT_LE(read(path + ".old").size(), 500u);
    // Neither file exceeds 500, so a sum above 700 needs both.
    EXPECT_GT(read(path).size() + read(path + ".old").size(), 700u);
}

// Polls until the condition holds, so the 30 seconds are spent in full only on failure.
bool eventually(const std::function<bool()>& what) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!what()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// The text expected in the file for numbers from up to, but not including, to: lines(0, 6) ends
// with "kept 5".
std::string lines(int from, int to) {
    std::string out;
    for (int i = from; i < to; ++i) out += qw_format("kept %d\n", i);
    return out;
}

TEST_F(PrinterOnFile, ABufferedLogWritesEveryLineOnceInOrder) {
    Printer& p = Printer::defPrinter();
    ASSERT_TRUE(p.openFile(path, true));
    p.setBuffered(true);
    // An error goes at once, with everything kept before it.
    for (int i = 0; i < 5; ++i) dprintfx(dbg::ALWAYS, "kept %d", i);
    dprintfx(dbg::ERROR, "kept 5");
    EXPECT_EQ(read(path), lines(0, 6));
    // The rest within the flusher's interval.
    for (int i = 6; i < 10; ++i) dprintfx(dbg::ALWAYS, "kept %d", i);
    EXPECT_TRUE(eventually([&] { return read(path) == lines(0, 10); })) << read(path);
    // And what is kept when the printer is pointed elsewhere.
    for (int i = 10; i < 3000; ++i) dprintfx(dbg::ALWAYS, "kept %d", i);
    p.useStream(stderr);
    // Comparing the whole text catches a lost, repeated or misplaced line alike.
    EXPECT_EQ(read(path), lines(0, 3000));
}

TEST_F(PrinterOnFile, AForkedChildNeverWritesWhatItsParentKept) {
    Printer& p = Printer::defPrinter();
    ASSERT_TRUE(p.openFile(path, true));
    p.setBuffered(true);
    for (int i = 0; i < 3; ++i) dprintfx(dbg::ALWAYS, "kept %d", i);
    // The child gets a copy of the memory, kept lines included; if both processes wrote them, they
    // would appear twice.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The child's own line goes; the parent's kept ones are the parent's.
        dprintfx(dbg::ALWAYS, "child");
        // _exit runs no exit handlers, so the child's line must be flushed by hand.
        Printer::defPrinter().flush();
        _exit(0);
    }
    int status = 0;
    // Waiting first means the child has finished writing before the file is read.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    p.flush();
    const std::string text = read(path);
    for (int i = 0; i < 3; ++i) {
        const std::string l = qw_format("kept %d\n", i);
        const size_t at = text.find(l);
        ASSERT_NE(at, std::string::npos) << text;
        // A second search, from just past the first hit, must find nothing.
        EXPECT_EQ(text.find(l, at + 1), std::string::npos) << text;
    }
    EXPECT_NE(text.find("child\n"), std::string::npos) << text;
}

// EXPECT_DEATH runs the block in a child process; the parent reads the file the child left behind.
TEST_F(PrinterOnFile, AnAbortWritesWhatWasKept) {
    EXPECT_DEATH(
        {
            Printer& p = Printer::defPrinter();
            p.openFile(path, true);
            p.setBuffered(true);
            dprintfx(dbg::ALWAYS, "kept before the abort");
            QW_FATAL("the end");
        },
        "");
    const std::string text = read(path);
    EXPECT_NE(text.find("kept before the abort\n"), std::string::npos) << text;
    EXPECT_NE(text.find("the end"), std::string::npos) << text;
}

// Conversions are compared in the order they stand in the text, numbered or not. Width, precision
// and %% do not count, but length does (%ld is not %d), and a text that swaps its arguments is
// refused.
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
    // The buffer is replaced, not appended to: the earlier text is gone from out.
    dprintfToBuf(out, 2, 250, 1, "%1$s %2$d\n", "prog", 7);
    EXPECT_EQ(out, "prog 7\n");
    LogCapture cap;
    // Relies on the catalogue being closed above; otherwise its own text would replace this
    // default.
    dprintfx(0x83, 250, 1, "%1$s: text %2$d", "p", 3);
    ASSERT_EQ(cap.lines.size(), 1u);
    EXPECT_EQ(cap.lines[0], "p: text 3");
}

// The pattern is searched for in the child's standard error; .* spans whatever directory precedes
// the file name.
TEST(FatalDeathTest, QwexceptEndsTheProgramWithFileAndLine) {
    EXPECT_DEATH(QW_FATAL("Step %s already terminated.", "m.1.0"),
                 "Step m.1.0 already terminated., file .*LogTest.cpp, line");
    EXPECT_DEATH(QW_ASSERT(1 == 2), "assertion 1 == 2");
}

TEST(Fatal, QwexceptWithoutExitOnlyLogs) {
    LogCapture cap;
    // With 0 as the last argument the call returns, so the captured line can be checked in this
    // process.
    qwexcept("soft", "f.cpp", 9, 0);
    ASSERT_EQ(cap.lines.size(), 1u);
    EXPECT_NE(cap.lines[0].find("soft, file f.cpp, line 9"), std::string::npos);
}

}  // namespace
