// The central manager's record of one job: the core library's Job with the
// counts that tell when all of the job's steps have finished (liveSteps: not
// yet terminated; activeSteps: not yet completed), the time at which a
// finished job may be dropped, and the arrival marks.
//
// Every job the core library decodes is a cmJob (RecordState::allocJob). The job
// index ("jobpath") holds one reference from admission until the last step
// is terminated; each initialised step holds one. Counts change under the
// job's own write lock; job_new runs inside the job index's write lock and
// job_terminated takes it inside the job's lock (both under the Queues lock).
// The daemon's inactive queue hears of a job going in and out of it through
// RecordChanges (cm/records/RecordChanges.h).
#pragma once

#include <cstdint>

#include <string>

#include "model/Job.h"
#include "stream/Datum.h"
#include "stream/QwStream.h"
#include "util/BTreeManager.h"

class cmStep;

class cmJob : public Job {
  public:
    // Bits of arrivalFlags.
    static constexpr int ARRIVING = 0x1;
    static constexpr int FROM_SEND_ALL = 0x2;

    // Points the core library's job factory at RecordState::allocJob.
    static void registerFactory();

    cmJob();
    ~cmJob() override;

    // "+REF(JOB)"/"-REF(JOB)" traces name the job and its address.
    int get_ref(const char* label) override;
    int rel_ref(const char* label) override;

    // A step of the job was admitted.
    void job_new();
    // A step completed; answers the new activeSteps. At 0 the job waits in
    // the inactive queue.
    int job_completed();
    // A step was terminated; the last one takes the job out of the job index.
    void job_terminated();

    // The coscheduled steps that have not finished (Completed, Removed,
    // Canceled, Not Run are passed over).
    Step* getFirstCoscheduleStep(UiLink<Step>*& cursor) override;
    Step* getNextCoscheduleStep(UiLink<Step>*& cursor) override;

    // The job encoded into a new memory buffer (owned by the caller, data
    // freed with free()), or null with a logged reason.
    datum* prepareMap(RouteFlag_t flag);

    // The reasons a schedd's new job cannot be taken in (empty when it can):
    // a step in a state no new step may be filed in.
    string admissionFault();

    int64_t inactiveDueSec = 0;
    int64_t inactiveDueUsec = 0;
    int liveSteps = 0;
    int activeSteps = 0;
    int arrivalFlags = 0;

  private:
    void lockJob(const char* fn);
    void unlockJob(const char* fn, bool newline);
};

// Orders of the job index: two jobs by id, a job against an id string.
int job_compare(void* a, void* b);
int job_id_compare(void* a, void* b);

// The job index's lookup that must not miss: a step's job is filed before
// the step is initialised, so a miss is the daemon's own fault.
template <>
struct BTreeIndexTraits<cmJob, string> {
    static constexpr bool get_takes_reference = true;
    [[noreturn]] static cmJob* get_missing(string* key) {
        btree_get_fault(std::string("Invalid use of get function for cmJob ") +
                        (key ? key->c_str() : ""));
    }
    static void print(cmJob*) {}
};
