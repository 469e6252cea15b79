/*
 * Asks the central manager for the named jobs and steps and prints, for each step, what is known
 * about why it is not running. Process_QWQDS_Query makes a listing record of each job answered,
 * and showStep chooses the report by the step's state: 18 gets the deferred text, 0 and 19 the
 * waiting report, other states a note that no reason was looked for. The waiting report first
 * takes a sentence from the kReasons table, then adds the manager's recorded messages or, without
 * them, a fallback. Listing records point to the library objects behind them, and the query's
 * objects are freed only after the last report.
 */
#include "commands/lib/queue/QueueAnalysis.h"

#include "commands/lib/queue/QueueLong.h"

#include <strings.h>

#include <cstring>
#include <ctime>
#include <memory>

#include "api/ApiProcess.h"
#include "api/QwQuery.h"
#include "commands/lib/frame/ClusterLoop.h"
#include "commands/lib/frame/CommandFrame.h"
#include "commands/lib/frame/ListingRecords.h"
#include "commands/lib/frame/StepStatus.h"
#include "commands/lib/queue/Queue.h"
#include "config/QwCluster.h"
#include "config/QwConfig.h"
#include "log/Log.h"
#include "model/Job.h"
#include "model/QwMCluster.h"
#include "model/Step.h"
#include "model/StepVars.h"
#include "thread/Clock.h"

