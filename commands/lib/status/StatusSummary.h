// qwstatus's machine summary, after the standard and custom listings of a
// whole cluster: machines, jobs and running tasks per architecture and
// operating system, the central manager and scheduler in use, and the
// machines that answered compared with the machine list of the
// administration file (submit-only, absent, not on the list).
#pragma once

#include <string>
#include <vector>

class QwConfig;
class QwClusterRecord;
class QwMachine;
struct MACH_STATUS_SHORT;

namespace qwstatus {

struct MACH_STATUS_SUMMARY {
    std::string name;
    int schedd_avail = 0;
    int startd_avail = 0;
    int submit_only = 0;
    int jobs_in_queue = 0;
    int running_tasks = 0;
    int present = 0;
};

struct ARCH_OPSYS_SUMMARY {
    std::string label;  // "arch/opsys", or "Unknown Arch"
    int machines = 0;
    int jobs = 0;
    int running_tasks = 0;
};

// The two tables of one target, and the machines that answered without
// being on its list.
class MachineSummary {
  public:
    // The machine list of the configuration (the machine stanzas of its
    // files, in order); without one, an empty list.
    void CreateMachStatusSummary(const QwConfig* config);
    // An answering machine: its record on the list is present, else its
    // name joins those not on the list.
    void UpdateMachStatusSummary(QwMachine& machine, const MACH_STATUS_SHORT& record);
    void AppendToArchOpsysSummary(const MACH_STATUS_SHORT& record);
    // Prints the summary; hasList is false for a cluster whose machine list
    // this machine's configuration does not hold (a -X target other than
    // the local cluster): the comparison with the list is left out.
    void DisplaySummary(const QwClusterRecord* cluster, const std::string& clusterName,
                        bool hasList) const;

    const std::vector<MACH_STATUS_SUMMARY>& machines() const { return machines_; }
    const std::vector<ARCH_OPSYS_SUMMARY>& archOpsys() const { return archOpsys_; }
    const std::vector<std::string>& notOnList() const { return others_; }

  private:
    std::vector<MACH_STATUS_SUMMARY> machines_;
    std::vector<ARCH_OPSYS_SUMMARY> archOpsys_;
    std::vector<std::string> others_;
};

// The scheduler line of the summary.
void ProcessClusterSchedulerTypeInfo(const QwClusterRecord* cluster);

}  // namespace qwstatus
