/*
 * Keeps a machine model in step with the control system behind the bridge, and holds the daemon's
 * job maps and step counts. loadResources makes the bridge active if need be, takes one handle to
 * the whole inventory and passes it to initResources or updateResources, which leave the work to
 * the machine object. loadJobs refills both maps from one job list, and the lookups point into
 * them. readBPDrainFile marks base partitions the machine already holds, so it has an effect only
 * after a load. The step counts depend on none of this and have a lock of their own.
 */
#include "cm/ks/cmKsManager.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <regex>

#include "cm/ks/KsLog.h"
#include "cm/ks/cmKsMachine.h"
#include "cm/ks/cmKsPartitionManager.h"
#include "model/Step.h"

namespace {

constexpr const char* kJobsFn =
    "KsManager::return_codes cmKsManager::loadJobs(Vector<string>&, Vector<int>&, Vector<int>&)";
constexpr const char* kDrainFn = "int cmKsManager::readBPDrainFile(cmKsMachine*) const";
constexpr const char* kWipeFn = "KsManager::return_codes cmKsManager::wipeResources(cmKsMachine*)";
constexpr const char* kCountFn = "cmKsManager::KsJobCounts";
constexpr size_t kMaxLine = 254;  // characters of a drain-file line

// A step being vacated still counts as running, so a move between these two states takes one off
// the running count and puts one back.
bool runningState(int s) {
    return s == Step::RUNNING || s == Step::VACATE_PENDING;
}

// A job that is idle, ended or in error does not occupy its partition.
bool occupies(int jobState) {
    // A state not listed here counts as occupying, so an unfamiliar value keeps the partition tied
    // to its job.
    return jobState != 0 && jobState != 3 && jobState != 5;
}

// Frees a list of the bridge when it goes out of scope.
struct List {
    // Null means there is nothing to release; a caller whose fetch failed must set it back to null
    // before the scope ends.
    rm_handle h = nullptr;
    int (*release)(rm_handle);
    explicit List(int (*r)(rm_handle)) : release(r) {}
    ~List() {
        if (h) release(h);
    }
};

}  // namespace

cmKsManager::cmKsManager() = default;
cmKsManager::~cmKsManager() = default;

// ---------------------------------------------------------------- loading the machine

int cmKsManager::loadResources(cmKsMachine* machine, int mode) {
    dprintfx(ksdbg::DECISIONS, "KS: cmKsManager::loadResources() start\n");
    if (!ksSupported()) {
        dprintfx(ksdbg::DECISIONS,
                 "KS: cmKsManager::loadResources() - exiting since ksSupported() returns false\n");
        return KS_NOT_SUPPORTED;
    }
    if (!ksActive()) {
        dprintfx(ksdbg::DECISIONS, "KS: cmKsManager::loadResources() - Kestrane is not active\n");
        // Returns before a handle is taken, so there is nothing to free on this path.
        if (initializeKs(this, machine) != 0) return KS_LIBRARIES_NOT_LOADED;
        dprintfx(ksdbg::DECISIONS,
                 "KS: cmKsManager::loadResources() - successfully loaded Kestrane libraries\n");
    }
    rm_handle ks = nullptr;
    int rc = ksb::api().rm_get_KS(&ks);
    if (rc != 0) {
        dprintfx(ksdbg::ALWAYS, "KS: ERROR - rm_get_KS failed (rc=%d)\n", rc);
        // The failed call may still have set the handle, which is why it is tested here.
        if (ks) free_KS(ks);
        // Marks the bridge inactive, so the next load goes through initializeKs again before it
        // asks for the inventory.
        setKsActive(false);
        return KS_ERROR;
    }
    dprintfx(ksdbg::LOADING,
             "KS: BRIDGE API - read of KS data from DB completed. Now populating CM data.\n");
    if (machine->initialized) {
        // A machine already filled is updated in place first. Only KS_MUST_REINIT leads to the
        // wipe and the new initialisation, which read from the same handle; the result of that
        // initialisation then replaces the code.
        rc = updateResources(ks, machine, mode);
        if (rc == KS_MUST_REINIT) {
            dprintfx(ksdbg::ALWAYS,
                     "KS: cmKsManager::loadResources() - resources have changed. Must wipe old "
                     "info and re-init!\n");
            wipeResources(machine);
            rc = initResources(ks, machine, mode);
        }
    } else {
        dprintfx(ksdbg::LOADING,
                 "KS: cmKsManager::loadResources() - resources not initialized; invoking "
                 "initResources()\n");
        // What a failed initialisation left behind would make every later one
        // fail: it goes first.
        if (!machine->BPs.empty() || !machine->Switches.empty() || !machine->Wires.empty() ||
            machine->tablesAllocated())
            wipeResources(machine);
        rc = initResources(ks, machine, mode);
    }
    // The handle is freed whatever the load returned, and a failure to free it replaces that
    // result: a load that gave 0 is then reported as KS_ERROR although the model is filled.
    if (free_KS(ks) != 0) return KS_ERROR;
    if (rc == 0)
        dprintfx(ksdbg::DECISIONS, "KS: cmKsManager::loadResources() - end successfully\n");
    return rc;
}

