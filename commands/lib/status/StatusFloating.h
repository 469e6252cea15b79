// qwstatus -F: the cluster's floating consumable resources (those the whole
// cluster shares) with their available and total amounts, as the central
// manager's cluster record gives them, sorted by name.
#pragma once

class QwClusterRecord;

namespace qwstatus {

// One resource of the report: its name as shown (decorated: "*" for one not
// in SCHEDULE_BY_RESOURCES, "-" for one cut to fit) and its amounts.
struct CLUSTER_RES {
    char* name;
    unsigned long long total;
    unsigned long long available;
};

// qsort's order of two entries (pointers to CLUSTER_RES pointers) by name;
// 0 when either has none.
int Comp_CLUSTER_RES(const void* a, const void* b);

// The report of the cluster's floating resources.
void ProcessClusterResourceInfo(QwClusterRecord* cluster);

}  // namespace qwstatus
