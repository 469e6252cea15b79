// qwq's custom and raw listings: the category list as the user types it
// (unknown, repeated and case-differing keywords), the table's header and
// separator widths, and each category's value in the table and in the raw
// line where the two differ (dates, codes, sizes, types, hosts, ids).
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "commands/lib/frame/CommandFrame.h"
#include "commands/lib/frame/ListingRecords.h"
#include "commands/lib/queue/Queue.h"
#include "commands/lib/queue/QueueFormat.h"
#include "commands/lib/queue/QueueListing.h"
#include "commands/support/CapturedOutput.h"

namespace {

using cmdtest::captured;

// Drives the category list parser and the two custom output forms, the table and the raw line, and
// compares what they print with exact text. parse turns words into an argv-like array, runs
// GetUserFormatList and returns codes, errors and leftover words. The other tests hand category
// codes to Display_F_Format, whose first argument selects header, separator, row or width
// measuring, and to Display_R_Format. Column widths and W_option are state that outlives a call,
// so SetUp prepares the column records and W_option again before a test runs.
class QueueFormat : public ::testing::Test {
  protected:
    void SetUp() override {
        setenv("TZ", "UTC", 1);
        frame_start("qwq", 0);
        init_default_disp_recs();
        W_option = 0;
    }
    void TearDown() override { W_option = 0; }

