/*
 * Builds and prints the listing of one line per step from a shared table of columns.
 * init_default_disp_recs has to fill that table before anything is printed, since headings,
 * separators and values all take their widths from it. Callers drive DisplayStepStandard by mode,
 * and the widening pass changes the table itself, so it belongs before the header if the columns
 * are to line up. Extended lines go out at once; the other forms keep theirs in query_status_lines
 * until DisplayQueryStatusLines sorts, prints and frees them.
 */
#include "commands/lib/queue/QueueListing.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "api/TextFormats.h"
#include "commands/lib/frame/CommandFrame.h"
#include "commands/lib/frame/ListingRecords.h"
#include "commands/lib/frame/ListingText.h"
#include "commands/lib/frame/StepStatus.h"
#include "commands/lib/queue/Queue.h"
#include "commands/lib/queue/QueueFormat.h"
#include "log/Log.h"

DISPLAY_RECORD dispRecs[60];
SimpleVector<QWQ_STATUS_LINE*> query_status_lines(0, 5);

namespace {

struct Row {
    const char* heading;
    int number;
    int width;
};

// Rows 0 to 6 are the standard form, 7 to 11 the preemption history, 12 to 19 the extended form
// and 20 to 27 the Kestrane form. The forms below and DisplayStepPmpt find their columns by these
// positions, so a row added or removed shifts every later group.
constexpr Row kRows[28] = {
    {"Id", 757, 24},        {"Owner", 758, 10},     {"Submitted", 759, 11}, {"ST", 760, 2},
    {"PRI", 761, 3},        {"Class", 762, 12},     {"Running On", 763, -11},
    {"Event", 827, 5},      {"Time", 822, 11},      {"Preemptor", 823, 64},
    {"Preemptor End", 824, 14}, {"ST", 825, 2},
    {"Id", 757, 17},        {"Owner", 758, 9},      {"Submitted", 759, 11}, {"ST", 760, 2},
    {"PRI", 761, 3},        {"Class", 762, 8},      {"Running On", 763, 10},
    {"Job CPU", 764, 13},
    {"Id", 757, 24},        {"Owner", 758, 10},     {"Submitted", 759, 11}, {"QW", 765, 2},
    {"KS", 766, 2},         {"PT", 767, 2},         {"Partition", 768, -16}, {"Size", 769, -6},
};

// The forms: first row, number of columns, id limits.
struct Form {
    int first;
    int columns;
    int hostLimit;
    int numberLimit;
};
// The id limits and the dot between them fill the Id column: 18 + 1 + 5 is its width of 24, and in
// the extended form 12 + 1 + 4 is 17.
constexpr Form kStandard = {0, 7, 18, 5};
constexpr Form kExtended = {12, 8, 12, 4};
constexpr Form kKestrane = {20, 8, 18, 5};

const Form& formOf(int queryMode) {
    return queryMode == 2 ? kExtended : queryMode == 128 ? kKestrane : kStandard;
}

// The last kept character gives way to the dash: "node12345" kept to 6 becomes "node1-".
std::string cut(const std::string& text, int keep) {
    if (keep < 1) return "-";
    std::string out = text.substr(0, static_cast<size_t>(keep));
    out.back() = '-';
    return out;
}

void printLine(const std::string& line) {
    dprintfx(0x83, 15, 6, "%1$s\n", line.c_str());
}

// The values of one step in the form's columns.
std::vector<std::string> values(QWQ_STEP* step, const Form& form, int queryMode) {
    // DisplayStepStandard indexes this list by column without a check, so each path has to push
    // exactly form.columns values: 7 for the standard form, 8 for the other two.
    std::vector<std::string> v;
    v.push_back(CreateIdString(step, dispRecs[form.first].width, form.hostLimit, form.numberLimit));
    v.push_back(step->job->owner ? step->job->owner : "");
    time_t queued = static_cast<time_t>(step->job->queue_date);
    struct tm local {};
    localtime_r(&queued, &local);
    char date[64];
    // Eleven characters, the width of the Submitted column: March 7 at 9:05 gives " 3/7  09:05".
    // tm_mon counts from 0, hence the + 1.
    snprintf(date, sizeof date, "%2d/%-2d %02d:%02d", local.tm_mon + 1, local.tm_mday,
             local.tm_hour, local.tm_min);
    v.push_back(date);
    int active = 0, idle = 0;
    v.push_back(GetStepStatus(step->state, static_cast<int>(step->flags), 2, &active, &idle,
                              step->preempt_method));
    if (queryMode == 128) {
        // The model carries no Kestrane job or partition state: the four
        // columns stay empty.
        for (int i = 0; i < 4; ++i) v.push_back("");
        return v;
    }
    v.push_back(std::to_string(step->user_priority));
    v.push_back(step->class_name ? step->class_name : "");
    // An active step shows its first machine without the domain, an idle one that has a machine
    // shows "(alloc)", and otherwise the column stays empty. Both flags come from the
    // GetStepStatus call above.
    std::string running;
    if (step->cluster_option && strcasecmp(step->cluster_option, "scale_across") == 0) {
        if (active) running = "scale_across";
    } else if (step->machines && step->machines[0] && step->machines[0]->name &&
               *step->machines[0]->name) {
        if (active) {
            running = string(step->machines[0]->name).trim_domain().str();
        } else if (idle) {
            running = "(alloc)";
        }
    }
    v.push_back(running);
    if (queryMode == 2) {
        if (step->usage) {
            const rusage64& u = step->usage->step_rusage;
            double seconds = static_cast<double>(u.utime_sec + u.stime_sec) +
                             static_cast<double>(u.utime_usec + u.stime_usec) / 1000000.0;
            char cpu[64];
            // Padded and cut to 13, the width of the Job CPU column, which "none recorded" fills
            // exactly.
            snprintf(cpu, sizeof cpu, "%-13.13s", format_time(seconds).c_str());
            v.push_back(cpu);
        } else {
            v.push_back("none recorded");
        }
    }
    return v;
}

// The columns the width pass widens, by form.
bool widens(const Form& form, int column) {
    // Forms are told apart by address, so the argument has to be one of the constants itself; a
    // copy would count as the standard form.
    if (&form == &kExtended) return column == 0 || column == 1 || column == 5 || column == 6;
    if (&form == &kKestrane) return column == 0 || column == 1 || column == 6;
    return column == 0 || column == 1 || column == 5;
}

}  // namespace

