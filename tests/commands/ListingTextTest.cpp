// The small texts of the job listings: dates, cut copies, the resource-usage
// blocks, CPU, adapter and task-instance texts, and joined lists.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "commands/lib/frame/CommandFrame.h"
#include "commands/lib/frame/ListingText.h"
#include "model/AdapterReq.h"

namespace {

// Checks the helpers that turn times, usage figures, CPU lists, adapter requests and task
// instances into listing text, by comparing their results with literal strings. The fixture sets
// the time zone to UTC before a test runs, so the expected dates hold on any machine. Helpers that
// return text are compared directly, those that append get a string to fill, and those that print
// have their standard output captured. The tests share no records: each builds its own on the
// stack.
class ListingText : public ::testing::Test {
  protected:
    void SetUp() override {
        setenv("TZ", "UTC", 1);
        tzset();
    }
};

TEST_F(ListingText, DatesInTheTwoForms) {
    struct tm t {};
    // tm_year counts from 1900 and tm_mon from 0, so month 2 is March. timegm reads these fields
    // as UTC, the zone the fixture sets, which is why 07:04 goes in and 07:04 is expected back.
    t.tm_year = 2012 - 1900;
    t.tm_mon = 2;
    t.tm_mday = 5;
    t.tm_hour = 7;
    t.tm_min = 4;
    int64_t when = timegm(&t);
    EXPECT_STREQ(CreateTimeString(&when, 1), "03/05/2012 07:04");
    EXPECT_STREQ(CreateTimeString(&when, 2), "03/05 07:04");
    // Form 1 carries the year; 0 gives the same short text as 2.
    EXPECT_STREQ(CreateTimeString(&when, 0), "03/05 07:04");
}

TEST_F(ListingText, CutCopiesAndWhenTheTextItselfComesBack) {
    const char* text = "abcdef";
    // Shorter than the limit, or any negative limit: the text itself.
    EXPECT_EQ(trunc_string(text, 7), text);
    EXPECT_EQ(trunc_string(text, -1), text);
    EXPECT_EQ(trunc_string(text, -5000), text);
    // Exactly the limit: a copy with the same content.
    const char* same = trunc_string(text, 6);
    // This compares pointers, not characters: at the limit the caller gets other storage, although
    // the content is equal.
    EXPECT_NE(same, text);
    EXPECT_STREQ(same, "abcdef");
    EXPECT_STREQ(trunc_string(text, 3), "abc");
    EXPECT_STREQ(trunc_string(text, 0), "");
    std::string big(6000, 'x');
    // A limit above 4095 does not lift the cap: 6000 characters with a limit of 5000 still come
    // back as 4095.
    EXPECT_EQ(strlen(trunc_string(big.c_str(), 5000)), 4095u);
}

TEST_F(ListingText, UsageBlockTotalsCarryPastASecond) {
    // The step total adds user and system time, here 1 s + 2 s plus both microsecond parts. 750000
    // + 750000 makes 1500000, so one second is carried and 4.500000 shows; 999999 stays just below
    // the carry, and 500000 + 500000 hits it exactly.
    struct Case {
        int64_t usec_user, usec_system;
        const char* total;
    } cases[] = {
        {750000, 750000, "    Step Total Time: 0:00:04.500000\n"},
        {999999, 0, "    Step Total Time: 0:00:03.999999\n"},
        {500000, 500000, "    Step Total Time: 0:00:04.000000\n"},
    };
    frame_start("qwtest", 0);
    for (const Case& c : cases) {
        rusage64 u{};
        u.utime_sec = 1;
        u.utime_usec = c.usec_user;
        u.stime_sec = 2;
        u.stime_usec = c.usec_system;
        u.nivcsw = 42;
        testing::internal::CaptureStdout();
        display_rusage_step(&u);
        fflush(stdout);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find(c.total), std::string::npos) << out;
        // The text stops at the decimal point because the microseconds differ by case, while the
        // seconds stay 1.
        EXPECT_NE(out.find("     Step User Time: 0:00:01."), std::string::npos) << out;
        EXPECT_NE(out.find("        Step nivcsw: 42\n"), std::string::npos) << out;
        int lines = 0;
        for (char ch : out) lines += ch == '\n';
        // Counting newlines fixes the size of the block, so a line added or dropped fails here
        // even if the three texts above still match.
        EXPECT_EQ(lines, 17);
    }
    testing::internal::CaptureStdout();
    rusage64 u{};
    display_rusage_starter(&u);
    fflush(stdout);
    std::string out = testing::internal::GetCapturedStdout();
    // rfind with position 0 can match at the very start alone, so this checks what the block
    // begins with.
    EXPECT_EQ(out.rfind("  Starter User Time: 0:00:00.000000\n", 0), 0u) << out;
}

