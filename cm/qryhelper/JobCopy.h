// The query helper's copy of the central manager's jobs: the daemon's job
// index and step index, whose contents a refresh replaces whole. Both index
// locks are held for writing while the contents change, so a query being
// answered (it collects the steps under the step index's read lock) sees the
// old copy or the new one, never a mix.
//
// Lock order: "jobpath", then "global_steppath"; the old records are
// released after both are given back.
#pragma once

#include "util/UiList.h"

class Job;
class RecordState;

class JobCopy {
  public:
    // Replaces the indexes' contents with the received jobs (each with the
    // list's reference, given up here; the list is left empty). A job whose
    // id is filed already is dropped with its steps, and a step whose id is
    // filed already stays out of the step index: the first of each wins.
    // Answers the number of jobs filed.
    static int replace(RecordState& state, UiList<Job>& received);
    // Gives up the list's reference on every job and empties the list.
    static void discard(UiList<Job>& received);
};