    // The codes of the words, with the result and what was printed.
    struct Parsed {
        int result;
        std::vector<int> codes;
        std::string out;  // standard error
        int rest;  // words left after the list
    };
    // The words are taken by value, so that the char pointers handed to the parser point into
    // writable copies that live until the call is over.
    Parsed parse(std::vector<std::string> words) {
        std::vector<char*> list;
        for (std::string& w : words) list.push_back(w.data());
        // The null entry ends the list as in argv, for the case where every word begins with a
        // percent sign.
        list.push_back(nullptr);
        char** cursor = list.data();
        int codes[64] = {};
        int count = -1;
        Parsed p{};
        // The refusals are errors: they go to standard error.
        p.out = cmdtest::capturedErrors(
            [&] { p.result = GetUserFormatList(&cursor, codes, 64, &count); });
        p.codes.assign(codes, codes + count);
        // The parser moves the cursor past the words it took, and list.data() + words.size() is
        // the closing null. For "%id", "node01.3" the cursor stands at the second word, so 2 - 1 =
        // 1 word is left.
        p.rest = static_cast<int>(list.data() + words.size() - cursor);
        return p;
    }
};

TEST_F(QueueFormat, TheCategoryListIsTakenWhileWordsBeginWithPercent) {
    const std::string invalid =
        "qwq: 7430-296 An invalid category associated with -f or -r option has been specified.\n";
    const std::string duplicate =
        "qwq: 7430-293 A duplicate category associated with -f or -r option has been specified.\n";
    // An unknown keyword stores -1 and a repeated one stores its code again, so the count still
    // equals the words taken while the result is -1. Keywords differ by case: "%o" is 0x8 but "%O"
    // is invalid. The code of "%KN" is the top bit, hence a negative int and the cast.
    struct Case {
        std::vector<std::string> words;
        int result;
        std::vector<int> codes;
        std::string out;
        int rest;
    } cases[] = {
        {{"%jn", "%st", "%KN"}, 0, {0x1, 0x10, static_cast<int>(0x80000000u)}, "", 0},
        {{"%o", "%c", "%o"}, -1, {0x8, 0x10000, 0x8}, duplicate, 0},
        // The words after a wrong one are still looked up.
        {{"%zz", "%dd", "%O"}, -1, {-1, 0x40, -1}, invalid + invalid, 0},
        {{"%id", "node01.3"}, 0, {0x4}, "", 1},
        {{"node01.3"}, 0, {}, "", 1},
    };
    for (const Case& c : cases) {
        Parsed p = parse(c.words);
        const std::string what = testing::PrintToString(c.words);
        EXPECT_EQ(p.result, c.result) << what;
        EXPECT_EQ(p.codes, c.codes) << what;
        EXPECT_EQ(p.out, c.out) << what;
        EXPECT_EQ(p.rest, c.rest) << what;
    }
    // A null list is refused, and the count is set to 0 rather than left at 7.
    char** none = nullptr;
    int codes[4], count = 7;
    EXPECT_EQ(GetUserFormatList(&none, codes, 4, &count), -1);
    EXPECT_EQ(count, 0);
}

TEST_F(QueueFormat, TheTableHasAColumnPerCategoryInTheOrderGiven) {
    QWQ_JOB job{};
    job.job_name = const_cast<char*>("nightly");
    QWQ_STEP step{};
    step.job = &job;
    step.state = 3;
    // The array's order decides the column order: job name first, then state.
    const int codes[] = {0x1, 0x10};
    // Mode 1 prints the header, 2 the separator and 4 a row. The name is padded to 20 characters,
    // and state 3 shows as "R" in a two-character column.
    EXPECT_EQ(captured([&] {
                  Display_F_Format(1, nullptr, codes, 2);
                  Display_F_Format(2, nullptr, codes, 2);
                  Display_F_Format(4, &step, codes, 2);
              }),
              "Job Name             ST\n-------------------- --\nnightly              R \n");
    // -W widens a text column to its value; a state column never.
    job.job_name = const_cast<char*>("a-job-name-longer-than-twenty");
    W_option = 1;
    // Mode 8 prints no row but measures the step, and the width it finds stays for later calls.
    // The name has 29 characters, so the header printed next puts "ST" after 30: the widened
    // column and one blank.
    Display_F_Format(8, &step, codes, 2);
    EXPECT_EQ(captured([&] { Display_F_Format(1, nullptr, codes, 2); }),
              "Job Name                      ST\n");
}

TEST_F(QueueFormat, EachCategorysValueInTheTableAndInTheRawLine) {
    QWQ_JOB job{};
    job.job_name = const_cast<char*>("nightly");
    job.owner = const_cast<char*>("alice");
    job.queue_date = 1330931040;  // 03/05/2012 07:04 UTC
    QWQ_MACH m{};
    m.name = const_cast<char*>("node07.example.org");
    QWQ_MACH* machines[] = {&m, nullptr};
    // Builds a fresh step with the same job and one machine, differing in state. The records hold
    // pointers to the locals above, so a step must not outlive this test.
    auto make = [&](int state) {
        QWQ_STEP s{};
        s.job = &job;
        s.schedd_host = const_cast<char*>("node01.example.org");
        s.job_no = 12;
        s.step_no = 1;
        s.state = state;
        s.machines = machines;
        s.machine_count = 1;
        return s;
    };
    // Pairs one category code with its text in both forms. The table limits some numbers where the
    // raw line does not: completion code 1500 shows as 999 and 1500, priority -4 as -1 and -4.
    // State also decides: the same machine shows as a host in state 3, as "(alloc)" in state 0 and
    // as nothing in state 8.
    struct Case {
        const char* what;
        int code;
        int state;
        std::function<void(QWQ_STEP&)> shape;
        std::string table, raw;
    } cases[] = {
        {"id cut in the table, whole in the raw line", 0x4, 0, {}, "node01.12.1",
         "node01.example.org.12.1"},
        {"queue date", 0x20, 0, {}, "03/05 07:04", "03/05/2012 07:04"},
        {"no dispatch time", 0x40, 0, {}, "", ""},
        {"completion only once ended", 0x100, 3, [](QWQ_STEP& s) { s.completion_date = 1330931040; },
         "", ""},
        {"completion date", 0x100, 8, [](QWQ_STEP& s) { s.completion_date = 1330931040; },
         "03/05 07:04", "03/05/2012 07:04"},
        {"a large completion code", 0x400, 8, [](QWQ_STEP& s) { s.completion_code = 1500; }, "999",
         "1500"},
        {"no completion code while running", 0x400, 3,
         [](QWQ_STEP& s) { s.completion_code = 1500; }, "", ""},
        {"a negative priority", 0x800, 0, [](QWQ_STEP& s) { s.user_priority = -4; }, "-1", "-4"},
        {"the largest image size in full", 0x1000, 0,
         [](QWQ_STEP& s) { s.image_size = 2147483647; }, "2147483647", "2147483647"},
        {"serial", 0x2000, 0, {}, "SER", "Serial"},
        {"parallel", 0x2000, 0, [](QWQ_STEP& s) { s.step_type = 1; }, "PAR", "General Parallel"},
        {"parallel with MPICH", 0x2000, 0, [](QWQ_STEP& s) { s.step_type = 1; s.mpich = 1; },
         "PAR", "MPICH Parallel"},
        {"running: its first host", 0x100000, 3, {}, "node07", "node07.example.org"},
        {"idle with machines", 0x100000, 0, {}, "(alloc)", "(alloc)"},
        {"completed: no host", 0x100000, 8, {}, "", ""},
        {"no machines", 0x4000, 0, [](QWQ_STEP& s) { s.machine_count = 0; }, "0", "0"},
        {"favored", 0x8000000, 0, [](QWQ_STEP& s) { s.flags = qwq_flag::FAVORED; }, "Yes", "Yes"},
        {"not favored", 0x8000000, 0, {}, "No", "No"},
        {"a long reservation id keeps its number", 0x200000, 0,
         [](QWQ_STEP& s) {
             // The table drops the domain and cuts the host so that the number survives: 18
             // characters, "-" and ".17.r" make 24.
             s.reservation_id = const_cast<char*>("averyveryverylonghostname.example.17.r");
         },
         "averyveryverylongh-.17.r", "averyveryverylonghostname.example.17.r"},
        {"no Kestrane partition", 0x40000000, 0, {}, "", ""},
    };
    for (const Case& c : cases) {
        QWQ_STEP s = make(c.state);
        // An empty function means the step is used as built; calling it would throw.
        if (c.shape) c.shape(s);
        const int codes[] = {c.code};
        std::string table = captured([&] { Display_F_Format(4, &s, codes, 1); });
        std::string raw = captured([&] { Display_R_Format(&s, codes, 1); });
        // The table pads to the column: compare without the padding.
        while (!table.empty() && (table.back() == '\n' || table.back() == ' ')) table.pop_back();
        EXPECT_EQ(table, c.table) << c.what;
        // The raw line is compared untrimmed, so it must carry no padding and end in one newline
        // even when the value is empty.
        EXPECT_EQ(raw, c.raw + "\n") << c.what;
    }
}

TEST_F(QueueFormat, RawFieldsAreJoinedByBangsWithAnEmptyFieldKept) {
    QWQ_JOB job{};
    job.job_name = const_cast<char*>("nightly");
    QWQ_STEP step{};
    step.job = &job;
    // The step has no dispatch date, so 0x40 gives an empty field. The bang stands between two
    // fields and is kept on either side of an empty one, which lets a reader count fields.
    const int jnDd[] = {0x1, 0x40};
    const int ddJn[] = {0x40, 0x1};
    EXPECT_EQ(captured([&] { Display_R_Format(&step, jnDd, 2); }), "nightly!\n");
    EXPECT_EQ(captured([&] { Display_R_Format(&step, ddJn, 2); }), "!nightly\n");
    // Without a step not even the newline is printed.
    EXPECT_EQ(captured([&] { Display_R_Format(nullptr, ddJn, 2); }), "");
}

}  // namespace
