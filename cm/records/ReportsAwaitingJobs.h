// The reports a schedd made about steps the central manager does not know
// yet because the schedd's jobs are on their way to it. A schedd answers the
// send-all request with its jobs as they stand and goes on reporting; the end
// of a step sent that way can come in before the jobs are admitted, and
// would be lost: the step would be taken for running on its machines for
// ever. Each such report is kept as the work it has left to do on its step,
// and done once the jobs are admitted (or dropped with them).
//
// The schedd machine's record holds one; it is read and changed under that
// record's lock.
#pragma once

#include <functional>
#include <map>
#include <vector>

#include "base/String.h"

class cmStep;

class ReportsAwaitingJobs {
  public:
    // What the report has left to do on its step; it takes over the step's
    // reference.
    using Work = std::function<void(cmStep*)>;
    struct Report {
        string stepId;
        const char* command = "";
        Work work;
    };

    // Keeps the report; a later one about the same step takes its place.
    void keep(const string& stepId, const char* command, Work work);
    // The kept reports, by step; none are kept afterwards.
    std::vector<Report> take();
    bool empty() const { return reports_.empty(); }

  private:
    std::map<string, Report> reports_;
};
