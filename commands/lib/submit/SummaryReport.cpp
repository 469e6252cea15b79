/*
 * Reads history files line by line, selects the steps that match the filters and dates, and prints
 * them one by one or as tables. qwsummary runs once per file and appends what it keeps to one
 * shared store; display_lists then groups that store by each requested section and empties it. In
 * between, HistoryLines bounds the memory a line can take, keysOf names the rows a step belongs
 * to, and Row holds their sums. Calls to qwsummary must therefore come before display_lists, and
 * neither takes a lock on the shared store.
 */
#include "commands/lib/submit/SummaryReport.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "api/AccountingHistory.h"
#include "api/ApiProcess.h"
#include "api/TextFormats.h"
#include "commands/lib/frame/CommandFrame.h"
#include "commands/lib/frame/StepStatus.h"
#include "config/QwCluster.h"
#include "config/QwConfig.h"
#include "log/Log.h"

namespace {

using namespace summary_flag;

// What the files read so far kept, and how to print it.
struct Gathered {
    // Grows with each file read, and is emptied once the tables are printed.
    std::vector<HistoryRecord> records;
    // The masks are overwritten by each successful qwsummary call, so with several files the last
    // call decides how the tables look.
    int reports = RESOURCE;
    int sections = USER | GROUP | CLASS | ACCOUNT;
};

Gathered& gathered() {
    // Built on first use and kept for the life of the process; it is the link between qwsummary
    // and display_lists.
    static Gathered g;
    return g;
}

std::string shortName(const std::string& host) {
    // Without a dot, find returns npos and substr yields the whole name.
    return host.substr(0, host.find('.'));
}

bool hostMatches(const HistoryRecord& r, const char* allocated, const char* qualified) {
    for (const std::string& h : r.hosts) {
        if (h == allocated || (qualified && *qualified && h == qualified)) return true;
        // The part before the first dot decides, so an option of "node1" matches a recorded
        // "node1.example" and the other way round. One matching host is enough for the step.
        if (shortName(h) == shortName(allocated)) return true;
    }
    return false;
}

bool kept(const HistoryRecord& r, const char* group, const char* unixgroup, const char* user,
          const char* className, const char* allocated, const char* qualified, const char* job) {
    // A null filter was not given and lets the record pass. Those given must all match, and apart
    // from the host they are compared exactly, including case.
    if (group && r.group != group) return false;
    if (unixgroup && r.unix_group != unixgroup) return false;
    if (user && r.owner != user) return false;
    if (className && r.class_name != className) return false;
    if (job && r.job_id != job) return false;
    if (allocated && !hostMatches(r, allocated, qualified)) return false;
    return true;
}

bool within(int64_t t, int64_t from, int64_t to) {
    // Both ends are inclusive, which suits an upper bound that is the last second of its day. A
    // time of 0 fails any lower bound that is set.
    return (from == 0 || t >= from) && (to == 0 || t <= to);
}

std::string localDate(int64_t t, const char* format) {
    time_t tt = static_cast<time_t>(t);
    struct tm local {};
    char buf[64] = "";
    // If the time cannot be converted, the buffer stays empty and so does the result.
    if (localtime_r(&tt, &local)) strftime(buf, sizeof buf, format, &local);
    return buf;
}

std::string dateTime(int64_t t) {
    // A time of 0 means the event did not happen, as for a step never dispatched; it prints as
    // blank rather than as a date in 1970.
    return t > 0 ? localDate(t, "%a %b %e %H:%M:%S %Y") : std::string();
}

// The local midnight that starts the day of t, and of the week (Sunday) of t.
int64_t dayStart(int64_t t) {
    time_t tt = static_cast<time_t>(t);
    struct tm local {};
    if (!localtime_r(&tt, &local)) return t;
    local.tm_hour = local.tm_min = local.tm_sec = 0;
    // The flag from localtime_r describes the moment t, while midnight may lie on the other side
    // of a clock change, so mktime is left to decide.
    local.tm_isdst = -1;
    return static_cast<int64_t>(mktime(&local));
}

int64_t weekStart(int64_t t) {
    time_t tt = static_cast<time_t>(t);
    struct tm local {};
    if (!localtime_r(&tt, &local)) return t;
    // The day may become 0 or negative, and mktime carries it back into the previous month.
    // Wednesday 3 January 2024 has tm_wday 3, giving day 0, which is Sunday 31 December 2023.
    local.tm_mday -= local.tm_wday;
    local.tm_hour = local.tm_min = local.tm_sec = 0;
    local.tm_isdst = -1;
    return static_cast<int64_t>(mktime(&local));
}

int64_t monthStart(int64_t t) {
    time_t tt = static_cast<time_t>(t);
    struct tm local {};
    if (!localtime_r(&tt, &local)) return t;
    local.tm_mday = 1;
    local.tm_hour = local.tm_min = local.tm_sec = 0;
    local.tm_isdst = -1;
    return static_cast<int64_t>(mktime(&local));
}

struct Section {
    int flag;
    const char* label;
};

// The order here is the order in which the tables are printed, whatever the order of the -d
// options.
const Section kSections[] = {
    {USER, "User"},       {UNIXGROUP, "UnixGroup"}, {GROUP, "Group"},   {CLASS, "Class"},
    {ACCOUNT, "Account"}, {DAY, "Day"},             {WEEK, "Week"},     {MONTH, "Month"},
    {JOBID, "JobID"},     {JOBNAME, "JobName"},     {ALLOCATED, "Allocated"},
};

// A row's key: dates sort by their time, the other names by their text.
using Key = std::pair<int64_t, std::string>;

// Returns a list because a step that ran on several hosts belongs to several rows of the Allocated
// table; the other sections give one key.
std::vector<Key> keysOf(const HistoryRecord& r, int flag) {
    switch (flag) {
        case USER: return {{0, r.owner}};
        case UNIXGROUP: return {{0, r.unix_group}};
        case GROUP: return {{0, r.group}};
        case CLASS: return {{0, r.class_name}};
        case ACCOUNT: return {{0, r.account}};
        case DAY: {
            int64_t d = dayStart(r.queue_date);
            return {{d, localDate(d, "%m/%d/%Y")}};
        }
        case WEEK: {
            int64_t w = weekStart(r.queue_date);
            return {{w, localDate(w, "%m/%d/%Y")}};
        }
        // The text alone would sort "01/2024" before "12/2023"; the time in the key's first half
        // keeps the months in order.
        case MONTH: {
            int64_t m = monthStart(r.queue_date);
            return {{m, localDate(m, "%m/%Y")}};
        }
        case JOBID: return {{0, r.job_id}};
        case JOBNAME: return {{0, r.job_name}};
        case ALLOCATED: {
            std::vector<Key> keys;
            std::set<std::string> seen;
            // A host listed twice in one record must give one key, or the step would be added
            // twice to that host's row.
            for (const std::string& h : r.hosts)
                if (seen.insert(h).second) keys.push_back({0, h});
            return keys;
        }
        default: return {};
    }
}

struct Row {
    // Holds ids rather than a count, so three steps of one job give one job and three steps.
    std::set<std::string> jobs;
    int steps = 0;
    int64_t cpu = 0;      // microseconds
    int64_t starter = 0;  // microseconds
    // The steps that ran: their count, and the sums, longest and shortest
    // of their queue, run and CPU times (seconds).
    int ran = 0;
    double queueSum = 0, runSum = 0, cpuSum = 0;
    double queueMax = 0, runMax = 0, cpuMax = 0;
    double queueMin = 0, runMin = 0, cpuMin = 0;