namespace {

// Library flag bits the report reads besides those of Step.h.
constexpr uint32_t kNeedsConsumables = 0x8000;
// The union of the flag bits in the state 19 rows of kReasons. NegotiatorFlagCheck may return
// before it reads the table when none of these is set, so a new state 19 row with a flag needs its
// bit here too.
constexpr uint32_t kNotQueuedReasons = 0x42000000u | 0x200000e0u;
// The listing record's system hold (qwq_flag).
constexpr uint32_t kSystemHold = 0x8;

// GetStepStatus also fills active and idle; they are passed because the call takes them, and their
// values are dropped here.
void printStateLine(QWQ_STEP* step) {
    int active = 0, idle = 0;
    dprintfx(3, "Step state                       : %s\n",
             GetStepStatus(step->state, static_cast<int>(step->flags), 1, &active, &idle,
                           step->preempt_method));
}

// The flag and the expression are both required: with the flag alone, the report would announce a
// dependency and then show an empty expression.
bool hasDstgDependency(Step* step) {
    const StepVars& vars = step->stepVars();
    return vars.flag(StepVars::DSTG_WAIT) && !vars.dstgDependency().empty();
}

// Stands in for a null pointer, which must not reach a %s conversion.
const char* text(const char* t) {
    return t ? t : "";
}

// One row of the reasons: the state, the test, and the sentence with the
// arguments it takes (u user, g group, c class).
struct Reason {
    // Compared for equality with the step's state, so a row serves either idle (0) or not-queued
    // (19) steps, not both.
    int state;
    uint32_t bit;  // 0: the data-staging dependency
    int number;
    const char* sentence;
    // One letter for each placeholder of the sentence, in the order of their numbers.
    // GetNegotiatorMessage reads at most two letters and takes one that is neither u nor g as the
    // class.
    const char* args;
};

// Order is priority, since the search stops at the first row that matches. A not-queued step with
// both 0x20 and 0x80 set gets sentence 722 about the user's limit, and the narrower 724 about user
// and class is not reached.
constexpr Reason kReasons[] = {
    {19, 0x2000000, 182,
     "The Quern_schedd daemon of the machine that schedules this job step is down.\n", ""},
    {19, 0x40000000, 184, "This job step has a dependency which is not yet resolved.\n", ""},
    {19, 0, 184, "This job step has a data staging dependency which is not yet resolved.\n", ""},
    {19, 0x20, 722,
     "User = %1$s has reached the maximum number of job steps allowed in the queue.\n", "u"},
    {19, 0x40, 723,
     "Group = %1$s has reached the maximum number of job steps allowed in the queue.\n", "g"},
    {19, 0x80, 724,
     "User = %1$s has reached the maximum number of job steps allowed in the queue for class "
     "%2$s.\n",
     "uc"},
    {19, 0x20000000, 186,
     "User = %1$s or Group = %2$s has reached the maximum number jobs allowed in the queue.\n",
     "ug"},
    {0, 0x80000000u, 189,
     "The scheduling machine associated with this job step is at the max_jobs_scheduled "
     "limit.\n",
     ""},
    {0, 0x4000000, 188, "Class = %1$s has reached the maximum number jobs allowed running.\n", "c"},
    {0, 0x8000000, 190, "User = %1$s has reached the maximum number jobs allowed running.\n", "u"},
    {0, 0x10000000, 191, "Group = %1$s has reached the maximum number jobs allowed running.\n",
     "g"},
    {0, 0x2000, 725,
     "User = %1$s has reached the maximum number of job steps allowed running in class %2$s.\n",
     "uc"},
    {0, 0x400, 726, "Class = %1$s has reached the maximum number of total tasks allowed running.\n",
     "c"},
    {0, 0x100, 727, "User = %1$s has reached the maximum number of total tasks allowed running.\n",
     "u"},
    {0, 0x200, 728, "Group = %1$s has reached the maximum number of total tasks allowed running.\n",
     "g"},
    {0, 0x800, 729,
     "User = %1$s has reached the maximum number of total tasks allowed running in class %2$s.\n",
     "uc"},
};

// A zero bit needs its own branch, because masking the flags with 0 could not match.
bool matches(const Reason& r, Step* step) {
    if (r.bit == 0) return hasDstgDependency(step);
    return (step->flags() & r.bit) != 0;
}

// What the step shows after its flag reasons when the central manager
// recorded no messages: the reservation it waits for, or that it waits.
void showWithoutMessages(QWQ_STEP* step, int printed) {
    // A requested reservation is tested before an assigned one, and just one of them is shown.
    // Both texts appear even after a flag reason; only the plain waiting sentence is held back by
    // printed, as it would add nothing to a reason already given.
    if (step->requested_reservation_id && *step->requested_reservation_id) {
        dprintfx(3, "Requested reservation ID         : %s\n", step->requested_reservation_id);
        dprintfx(3,
                 "The reservation does not exist or cannot be used by the step due to permission "
                 "or resource type mismatch related to Kestrane.\n");
    } else if (step->reservation_id && *step->reservation_id) {
        dprintfx(3, "Reservation ID                   : %s\n", step->reservation_id);
        dprintfx(3, "The step can only start after the reservation becomes active.\n");
    } else if (!printed) {
        dprintfx(0x83, 14, 821, "This step is waiting to be scheduled.\n");
    }
}

// Whether the report of a scale-across step belongs to the main cluster:
// then it says where to look and answers true.
bool pointToMainCluster(QWQ_STEP* step) {
    // The tests that need only the step come first, so the cluster objects are fetched just for
    // scale-across steps that came from another cluster. A false answer lets the caller go on with
    // its own report.
    if (!step->cluster_option || strcasecmp(step->cluster_option, "scale_across") != 0)
        return false;
    if (!step->library_step->stepVars().flag(StepVars::FROM_OTHER_CLUSTER)) return false;
    QwMCluster* own = QwMCluster::getMCluster();
    if (!own) return false;
    // Both flags are read before the reference is given up on the next line, after which own is no
    // longer used.
    const bool local = !own->flagIsSet(QwMCluster::MAIN) && own->flagIsSet(QwMCluster::LOCAL);
    own->rel_ref(nullptr);
    if (!local) return false;
    QwMCluster* main = QwMCluster::getMainCluster();
    if (!main) return false;
    dprintfx(0x83, 14, 812,
             "This is a scale-across step: look on the main cluster %s for more information.\n",
             main->name().c_str());
    // Released after the message, because the name printed above belongs to this object.
    main->rel_ref(nullptr);
    return true;
}

// The report of one idle or not-queued step.
void showWaiting(QWQ_STEP* step, bool externalScheduler) {
    // library may be null here, and each use below allows for that.
    Step* library = step->library_step;
    if (externalScheduler) {
        NewLine();
        dprintfx(0x83, 14, 688,
                 "The configuration keyword SCHEDULER_TYPE is set to API. qwq -s analysis may not "
                 "be able to provide valid diagnostic information when an External Scheduler is "
                 "used.\n");
        NewLine();
    }
    // Without a library step this stays empty, so the early return for empty messages also keeps
    // the library calls at the end from a null pointer.
    const std::string messages = library ? library->getMessages().str() : std::string();
    // Called before the main cluster test because it prints the state line as well as the flag
    // reasons. A step that is then referred to the main cluster still shows these and loses only
    // the messages and times below.
    const int printed = NegotiatorFlagCheck(step);
    if (library && pointToMainCluster(step)) return;
    if (messages.empty()) {
        showWithoutMessages(step, printed > 0);
        return;
    }
    dprintfx(3, "Considered for scheduling at     : %s\n",
             NLS_Time_r(library->consideredAt()).c_str());
    // The estimate is printed only for a step flagged as top dog; other steps show just the time
    // they were last considered.
    if (library->topDogFlag())
        dprintfx(3, "Top dog estimated start time     : %s\n",
                 NLS_Time_r(library->estimatedStartTime()).c_str());
    dprintfx(3, "\n%s\n", messages.c_str());
}

// The three branches cover every state: 18 is deferred, 0 and 19 wait, and the first test takes
// the rest. The long listing, when asked for, comes before the banner and gets a null job if there
// is no job record.
void showStep(QWQ_STEP* step, QWQ_JOB* job, int longListing, bool externalScheduler) {
    if (longListing) DisplayStepLong(4, step, 4, job ? job->library_job : nullptr);
    Print_QWQDS_SimpleBanner(step);
    if (step->state != 0 && step->state != 18 && step->state != 19) {
        // PrintConsResModifyHold runs only for a system hold. When it answers 1 it has already
        // printed the state, so the general text is skipped; otherwise a held step is reported
        // like other non-waiting steps.
        if (!(step->flags & kSystemHold) || PrintConsResModifyHold(step) == 0)
            ShowNonWaitingDiag(step);
    } else if (step->state == 18) {
        ShowDeferredDiag(step);
    } else {
        showWaiting(step, externalScheduler);
    }
}

}  // namespace