void init_default_disp_recs() {
    // All 60 are blanked first; done later, this would wipe the rows set below.
    for (int i = 0; i < 60; ++i) set_disp_rec(&dispRecs[i], "", 14, 0, 0);
    for (int i = 0; i < 28; ++i)
        set_disp_rec(&dispRecs[i], kRows[i].heading, 14, kRows[i].number, kRows[i].width);
    init_format_disp_recs();
}

int state_order(int state) {
    // A larger number is listed earlier: state 3 has 15 and leads, state 8 has 1 and comes last.
    // Many states share 6, as does any number outside the table.
    static const int kOrder[20] = {12, 13, 14, 15, 6, 6, 3, 6, 1, 6, 2, 6, 6, 6, 6, 11, 6, 10, 6, 9};
    return state >= 0 && state < 20 ? kOrder[state] : 6;
}

const char* CreateIdString(QWQ_STEP* step, int width, int hostLimit, int numberLimit) {
    static char IdString[1024];
    std::string host = string(step->schedd_host ? step->schedd_host : "").trim_domain().str();
    std::string number = std::to_string(step->job_no) + "." + std::to_string(step->step_no);
    int hl = static_cast<int>(host.size());
    int nl = static_cast<int>(number.size());
    if (!W_option && hl + nl > width - 1) {
        // With width 24 and limits 18 and 5, host and number may have 23 characters together. A
        // host of 20 with "1234.0" exceeds both limits, so they are cut to 18 and 5. A host of 30
        // with "12.0" leaves the number whole and cuts the host to 19.
        if (hl > hostLimit && nl > numberLimit) {
            host = cut(host, hostLimit);
            number = cut(number, numberLimit);
        } else if (nl <= numberLimit) {
            host = cut(host, width - 1 - nl);
        } else {
            number = cut(number, width - 1 - hl);
        }
    }
    std::string id = host + "." + number;
    // values copies the text at once, because the next call overwrites this buffer.
    snprintf(IdString, sizeof IdString, "%s", trunc_string(id.c_str(), 1023));
    return IdString;
}

