/*
 * Formats machine and adapter records for the listings and keeps the column table that the other
 * listings of this directory use too. The tabular functions take a type that selects widening,
 * heading, separator or row, and the long ones print a separator for a null record. Widths live in
 * the shared dispRecs, so the order of calls matters: the wide flags are set first,
 * init_default_disp_recs applies them, widening and headings may then enlarge columns, and rows
 * come last. Printing a machine name can raise some_startd_is_down, which DisplayResourceFootnotes
 * reads afterwards.
 */
#include "commands/lib/status/StatusListing.h"

#include <strings.h>

#include <ctime>
#include <string>

#include "api/TextFormats.h"
#include "commands/lib/frame/CommandFrame.h"
#include "commands/lib/status/Status.h"
#include "commands/lib/status/StatusCustom.h"
#include "commands/lib/status/StatusRecords.h"
#include "log/Log.h"

namespace qwstatus {

// Columns 0 to 9 belong to the short listing, 10 to 14 to the Kestrane row, 15 and 16 to machine
// resources, 17 to 19 to floating resources and 20 to 38 to the custom listing. They hold no
// usable headings or widths until init_default_disp_recs has run.
DISPLAY_RECORD dispRecs[39];
// Raised by Set_ShortFormat_Flags and not lowered again here.
int ShortFormat_wide = 0;

namespace {

struct Row {
    const char* heading;
    int number;
    int width;
};

// Each row gives a default heading, its message number in catalogue set 15 and a width. The
// position is the dispRecs index that callers write as a literal number, so inserting or moving a
// row would shift their columns.
constexpr Row kRows[39] = {
    {"Name", 213, 25},          {"Schedd", 214, 6},      {"InQ", 215, 4},
    {"Act", 216, 3},            {"Startd", 217, 6},      {"Run", 218, 3},
    {"LdAvg", 219, 5},          {"Idle", 220, 4},        {"Arch", 221, 9},
    {"OpSys", 222, 9},          {"Name", 213, 12},       {"Base Partitions", 223, 13},
    {"c-nodes", 224, 10},       {"InQ", 215, 3},         {"Run", 218, 3},
    {"Machine", 225, 30},       {"Consumable Resource(Available, Total)", 226, -49},
    {"Floating Resource", 228, 30}, {"Available", 229, 13}, {"Total", 230, 13},
    {"Name", 56, 25},           {"ScA", 57, 4},          {"StA", 58, 4},
    {"Schedd", 59, 8},          {"Startd", 60, 8},       {"InQ", 61, 7},
    {"Act", 62, 7},             {"Run", 63, 7},          {"LdAvg", 64, 7},
    {"Idle", 65, 5},            {"OpSys", 66, 8},        {"Arch", 67, 8},
    {"FreeVMemory", 68, 12},    {"Memory", 69, 12},      {"FreeDisk", 70, 12},
    {"MaxT", 71, 5},            {"Cpus", 72, 5},         {"CustMetric", 73, 12},
    {"ClusterName", 149, 12},
};

constexpr const char* kSeparator =
    "===============================================================================\n";

std::string loadAverage(double value) {
    double v = p_dmax(value, 99999);
    // Decimals are dropped to stay within the 5 columns: 12.5 prints as 12.50, 123.4 as 123.4 and
    // 1234.6 as 1235. The limits lie just below 100 and 1000 because rounding could add a digit:
    // 99.996 with two decimals would be 100.00.
    const char* format = v < 99.99 ? "%.2f" : v < 999.9 ? "%.1f" : "%.0f";
    return qw_format(format, v);
}

// The machine name of the resource and MCM tables, with "#" when its startd is down.
std::string decoratedName(MACH_STATUS_SHORT* r) {
    std::string name = r->name ? r->name : "";
    if (r->startd_avail) {
        // Without W_option a name is kept to 30 characters, the default width of the Machine
        // column: 31 or more become the first 29 plus "-".
        if (W_option || name.size() < 31) return name;
        return name.substr(0, 29) + "-";
    }
    // This raises the footnote flag as a side effect, so a caller that only measures the name has
    // to restore it.
    some_startd_is_down = 1;
    if (W_option || name.size() < 30) return name + "#";
    // Two characters go to the cut mark and the "#", so a 35-character name keeps its first 28.
    return name.substr(0, 28) + "-#";
}

const char* text(const char* t) {
    return t ? t : "";
}

std::string withUnit(int64_t value, const char* unit) {
    return std::to_string(value) + unit;
}

// A large-page amount: size times count, abbreviated.
std::string pages(int64_t size, int64_t count) {
    // A negative size counts as 0 and a negative count gives "0", so a negative amount is not
    // passed on for abbreviation.
    if (size < 0) size = 0;
    if (count < 0) return "0";
    string out;
    AbbreviatedByteFormat3(out, size * count);
    return out.str();
}

std::string localTime(int when) {
    // A time of zero or less means there is none to show, and the field stays empty instead of
    // giving a date around 1970.
    if (when <= 0) return "";
    time_t t = when;
    struct tm local {};
    localtime_r(&t, &local);
    char buf[64];
    // The layout is that of "Mon Jan  5 09:07:03 2009", in the local time zone; %e pads a
    // one-digit day with a blank.
    strftime(buf, sizeof buf, "%a %b %e %H:%M:%S %Y", &local);
    return buf;
}

}  // namespace

void printLine(const std::string& line) {
    // The line is passed as an argument and not as the format, so a "%" inside a value is printed
    // as it is.
    dprintfx(0x83, 15, 6, "%1$s\n", line.c_str());
}

// The record's heading from the catalogue, widened to and printed in its column.
std::string heading(DISPLAY_RECORD* rec) {
    const char* text = qw_catgets(rec->set, rec->number, rec->heading);
    // The width is changed in the shared record, so rows printed afterwards line up with a longer
    // catalogue heading.
    resize_disp_rec(rec, text);
    string out;
    print_with_width(out, rec, text, 0);
    return out.str();
}

// Unlike heading(), this does not widen the record, so fitting it to the values has to happen
// beforehand. The short listing passes 1 for its counts and 0 for text.
std::string column(DISPLAY_RECORD* rec, const std::string& value, int right) {
    string out;
    print_with_width(out, rec, value.c_str(), right);
    return out.str();
}

void init_default_disp_recs() {
    // Starts every column afresh, which discards earlier widening. Call it before any
    // resize_disp_rec, and after the flags tested below have been set.
    for (int i = 0; i < 39; ++i) set_disp_rec(&dispRecs[i], kRows[i].heading, 15, kRows[i].number, kRows[i].width);
    if (ShortFormat_wide) {
        // The three counts InQ, Act and Run get 6 columns, enough for the 999999 that
        // DisplayShortFormat gives as their limit.
        dispRecs[2].width = 6;
        dispRecs[3].width = 6;
        dispRecs[5].width = 6;
    }
    if (F_FORMAT_load_avg_large) dispRecs[28].width = 11;
    // 20 columns hold the 19 digits of the largest signed 64-bit value.
    if (F_FORMAT_virt_mem_64) dispRecs[32].width = 20;
    if (F_FORMAT_real_mem_64) dispRecs[33].width = 20;
    if (F_FORMAT_exe_disk_64) dispRecs[34].width = 20;
}

void Set_ShortFormat_Flags(MACH_STATUS_SHORT** records, int count) {
    for (int i = 0; i < count; ++i) {
        MACH_STATUS_SHORT* r = records[i];
        // The limits follow from the default widths: InQ has 4 columns and overflows beyond 9999,
        // while Act and Run have 3 and overflow from 1000 on. A single such machine widens all
        // three for the whole listing.
        if (r && (r->jobs_in_queue > 9999 || r->jobs_dispatched >= 1000 || r->running_tasks >= 1000))
            ShortFormat_wide = 1;
    }
}

const char* ShortenState(const char* state) {
    // Names are matched without regard to case, and the short forms have at most 6 characters, the
    // default width of the Schedd and Startd columns.
    static const struct {
        const char* state;
        const char* shortName;
    } kStates[] = {
        {"Avail", "Avail"},   {"Running", "Run"},  {"Busy", "Busy"},        {"Suspend", "Suspnd"},
        {"Killed", "Kill"},   {"Checkpointing", "Ckpt"}, {"Idle", "Idle"},  {"Down", "Down"},
        {"None", "None"},     {"Flush", "Flush"},  {"Drained", "Drned"},    {"Draining", "Drning"},
        {"Reserved", "Resrvd"},
    };
    if (state)
        for (const auto& s : kStates)
            if (strcasecmp(state, s.state) == 0) return s.shortName;
    return "(\?\?\?)";
}

// Type 8 only fits the Name column to a record, 1 prints the headings and 4 a row. Passing all
// records through type 8 before the heading keeps the columns aligned.
void DisplayShortFormat(int type, MACH_STATUS_SHORT* r) {
    if (type == 8) {
        if (r) resize_disp_rec(&dispRecs[0], r->name);
        return;
    }
    std::string line;
    if (type == 1) {
        // The order of these ten columns has to match the column() calls of the row below.
        for (int i = 0; i < 10; ++i) line += (i ? " " : "") + heading(&dispRecs[i]);
        printLine(line);
        return;
    }
    if (type != 4 || !r) return;
    line += column(&dispRecs[0], text(r->name), 0);
    line += " " + column(&dispRecs[1], ShortenState(r->schedd_state), 0);
    line += " " + column(&dispRecs[2], std::to_string(p_imax(r->jobs_in_queue, 999999)), 1);
    line += " " + column(&dispRecs[3], std::to_string(p_imax(r->jobs_dispatched, 999999)), 1);
    line += " " + column(&dispRecs[4], ShortenState(r->startd_state), 0);
    line += " " + column(&dispRecs[5], std::to_string(p_imax(r->running_tasks, 999999)), 1);
    line += " " + column(&dispRecs[6], loadAverage(r->load_avg), 0);
    line += " " + column(&dispRecs[7], std::to_string(p_imax(r->keyboard_idle, 9999)), 1);
    line += " " + column(&dispRecs[8], text(r->arch), 0);
    line += " " + column(&dispRecs[9], text(r->opsys), 0);
    printLine(line);
}

void DisplayLongFormat(MACH_STATUS_LONG* r) {
    if (!r) {
        dprintfx(0x83, 15, 74, kSeparator);
        return;
    }
    // These helpers take a message number in catalogue set 15 and the default text for it. The
    // number and the conversion in the text belong together, so a field moved to another helper
    // needs a matching format.
    auto s = [](int number, const char* format, const std::string& value) {
        dprintfx(0x83, 15, number, format, value.c_str());
    };
    auto d = [](int number, const char* format, int value) { dprintfx(0x83, 15, number, format, value); };
    auto f = [](int number, const char* format, double value) { dprintfx(0x83, 15, number, format, value); };
    auto ll = [](int number, const char* format, int64_t value) {
        // The cast gives the argument exactly the type that %lld expects, whatever int64_t is on
        // the platform.
        dprintfx(0x83, 15, number, format, static_cast<long long>(value));
    };
    // Used for VirtualMemory, Total Memory and Memory, which show 0 for a negative value. Disk,
    // Tmp and FreeRealMemory print as stored.
    auto nonNegative = [](int64_t v) { return v < 0 ? 0 : v; };
    s(8, "Name                = %1$s\n", text(r->name));
    s(9, "Machine             = %1$s\n", text(r->machine));
    s(10, "Arch                = %1$s\n", text(r->arch));
    s(11, "OpSys               = %1$s\n", text(r->opsys));
    s(12, "SYSPRIO             = %1$s\n", text(r->sysprio));
    s(13, "MACHPRIO            = %1$s\n", text(r->machprio));
    s(116, "VirtualMemory       = %1$s\n", withUnit(nonNegative(r->virtual_memory), " kb"));
    s(117, "Disk                = %1$s\n", withUnit(r->disk, " kb"));
    d(16, "KeyboardIdle        = %1$d\n", r->keyboard_idle);
    s(118, "Tmp                 = %1$s\n", withUnit(r->tmp, " kb"));
    f(18, "LoadAvg             = %1$f\n", r->load_avg);
    s(19, "ConfiguredClasses   = %1$s\n", text(r->configured_classes));
    s(20, "AvailableClasses    = %1$s\n", text(r->available_classes));
    s(21, "DrainingClasses     = %1$s\n", text(r->draining_classes));
    s(22, "DrainedClasses      = %1$s\n", text(r->drained_classes));
    s(23, "Pool                = %1$s\n", text(r->pool));
    s(92, "FabricConnectivity  = %1$s\n", text(r->fabric_connectivity));
    s(24, "Adapter             = %1$s\n", text(r->adapters));
    s(25, "Feature             = %1$s\n", text(r->features));
    d(26, "Max_Starters        = %1$d\n", r->max_starters);
    d(245, "Max_Dstg_Starters   = %1$d\n", r->max_dstg_starters);
    d(131, "Prestarted_Starters = %1$d\n", r->prestarted_starters);
    s(130, "Total Memory        = %1$s\n", withUnit(nonNegative(r->total_memory), " mb"));
    s(119, "Memory              = %1$s\n", withUnit(nonNegative(r->memory), " mb"));
    s(120, "FreeRealMemory      = %1$s\n", withUnit(r->free_real_memory, " mb"));
    // Stays "undefined" for a page size of zero or less; the two amounts below then come from a
    // size of 0.
    std::string pageSize = "undefined";
    if (r->large_page_size > 0) {
        string out;
        AbbreviatedByteFormat3(out, r->large_page_size);
        pageSize = out.str();
    }
    s(127, "LargePageSize       = %1$s\n", pageSize);
    s(128, "LargePageMemory     = %1$s\n", pages(r->large_page_size, r->large_page_count));
    s(129, "FreeLargePageMemory = %1$s\n", pages(r->large_page_size, r->free_large_page_count));
    ll(121, "PagesFreed          = %1$lld\n", r->pages_freed);
    ll(122, "PagesScanned        = %1$lld\n", r->pages_scanned);
    ll(123, "PagesPagedIn        = %1$lld\n", r->pages_paged_in);
    ll(124, "PagesPagedOut       = %1$lld\n", r->pages_paged_out);
    s(98, "ConsumableResources = %1$s\n", text(r->resources));
    s(28, "ConfigTimeStamp     = %1$s\n", localTime(r->config_time_stamp));
    d(29, "Cpus                = %1$d\n", r->cpus);
    // The affinity lines carry no catalogue numbers, so their text is printed as written here.
    dprintfx(3, "RSetSupportType     = %s\n", text(r->rset_support_type));
    // The null test has to come first, since a std::string can't be built from a null pointer. The
    // comparison is exact, and Mcms is left out for other support types.
    if (r->rset_support_type && std::string(r->rset_support_type) == "RSET_MCM_AFFINITY") {
        dprintfx(3, "Mcms                = ");
        dprintfx(3, "%s\n", text(r->mcm));
    }
    f(30, "Speed               = %1$f\n", r->speed);
    s(31, "Subnet              = %1$s\n", text(r->subnet));
    f(32, "MasterMachPriority  = %1$f\n", r->master_mach_priority);
    d(33, "CustomMetric        = %1$d\n", r->custom_metric);
    d(34, "StartdAvail         = %1$d\n", r->startd_avail);
    // The long listing gives the state in full, without ShortenState.
    s(35, "State               = %1$s\n", text(r->startd_state));
    s(36, "EnteredCurrentState = %1$s\n", localTime(r->entered_current_state));
    s(37, "START               = %1$s\n", text(r->start_expr));
    s(38, "SUSPEND             = %1$s\n", text(r->suspend_expr));
    s(39, "CONTINUE            = %1$s\n", text(r->continue_expr));
    s(40, "VACATE              = %1$s\n", text(r->vacate_expr));
    s(41, "KILL                = %1$s\n", text(r->kill_expr));
    s(82, "Machine Mode        = %1$s\n", text(r->machine_mode));
    d(231, "Running Tasks       = %1$d\n", r->running_tasks);
    d(43, "ScheddAvail         = %1$d\n", r->schedd_avail);
    s(44, "ScheddState         = %1$s\n", text(r->schedd_state));
    d(45, "ScheddRunning       = %1$d\n", r->schedd_running);
    d(46, "Pending             = %1$d\n", r->schedd_pending);
    d(47, "Starting            = %1$d\n", r->schedd_starting);
    d(48, "Idle                = %1$d\n", r->schedd_idle);
    d(49, "Unexpanded          = %1$d\n", r->schedd_unexpanded);
    d(50, "Held                = %1$d\n", r->schedd_held);
    d(51, "Removed             = %1$d\n", r->schedd_removed);
    d(52, "RemovedPending      = %1$d\n", r->schedd_remove_pending);
    d(53, "Completed           = %1$d\n", r->schedd_completed);
    d(54, "TotalJobs           = %1$d\n", r->schedd_total_jobs);
    s(132, "Running Steps       = %1$s\n", text(r->running_steps));
    s(133, "ReservationPermitted= %1$s\n", r->reservation_permitted ? "T" : "F");
    s(134, "Reservations        = %1$s\n", text(r->reservations));
    s(211, "SMT                 = %1$s\n", text(r->smt));
    s(253, "ProvisionNode       = %1$s\n", text(r->provision_node));
    s(55, "TimeStamp           = %1$s\n", localTime(r->time_stamp));
}

// Type 8 fits the Machine column to a record, 1 prints the headings, 2 the dashes and 4 a row;
// others do nothing. The dashes use the widths of that moment, so they belong after the widening
// and the headings.
void DisplayMachineResourceFormat(int type, MACH_STATUS_SHORT* r) {
    DISPLAY_RECORD* machine = &dispRecs[15];
    DISPLAY_RECORD* resources = &dispRecs[16];
    switch (type) {
        case 8:
            if (r) {
                int keep = some_startd_is_down;  // widening is no row
                resize_disp_rec(machine, decoratedName(r).c_str());
                some_startd_is_down = keep;
            }
            return;
        case 1:
            printLine(heading(machine) + " " + heading(resources));
            return;
        case 2: {
            const char* unit = qw_catgets(15, 212, "-");
            string a, b;
            print_separator(a, machine, unit);
            print_separator(b, resources, unit);
            printLine(a.str() + " " + b.str());
            return;
        }
        case 4:
            if (!r) return;
            // Printing the row marks a down machine for the footnote, and the flag is kept this
            // time.
            printLine(column(machine, decoratedName(r), 0) + " " + column(resources, text(r->resources), 0));
            return;
        default:
            return;
    }
}

// Reads flags that are raised while the rows are built, some_startd_is_down among them, so it has
// to be called after the last row.
void DisplayResourceFootnotes() {
    bool first = true;
    auto note = [&](int set, int number, const char* t) {
        // One blank line sets the notes off from the table; it is printed with the first note, so
        // no note means no blank line.
        if (first) NewLine();
        first = false;
        dprintfx(0x83, set, number, t);
    };
    if (schedule_by_resources_flag1)
        note(15, 110, "Resources with \"*\" appended to their names are not in the SCHEDULE_BY_RESOURCES list.\n");
    if (resources_from_startd)
        note(15, 113, "Resources with \"+\" appended to their names have the Total value reported from Startd.\n");
    if (resource_generated)
        note(15, 153, "Resources with \"<\" appended to their names were created automatically.\n");
    if (some_startd_is_down)
        note(15, 111, "Quern_startd daemons of machines with \"#\" appended to their names are down.\n");
}

void DisplayMCMFormat(MACH_STATUS_SHORT* r) {
    if (!r) {
        dprintfx(3, "Machine               MCM details \n");
        dprintfx(3, "--------------------- -------------------------------------------------\n");
        return;
    }
    // The name goes through decoratedName, so a down machine gets its "#" here too and raises the
    // footnote flag.
    dprintfx(3, "%s\n", decoratedName(r).c_str());
    dprintfx(3, "%s\n", text(r->mcm));
}

void DisplayAdapterLongFormat(ADAPTER_STATUS_LONG* r) {
    if (!r) {
        dprintfx(0x83, 15, 74, kSeparator);
        return;
    }
    dprintfx(3, "%s\n", text(r->name));
    // A null list and an empty one are treated alike, and the machine's name has already been
    // printed in both cases.
    if (!r->adapters || !*r->adapters)
        dprintfx(0x83, 15, 250, "No adapter found\n\n");
    else
        dprintfx(3, "%s\n", r->adapters);
}

}  // namespace qwstatus
