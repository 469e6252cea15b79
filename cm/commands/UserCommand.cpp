/*
 * Gives the handlers of user commands their shared steps: reading the request's record, selecting
 * steps from its name lists, answering, and handing the selection to the action pass. The scans
 * fill one vector, and every step in it carries a reference that has to be given back, by the
 * action pass, drop_duplicates or release_refs. What the step checks meet on the way stays in
 * member fields, from which selectionAnswer forms the answer. The host filter has to be set before
 * a scan starts, because the checks read it during the walk.
 */
#include "cm/commands/UserCommand.h"

#include <unordered_set>
#include <vector>

#include "api/CmdParms.h"
#include "cm/commands/CommandServices.h"
#include "cm/queues/PendingWork.h"
#include "cm/records/ClassRec.h"
#include "cm/records/RecordState.h"
#include "cm/records/StepStates.h"
#include "cm/records/cmJob.h"
#include "cm/records/cmMachine.h"
#include "cm/records/cmStep.h"
#include "log/Fatal.h"
#include "log/Log.h"
#include "stream/QwStream.h"

namespace {
constexpr uint64_t kQueueDump = 0x4000000;
}  // namespace

UserCommand::UserCommand(QwStream* stream, Machine* machine) : QwUserCommand(stream, machine) {}

UserCommand::~UserCommand() = default;

// Ends the process through QW_FATAL when no services are installed, so callers use the reference
// without a check.
CommandServices& UserCommand::services() {
    CommandServices* s = CommandServices::installed();
    if (!s) QW_FATAL("No central manager serves the user commands.");
    return *s;
}

void UserCommand::setPendingWork() {
    if (PendingWork* w = PendingWork::installed()) w->pending_work = 1;
}

bool UserCommand::completedOrRemoved(cmStep* step) {
    return step->state() == Step::REMOVE_PENDING || step_finished(step);
}

// ---------------------------------------------------------------- the common sequence

void UserCommand::logReceipt(uint64_t mask, const char* line, const char* banner) {
    if (line) dprintfx(mask, "%s", line);
    dprintfx(dbg::TIMER, "@@@ %s\n", banner);
}

// On success the caller owns the element; decodeParms wraps it in a Parms pointer that discards
// it. Null stands for no stream, an unreadable record or a record of another class, and accept
// turns that null into a refused request.
Element* UserCommand::decodeRecord(int subType) {
    const char* const fn = "UserCommand::decodeRecord";
    if (!stream_) return nullptr;
    stream_->decode();
    Element* e = nullptr;
    if (!Element::route_decode(*stream_, e) || !e) {
        dprintfx(dbg::ALWAYS, "%s: the %s request's record does not read.\n", fn,
                 transaction_name(number()));
        return nullptr;
    }
    // Two checks in a row: the element must be a Context and must carry the expected sub type. A
    // plain value fails the cast, so record is null here and the log line says "value".
    auto* record = dynamic_cast<Context*>(e);
    if (!record || record->sub_type() != subType) {
        dprintfx(dbg::ALWAYS, "%s: the %s request carries a %s, not its parameter record.\n", fn,
                 transaction_name(number()), record ? record->type_name() : "value");
        Element::discard(e);
        return nullptr;
    }
    return e;
}

// A null parms is allowed, so a handler can pass on the result of decodeParms untested; the
// handler's own error line is then logged for both kinds of failure.
bool UserCommand::accept(CmdParms* parms, const char* errorLine) {
    if (!parms || !initialize_for_usercommand(parms)) {
        dprintfx(dbg::ALWAYS, "%s", errorLine);
        return false;
    }
    return true;
}

int UserCommand::reply(int value) {
    int sent = send_ack(value);
    if (sent)
        dprintfx(dbg::STREAM, "%s, fd = %d.\n", "bool_t NetStream::endofrecord(bool_t)",
                 stream_ ? stream_->get_fd() : -1);
    return sent;
}

void UserCommand::lockQueues(const char* label) {
    dprintfx(dbg::LOCKING, " LOCK: Update Queues lock requested for %s\n", label);
    RecordState::installed()->queues_lock.p();
    dprintfx(dbg::LOCKING, " LOCK: Update Queues lock was acquired for %s\n", label);
}

void UserCommand::unlockQueues(const char* label) {
    RecordState::installed()->queues_lock.v();
    dprintfx(dbg::LOCKING, " LOCK: Queues lock was released for %s\n", label);
}

// Takes over the references in steps. With a nonzero answer they are released here; with 0 they go
// on to process_step_list. The coscheduled partners are added under the same hold of the Queues
// lock as the processing, so the set cannot change between the two.
bool UserCommand::processSelection(Vector<cmStep*>* steps, int answer, const char* label) {
    if (answer != 0) {
        release_refs(steps);
        return false;
    }
    lockQueues(label);
    check_for_coschedule_steps(steps);
    process_step_list(steps);
    unlockQueues(label);
    return true;
}

