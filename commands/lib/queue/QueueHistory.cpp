#include "commands/lib/queue/QueueHistory.h"

#include <string>
#include <vector>

#include "commands/lib/frame/CommandFrame.h"
#include "commands/lib/frame/ListingRecords.h"
#include "commands/lib/queue/QueueListing.h"
#include "log/Log.h"

SimpleVector<QWQ_MACH*> step_all_machines(0, 5);
int hic_fan_out = 0;

namespace {

// The history's columns in the column table: event, time, preemptor,
// preemptor end, state.
constexpr int kFirstColumn = 7;
constexpr int kColumns = 5;

std::vector<std::string> split(const std::string& text, char at) {
    std::vector<std::string> parts;
    size_t from = 0;
    for (;;) {
        size_t to = text.find(at, from);
        parts.push_back(text.substr(from, to == std::string::npos ? std::string::npos : to - from));
        if (to == std::string::npos) return parts;
        from = to + 1;
    }
}

}  // namespace

void DisplayStepPmpt(int mode, QWQ_STEP* step, int) {
    DISPLAY_RECORD* cols = &dispRecs[kFirstColumn];
    if (mode == 1 || mode == 2) {
        PrintColumnHeadings(cols, kColumns, mode, qw_catgets(14, 772, "-"));
        return;
    }
    if (mode != 4 || !step || !step->job) return;
    for (const std::string& record : split(step->preempt_history.str(), '\n')) {
        if (record.empty()) continue;
        // A record short of fields leaves its last columns empty; fields
        // past the fifth are not shown.
        std::vector<std::string> fields = split(record, '#');
        fields.resize(kColumns);
        std::string line;
        for (int i = 0; i < kColumns; ++i) {
            string piece;
            print_with_width(piece, &cols[i], fields[static_cast<size_t>(i)].c_str(), 0);
            if (i) line += " ";
            line += piece.c_str();
        }
        dprintfx(0x83, 15, 6, "%1$s\n", line.c_str());
    }
    NewLine();
}

namespace {

void printHost(long long index) {
    QWQ_MACH* host = step_all_machines[static_cast<int>(index)];
    const std::string state = host && host->state ? host->state : "";
    dprintfx(0x83, 14, 776, "    %1$s:%2$s\n", host && host->name ? host->name : "",
             state == "SOME_RUNNING" ? "RUNNING" : state.c_str());
}

// Host k walked with stride s has the children k + s, ..., k + F*s, each
// walked with stride F*s: no host comes twice. The sums are kept wide so
// that a large degree cannot wrap them.
void walk(long long index, long long stride) {
    const long long count = step_all_machines.size();
    if (index >= count) return;
    printHost(index);
    for (long long j = 1; j <= hic_fan_out; ++j) {
        const long long child = index + j * stride;
        if (child >= count) return;
        walk(child, stride * hic_fan_out);
    }
}

}  // namespace

void DisplayStepHTreePreorder(int index, int, int stride, const char* cluster) {
    if (index < 0 || index >= step_all_machines.size()) return;
    if (index == 0) {
        if (cluster) {
            dprintfx(0x83, 14, 819, "\nJob Step Status on Allocated Hosts, from cluster %1$s\n",
                     cluster);
        } else {
            dprintfx(0x83, 14, 774, "Job Step Status on Allocated Hosts \n");
            dprintfx(0x83, 14, 775, "----------------------------------\n\n");
        }
    }
    walk(index, stride < 1 ? 1 : stride);
}