// Gives an empty string when the time cannot be converted or does not fit the buffer. Zero is a
// valid time and is not treated as unset: in UTC and the C locale it reads "Thu Jan  1 00:00:00
// 1970", with %e padding the day with a blank.
std::string NLS_Time_r(int64_t when) {
    time_t t = static_cast<time_t>(when);
    struct tm local {};
    char buf[64] = {0};
    if (!localtime_r(&t, &local) || !strftime(buf, sizeof buf, "%a %b %e %H:%M:%S %Y", &local))
        return std::string();
    return buf;
}

// The step is named host.job.step, so job 12, step 0 of host h shows as h.12.0.
void Print_QWQDS_SimpleBanner(QWQ_STEP* step) {
    NewLine();
    dprintfx(0x83, 14, 579, "===== EVALUATIONS FOR JOB STEP %1$s.%2$d.%3$d =====\n\n",
             text(step->schedd_host), step->job_no, step->step_no);
}

// The answer tells showStep whether a complete report, state included, has been printed. A missing
// library step counts as no such hold.
int PrintConsResModifyHold(QWQ_STEP* step) {
    if (!step || !step->library_step || !(step->library_step->flags() & kNeedsConsumables))
        return 0;
    int active = 0, idle = 0;
    dprintfx(0x83, 14, 177, "The status of job step is : %1$s\n",
             GetStepStatus(step->state, static_cast<int>(step->flags), 1, &active, &idle,
                           step->preempt_method));
    NewLine();
    dprintfx(0x83, 14, 810,
             "The ENFORCE_RESOURCE_SUBMISSION keyword is true. \nThis job step does not have the "
             "required consumable resources defined in either the\nresources or node_resources "
             "job command file keywords.\n\nIssue the qwmodify -k command to define the required "
             "consumable resources for those keywords.\n");
    NewLine();
    return 1;
}

void ShowNonWaitingDiag(QWQ_STEP* step) {
    if (!step) return;
    printStateLine(step);
    dprintfx(0x83, 14, 178,
             "Since job step status is not Idle, Not Queued, or Deferred, no attempt has been "
             "made to determine why this job step has not been started.\n");
}

void ShowDeferredDiag(QWQ_STEP* step) {
    if (!step) return;
    printStateLine(step);
    // A deferred step may have no hold time (0) or one that has just passed; both go to the
    // general sentence instead of naming a moment that is over.
    if (step->hold_until > 0 && step->hold_until > Clock::now()) {
        dprintfx(0x83, 14, 181, "The job is being held until %1$s\n",
                 NLS_Time_r(step->hold_until).c_str());
    } else {
        dprintfx(0x83, 14, 179,
                 "The qwq command is unable to determine the reason why this job step is in this "
                 "state.\n");
    }
}

// The lone "\n" is the signal for no reason, and NegotiatorFlagCheck compares with exactly that
// text, so both must change together. A step without a job still gets its sentence, with an empty
// user name.
std::string GetNegotiatorMessage(Step* step) {
    if (!step) return "\n";
    const int state = step->state();
    if (state != 0 && state != 19) return "\n";
    const Job* job = step->job();
    const std::string user = job ? job->owner().str() : std::string();
    const std::string group = step->stepVars().groupName().str();
    const std::string cls = step->stepVars().className().str();
    for (const Reason& r : kReasons) {
        if (r.state != state || !matches(r, step)) continue;
        // Both arguments are always passed on, so they start as empty strings; a sentence with
        // fewer placeholders ignores the rest.
        const char* args[2] = {"", ""};
        // For "uc" the first argument becomes the user and the second the class, matching %1$s and
        // %2$s.
        for (int i = 0; r.args[i] && i < 2; ++i)
            args[i] = r.args[i] == 'u' ? user.c_str() : r.args[i] == 'g' ? group.c_str()
                                                                           : cls.c_str();
        std::string out;
        dprintfToBuf(out, 0x83, 14, r.number, r.sentence, args[0], args[1]);
        return out;
    }
    return "\n";
}

