/*
 * Turns the category keywords of -f and -r into columns and prints steps in them.
 * GetUserFormatList makes codes of the keywords, and the kCategories table links each code to its
 * heading, width and column in the shared dispRecs. init_format_disp_recs must fill those columns
 * before Display_F_Format uses them; with -W, its mode 8 has to see the steps before the headings
 * (1), separators (2) and rows (4) are printed. Both listings take their values from value(), but
 * Display_R_Format ignores columns and joins unpadded values with "!".
 */
#include "commands/lib/queue/QueueFormat.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "commands/lib/frame/CommandFrame.h"
#include "commands/lib/frame/ListingRecords.h"
#include "commands/lib/frame/ListingText.h"
#include "commands/lib/frame/StepStatus.h"
#include "commands/lib/queue/Queue.h"
#include "commands/lib/queue/QueueListing.h"
#include "log/Log.h"

namespace {

// One category the user can name, with all that is needed to recognise it and set up its column.
struct Category {
    const char* keyword;
    // Must have exactly one bit set, because columnOf derives the column from the bit's position.
    uint32_t code;
    const char* heading;
    int number;
    int width;
    bool text;  // widened to its values with -W
};

// Keywords are matched with case, so "X", "Xs" and "Xk" are separate entries. Bit 0x80 has no
// entry, which leaves its column, dispRecs[35], untouched by this table.
constexpr Category kCategories[] = {
    {"jn", 0x1, "Job Name", 147, 20, true},
    {"sn", 0x2, "Step Name", 148, 20, true},
    {"id", 0x4, "Step Id", 149, 24, true},
    {"o", 0x8, "Owner", 150, 11, true},
    {"st", 0x10, "ST", 151, 2, false},
    {"dq", 0x20, "Queue Date", 152, 11, false},
    {"dd", 0x40, "Disp. Date", 153, 11, false},
    {"dc", 0x100, "Comp. Date", 154, 11, false},
    {"dh", 0x200, "Hold Until", 155, 11, false},
    {"cc", 0x400, "CC", 156, 3, false},
    {"p", 0x800, "PRI", 157, 3, false},
    {"is", 0x1000, "Im.Size", 158, 11, false},
    {"jt", 0x2000, "Type", 159, 4, false},
    {"nh", 0x4000, "NM", 160, 4, false},
    {"nw", 0x8000, "NW", 161, 4, false},
    {"c", 0x10000, "Class", 162, 10, true},
    {"gl", 0x20000, "QW Group", 163, 10, true},
    {"gu", 0x40000, "Unix Group", 164, 10, true},
    {"a", 0x80000, "Account", 165, 8, true},
    {"h", 0x100000, "Running On", 166, 24, true},
    {"R", 0x200000, "Reservation ID", 622, 24, true},
    {"X", 0x400000, "Scheduling Cluster", 657, 18, true},
    {"Xs", 0x800000, "Submitting Cluster", 658, 18, true},
    {"Xk", 0x1000000, "User Requested Cluster", 659, 24, true},
    {"Xu", 0x2000000, "Submitting User", 662, 18, true},
    {"Xf", 0x4000000, "Sending Cluster", 681, 18, true},
    {"fj", 0x8000000, "Favored Job", 770, 11, false},
    {"KS", 0x10000000, "KS", 766, 2, false},
    {"PT", 0x20000000, "PT", 767, 2, false},
    {"KB", 0x40000000, "Partition", 768, 16, true},
    {"KN", 0x80000000u, "Size", 769, -6, false},
};

// Both sides are compared as int, so the top bit 0x80000000 matches although it is negative in the
// code list. An unknown code such as -1 gives null, and the callers check for that.
const Category* categoryOf(int code) {
    for (const Category& c : kCategories)
        if (static_cast<int>(c.code) == code) return &c;
    return nullptr;
}

// Columns start at 28 and follow the bit number: "id" is 0x4, bit 2, so it uses dispRecs[30]; the
// highest code, bit 31, uses dispRecs[59].
DISPLAY_RECORD* columnOf(const Category& c) {
    return &dispRecs[28 + __builtin_ctz(c.code)];
}

const char* text(const char* t) {
    return t ? t : "";
}

// A number at most max (a negative one shows -1).
std::string capped(long long value, long long max) {
    // Keeps a number within its narrow column: with a maximum of 999, 12345 shows as 999.
    if (value < 0) return "-1";
    return std::to_string(value > max ? max : value);
}

// Zero and negative times mean no date and give an empty field.
std::string date(int64_t when, bool raw) {
    return when > 0 ? CreateTimeString(&when, raw ? 1 : 0) : "";
}

// The states in which a completion date is shown.
bool ended(int state) {
    return state == 8 || state == 9 || state == 10 || state == 12 || state == 13 || state == 14;
}

std::string withoutDomain(const char* host) {
    return string(text(host)).trim_domain().str();
}

// A reservation id host.number.r fitted to limit characters (0: as it
// is): its host gives way, ending in "-", so that number and ".r" stay.
std::string fittedReservation(const std::string& id, size_t limit) {
    if (limit == 0 || id.size() <= limit) return id;
    // The search starts before the last two characters, so it skips the final ".r" and finds the
    // dot in front of the number. With limit 24, a 20-letter host followed by ".123.r" has 26
    // characters; the tail takes 6, the dash 1, and 17 letters of the host remain, 24 in all.
    const size_t dot = id.size() > 2 ? id.rfind('.', id.size() - 3) : std::string::npos;
    const std::string tail = dot == std::string::npos ? std::string() : id.substr(dot);
    // The tail needs room for at least one host character and the dash. When it is too long for
    // that, the end of the id is cut instead.
    if (tail.size() + 2 > limit) return id.substr(0, limit - 1) + "-";
    return id.substr(0, limit - tail.size() - 1) + "-" + tail;
}

std::string jobType(const QWQ_STEP* step, bool raw) {
    switch (step->step_type) {
        case 0:
            return raw ? "Serial" : "SER";
        case 1:
            return raw ? (step->mpich ? "MPICH Parallel" : "General Parallel") : "PAR";
        case 2:
            return "PVM3";
        default:
            return "";
    }
}

// Shows the first machine only, and only while the status counts as active; a status that counts
// as idle shows "(alloc)". A step without a named machine stays blank.
std::string host(QWQ_STEP* step, bool raw) {
    if (!step->machines || !step->machines[0] || !step->machines[0]->name ||
        !*step->machines[0]->name)
        return "";
    int active = 0, idle = 0;
    GetStepStatus(step->state, static_cast<int>(step->flags), 2, &active, &idle,
                  step->preempt_method);
    if (active) return raw ? step->machines[0]->name : withoutDomain(step->machines[0]->name);
    return idle ? "(alloc)" : "";
}

std::string imageSize(long long size, bool raw) {
    char buf[64];
    // The limit is the largest number of 11 digits, the width of this column. A larger size such
    // as 123456789012 is shown as 1.235e+11, while the raw listing keeps all digits.
    if (!raw && size > 99999999999LL)
        snprintf(buf, sizeof buf, "%.3e", static_cast<double>(size));
    else
        snprintf(buf, sizeof buf, "%lld", size);
    return buf;
}

// The value of one category of the step; raw for the raw listing.
std::string value(const Category& c, QWQ_STEP* step, bool raw) {
    // A step may have no job record, so each category read from the job checks for null and gives
    // an empty value.
    QWQ_JOB* job = step->job;
    int active = 0, idle = 0;
    switch (c.code) {
        case 0x1: return job ? text(job->job_name) : "";
        case 0x2: return text(step->step_name);
        case 0x4:
            if (raw)
                return std::string(text(step->schedd_host)) + "." + std::to_string(step->job_no) +
                       "." + std::to_string(step->step_no);
            return CreateIdString(step, 24, 18, 5);
        case 0x8: return job ? text(job->owner) : "";
        case 0x10:
            return GetStepStatus(step->state, static_cast<int>(step->flags), raw ? 8 : 4, &active,
                                 &idle, step->preempt_method);
        case 0x20: return job ? date(job->queue_date, raw) : "";
        case 0x40: return date(step->dispatch_time, raw);
        case 0x100: return ended(step->state) ? date(step->completion_date, raw) : "";
        case 0x200: return date(step->hold_until, raw);
        case 0x400: {
            // Narrower than ended(): states 9 and 13 show a completion date but no completion
            // code.
            const int s = step->state;
            if (s != 8 && s != 10 && s != 12 && s != 14) return "";
            return raw ? std::to_string(step->completion_code) : capped(step->completion_code, 999);
        }
        case 0x800:
            return raw ? std::to_string(step->user_priority) : capped(step->user_priority, 999);
        case 0x1000: return imageSize(step->image_size, raw);
        case 0x2000: return jobType(step, raw);
        case 0x4000:
            if (raw) return step->machine_count > 0 ? std::to_string(step->machine_count) : "0";
            return capped(step->machine_count, 9999);
        case 0x8000:
            return raw ? std::to_string(step->user_space_windows)
                       : capped(step->user_space_windows, 9999);
        case 0x10000: return text(step->class_name);
        case 0x20000: return text(step->group_name);
        case 0x40000: return job ? text(job->unix_group) : "";
        case 0x80000: return text(step->account);
        case 0x100000: return host(step, raw);
        case 0x200000: {
            const std::string id = text(step->reservation_id);
            // With -W the column widens to its values, so the id stays whole; otherwise it is
            // fitted to the column's 24 characters.
            return raw ? id : fittedReservation(id, W_option ? 0 : 24);
        }
        case 0x400000: return job ? text(job->scheduling_cluster) : "";
        case 0x800000: return job ? text(job->submitting_cluster) : "";
        case 0x1000000: return job ? text(job->requested_cluster) : "";
        case 0x2000000: return job ? text(job->submitting_user) : "";
        case 0x4000000: return job ? text(job->sending_cluster) : "";
        case 0x8000000: return (step->flags & qwq_flag::FAVORED) ? "Yes" : "No";
        // The model carries no Kestrane job or partition state, partition
        // or compute-node count: the Kestrane categories stay empty.
        default: return "";
    }
}

void printLine(const std::string& line) {
    dprintfx(0x83, 15, 6, "%1$s\n", line.c_str());
}

}  // namespace