// Runs in two passes over the same handle: the machine first builds its tables, then an update
// fills in the current data. If the first pass fails the second is skipped, and what was built
// stays until loadResources wipes it on its next call.
int cmKsManager::initResources(rm_handle ks, cmKsMachine* machine, int mode) {
    dprintfx(ksdbg::ALWAYS,
             "KS: cmKsManager::initResources() - starting initialization of KS resources\n");
    // The value is only logged here; an unset variable does not stop the initialisation.
    const char* vrnc = getenv("VRNC_SERVER_IP");
    dprintfx(ksdbg::DECISIONS, "KS: VRNC_SERVER_IP=%s\n", vrnc ? vrnc : "<NULL>");
    int rc = machine->initResources(ks, mode);
    if (rc != 0) {
        dprintfx(ksdbg::ALWAYS, "KS: ERROR initializing KS Machine resources (rc=%d)\n", rc);
        return rc;
    }
    rc = updateResources(ks, machine, mode);
    if (rc == 0)
        dprintfx(ksdbg::ALWAYS,
                 "KS: cmKsManager::initResources() - initialization of KS resources completed "
                 "successfully\n");
    return rc;
}

// Logs every non-zero code as an error, KS_MUST_REINIT included, and passes it on unchanged,
// because loadResources needs that exact code to choose the wipe.
int cmKsManager::updateResources(rm_handle ks, cmKsMachine* machine, int mode) {
    dprintfx(ksdbg::DECISIONS, "KS: cmKsManager::updateResources() - start\n");
    int rc = machine->updateResources(ks, mode);
    if (rc != 0)
        dprintfx(ksdbg::ALWAYS, "KS: ERROR updating KS Machine resources (rc=%d)\n", rc);
    else
        dprintfx(ksdbg::DECISIONS, "KS: cmKsManager::updateResources() - end successfully\n");
    return rc;
}

// Turns any bridge error into 1, so the bridge's own code appears only in the log.
int cmKsManager::free_KS(rm_handle ks) {
    int rc = ksb::api().rm_free_KS(ks);
    if (rc != 0) {
        dprintfx(ksdbg::ALWAYS, "KS: ERROR - rm_free_KS failed (rc=%d)\n", rc);
        return 1;
    }
    return 0;
}

int cmKsManager::wipeResources(cmKsMachine* machine) {
    dprintfx(ksdbg::ALWAYS, "KS: %s: wipeResources() start\n", kWipeFn);
    machine->wipeResources();
    dprintfx(ksdbg::ALWAYS, "KS: %s: wipeResources() end\n", kWipeFn);
    return 0;
}

// ---------------------------------------------------------------- jobs

