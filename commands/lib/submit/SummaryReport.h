// The accounting report qwsummary prints: the ended steps of history files
// (lib/api/AccountingHistory.h) that a selection keeps, summed per section
// (user, group, class, account, UNIX group, day, week, month, job, job
// name, allocated host) into the tables of the reports asked for (the CPU
// usage of every step; the average, longest and shortest queue, run and
// CPU times of the steps that ran), or, in the long form, each record in
// full. The tables gather over every file read until display_lists prints
// them.
#pragma once

#include <cstdint>

namespace summary_flag {
// Reports (-r).
constexpr int NUMERIC = 1;
constexpr int RESOURCE = 2;
constexpr int AVG_THROUGHPUT = 4;
constexpr int MAX_THROUGHPUT = 8;
constexpr int MIN_THROUGHPUT = 16;
// Sections (-d).
constexpr int USER = 1;
constexpr int GROUP = 2;
constexpr int CLASS = 4;
constexpr int ACCOUNT = 8;
constexpr int UNIXGROUP = 16;
constexpr int DAY = 32;
constexpr int WEEK = 64;
constexpr int MONTH = 128;
constexpr int JOBID = 256;
constexpr int JOBNAME = 512;
constexpr int ALLOCATED = 1024;
}  // namespace summary_flag

// Reads one history file into the report (file empty: the local machine's
// HISTORY of the configuration). The texts select (null: any); the date
// bounds are queue date from, to, completion date from, to (0: no bound);
// a job is kept whole when one of its steps falls within them. With
// longForm each kept record is printed at once, with detail & 1 its CPU
// times split. -1 (the reason told) when the file cannot be read.
int qwsummary(const char* file, int detail, const char* group, const char* unixgroup,
              const char* user, const char* className, const char* allocated,
              const char* allocatedQualified, const char* job, int reportFlags, int sectionFlags,
              const int64_t* dateBounds, int longForm);
// Prints the tables gathered so far, and forgets them.
void display_lists();
