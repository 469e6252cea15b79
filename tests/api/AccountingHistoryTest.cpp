// The accounting history's record line: what is written reads back the
// same, texts with tabs, line ends and backslashes among them, and a line
// of another form, cut short or with a field that is no number is refused.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "api/AccountingHistory.h"

namespace {

HistoryRecord sample() {
    HistoryRecord r;
    r.job_id = "node01.7";
    r.step_id = "node01.7.0";
    r.job_name = "a\tname with \\ and\nline";
    r.owner = "alice";
    r.unix_group = "staff";
    r.group = "No_Group";
    r.class_name = "small";
    r.account = "";
    r.queue_date = 1796083200;
    r.dispatch_time = 1796086800;
    r.completion_date = 1796090400;
    r.state = 8;
    r.exit_code = -3;
    r.hosts = {"node02", "node03.example.com"};
    r.step_user_us = INT64_MAX;
    r.step_system_us = 250;
    r.starter_user_us = 7;
    r.starter_system_us = 0;
    return r;
}

TEST(AccountingHistory, ARecordReadsBackAsWritten) {
    const HistoryRecord r = sample();
    const std::string line = format_history_record(r);
    ASSERT_EQ(line.back(), '\n');
    EXPECT_EQ(line.find('\n'), line.size() - 1) << "one line";
    HistoryRecord back;
    ASSERT_TRUE(parse_history_record(line.substr(0, line.size() - 1), &back));
    EXPECT_EQ(back.job_name, r.job_name);
    EXPECT_EQ(back.hosts, r.hosts);
    EXPECT_EQ(back.exit_code, -3);
    EXPECT_EQ(back.completion_date, r.completion_date);
    EXPECT_EQ(back.step_user_us, INT64_MAX);
    EXPECT_EQ(back.account, "");
    HistoryRecord none = sample();
    none.hosts.clear();
    std::string l2 = format_history_record(none);
    ASSERT_TRUE(parse_history_record(l2.substr(0, l2.size() - 1), &back));
    EXPECT_TRUE(back.hosts.empty());
}

TEST(AccountingHistory, LinesOfAnotherShapeAreRefused) {
    std::string line = format_history_record(sample());
    line.pop_back();
    const std::string cases[] = {
        "",
        "2" + line.substr(1),                      // another form
        line.substr(0, line.rfind('\t')),          // a field short
        line + "\t0",                              // a field more
        line.substr(0, line.size() - 1) + "x",     // no number
        line.substr(0, line.find("a\\tname")) + "\\q" + line.substr(line.find("a\\tname")),
        line + "\\",                               // an escape cut short
    };
    for (const std::string& c : cases) {
        HistoryRecord r;
        EXPECT_FALSE(parse_history_record(c, &r)) << c;
    }
}

}  // namespace