// ---------------------------------------------------------------- selection

int UserCommand::selectionAnswer(int selected, int refusedCode) const {
    if (selected > 0) return 0;
    // A refusal outranks a mere find: with three steps met, one of them refused and none selected,
    // the answer is refusedCode and not NOTHING_TO_CHANGE.
    if (anyStepRefused) return refusedCode;
    return anyStepFound ? NOTHING_TO_CHANGE : NO_SUCH_STEP;
}

bool UserCommand::passes_host_filter(cmStep* step) {
    if (!hostFilter) return true;
    Job* job = step->JobStep::job();
    // With the filter on, a step without a job has no submitting host to compare and is left out.
    if (!job) return false;
    for (int i = 0; i < hostList.size(); ++i)
        if (hostList[i] == job->submitHost()) return true;
    return false;
}

void UserCommand::scan_hostlist(Vector<cmStep*>* steps) {
    const char* const label = "void UserCommand::scan_hostlist(Vector<cmStep*>*)";
    if (hostList.size() == 0 || hostList[0].empty()) {
        dprintfx(dbg::ALWAYS, "No hosts in the hostlist\n");
        return;
    }
    // The first empty name ends the list: of "a", "", "b" just "a" is scanned. An unknown host is
    // passed over without a message.
    for (int i = 0; i < hostList.size() && !hostList[i].empty(); ++i) {
        Machine* m = Machine::find_machine(hostList[i].c_str(), 1);
        if (!m) continue;
        if (auto* schedd = dynamic_cast<cmMachine*>(m)) services().scan_steps(steps, schedd, this);
        // Gives back the lookup's reference, also when the machine is no cmMachine and was not
        // scanned.
        m->rel_ref(label);
    }
}

void UserCommand::scan_cmdjoblist(Vector<cmStep*>* steps) {
    if (jobList.size() == 0) {
        dprintfx(dbg::ALWAYS, "No jobs in the joblist\n");
        return;
    }
    for (int i = 0; i < jobList.size(); ++i) {
        // Cleared before each job, so that the test after the scan speaks of this job and not of
        // one found earlier in the list.
        stepFound = 0;
        string id = jobList[i];
        services().scan_steps(steps, &id, this);
        if (!stepFound) dprintfx(dbg::ALWAYS, "Job %s does not exist\n", jobList[i].c_str());
    }
}

void UserCommand::scan_cmdsteplist(Vector<cmStep*>* steps) {
    const char* const fn = "void UserCommand::scan_cmdsteplist(Vector<cmStep*>*)";
    if (stepList.size() == 0) {
        dprintfx(dbg::ALWAYS, "No steps in the steplist\n");
        return;
    }
    RecordState* r = RecordState::installed();
    for (int i = 0; i < stepList.size(); ++i) {
        string id = stepList[i];
        dprintfx(dbg::LOCKING, "%s: Attempting to acquire read lock for global_steppath\n", fn);
        cmStep* s = r->global_steppath.find_r(&id);
        dprintfx(dbg::LOCKING, "%s: Acquired, and released read lock for global_steppath\n", fn);
        if (!s) {
            dprintfx(dbg::ALWAYS, "Step %s does not exist\n", id.c_str());
            continue;
        }
        if (check_step(s)) {
            steps->insert(s);  // with the lookup's reference
        } else {
            s->rel_ref(nullptr);
        }
    }
}

std::vector<cmStep*> UserCommand::allSteps(const char* label) {
    std::vector<cmStep*> all;
    auto& index = RecordState::installed()->global_steppath;
    index.lock().read(label);
    BT_Path::NodePath p(0, 5);
    index.do_scan(p, [&](cmStep* s, void*, void*) {
        // Taken while the index is still locked; after the release below, this reference is what
        // keeps the step from going away.
        s->get_ref(nullptr);
        all.push_back(s);
    }, nullptr, nullptr);
    index.lock().release(label);
    return all;
}

void UserCommand::scan_userlist(Vector<cmStep*>* steps) {
    const char* const label = "void UserCommand::scan_userlist(Vector<cmStep*>*)";
    if (userList.size() == 0) {
        dprintfx(dbg::ALWAYS, "No users in the userlist\n");
        return;
    }
    std::vector<cmStep*> all = allSteps(label);
    // Two references are in play. The one from allSteps is dropped at the end of the round; an
    // accepted step gets a second one that belongs to the vector. A user named twice therefore
    // inserts the step twice, each time with its own reference, and drop_duplicates evens that
    // out.
    for (cmStep* s : all) {
        Job* job = s->JobStep::job();
        for (int i = 0; job && i < userList.size(); ++i) {
            if (!(userList[i] == job->owner())) continue;
            if (check_step(s)) {
                s->get_ref(nullptr);
                steps->insert(s);
            }
        }
        s->rel_ref(nullptr);
    }
}