int cmKsManager::loadJobs(const std::vector<string>& stepIds, std::vector<int>& jobNumbers,
                          std::vector<int>& jobStates) {
    List jobs(ksb::api().rm_free_job_list);
    if (ksb::api().rm_get_jobs(ks_mask::ALL_JOBS, &jobs.h) != 0) {
        // Keeps the destructor of the list from releasing a handle that a failed call left behind.
        jobs.h = nullptr;
        dprintfx(ksdbg::ALWAYS,
                 "KS: ERROR in %s: Unable to read job list data from database (rm_get_jobs)\n",
                 kJobsFn);
        return KS_ERROR;
    }
    // The maps are cleared only once a job list is in hand: if rm_get_jobs fails, the earlier
    // contents stay. A failure further down leaves them holding just the jobs read so far.
    jobToDbJobTable_.clear();
    partitionToJobTable_.clear();
    // resize fills only the entries it adds. With three step ids and vectors of two, the third
    // entry becomes -1 and 0, while the first two keep what the caller put there unless a job
    // matches.
    jobNumbers.resize(stepIds.size(), -1);
    jobStates.resize(stepIds.size(), 0);
    int count = 0;
    bool failed = ksb::getInt(jobs.h, ks_spec::JOB_LIST_NUM, count) != 0;
    for (int i = 0; i < count && !failed; ++i) {
        rm_handle job = nullptr;
        string name, partition;
        int number = 0, st = 0;
        // The list is walked with a cursor, FIRST_JOB and then NEXT_JOB, so each pass must fetch
        // exactly one job. The || chain stops at the first failure, so no field is read from a job
        // handle that was not obtained.
        failed =
            ksb::getHandle(jobs.h, i == 0 ? ks_spec::FIRST_JOB : ks_spec::NEXT_JOB, job) != 0 ||
            ksb::getText(job, ks_spec::JOB_ID, name) != 0 ||
            ksb::getText(job, ks_spec::JOB_PARTITION_ID, partition) != 0 ||
            ksb::getInt(job, ks_spec::JOB_DB_ID, number) != 0 ||
            ksb::getInt(job, ks_spec::JOB_STATE, st) != 0;
        if (failed) break;
        dprintfx(ksdbg::ALWAYS, "QW: KS: DBJobID=\"%d\" JobID=\"%s\" JobState=%d PT=\"%s\"\n",
                 number, name.c_str(), st, partition.c_str());
        jobToDbJobTable_.insert(name, number);
        // The values go to the first index that holds this name. Jobs that match no step id are
        // still entered in the maps.
        for (size_t k = 0; k < stepIds.size(); ++k) {
            if (stepIds[k] != name) continue;
            jobNumbers[k] = number;
            jobStates[k] = st;
            break;
        }
        // Jobs without a partition, or no longer on one, are left out, so partitionToJob finds
        // nothing for a partition whose only job has ended.
        if (!partition.empty() && occupies(st)) partitionToJobTable_.insert(partition, name);
    }
    if (failed) {
        dprintfx(ksdbg::ALWAYS,
                 "KS: ERROR in %s: Unable to read job info from queried data (rm_get_data)\n",
                 kJobsFn);
        return KS_ERROR;
    }
    dprintfx(ksdbg::LOADING, "KS: loadJobs() retrieved %d jobs total.\n", count);
    return KS_SUCCESS;
}

const string* cmKsManager::partitionToJob(const string& partition) const {
    return partitionToJobTable_.lookup(partition);
}

const int* cmKsManager::jobToDbJob(const string& job) const {
    return jobToDbJobTable_.lookup(job);
}

// ---------------------------------------------------------------- drain file

