/*
 * Replaces the helper's whole copy of jobs and steps by a newly received list. The old records are
 * taken out and the new ones filed under the write locks of both indexes, so a reader that holds
 * either lock never sees a half-filled index. References are given back only after the locks are
 * released, which keeps the destruction of old records out of the locked stretch.
 */
#include "cm/qryhelper/JobCopy.h"

#include <vector>

#include "cm/records/RecordState.h"
#include "cm/records/cmJob.h"
#include "cm/records/cmStep.h"
#include "log/Log.h"
#include "thread/NamedLock.h"

namespace {
constexpr uint64_t kTimer = 0x20000000000ull;
constexpr const char* kLabel = "int JobCopy::replace(RecordState&, UiList<Job>&)";

template <class T>
std::vector<T*> takeAll(BTreeManager<T, string>& index) {
    std::vector<T*> out;
    auto& path = index.path();
    auto& p = path.node_path();
    while (T* r = path.locate_first(p)) {
        // Stops when a deletion fails; locate_first would otherwise return the same record for
        // ever.
        if (path.delete_element(p) < 0) break;
        out.push_back(r);
    }
    return out;
}
}  // namespace

void JobCopy::discard(UiList<Job>& received) {
    while (Job* j = received.delete_first()) j->rel_ref(kLabel);
}

int JobCopy::replace(RecordState& state, UiList<Job>& received) {
    std::vector<cmStep*> oldSteps;
    std::vector<cmJob*> oldJobs;
    std::vector<Job*> dropped;
    int filed = 0;
    {
        WriteGuard jobs(state.jobpath.lock(), kLabel);
        WriteGuard steps(state.global_steppath.lock(), kLabel);
        dprintfx(kTimer, "Update jobpath and global_steppath: BEGIN.\n");
        oldJobs = takeAll(state.jobpath);
        oldSteps = takeAll(state.global_steppath);
        while (Job* j = received.delete_first()) {
            auto* job = dynamic_cast<cmJob*>(j);
            string id = j->name();
            // If job A arrives twice, the second do_enqueue fails, that record goes to dropped and
            // its steps are not filed; filed counts A once.
            if (!job || !state.jobpath.do_enqueue(job, &id)) {
                dprintfx(dbg::ALWAYS, "The central manager sent job %s twice; the first is kept.\n",
                         j->name().c_str());
                dropped.push_back(j);
                continue;
            }
            ++filed;
            for (UiLink<Step>* l = job->steps().first(); l && l->element; l = l->next) {
                auto* step = dynamic_cast<cmStep*>(l->element);
                if (!step) continue;
                string stepId = step->id();
                if (!state.global_steppath.do_enqueue(step, &stepId)) continue;
                // A filed step holds its job, as an admitted step does.
                if (!step->jobRec) {
                    step->jobRec = job;
                    job->get_ref(kLabel);
                }
            }
            dropped.push_back(j);  // the list's reference
        }
        dprintfx(kTimer, "Update jobpath and global_steppath: END.\n");
    }
    for (cmStep* s : oldSteps) s->rel_ref(kLabel);
    for (cmJob* j : oldJobs) j->rel_ref(kLabel);
    for (Job* j : dropped) j->rel_ref(kLabel);
    return filed;
}