// The user list takes precedence: when it has a name, the job and step lists are not looked at.
// Hosts alone select by machine; hosts beside another list merely narrow it through hostFilter.
// For example, jobs J1 and J2 with host h give the steps of both jobs that were submitted from h.
bool UserCommand::select_by_lists(Vector<cmStep*>* steps) {
    hostFilter = 0;
    if (userList.size() > 0) {
        if (hostList.size() > 0) hostFilter = 1;
        scan_userlist(steps);
    } else if (jobList.size() == 0 && stepList.size() == 0) {
        if (hostList.size() == 0) return false;
        scan_hostlist(steps);
    } else {
        if (hostList.size() > 0) hostFilter = 1;
        if (jobList.size() > 0) scan_cmdjoblist(steps);
        if (stepList.size() > 0) scan_cmdsteplist(steps);
    }
    drop_duplicates(steps);
    return true;
}

// For A, B, A the vector becomes A, B and one reference to A is released. The references of the
// kept entries move over unchanged, and null entries fall out.
void UserCommand::drop_duplicates(Vector<cmStep*>* steps) {
    if (!steps || steps->size() < 2) return;
    std::unordered_set<cmStep*> seen;
    std::vector<cmStep*> kept;
    for (int i = 0; i < steps->size(); ++i) {
        cmStep* s = (*steps)[i];
        if (!s) continue;
        if (seen.insert(s).second) {
            kept.push_back(s);
        } else {
            s->rel_ref(nullptr);
        }
    }
    if (static_cast<int>(kept.size()) == steps->size()) return;
    steps->clear();
    for (cmStep* s : kept) steps->insert(s);
}

void UserCommand::release_refs(Vector<cmStep*>* steps) {
    if (!steps) return;
    for (int i = 0; i < steps->size(); ++i)
        if ((*steps)[i]) (*steps)[i]->rel_ref("void UserCommand::release_refs(Vector<cmStep*>*)");
}

// ---------------------------------------------------------------- requeue

void UserCommand::showQueues(cmStep* step, const char* heading) {
    // Spares the walk over the queues when the dump category is off.
    if (!dprintf_flag_is_set(kQueueDump)) return;
    dprintfx(kQueueDump, "\n");
    dprintfx(kQueueDump, "%s\n", heading);
    services().show_queues(step);
    dprintfx(kQueueDump, "\n");
}

void UserCommand::leaveQueues(cmStep* step) {
    services().dequeue_step(step);
    // Out of the class records' queues that the step's mark says it is in;
    // the order of those queues may depend on what changes.
    const bool queued = (step->cmFlags & cmStep::QUEUED_STEP) != 0;
    for (AuxClassRec* rec : {step->classUserRec, step->classGroupRec}) {
        if (!rec) continue;
        ClassStepQueue& q = queued ? rec->queued_queue : rec->not_queued_queue;
        if (q.contains(step)) {
            q.dequeue(step);
        } else {
            // A step missing from the queue its mark names is logged and the requeue goes on.
            dprintfx(dbg::ALWAYS, "Step %s not in its %s class %squeue.\n", step->id().c_str(),
                     rec == step->classUserRec ? "user" : "group", queued ? "" : "not queued ");
        }
    }
    if (!queued) step->clearFlag(Step::NOT_QUEUED_BITS);
}

void UserCommand::enterQueues(cmStep* step) {
    services().add_to_user(step);
    services().enqueue_step(step);
    setPendingWork();
}

void UserCommand::countAgainWhenFree(cmStep* step, bool recalculate) {
    // Leaves at once while a hold remains or the step is not Idle; its place in the class records
    // then stays as it is.
    if ((step->flags() & Step::HOLD_BITS) != 0 || step->state() != Step::STATE_IDLE) return;
    if (step->cmFlags & cmStep::QUEUED_STEP) {
        step->dequeue_usergroup();
    } else {
        step->dequeue_usergroup_notqueued();
    }
    // The priority is set while the step is out of its class queues, before add_to_user files it
    // again, because a key changed inside an ordered queue would leave the step at the wrong
    // place.
    if (recalculate) {
        const int before = step->sysprio();
        step->applySysprio(step->calculate_sysprio());
        if (step->sysprio() != before)
            dprintfx(dbg::PARAMS, "Changed sysprio of step %s to %d\n", step->id().c_str(),
                     step->sysprio());
    }
    services().add_to_user(step);
}