    void add(const HistoryRecord& r) {
        jobs.insert(r.job_id);
        ++steps;
        const int64_t c = r.step_user_us + r.step_system_us;
        cpu += c;
        starter += r.starter_user_us + r.starter_system_us;
        // A step without a dispatch time never ran. It has been counted in the job, step and CPU
        // figures above, but must stay out of the throughput figures, where its queue and run
        // times would be meaningless.
        if (r.dispatch_time <= 0) return;
        const double q = static_cast<double>(r.dispatch_time - r.queue_date);
        const double run = static_cast<double>(r.completion_date - r.dispatch_time);
        const double cs = static_cast<double>(c) / 1e6;
        // The first step that ran seeds the extremes. Starting from the initial zeros, a minimum
        // would stay at 0 for positive times.
        if (ran == 0) {
            queueMax = queueMin = q;
            runMax = runMin = run;
            cpuMax = cpuMin = cs;
        }
        ++ran;
        queueSum += q;
        runSum += run;
        cpuSum += cs;
        queueMax = std::max(queueMax, q);
        runMax = std::max(runMax, run);
        cpuMax = std::max(cpuMax, cs);
        queueMin = std::min(queueMin, q);
        runMin = std::min(runMin, run);
        cpuMin = std::min(cpuMin, cs);
    }
};

std::string seconds(double s, bool numeric) {
    // With numeric, 3661.5 is printed as "3661.50"; otherwise format_time lays out the time.
    if (numeric) {
        char buf[64];
        snprintf(buf, sizeof buf, "%.2f", s);
        return buf;
    }
    return format_time(s).str();
}

void resourceTable(const char* label, const std::map<Key, Row>& rows, const Row& total,
                   bool numeric) {
    dprintfx(3, "%-20s %6s %8s %15s %15s\n", label, "Jobs", "Steps", "Job Cpu", "Starter Cpu");
    auto row = [numeric](const std::string& name, const Row& r) {
        dprintfx(3, "%-20s %6zu %8d %15s %15s\n", name.c_str(), r.jobs.size(), r.steps,
                 seconds(static_cast<double>(r.cpu) / 1e6, numeric).c_str(),
                 seconds(static_cast<double>(r.starter) / 1e6, numeric).c_str());
    };
    for (const auto& [key, r] : rows) row(key.second, r);
    // The total is gathered separately because rows can overlap: a step on two hosts counts in two
    // Allocated rows but once in TOTAL.
    row("TOTAL", total);
    dprintfx(3, "\n");
}

enum class Kind { AVG, MAX, MIN };

void throughputTable(const char* label, Kind kind, const std::map<Key, Row>& rows,
                     const Row& total, bool numeric) {
    const char* p = kind == Kind::AVG ? "Avg" : kind == Kind::MAX ? "Max" : "Min";
    dprintfx(3, "%-20s %6s %8s %15s %15s %15s\n", label, "Jobs", "Steps",
             (std::string(p) + "QueueTime").c_str(), (std::string(p) + "RealTime").c_str(),
             (std::string(p) + "CPUTime").c_str());
    auto row = [&](const std::string& name, const Row& r) {
        // Skips a row with no step that ran, which also prevents a division by zero in the
        // averages. The rule holds for TOTAL too, so a table may consist of its heading alone.
        if (r.ran == 0) return;
        double q = 0, run = 0, c = 0;
        if (kind == Kind::AVG) {
            q = r.queueSum / r.ran;
            run = r.runSum / r.ran;
            c = r.cpuSum / r.ran;
        } else if (kind == Kind::MAX) {
            q = r.queueMax, run = r.runMax, c = r.cpuMax;
        } else {
            q = r.queueMin, run = r.runMin, c = r.cpuMin;
        }
        // The Steps column shows the steps that ran, the same number the averages are divided by,
        // and not the full step count of the resource table.
        dprintfx(3, "%-20s %6zu %8d %15s %15s %15s\n", name.c_str(), r.jobs.size(), r.ran,
                 seconds(q, numeric).c_str(), seconds(run, numeric).c_str(),
                 seconds(c, numeric).c_str());
    };
    for (const auto& [key, r] : rows) row(key.second, r);
    row("TOTAL", total);
    dprintfx(3, "\n");
}

void longRecord(const HistoryRecord& r, int detail, bool numeric) {
    std::string hosts;
    for (const std::string& h : r.hosts) hosts += (hosts.empty() ? "" : ",") + h;
    // GetStepStatus wants these two counters, but their values are not used here.
    int active = 0, idle = 0;
    dprintfx(3, "=============== Job Step %s ===============\n", r.step_id.c_str());
    dprintfx(3, "           Job Name: %s\n", r.job_name.c_str());
    dprintfx(3, "              Owner: %s\n", r.owner.c_str());
    dprintfx(3, "         Unix Group: %s\n", r.unix_group.c_str());
    dprintfx(3, "  Quernwright Group: %s\n", r.group.c_str());
    dprintfx(3, "              Class: %s\n", r.class_name.c_str());
    dprintfx(3, "            Account: %s\n", r.account.c_str());
    dprintfx(3, "             Status: %s\n", GetStepStatus(r.state, 0, 1, &active, &idle, string()));
    dprintfx(3, "         Queue Date: %s\n", dateTime(r.queue_date).c_str());
    dprintfx(3, "      Dispatch Time: %s\n", dateTime(r.dispatch_time).c_str());
    dprintfx(3, "    Completion Date: %s\n", dateTime(r.completion_date).c_str());
    dprintfx(3, "    Completion Code: %d\n", r.exit_code);
    dprintfx(3, "    Allocated Hosts: %s\n", hosts.c_str());
    dprintfx(3, "            Job Cpu: %s\n",
             seconds(static_cast<double>(r.step_user_us + r.step_system_us) / 1e6, numeric).c_str());
    // Bit 1 of detail is what -x sets; it splits the step's CPU time into user and system and adds
    // the starter's.
    if (detail & 1) {
        dprintfx(3, "     Step User Time: %s\n",
                 seconds(static_cast<double>(r.step_user_us) / 1e6, numeric).c_str());
        dprintfx(3, "   Step System Time: %s\n",
                 seconds(static_cast<double>(r.step_system_us) / 1e6, numeric).c_str());
        dprintfx(3, "        Starter Cpu: %s\n",
                 seconds(static_cast<double>(r.starter_user_us + r.starter_system_us) / 1e6,
                         numeric)
                     .c_str());
    }
    dprintfx(3, "\n");
}

// The longest history line read: a record of a step with many machines is
// some kilobytes; anything past this is no record, and is skipped without
// being held.
constexpr size_t kMaxHistoryLine = 1 << 20;

// Lines of a history file, each at most kMaxHistoryLine bytes long. The
// file is opened without waiting (a FIFO or a device would hold the command
// forever) and read only when it is a regular file.
class HistoryLines {
  public:
    // The object owns the descriptor, so qwsummary can return at any point without closing it.
    // This also covers an open that succeeds and is then refused for the file's type.
    ~HistoryLines() {
        if (fd_ >= 0) ::close(fd_);
    }
    // False with *why (errno's text, or what the file is instead).
    bool open(const std::string& path, std::string* why) {
        // O_NOCTTY keeps a terminal device from becoming the controlling terminal, and O_CLOEXEC
        // keeps the descriptor out of programs started later.
        fd_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd_ < 0) {
            *why = strerror(errno);
            return false;
        }
        struct stat sb;
        // Examines the open descriptor and not the path, so the answer is about the very file that
        // will be read, even if the name is changed meanwhile.
        if (::fstat(fd_, &sb) != 0) {
            *why = strerror(errno);
            return false;
        }
        if (!S_ISREG(sb.st_mode)) {
            *why = "it is not a regular file";
            return false;
        }
        const int flags = ::fcntl(fd_, F_GETFL);
        // The flag was needed for the open alone. A failure to clear it is ignored, as the file is
        // known to be a regular one by now.
        if (flags >= 0) ::fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK);
        return true;
    }
    // The next line (without its end) into line: 1; 0 at the end; -1 on a
    // read error. *tooLong says the line was longer than the bound (line is
    // then empty: its bytes were passed over).
    int next(std::string& line, bool* tooLong) {
        line.clear();
        *tooLong = false;
        // Tells a last line without a newline from the real end of the file. For "a\nb" the calls
        // return 1 with "a", 1 with "b", and then 0.
        bool any = false;
        for (;;) {
            // Everything in the buffer has been handed out; this is also the state before the
            // first read. Bytes left after a newline stay in place for the next call.
            if (at_ == buf_.size()) {
                buf_.resize(64 * 1024);
                ssize_t n;
                // A read interrupted by a signal before it got any data is simply repeated.
                while ((n = ::read(fd_, buf_.data(), buf_.size())) < 0 && errno == EINTR) {
                }
                // The buffer no longer holds valid file data at this point, so the caller must
                // stop after -1.
                if (n < 0) return -1;
                buf_.resize(static_cast<size_t>(n));
                at_ = 0;
                if (n == 0) return any ? 1 : 0;
            }
            any = true;
            const char* start = buf_.data() + at_;
            const size_t left = buf_.size() - at_;
            const char* end = static_cast<const char*>(memchr(start, '\n', left));
            // Without a newline, the rest of the buffer is taken and the loop reads on. If reads
            // fill the buffer, a first line of 100000 bytes arrives as 65536 bytes and then 34464.
            const size_t take = end ? static_cast<size_t>(end - start) : left;
            if (!*tooLong) {
                // Checked before appending, so the line never grows past the bound. Once it is
                // exceeded, bytes are still consumed up to the newline, which lets the following
                // call start at a proper line.
                if (line.size() + take > kMaxHistoryLine) {
                    *tooLong = true;
                    line.clear();
                    line.shrink_to_fit();
                } else {
                    line.append(start, take);
                }
            }
            at_ += take;
            if (end) {
                // Steps over the newline, which is not part of the line returned.
                ++at_;
                return 1;
            }
        }
    }

  private:
    int fd_ = -1;
    std::string buf_;
    size_t at_ = 0;
};