void init_format_disp_recs() {
    // Sets each column back to its table width, so it belongs before any widening.
    for (const Category& c : kCategories)
        set_disp_rec(columnOf(c), c.heading, 14, c.number, c.width);
}

int CheckUserFormat(const char* keyword, const int* codes, int count, int* code) {
    *code = -1;
    for (const Category& c : kCategories) {
        if (strcmp(keyword, c.keyword) != 0) continue;
        *code = static_cast<int>(c.code);
        // A duplicate returns -2 with the code already set, while an unknown keyword leaves the
        // code at -1.
        for (int i = 0; i < count; ++i)
            if (codes[i] == *code) return -2;
        return 0;
    }
    return -1;
}

int GetUserFormatList(char*** cursor, int* codes, int max, int* count) {
    *count = 0;
    if (!cursor || !*cursor || !**cursor) return -1;
    int result = 0;
    // The cursor moves with each word that begins with %, so afterwards it stands on the first
    // other word or the closing null, where the caller can go on reading arguments.
    for (char** w = *cursor; *w && (*w)[0] == '%'; ++w, *cursor = w) {
        int code = -1;
        const int found = CheckUserFormat(*w + 1, codes, *count, &code);
        if (found == -1)
            dprintfx(0x83, 15, 88,
                     "%1$s: 7430-296 An invalid category associated with -f or -r option has "
                     "been specified.\n",
                     MyName);
        else if (found == -2)
            dprintfx(0x83, 15, 85,
                     "%1$s: 7430-293 A duplicate category associated with -f or -r option has "
                     "been specified.\n",
                     MyName);
        // An error is remembered but does not end the loop, so every wrong word gets its message
        // in one run.
        if (found != 0) result = -1;
        // A list longer than every category twice over is wrong anyway: the
        // codes past the room are not kept, the words still looked at.
        if (*count < max) codes[*count] = code;
        ++*count;
    }
    // Brings the count back to the codes actually kept, so later loops over the list stay within
    // its room.
    if (*count > max) {
        *count = max;
        result = -1;
    }
    return result;
}