TEST_F(ListingText, CpuListsStartWithAComma) {
    QWQ_TASK_CPU a{const_cast<char*>("0-3")}, b{const_cast<char*>("8")};
    QWQ_TASK_CPU* cpus[] = {&a, nullptr, &b, nullptr};
    // Starting from "x" shows that the list is appended to what the string holds. The count of 3
    // covers the null entry, which is skipped without leaving a second comma.
    string out("x");
    FormatCpuList(cpus, 3, out);
    EXPECT_EQ(out.str(), "x,0-3,8");
    string none;
    FormatCpuList(cpus, 0, none);
    // A zero or negative count adds nothing, even though the list has entries.
    FormatCpuList(cpus, -2, none);
    EXPECT_EQ(none.str(), "");
}

TEST_F(ListingText, AdapterListsAreJoinedAndCutWithAMark) {
    // A null list gives an empty text whatever the count says.
    EXPECT_STREQ(FormatAdapterReqList(nullptr, 3), "");
    AdapterReq r1, r2;
    r1.setName("net0");
    r2.setName("net1");
    r2.setUsageMode(1);
    r2.setInstances(2);
    QWQ_ADAPTER_REQ q1{}, q2{};
    q1.library_req = &r1;
    q2.library_req = &r2;
    // The leading null must not produce a comma. q1 keeps its request's default mode and instance
    // count, which show as "shared,1".
    QWQ_ADAPTER_REQ* reqs[] = {nullptr, &q1, &q2, nullptr};
    EXPECT_STREQ(FormatAdapterReqList(reqs, 0), "");
    EXPECT_STREQ(FormatAdapterReqList(reqs, 3), "(net0,shared,1),(net1,dedicated,2)");
    // "(" name ",shared,1)": 11 characters besides the name.
    for (int len : {1018, 1019, 1500}) {
        r1.setName(string(std::string(len - 11, 'n')));
        QWQ_ADAPTER_REQ* one[] = {&q1};
        std::string text = FormatAdapterReqList(one, 1);
        if (len < 1019) {
            EXPECT_EQ(text.size(), 1018u);
            EXPECT_EQ(text.back(), ')');
        } else {
            EXPECT_EQ(text.size(), 1023u);
            EXPECT_EQ(text.substr(1019), "...)");
        }
    }
}

TEST_F(ListingText, TaskInstancesNameTheirShortHost) {
    QWQ_TASK_CPU cpu{const_cast<char*>("0-3")};
    QWQ_TASK_CPU* cpus[] = {&cpu, nullptr};
    QWQ_MACH mach{};
    QWQ_TASK_INST inst{};
    inst.number = 5;
    inst.machine = &mach;
    struct Case {
        const char* name;
        bool with_cpus;
        std::string text;
    } cases[] = {
        {"node12.example.org", true, "node12:5:,0-3"},
        {"node12.example.org", false, "node12:5:"},
        {"", false, "null:5:"},
        {nullptr, false, "null:5:"},
        {"", true, "null:5:,0-3"},
    };
    for (const Case& c : cases) {
        // A null name and an empty one both show as "null"; a real one loses its domain.
        mach.name = const_cast<char*>(c.name);
        inst.cpus = c.with_cpus ? cpus : nullptr;
        inst.cpu_count = c.with_cpus ? 1 : 0;
        EXPECT_EQ(FormatTaskInstance(&inst), c.text);
    }
    std::string longName(60, 'h');
    mach.name = longName.data();
    inst.cpus = nullptr;
    // A 60-character name without a dot is cut to 47 characters plus "-", 48 in all.
    EXPECT_EQ(FormatTaskInstance(&inst), std::string(47, 'h') + "-:5:");
    inst.machine = nullptr;
    EXPECT_EQ(FormatTaskInstance(&inst), std::string("null:5:"));
    EXPECT_STREQ(FormatTaskInstance(nullptr), "");
}

TEST_F(ListingText, ListsJoinedByBlanks) {
    EXPECT_EQ(VectorStringToChar3(nullptr), nullptr);
    Vector<string> list;
    char* empty = VectorStringToChar3(&list);
    EXPECT_STREQ(empty, "");
    // The caller owns the result and frees it, even when the text is empty.
    free(empty);
    // Assigning by index to the empty list makes it grow; no insert is needed first.
    list[0] = string("A=1");
    list[1] = string("B=2");
    char* joined = VectorStringToChar3(&list);
    EXPECT_STREQ(joined, "A=1 B=2");
    free(joined);
}

}  // namespace
