// The accounting history: the record a schedd appends to its history file
// (HISTORY) for each job step that has ended, and that qwsummary reads.
//
// A file is text, one record a line: the form's number (1), then the
// fields below in order, each after a tab. A tab, a line end or a
// backslash inside a text is written as \t, \n or \\. Times are seconds
// since 1970, CPU times microseconds; the hosts are the step's machines
// joined by ",". A reader skips a line of another form or number of fields.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct HistoryRecord {
    std::string job_id;   // "host.jobid"
    std::string step_id;  // "host.jobid.stepid"
    std::string job_name;
    std::string owner;
    std::string unix_group;
    std::string group;  // the step's Quernwright group
    std::string class_name;
    std::string account;
    int64_t queue_date = 0;
    int64_t dispatch_time = 0;    // 0: the step never ran
    int64_t completion_date = 0;  // when it ended
    int state = 0;                // the state it ended in
    int exit_code = 0;
    std::vector<std::string> hosts;
    int64_t step_user_us = 0;
    int64_t step_system_us = 0;
    int64_t starter_user_us = 0;
    int64_t starter_system_us = 0;
};

// The record's line, with its line end.
std::string format_history_record(const HistoryRecord& r);
// False when the line (without its line end) is not a record of this form.
bool parse_history_record(const std::string& line, HistoryRecord* out);
// Appends the record's line to the file (made with mode 0644 when it does
// not exist) in one write; false with the reason when it cannot.
bool append_history_record(const std::string& path, const HistoryRecord& r, std::string* why);
