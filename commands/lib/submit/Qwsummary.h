// qwsummary: the accounting summary of the history files of finished jobs
// (the local history file when none is named), by user, group, class and
// the other sections asked for, for the jobs the options select.
//
//   qwsummary [-?] [-H] [-v] [-x] [-l] [-s <date> [to <date>]] [-e <date> [to <date>]]
//             [-g group] [-G unixgroup] [-a allocated] [-r report] [-j host.jobid]
//             [-d section] [-c class] [-u user] [filelist]
#pragma once

#include <cstdint>
#include <string>

// A date word of the command line: MM/DD/YYYY, MM/DD/YY (local time, at
// the start of the day, or its last second with endOfDay) or a number of
// seconds since 1970. -1 when the word is none of these.
int64_t summary_date(const std::string& word, bool endOfDay);

int qwsummary_main(int argc, char** argv);
