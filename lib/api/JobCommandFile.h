// The job command file: the text a user writes to describe a job, and the
// job record it becomes. The format is docs/job-command-file.md: lines of
// "keyword = value", "[step NAME]" lines that open the job's steps, and the
// keywords before the first step line, which every step takes unless it
// gives its own. A file without step lines is a job of one step.
//
// Reading never half-builds a job: a fault anywhere refuses the whole file
// with a reason that names the file, the line and the keyword.
#pragma once

#include <string>

class Job;

class JobCommandFile {
  public:
    // Bounds of what a file may hold.
    static constexpr size_t kMaxFileBytes = 1 << 20;
    static constexpr size_t kMaxLineBytes = 65536;
    static constexpr int kMaxSteps = 1000;

    // What went wrong.
    enum Fault { NONE = 0, UNREADABLE = 1, INVALID = 2 };

    // The job the text describes, a new record without id, schedd or owner
    // (the submission gives them), each step numbered from 0 in file order
    // and the text kept as written. Null with *why ("file:line: keyword:
    // reason") when the text is not a job command file.
    static Job* parse(const std::string& fileName, const std::string& text, std::string* why);

    // Reads the file (at most kMaxFileBytes) and parses it. Null with *fault
    // and *why set when it cannot be read or is not a job command file.
    static Job* read(const std::string& path, Fault* fault, std::string* why);

    // The file's forms of two keywords, for the requests that take the same
    // texts: a start date ("YYYY-MM-DD HH:MM[:SS]", local time) as seconds
    // since the epoch, and a time limit ("hard[,soft]"; the soft one the
    // hard one when not given, never above it) as seconds, -1 unlimited.
    // False (for the limit with *why) when the text is not of the form.
    static bool readStartDate(const std::string& text, int64_t* when);
    static bool readTimeLimit(const std::string& text, int64_t* hard, int64_t* soft,
                              std::string* why);
};
