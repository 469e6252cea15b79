/*
 * Turns the category words of -f and -r into bits and prints machine records by those bits.
 * ReadUserFormatList checks each word through CheckUserFormat against one table that ties a name
 * to its bit and its dispRecs column, and value() later renders a bit for a record. The table
 * listing depends on order: Set_F_FORMAT_Flags has to see the records before
 * init_default_disp_recs sets the widths, and the widening and heading calls of
 * DisplayUser_F_Format come before its rows. The raw listing uses no column widths.
 */
#include "commands/lib/status/StatusCustom.h"

#include <cstring>

#include "commands/lib/frame/CommandFrame.h"
#include "commands/lib/frame/DisplayRecord.h"
#include "commands/lib/status/Status.h"
#include "commands/lib/status/StatusListing.h"
#include "commands/lib/status/StatusRecords.h"
#include "log/Log.h"

namespace qwstatus {

int F_FORMAT_load_avg_large = 0;
int F_FORMAT_virt_mem_64 = 0;
int F_FORMAT_real_mem_64 = 0;
int F_FORMAT_exe_disk_64 = 0;

namespace {

// The categories, their bits and their columns (dispRecs 20 to 38).
struct Category {
    const char* name;
    int bit;
    int column;
};

// The column numbers must stay in step with rows 20 to 38 of kRows in StatusListing.cpp, and the
// bits with the cases of value(). No entry has 0x1000, so a bit can't be worked out from its
// position.
constexpr Category kCategories[] = {
    {"n", 0x1, 20},        {"sca", 0x2, 21},     {"sta", 0x4, 22},      {"scs", 0x8, 23},
    {"sts", 0x10, 24},     {"inq", 0x20, 25},    {"act", 0x40, 26},     {"r", 0x80, 27},
    {"l", 0x100, 28},      {"i", 0x200, 29},     {"o", 0x400, 30},      {"a", 0x800, 31},
    {"v", 0x2000, 32},     {"m", 0x4000, 33},    {"d", 0x8000, 34},     {"mt", 0x10000, 35},
    {"cpu", 0x20000, 36},  {"cm", 0x40000, 37},  {"X", 0x80000, 38},
};

const Category* categoryOf(int bit) {
    for (const Category& c : kCategories)
        if (c.bit == bit) return &c;
    return nullptr;
}

const char* text(const char* t) {
    return t ? t : "";
}

// -1 for a negative value, else at most limit.
int64_t z_imax64(int64_t value, int64_t limit) {
    return value < 0 ? -1 : value < limit ? value : limit;
}

// A memory or disk amount of the custom listing: 64-bit once its column is wide.
std::string amount(int64_t value, int wide) {
    if (wide) return qw_format("%lld", static_cast<long long>(z_imax64(value, INT64_MAX)));
    // The cap comes before the cast, so the result fits an int: 3000000000 prints as 2147483647
    // and -5 as -1.
    return qw_format("%d", static_cast<int>(z_imax64(value, 2147483647)));
}

std::string loadAverage(double value, bool raw) {
    // With the flag set or in raw output 1234.5 prints as 1.23e+03, otherwise as 1234.50. Loads up
    // to 999.99 keep two decimals either way.
    const bool large = raw || F_FORMAT_load_avg_large;
    return qw_format(large && value > 999.99 ? "%.2e" : "%.2f", value);
}

// The value of a category for a record, as -f (raw false) or -r shows it.
std::string value(int bit, const MACH_STATUS_SHORT& r, bool raw) {
    auto count = [raw](int v) { return qw_format("%d", raw ? v : p_imax(v, 999999)); };
    switch (bit) {
        case 0x1: return text(r.name);
        case 0x2: return qw_format("%d", r.schedd_avail);
        case 0x4: return qw_format("%d", r.startd_avail);
        case 0x8: return raw ? text(r.schedd_state) : ShortenState(r.schedd_state);
        case 0x10: return raw ? text(r.startd_state) : ShortenState(r.startd_state);
        case 0x20: return count(r.jobs_in_queue);
        case 0x40: return count(r.jobs_dispatched);
        case 0x80: return count(r.running_tasks);
        case 0x100: return loadAverage(r.load_avg, raw);
        case 0x200: return qw_format("%d", raw ? r.keyboard_idle : p_imax(r.keyboard_idle, 9999));
        case 0x400: return text(r.opsys);
        case 0x800: return text(r.arch);
        case 0x2000:
            // Raw output keeps a negative amount as stored, where the table shows -1 through
            // amount().
            return raw ? qw_format("%lld", static_cast<long long>(r.free_vmemory))
                       : amount(r.free_vmemory, F_FORMAT_virt_mem_64);
        case 0x4000:
            return raw ? qw_format("%lld", static_cast<long long>(r.memory))
                       : amount(r.memory, F_FORMAT_real_mem_64);
        case 0x8000:
            return raw ? qw_format("%lld", static_cast<long long>(r.free_disk))
                       : amount(r.free_disk, F_FORMAT_exe_disk_64);
        case 0x10000: return qw_format("%d", raw ? r.max_tasks : z_imax(r.max_tasks, 9999));
        case 0x20000: return qw_format("%d", raw ? r.cpus : z_imax(r.cpus, 9999));
        case 0x40000: return qw_format("%d", r.custom_metric);
        case 0x80000: return text(r.cluster_name);
        default: return "";
    }
}

}  // namespace

// The match is exact and minds case, so "x" does not find "X". The bit is stored before the
// duplicate scan, so it is filled in for -2 as well.
int CheckUserFormat(const char* name, const std::vector<int>& chosen, int count, int* bit) {
    *bit = -1;
    for (const Category& c : kCategories) {
        if (std::strcmp(c.name, name) != 0) continue;
        *bit = c.bit;
        for (int i = 0; i < count && i < static_cast<int>(chosen.size()); ++i)
            if (chosen[i] == c.bit) return -2;
        return 0;
    }
    return -1;
}

bool ReadUserFormatList(const std::vector<std::string>& words, std::vector<int>& chosen) {
    chosen.clear();
    for (const std::string& w : words) {
        // Words without a leading "%" are passed over without a message. A lone "%" goes on as an
        // empty name, which matches no category and fails.
        if (w.empty() || w[0] != '%') continue;
        int bit = -1;
        const int rc = CheckUserFormat(w.c_str() + 1, chosen, static_cast<int>(chosen.size()), &bit);
        if (rc == -1) {
            dprintfx(0x83, 15, 88,
                     "%1$s: 7430-296 An invalid category associated with -f or -r option has been "
                     "specified.\n",
                     MyName);
            return false;
        }
        if (rc == -2) {
            dprintfx(0x83, 15, 85,
                     "%1$s: 7430-293 A duplicate category associated with -f or -r option has "
                     "been specified.\n",
                     MyName);
            return false;
        }
        // Added only after the check against the earlier bits, so the list holds no repeats: %n %r
        // gives 0x1, 0x80, the order in which the values print.
        chosen.push_back(bit);
    }
    if (chosen.empty()) {
        dprintfx(0x83, 15, 88,
                 "%1$s: 7430-296 An invalid category associated with -f or -r option has been "
                 "specified.\n",
                 MyName);
        return false;
    }
    return true;
}

void Set_F_FORMAT_Flags(MACH_STATUS_SHORT** records, int count) {
    for (int i = 0; i < count; ++i) {
        const MACH_STATUS_SHORT* r = records[i];
        if (!r) continue;
        // One record beyond a limit is enough to widen the column for the whole listing. An amount
        // of exactly 2147483647 still counts as narrow.
        if (r->load_avg > 999.99 || r->load_avg < -999.99) F_FORMAT_load_avg_large = 1;
        if (r->free_vmemory > 2147483647) F_FORMAT_virt_mem_64 = 1;
        if (r->memory > 2147483647) F_FORMAT_real_mem_64 = 1;
        if (r->free_disk > 2147483647) F_FORMAT_exe_disk_64 = 1;
    }
}

void DisplayUser_F_Format(int type, const std::vector<int>& chosen, MACH_STATUS_SHORT* record) {
    if (type == 8) {
        if (!record) return;
        // Both columns are fitted whether or not their categories were chosen; an unchosen one is
        // simply not printed.
        resize_disp_rec(&dispRecs[20], text(record->name));
        resize_disp_rec(&dispRecs[38], text(record->cluster_name));
        return;
    }
    // The heading needs no record, a row does, and other types print nothing.
    if (type != 1 && (type != 4 || !record)) return;
    std::string line;
    for (size_t i = 0; i < chosen.size(); ++i) {
        const Category* c = categoryOf(chosen[i]);
        if (!c) continue;
        DISPLAY_RECORD* rec = &dispRecs[c->column];
        string piece;
        if (type == 1) {
            const char* heading = qw_catgets(rec->set, rec->number, rec->heading);
            // Fitting the column before printing leaves room for a longer catalogue heading and
            // gives the later rows the same width.
            resize_disp_rec(rec, heading);
            print_with_width(piece, rec, heading, 0);
        } else {
            print_with_width(piece, rec, value(c->bit, *record, false).c_str(), 0);
        }
        if (i > 0) line += " ";
        line += piece.str();
    }
    printLine(line);
}

void DisplayUser_R_Format(const std::vector<int>& chosen, MACH_STATUS_SHORT* record) {
    if (!record || chosen.empty()) return;
    std::string line;
    for (size_t i = 0; i < chosen.size(); ++i) {
        std::string v = value(chosen[i], *record, true);
        // The limit holds for each value, not for the joined line.
        if (v.size() > 1023) v.resize(1023);
        if (i > 0) line += "!";
        line += v;
    }
    printLine(line);
}

}  // namespace qwstatus
