/*
 * Prints a cluster's floating resources as a three-column table. ProcessClusterResourceInfo
 * refills the shared schedule_by_resources_list first, because decorated() looks names up there to
 * decide on the "*". It then copies the resources to heap entries, sorts pointers to them by the
 * name as shown, sets the widths of dispRecs 17 to 19 and prints heading, dashes, rows and, when a
 * "*" was given, the footnote.
 */
#include "commands/lib/status/StatusFloating.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "commands/lib/frame/CommandFrame.h"
#include "commands/lib/status/Status.h"
#include "commands/lib/status/StatusListing.h"
#include "commands/lib/status/StatusRecords.h"
#include "log/Log.h"
#include "model/QwClusterRecord.h"

namespace qwstatus {

namespace {

// A total above this has at least 14 digits, more than the default 13 columns of the two amounts.
constexpr unsigned long long kLarge = 10000000000000ULL;

bool scheduledBy(const std::string& name) {
    for (int i = 0; i < schedule_by_resources_list.size(); ++i)
        if (strcasecmp(schedule_by_resources_list[i].c_str(), name.c_str()) == 0) return true;
    return false;
}

// The name as the report shows it, the "*" footnote noted.
std::string decorated(const std::string& name, bool* footnote) {
    // Without W_option the result stays within the 30 columns of the name: an unlisted name of 35
    // characters becomes its first 28 plus "-*", a listed one its first 29 plus "-". The footnote
    // flag is only ever raised here, so one call can't undo another's.
    if (!scheduledBy(name)) {
        *footnote = true;
        if (name.size() < 30 || W_option) return name + "*";
        return name.substr(0, 28) + "-*";
    }
    if (name.size() > 30 && !W_option) return name.substr(0, 29) + "-";
    return name;
}

std::string amount(unsigned long long v) {
    return std::to_string(v);
}

}  // namespace

int Comp_CLUSTER_RES(const void* a, const void* b) {
    const CLUSTER_RES* x = *static_cast<CLUSTER_RES* const*>(a);
    const CLUSTER_RES* y = *static_cast<CLUSTER_RES* const*>(b);
    if (!x || !y || !x->name || !y->name) return 0;
    return strcmp(x->name, y->name);
}

void ProcessClusterResourceInfo(QwClusterRecord* cluster) {
    schedule_by_resources_list.clear();
    if (cluster)
        for (const string& name : cluster->scheduleByResources)
            schedule_by_resources_list.insert(name);
    bool footnote = false;
    bool large = false;
    std::vector<CLUSTER_RES*> entries;
    for (const QwClusterRecord::Floating& f : cluster ? cluster->floating
                                                      : std::vector<QwClusterRecord::Floating>()) {
        // A nameless resource ends the command, and the entries built so far are released first.
        if (f.name.empty()) {
            for (CLUSTER_RES* e : entries) {
                free(e->name);
                delete e;
            }
            dprintfx(0x83, 15, 109,
                     "%1$s: 7430-300 Program encountered an error while processing data received "
                     "from the central manager.\n",
                     MyName);
            command_exit(1);
        }
        auto* e = new CLUSTER_RES{};
        // The name comes from strdup and the entry from new, so they are released with free and
        // delete respectively.
        e->name = strdup(decorated(f.name.str(), &footnote).c_str());
        if (!e->name) OutOfMemory();
        e->total = f.total;
        e->available = f.available;
        if (f.total > kLarge) large = true;
        entries.push_back(e);
    }
    if (entries.empty()) {
        dprintfx(0x83, 15, 106,
                 "%1$s: No floating consumable resource is defined in this Quernwright cluster.\n",
                 MyName);
        return;
    }
    std::vector<CLUSTER_RES*> sorted(entries);
    // The closing null is outside the count given to qsort, so it stays last.
    sorted.push_back(nullptr);
    qsort(sorted.data(), entries.size(), sizeof(CLUSTER_RES*), Comp_CLUSTER_RES);
    init_default_disp_recs();
    DISPLAY_RECORD* name = &dispRecs[17];
    DISPLAY_RECORD* available = &dispRecs[18];
    DISPLAY_RECORD* total = &dispRecs[19];
    // Must follow init_default_disp_recs, which resets the widths; 20 columns hold the largest
    // unsigned 64-bit value.
    if (large) available->width = total->width = 20;
    if (W_option)
        for (CLUSTER_RES* e : entries) resize_disp_rec(name, e->name);
    printLine(heading(name) + " " + heading(available) + " " + heading(total));
    string dashes;
    std::string line;
    for (DISPLAY_RECORD* r : {name, available, total}) {
        const char* unit = qw_catgets(15, 212, "-");
        print_separator(dashes, r, unit);
        line += (line.empty() ? "" : " ") + dashes.str();
    }
    printLine(line);
    for (size_t i = 0; i < entries.size(); ++i) {
        CLUSTER_RES* e = sorted[i];
        printLine(column(name, e->name, 0) + " " + column(available, amount(e->available), 0) + " " +
                  column(total, amount(e->total), 0));
    }
    if (footnote) {
        NewLine();
        dprintfx(0x83, 15, 110,
                 "Resources with \"*\" appended to their names are not in the "
                 "SCHEDULE_BY_RESOURCES list.\n");
    }
    // The sorted list holds the same pointers, so releasing through this one frees each entry
    // once.
    for (CLUSTER_RES* e : entries) {
        free(e->name);
        delete e;
    }
}

}  // namespace qwstatus
