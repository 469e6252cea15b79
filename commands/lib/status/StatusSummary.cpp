/*
 * Gathers the figures of the summary from the machine records and prints them.
 * CreateMachStatusSummary empties all three tables and fills the machine list, so it has to run
 * before any answer is added. For each answering machine, UpdateMachStatusSummary marks its entry
 * on the list and AppendToArchOpsysSummary adds its counts to a platform row; neither calls the
 * other, so a machine given to just one of them shows in just one part. DisplaySummary changes no
 * table: it adds up the rows for the totals and compares the list with the marks.
 */
#include "commands/lib/status/StatusSummary.h"

#include "commands/lib/frame/CommandFrame.h"
#include "commands/lib/status/Status.h"
#include "commands/lib/status/StatusRecords.h"
#include "config/ConfigStanza.h"
#include "config/ConfigTypes.h"
#include "config/QwConfig.h"
#include "log/Log.h"
#include "model/QwClusterRecord.h"
#include "model/QwMachine.h"

namespace qwstatus {

namespace {

// Serves both as the label of the first row and as the test by which DisplaySummary hides that row
// while it is empty, so both places must use this one constant.
constexpr const char* kUnknownArch = "Unknown Arch";

void printName(const std::string& name) {
    dprintfx(0x83, 15, 6, "%1$s\n", name.c_str());
}

void emptyLine() {
    dprintfx(0x83, 15, 6, "%1$s\n", "");
}

// The scheduler's name as the daemon calls it in its log.
const char* schedulerName(int type) {
    switch (type) {
        case 0:
            return "Hold_and_Defer";
        case 1:
            return "BACKFILL";
        case 2:
            return "API";
        default:
            return "unknown";
    }
}

}  // namespace

void MachineSummary::CreateMachStatusSummary(const QwConfig* config) {
    machines_.clear();
    archOpsys_.clear();
    others_.clear();
    if (!config) return;
    for (ConfigStanza* st : config->stanzas(config_type::MACHINE)) {
        auto* machine = dynamic_cast<MachineStanza*>(st);
        // Stanzas of another type and the default stanza are left out, so neither can turn up
        // later as an absent machine.
        if (!machine || machine->isDefault()) continue;
        MACH_STATUS_SUMMARY r;
        r.name = machine->name().str();
        r.submit_only = machine->submit_only() ? 1 : 0;
        machines_.push_back(std::move(r));
    }
}

void MachineSummary::UpdateMachStatusSummary(QwMachine& machine, const MACH_STATUS_SHORT& record) {
    for (MACH_STATUS_SUMMARY& r : machines_) {
        // A result of 0 means equal. The first match takes the figures and ends the search, so one
        // answer marks at most one record.
        if (machine.nameCompare(r.name.c_str()) != 0) continue;
        r.present = 1;
        r.schedd_avail = record.schedd_avail;
        r.startd_avail = record.startd_avail;
        r.jobs_in_queue = record.jobs_in_queue;
        r.running_tasks = record.running_tasks;
        return;
    }
    // A null name is kept as an empty text, because a std::string cannot be built from a null
    // pointer.
    others_.push_back(record.name ? record.name : "");
}

void MachineSummary::AppendToArchOpsysSummary(const MACH_STATUS_SHORT& record) {
    // Seeded before any other row, so the unknown row leads the table whatever machine comes
    // first.
    if (archOpsys_.empty()) archOpsys_.push_back({kUnknownArch, 0, 0, 0});
    const std::string arch = record.arch ? record.arch : "";
    const std::string opsys = record.opsys ? record.opsys : "";
    // Only a machine with both texts empty counts as unknown: "x86_64" and "Linux" give
    // "x86_64/Linux", while an empty arch gives "/Linux", a row of its own.
    const std::string label = arch.empty() && opsys.empty() ? kUnknownArch : arch + "/" + opsys;
    ARCH_OPSYS_SUMMARY* entry = nullptr;
    for (ARCH_OPSYS_SUMMARY& e : archOpsys_)
        if (e.label == label) entry = &e;
    if (!entry) {
        archOpsys_.push_back({label, 0, 0, 0});
        // Taken after push_back, which may move the elements and leave an older pointer dangling.
        entry = &archOpsys_.back();
    }
    ++entry->machines;
    entry->jobs += record.jobs_in_queue;
    entry->running_tasks += record.running_tasks;
}

void ProcessClusterSchedulerTypeInfo(const QwClusterRecord* cluster) {
    const char* name = schedulerName(cluster ? cluster->schedulerType : -1);
    if (cluster && cluster->kestraneSupport)
        dprintfx(0x83, 15, 182, "The %1$s scheduler with Kestrane support is in use\n\n", name);
    else
        dprintfx(0x83, 15, 126, "The %1$s scheduler is in use\n\n", name);
}

void MachineSummary::DisplaySummary(const QwClusterRecord* cluster, const std::string& clusterName,
                                    bool hasList) const {
    int machines = 0, jobs = 0, running = 0;
    for (const ARCH_OPSYS_SUMMARY& e : archOpsys_) {
        // The seeded row is printed only once a machine was counted in it.
        if (e.label == kUnknownArch && e.machines == 0) continue;
        dprintfx(0x83, 15, 232, "%1$-22.22s  %2$5d machines  %3$5d  jobs  %4$5d  running tasks\n",
                 e.label.c_str(), e.machines, e.jobs, e.running_tasks);
        machines += e.machines;
        jobs += e.jobs;
        running += e.running_tasks;
    }
    dprintfx(0x83, 15, 233,
             "Total Machines          %1$5d machines  %2$5d  jobs  %3$5d  running tasks\n", machines,
             jobs, running);
    emptyLine();
    // The scheduler line belongs to the else branch alone, so it is not printed while an alternate
    // manager serves.
    if (activeCM != CentralManager) {
        dprintfx(0x83, 33, 104, "The Central Manager is defined on %1$s, but is unusable\n",
                 CentralManager.c_str());
        dprintfx(0x83, 33, 105, "Alternate Central Manager is serving from %s\n", activeCM.c_str());
        emptyLine();
    } else {
        dprintfx(0x83, 15, 77, "The Central Manager is defined on %1$s\n\n", activeCM.c_str());
        ProcessClusterSchedulerTypeInfo(cluster);
    }
    if (negotiatorIntervalDisabled)
        dprintfx(0x83, 15, 6, "%1$s\n", "Negotiator interval has been disabled.");
    if (!clusterName.empty()) {
        dprintfx(0x83, 15, 150, "Cluster name is %1$s\n", clusterName.c_str());
        emptyLine();
    }
    if (cluster && cluster->kestraneSupport) {
        if (cluster->kestranePresent)
            dprintfx(0x83, 15, 180, "Kestrane is present\n");
        else
            dprintfx(0x83, 15, 181, "Kestrane is absent\n");
    }
    if (!hasList) return;
    std::vector<std::string> submitOnly, absent;
    for (const MACH_STATUS_SUMMARY& r : machines_) {
        // submit_only is tested first, so such a machine is listed here whether it answered or
        // not. The active central manager is never called absent, even when no record of it came
        // in.
        if (r.submit_only)
            submitOnly.push_back(r.name);
        else if (!r.present && r.name != activeCM.str())
            absent.push_back(r.name);
    }
    if (!submitOnly.empty()) {
        if (submitOnly.size() == 1)
            dprintfx(0x83, 15, 78, "The following machine is marked SUBMIT_ONLY\n");
        else
            dprintfx(0x83, 15, 79, "The following machines are marked SUBMIT_ONLY\n");
        for (const std::string& n : submitOnly) printName(n);
        emptyLine();
    }
    if (!absent.empty()) {
        if (absent.size() == 1)
            dprintfx(0x83, 15, 80, "The following machine is absent\n");
        else
            dprintfx(0x83, 15, 81, "The following %1$d machines are marked absent\n",
                     static_cast<int>(absent.size()));
        for (const std::string& n : absent) printName(n);
        emptyLine();
    } else {
        dprintfx(0x83, 15, 2, "All machines on the machine_list are present.\n");
    }
    if (!others_.empty()) {
        emptyLine();
        if (others_.size() == 1)
            dprintfx(0x83, 15, 83, "The following machine is present, but not on the machine_list.\n");
        else
            dprintfx(0x83, 15, 84,
                     "The following %1$d machines are present, but not on the machine_list.\n",
                     static_cast<int>(others_.size()));
        for (const std::string& n : others_) printName(n);
    }
}

}  // namespace qwstatus