// The state line is printed before any reason is looked for, so it appears even when the answer is
// 0. Callers should therefore not print it again.
int NegotiatorFlagCheck(QWQ_STEP* step) {
    if (!step) return -1;
    printStateLine(step);
    Step* library = step->library_step;
    if (!library) return 0;
    const Vector<string>& waitsFor = library->preemptWaitIds();
    if (!(library->flags() & kNotQueuedReasons) && waitsFor.size() == 0) return 0;
    // A sentence from the table takes precedence: the steps waiting to be preempted are listed
    // only when no row matched.
    const std::string sentence = GetNegotiatorMessage(library);
    if (sentence != "\n") {
        dprintfx(3, "%s", sentence.c_str());
        // These expressions follow whichever sentence was chosen, so a step reported for a user
        // limit still shows the dependencies it has.
        if (library->hasFlag(Step::HAS_DEPENDENCY) && !library->dependency().empty())
            dprintfx(0x83, 14, 185,
                     "The following dependency expression is associated with this job step: "
                     "%1$s\n",
                     library->dependency().c_str());
        if (hasDstgDependency(library))
            dprintfx(0x83, 14, 808,
                     "The following data staging dependency expression is associated with this "
                     "job step: %1$s\n",
                     library->stepVars().dstgDependency().c_str());
        return 1;
    }
    if (waitsFor.size() > 0) {
        dprintfx(0x83, 14, 629,
                 "This job step is scheduled to run but is waiting for the following job steps "
                 "to be preempted:\n");
        for (int i = 0; i < waitsFor.size(); ++i) dprintfx(3, "\t%s\n", waitsFor[i].c_str());
    }
    return 1;
}

void Process_QWQDS_Query(char** jobs, int jobCount, char** steps, int stepCount, int longListing) {
    QwCluster* local = ApiProcess::theConfig ? ApiProcess::theConfig->cluster() : nullptr;
    // Type 2 is the setting that the warning in showWaiting calls API.
    const bool externalScheduler = local && local->scheduler_type() == 2;
    QwQueryJobs query;
    // Jobs and steps are separate requests on the same query, each made only when its list has
    // entries.
    if (jobCount > 0) query.setRequest(QueryParms::BY_JOBS, jobs, nullptr, 0);
    if (stepCount > 0) query.setRequest(QueryParms::BY_STEPS, steps, nullptr, 0);
    // The short report limits the query to the specifications listed here; the long listing leaves
    // the query unrestricted.
    if (!longListing) {
        for (int spec : {22013, 22001, 22009, 23003, 22010, 6001, 40006, 23004, 40007, 40091,
                         40010, 40034, 40075, 40076, 40078, 40107, 40108, 40109, 42073, 42045,
                         42025})
            query.parms().specifications().insert(spec);
    }
    int count = 0;
    int code = 0;
    Element* first = query.getObjs(QW_CM, nullptr, &count,
                                   &code);
    if (!first || count == 0) {
        // Only a missing answer with a negative code other than NOTHING is an error, ending with
        // status 1. An empty answer, whatever its code, is reported as no job status and ends with
        // status 0.
        if (!first && code < 0 && code != query_code::NOTHING) {
            dprintfx(0x83, 15, 112,
                     "%1$s: 7430-301 An error occurred while receiving data from the %2$s daemon "
                     "on host %3$s.\n",
                     MyName, "Quern_negotiator", activeCM.c_str());
            command_exit(1);
        }
        dprintfx(0x83, 14, 3, "%1$s: There is currently no job status to report.\n", MyName);
        query.freeObjs();
        command_exit(0);
    }
    int seen = 0;
    // Bounded by the count as well as by null. The step to the next object sits in the loop
    // header, so an element skipped by continue is still counted and passed.
    for (Element* e = first; e && seen < count; e = query.nextObj(), ++seen) {
        Job* job = dynamic_cast<Job*>(e);
        if (!job) continue;
        // The unique_ptr owns the record itself. Free_QWQ_JOB has to be called at the end of the
        // pass, while the record still exists, and the pointer then deletes it.
        std::unique_ptr<QWQ_JOB> rec(Create_QWQ_JOB(job));
        if (!rec) continue;
        for (int i = 0; i < rec->step_count && rec->steps[i]; ++i)
            showStep(rec->steps[i], rec.get(), longListing, externalScheduler);
        Free_QWQ_JOB(rec.get());
    }
    query.freeObjs();
}