int cmKsManager::readBPDrainFile(cmKsMachine* machine) const {
    machine->drainedBPTable.clear();
    const char* file = getenv("QW_BP_DRAIN_FILE");
    dprintfx(ksdbg::DECISIONS, "QW_BP_DRAIN_FILE=%s\n", file ? file : "");
    // Marks are reset before any early return and rebuilt from nothing on each read, so a pattern
    // taken out of the file stops draining at the next read.
    for (KsBP* b : machine->BPs) {
        b->drained = 0;
        static_cast<cmKsBP*>(b)->drainedMark = false;
    }
    if (!file || !*file) {
        dprintfx(ksdbg::DECISIONS, "%s: Environment variable, QW_BP_DRAIN_FILE, is not set\n",
                 "readBPDrainFile");
        return -1;
    }
    FILE* f = fopen(file, "r");
    if (!f) {
        // Saved at once, because the logging call may change errno.
        const int err = errno;
        dprintfx(ksdbg::ALWAYS, "ERROR in %s: Cannot open drain bp file, %s. errno=%d [%s]\n",
                 kDrainFn, file, err, strerror(err));
        return -1;
    }
    std::vector<std::regex> patterns;
    char* line = nullptr;
    size_t cap = 0;
    int lineNo = 0;
    ssize_t got;
    // getline allocates and enlarges the one buffer as needed, so it is freed once after the loop,
    // also when the file was empty.
    while ((got = getline(&line, &cap, f)) >= 0) {
        ++lineNo;
        size_t len = static_cast<size_t>(got);
        // The newline is cut before the length is tested, so the limit counts the text alone: 254
        // characters pass, 255 end the reading.
        if (len > 0 && line[len - 1] == '\n') line[--len] = 0;
        if (len > kMaxLine) {
            dprintfx(ksdbg::ALWAYS,
                     "ERROR in %s: line %d of drain bp file %s is longer than 254 characters; it "
                     "and the lines after it "
                     "are not used\n",
                     kDrainFn, lineNo, file);
            // Patterns from the lines before this one still apply, and the method still returns 0.
            break;
        }
        string text(line);
        text.strip();
        // A # anywhere drops the whole line, so "abc # note" yields no pattern; a remark needs a
        // line of its own.
        if (text.empty() || text.contains("#")) continue;
        try {
            patterns.emplace_back(text.str(), std::regex::extended);
        } catch (const std::regex_error&) {
            // Only the bad line is lost; reading goes on with the next.
            dprintfx(ksdbg::ALWAYS,
                     "ERROR in %s: line %d of drain bp file %s is no regular expression: %s\n",
                     kDrainFn, lineNo, file, text.c_str());
        }
    }
    free(line);
    fclose(f);
    string drained;
    for (KsBP* b : machine->BPs) {
        const std::string id = b->id.str();
        bool hit = false;
        // regex_search accepts a match anywhere in the id: the pattern "R0" drains both "R00" and
        // "R01", and only ^ and $ tie it to a whole id. The flag lets a base partition that
        // matches several patterns be entered once.
        for (const std::regex& r : patterns)
            if (std::regex_search(id, r)) hit = true;
        if (!hit) continue;
        auto* bp = static_cast<cmKsBP*>(b);
        machine->drainedBPTable.insert(bp->id, bp);
        bp->drained = 1;
        bp->drainedMark = true;
        drained += bp->id + " ";
    }
    dprintfx(ksdbg::LOADING, "KS: %s: BPs drained: %s\n", "readBPDrainFile", drained.c_str());
    return 0;
}

// ---------------------------------------------------------------- step counts

void cmKsManager::incrementKsJobCounts(int s) {
    WriteGuard g(countLock_, kCountFn);
    // A terminated step is not counted, so a running step that ends is taken off by the decrement
    // for its old queue and not added again: total and running go from 1 and 1 to 0 and 0.
    if (s == Step::TERMINATED) return;
    ++ksStepCount_;
    if (runningState(s)) ++ksRunningStepCount_;
}

void cmKsManager::decrementKsJobCounts(int s) {
    WriteGuard g(countLock_, kCountFn);
    // A step counted on its way in is taken off on its way out; one that never
    // was (it entered in state 14) is not taken below 0.
    if (ksStepCount_ > 0)
        --ksStepCount_;
    else
        dprintfx(ksdbg::ALWAYS,
                 "KS: ERROR - a Kestrane step left its queue without being counted\n");
    if (runningState(s)) {
        if (ksRunningStepCount_ > 0)
            --ksRunningStepCount_;
        else
            dprintfx(ksdbg::ALWAYS,
                     "KS: ERROR - a running Kestrane step left its queue without being counted\n");
    }
}

// Both values are read under one guard, so they belong to the same moment; two separate calls
// could straddle a change.
void cmKsManager::getKsJobCounts(int& total, int& running) {
    ReadGuard g(countLock_, kCountFn);
    total = ksStepCount_;
    running = ksRunningStepCount_;
}

// ---------------------------------------------------------------- per-cycle charges

int cmKsManager::setupPartitionData(cmKsPartitionManager* partitions, const string* reservationId) {
    // Without a partition manager nothing is charged and the result is 1.
    return partitions ? partitions->setupPartitionData(this, reservationId) : 1;
}

int cmKsManager::cleanPartitionData(cmKsMachine* machine) {
    return machine ? machine->cleanPartitionData() : 1;
}