std::string localHistory() {
    // Only the local history file needs the configuration.
    ApiProcess::create(1);
    // Without a configuration the result is an empty path, which qwsummary reports as an error.
    QwCluster* c = ApiProcess::theConfig ? ApiProcess::theConfig->cluster() : nullptr;
    return c ? c->history_file() : std::string();
}

}  // namespace

int qwsummary(const char* file, int detail, const char* group, const char* unixgroup,
              const char* user, const char* className, const char* allocated,
              const char* allocatedQualified, const char* job, int reportFlags, int sectionFlags,
              const int64_t* dateBounds, int longForm) {
    const std::string path = file && *file ? std::string(file) : localHistory();
    if (path.empty()) {
        dprintfx(FRAME_ERROR, 202, 5, "%1$s: No history file is configured (HISTORY).\n", MyName);
        return -1;
    }
    HistoryLines in;
    std::string why;
    if (!in.open(path, &why)) {
        dprintfx(FRAME_ERROR, 202, 6, "%1$s: Unable to open the history file %2$s: %3$s.\n", MyName,
                 path.c_str(), why.c_str());
        return -1;
    }
    // Steps are held here until the whole file has been read, because the date test needs all
    // steps of a job, and because a read error must leave the shared store untouched.
    std::vector<HistoryRecord> selected;
    std::string line;
    int number = 0;
    int rc;
    bool tooLong = false;
    while ((rc = in.next(line, &tooLong)) == 1) {
        // Counts skipped and empty lines as well, so that the number in a message is the line's
        // real position in the file.
        ++number;
        if (tooLong) {
            dprintfx(0x83, 202, 8,
                     "%1$s: Line %2$d of %3$s is longer than %4$d bytes and is no history record; "
                     "skipped.\n",
                     MyName, number, path.c_str(), static_cast<int>(kMaxHistoryLine));
            continue;
        }
        if (line.empty()) continue;
        // A fresh record for each line keeps values of an earlier line from showing through; it
        // also makes the move below harmless.
        HistoryRecord r;
        if (!parse_history_record(line, &r)) {
            // A record cut short (its writer stopped in mid-line) spoils only itself.
            dprintfx(0x83, 202, 7, "%1$s: Line %2$d of %3$s is not a history record; skipped.\n",
                     MyName, number, path.c_str());
            continue;
        }
        if (kept(r, group, unixgroup, user, className, allocated, allocatedQualified, job))
            selected.push_back(std::move(r));
    }
    if (rc < 0) {
        dprintfx(FRAME_ERROR, 202, 6, "%1$s: Unable to open the history file %2$s: %3$s.\n", MyName,
                 path.c_str(), strerror(errno));
        return -1;
    }
    // A job is kept whole when one of its steps falls within the dates.
    std::set<std::string> jobs;
    // One step must meet both ranges by itself. If a job's steps completed on 31 January and 2
    // February and -e starts at 1 February, the second step admits the job and both are reported.
    // Steps refused by the other filters have no say, and each file is judged on its own.
    for (const HistoryRecord& r : selected)
        if (within(r.queue_date, dateBounds[0], dateBounds[1]) &&
            within(r.completion_date, dateBounds[2], dateBounds[3]))
            jobs.insert(r.job_id);
    Gathered& g = gathered();
    g.reports = reportFlags;
    g.sections = sectionFlags;
    for (HistoryRecord& r : selected) {
        if (!jobs.count(r.job_id)) continue;
        // Printing comes before the move, which leaves the record's strings without a dependable
        // value.
        if (longForm) longRecord(r, detail, reportFlags & NUMERIC);
        g.records.push_back(std::move(r));
    }
    return 0;
}

void display_lists() {
    Gathered& g = gathered();
    const bool numeric = g.reports & NUMERIC;
    // numeric only says how times are shown: the report is then the default.
    if ((g.reports & ~NUMERIC) == 0) g.reports |= RESOURCE;
    for (const Section& s : kSections) {
        if (!(g.sections & s.flag)) continue;
        std::map<Key, Row> rows;
        Row total;
        for (const HistoryRecord& r : g.records) {
            // Added once per step, outside the loop over keys, so that a step with several hosts
            // does not inflate the total.
            total.add(r);
            for (const Key& k : keysOf(r, s.flag)) rows[k].add(r);
        }
        if (g.reports & RESOURCE) resourceTable(s.label, rows, total, numeric);
        if (g.reports & AVG_THROUGHPUT) throughputTable(s.label, Kind::AVG, rows, total, numeric);
        if (g.reports & MAX_THROUGHPUT) throughputTable(s.label, Kind::MAX, rows, total, numeric);
        if (g.reports & MIN_THROUGHPUT) throughputTable(s.label, Kind::MIN, rows, total, numeric);
    }
    // The records are released so that a later round of qwsummary calls starts from nothing; the
    // masks stay until the next call replaces them.
    g.records.clear();
}
