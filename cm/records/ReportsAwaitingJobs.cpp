/*
 * Holds at most one unfinished report per step id in a map, so take() hands them out in id order,
 * not arrival order.
 */
#include "cm/records/ReportsAwaitingJobs.h"

#include <utility>

void ReportsAwaitingJobs::keep(const string& stepId, const char* command, Work work) {
    reports_[stepId] = Report{stepId, command, std::move(work)};
}

std::vector<ReportsAwaitingJobs::Report> ReportsAwaitingJobs::take() {
    std::vector<Report> out;
    out.reserve(reports_.size());
    for (auto& [id, r] : reports_) out.push_back(std::move(r));
    reports_.clear();
    return out;
}