void PrintColumnHeadings(DISPLAY_RECORD* cols, int count, int mode, const char* unit) {
    std::string line;
    for (int i = 0; i < count; ++i) {
        const char* heading = qw_catgets(14, cols[i].number, cols[i].heading);
        // Done in both modes, so that header and separator come out equally wide whichever is
        // printed first.
        resize_disp_rec(&cols[i], static_cast<int>(strlen(heading)));
        string piece;
        if (mode == 1)
            print_with_width(piece, &cols[i], heading, 0);
        else
            print_separator(piece, &cols[i], unit);
        if (i) line += " ";
        line += piece.c_str();
    }
    printLine(line);
}

void DisplayStepStandard(int mode, QWQ_STEP* step, int queryMode) {
    const Form& form = formOf(queryMode);
    DISPLAY_RECORD* cols = &dispRecs[form.first];
    if (mode == 1 || mode == 2) {
        const char* unit = queryMode == 128 ? qw_catgets(14, 773, "_") : qw_catgets(14, 772, "-");
        PrintColumnHeadings(cols, form.columns, mode, unit);
        return;
    }
    if (!step || !step->job) return;
    if (queryMode == 128 && step->step_type != 4) return;
    std::vector<std::string> v = values(step, form, queryMode);
    if (mode == 8) {
        for (int i = 0; i < form.columns; ++i)
            if (widens(form, i)) resize_disp_rec(&cols[i], v[static_cast<size_t>(i)].c_str());
        return;
    }
    if (mode != 4) return;
    std::string line;
    for (int i = 0; i < form.columns; ++i) {
        string piece;
        print_with_width(piece, &cols[i], v[static_cast<size_t>(i)].c_str(), 0);
        if (i) line += " ";
        line += piece.c_str();
    }
    if (queryMode == 2) {
        printLine(line);
        return;
    }
    // The list owns the struct and its strdup copy of the line; ClearQueryStatusLines gives them
    // back with delete and free respectively.
    auto* status = new QWQ_STATUS_LINE{};
    status->state_order = state_order(step->state);
    status->sysprio = step->q_sysprio;
    status->queue_date = step->job->queue_date;
    status->line = strdup(line.c_str());
    if (!status->line) OutOfMemory();
    query_status_lines.insert(status);
}

void DisplayQueryStatusLines() {
    std::vector<QWQ_STATUS_LINE*> lines;
    for (int i = 0; i < query_status_lines.size(); ++i) lines.push_back(query_status_lines[i]);
    // Stable, so steps equal in all three keys keep the order in which they were listed.
    std::stable_sort(lines.begin(), lines.end(), [](QWQ_STATUS_LINE* a, QWQ_STATUS_LINE* b) {
        if (a->state_order != b->state_order) return a->state_order > b->state_order;
        if (a->sysprio != b->sysprio) return a->sysprio > b->sysprio;
        return a->queue_date < b->queue_date;
    });
    for (QWQ_STATUS_LINE* l : lines) printLine(l->line);
    ClearQueryStatusLines();
}

void ClearQueryStatusLines() {
    for (int i = 0; i < query_status_lines.size(); ++i) {
        free(query_status_lines[i]->line);
        delete query_status_lines[i];
    }
    query_status_lines.clear();
}