void Display_F_Format(int mode, QWQ_STEP* step, const int* codes, int count) {
    if (mode == 1 || mode == 2) {
        const char* unit = qw_catgets(14, 772, "-");
        std::string line;
        for (int i = 0; i < count; ++i) {
            const Category* c = categoryOf(codes[i]);
            if (!c) continue;
            DISPLAY_RECORD* col = columnOf(*c);
            const char* heading = qw_catgets(14, col->number, col->heading);
            // Done for headings and separators alike, so both lines are laid out for the same
            // width, including that of a translated heading.
            resize_disp_rec(col, static_cast<int>(strlen(heading)));
            string piece;
            if (mode == 1)
                print_with_width(piece, col, heading, 0);
            else
                print_separator(piece, col, unit);
            if (i) line += " ";
            line += piece.c_str();
        }
        printLine(line);
        return;
    }
    if (!step) return;
    if (mode == 8) {
        // Without -W the widths stay as they are and the pass does nothing. With it, only text
        // categories are measured, on the same non-raw values that mode 4 prints.
        if (!W_option) return;
        for (int i = 0; i < count; ++i) {
            const Category* c = categoryOf(codes[i]);
            if (c && c->text) resize_disp_rec(columnOf(*c), value(*c, step, false).c_str());
        }
        return;
    }
    if (mode != 4) return;
    std::string line;
    for (int i = 0; i < count; ++i) {
        const Category* c = categoryOf(codes[i]);
        if (!c) continue;
        string piece;
        print_with_width(piece, columnOf(*c), value(*c, step, false).c_str(), 0);
        if (i) line += " ";
        line += piece.c_str();
    }
    printLine(line);
}

void Display_R_Format(QWQ_STEP* step, const int* codes, int count) {
    if (!step) return;
    std::string line;
    for (int i = 0; i < count; ++i) {
        const Category* c = categoryOf(codes[i]);
        if (c) line += value(*c, step, true);
        // Added even for an unknown code or an empty value, so each field keeps its position.
        // Owner ann, no hold date and 2 windows give "ann!!2".
        line += "!";
    }
    // Removes only the separator after the last field. If that field is empty, the one before it
    // remains: owner ann and no hold date give "ann!".
    if (!line.empty() && line.back() == '!') line.pop_back();
    printLine(line);
}
