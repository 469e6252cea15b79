// qwstatus's records of one machine: what a listing needs, copied from the
// machine record of the machine query's answer, so that the listings never
// read the library's record. The short record serves the standard, custom,
// raw, consumable-resource and MCM listings, the long record the long
// listing, the adapter record the adapter listing. Every text is a strdup
// copy the record owns (null for none); Free_* frees them and leaves the
// block zeroed for the caller to delete or fill again.
//
// What the machine record does not carry stays 0 or empty: the SUSPEND, CONTINUE, VACATE and KILL expressions, the
// prestarted starters, the subnet, the master priority and the time of the
// last update; the available amounts of the consumable resources (a
// machine's resources travel with their totals only) and the MCM and CPU
// manager texts.
#pragma once

#include <cstdint>
#include <string>

#include "util/Vector.h"

class QwMachine;
class QwClusterRecord;

struct MACH_STATUS_SHORT {
    char* name;
    int schedd_avail;
    int startd_avail;
    char* schedd_state;
    int jobs_in_queue;
    int jobs_dispatched;
    char* startd_state;
    int running_tasks;
    double load_avg;
    int keyboard_idle;
    char* arch;
    char* opsys;
    int64_t free_vmemory;
    int64_t memory;
    int64_t free_disk;
    int max_tasks;
    int cpus;
    int custom_metric;
    char* resources;
    char* cluster_name;
    char* mcm;
};

struct MACH_STATUS_LONG {
    char* name;
    int running_tasks;
    int schedd_avail;
    int startd_avail;
    char* startd_state;
    char* opsys;
    char* arch;
    char* machine;
    char* start_expr;
    char* suspend_expr;
    char* continue_expr;
    char* vacate_expr;
    char* kill_expr;
    char* machine_mode;
    char* machprio;
    char* sysprio;
    int64_t virtual_memory;
    int entered_current_state;
    int64_t disk;
    int keyboard_idle;
    int64_t tmp;
    double load_avg;
    int64_t free_real_memory;
    int64_t pages_freed;
    int64_t pages_scanned;
    int64_t pages_paged_in;
    int64_t pages_paged_out;
    int64_t large_page_size;
    int64_t large_page_count;
    int64_t free_large_page_count;
    int64_t total_memory;
    char* configured_classes;
    char* available_classes;
    char* draining_classes;
    char* drained_classes;
    char* pool;
    char* fabric_connectivity;
    char* adapters;
    char* features;
    char* resources;
    char* mcm;
    char* rset_support_type;
    int64_t memory;
    int max_starters;
    int max_dstg_starters;
    int prestarted_starters;
    int config_time_stamp;
    int cpus;
    double speed;
    char* subnet;
    double master_mach_priority;
    int custom_metric;
    int schedd_running;
    int schedd_pending;
    int schedd_starting;
    int schedd_idle;
    int schedd_unexpanded;
    int schedd_held;
    int schedd_removed;
    int schedd_remove_pending;
    int schedd_completed;
    int schedd_total_jobs;
    char* schedd_state;
    int time_stamp;
    char* running_steps;
    char* reservations;
    int reservation_permitted;
    char* smt;
    char* provision_node;
};

struct ADAPTER_STATUS_LONG {
    char* name;
    char* adapters;
};

// One network of the fabric-connectivity text.
struct QWSTATUS_MACH_CONN {
    uint64_t network_id;
    int connected;
};

namespace qwstatus {

// The footnote flags the consumable-resource texts set (the listing reads them).
extern int schedule_by_resources_flag1;
extern int resources_from_startd;
extern int resource_generated;
extern int some_startd_is_down;
// The cluster's SCHEDULE_BY_RESOURCES names (empty: every resource schedules).
extern Vector<string> schedule_by_resources_list;

// "Avail", "Drained", "Draining", "Flushed", "Flushing", "Down", else "Unknown".
const char* scheddStateName(int state);
// The startd state a listing shows: "Drain" as "Draining" while tasks run, else "Drained".
std::string startdStateText(const QwMachine& m, int runningTasks);
// The tasks running on the machine: the starters its classes use.
int runningTasks(QwMachine& m);
// The schedd's steps dispatched: running, pending, starting and remove
// pending, a negative count taken as 0.
int jobsDispatched(const QwMachine& m);

// The texts joined into at most 8190 characters: with separate, the second
// and later ones each after a newline and 22 blanks. A new text the caller
// frees; null for no list.
char* VectorStringToChar3(Vector<string>* list, int separate);

}  // namespace qwstatus

// width is the consumable-resource text's length limit (0: none, under -W).
void CreateMachStatusShort(QwMachine* machine, MACH_STATUS_SHORT* record, const char* clusterName,
                           int wide);
void CreateMachStatusLong(QwMachine* machine, MACH_STATUS_LONG* record, const char* clusterName,
                          QwClusterRecord* cluster);
void CreateAdapterStatusLong(QwMachine* machine, ADAPTER_STATUS_LONG* record);
void Free_MACH_STATUS_SHORT(MACH_STATUS_SHORT* record);
void Free_MACH_STATUS_LONG(MACH_STATUS_LONG* record);
void Free_ADAPTER_STATUS_LONG(ADAPTER_STATUS_LONG* record);

// "network:connected" of each network of the machine's fabric adapters, in
// order of first appearance, separated by ","; "" for none.
void MachineConnectivityInfo(QwMachine* machine, std::string& text);
int MachineHasAggregateAdapter(QwMachine* machine);
int isMachineHasIBswitchAdapters(QwMachine* machine);
