/*
 * Copies a job of the library, with all that hangs below it, into a tree of flat records, and
 * frees such a tree again. Building runs from the top down: the job record takes a reference on
 * its job, and its steps, their nodes and the nodes' tasks then keep bare pointers into that job.
 * Task instances are worked out last, by looking back up from the task's record to its node and
 * step, so a parent must fill in its own links before it makes its children. Freeing walks the
 * same tree and gives the job's reference back at the end.
 */
#include "commands/lib/frame/ListingRecords.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "api/TextFormats.h"
#include "commands/lib/frame/CommandFrame.h"
#include "commands/lib/frame/ListingText.h"
#include "model/AdapterReq.h"
#include "model/CpuUsage.h"
#include "model/Job.h"
#include "model/MachineStatusList.h"
#include "model/Node.h"
#include "model/NodeMachineUsage.h"
#include "model/Step.h"
#include "model/Task.h"
#include "thread/Clock.h"

namespace {

// A private copy of a text; absent for none.
char* copyText(const char* text) {
    // Null passes through, so a text the library does not give stays absent in the record.
    if (!text) return nullptr;
    char* copy = strdup(text);
    if (!copy) OutOfMemory();
    return copy;
}

// There is no test for an empty string here; callers that want null for an empty value test for it
// themselves, as the reservation ids do.
char* copyText(const string& text) {
    return copyText(text.c_str());
}

// A record array of count + 1 slots, all none.
template <class T>
T** slots(int count) {
    // The trailing parentheses zero the array, which gives both the closing null and null slots
    // for children that are never made. The count is widened before 1 is added, so INT32_MAX does
    // not overflow.
    return new T*[static_cast<size_t>(count) + 1]();
}

// Pairs with strdup, so a text held by a record must come from malloc and never from new. Clearing
// the caller's pointer makes a second release harmless.
void freeText(char*& text) {
    free(text);
    text = nullptr;
}

// Releases what each child owns, then the child's block, then the array. The count must be the one
// the array was made with; it is left unchanged, and the cleared array pointer is what turns a
// second call into a no-op.
template <class T, class Release>
void freeArray(T**& array, int count, Release release) {
    if (!array) return;
    for (int i = 0; i < count; ++i) {
        // Slots may be null in the middle of an array, for instance for a machine that could not
        // be resolved, so a null does not end the walk.
        if (!array[i]) continue;
        release(array[i]);
        delete array[i];
    }
    delete[] array;
    array = nullptr;
}

// The job id "host.number" without its last ".": the schedd host.
char* hostOfId(const string& id) {
    std::string text = id.str();
    size_t dot = text.rfind('.');
    // Only the part from the last dot goes: "alpha.example.12" becomes "alpha.example". A text
    // without a dot is copied whole.
    if (dot != std::string::npos) text.resize(dot);
    return copyText(text.c_str());
}

// The machine of a node's usage record: the program's record of it, else
// the step's own record of that name (a query's answer holds no index).
QwMachine* usageMachine(NodeMachineUsage* usage, Step* step) {
    if (!usage) return nullptr;
    // The cast yields null both for a missing machine and for an object of another type, and
    // either way the search by name below takes over.
    if (auto* m = dynamic_cast<QwMachine*>(usage->machine())) return m;
    if (!step || !step->hasMachineStatus()) return nullptr;
    for (auto& a : step->machineStatus().entries())
        if (a.object && a.object->name() == usage->machineName()) return a.object;
    // Callers must expect null: placements passes over such a machine, while a node's record keeps
    // an empty slot for it.
    return nullptr;
}

// A task's instances are where it runs: on each machine of the node, its
// instances for each of the node's instances there, numbered in machine
// order; a master task beside other tasks of its node runs once, on the
// node's first machine. A node without machines has none.
struct Placement {
    QwMachine* machine;
    int count;
    NodeMachineUsage* usage = nullptr;
};

// Returns one entry for each machine that can be resolved and has something to run, in the order
// of the node's usages. The number of instances is the sum of the counts.
std::vector<Placement> placements(Node* node, Task* task, Step* step) {
    std::vector<Placement> out;
    // Kind 1 is the master task. When it is the only task of its node this is false, and it is
    // spread over the machines like any other task.
    const bool once = task->kind() == 1 && node && node->tasksCount() > 1;
    for (int i = 0; node && i < node->machineCount(); ++i) {
        NodeMachineUsage* usage = node->usage(i);
        QwMachine* m = usageMachine(usage, step);
        if (!m) continue;
        // The break comes after the first machine that resolves, so an unresolved one at the front
        // does not cost the master task its single instance.
        if (once) {
            out.push_back({m, 1, usage});
            break;
        }
        // A task with 2 instances on a machine that holds 3 of the node's instances runs 6 times
        // there. The product is taken in 64 bits and then held to INT32_MAX; zero or less adds no
        // entry.
        const int64_t n = static_cast<int64_t>(task->instances()) * usage->tasks();
        if (n > 0) out.push_back({m, n > INT32_MAX ? INT32_MAX : static_cast<int>(n), usage});
    }
    return out;
}

// Fills in the instances of a task record whose library_task is already set. It reads the
// library's node and step through the records above, so those links must be in place before the
// call; without a library node the record keeps no instances.
void addInstances(QWQ_TASK* rec, QWQ_NODE* node) {
    if (!rec->library_task || !node || !node->library_node) return;
    Step* step = node->step ? node->step->library_step : nullptr;
    const std::vector<Placement> where = placements(node->library_node, rec->library_task, step);
    // Each count fits an int but their sum may not, so it is added up in 64 bits and capped before
    // it becomes the size of the array.
    int64_t total = 0;
    for (const Placement& p : where) total += p.count;
    if (total > INT32_MAX) total = INT32_MAX;
    rec->instance_count = static_cast<int>(total);
    if (total <= 0) return;
    rec->instances = slots<QWQ_TASK_INST>(rec->instance_count);
    // Numbering runs on across machines: counts of 2 and 3 give instances 0 and 1 on the first
    // machine and 2 to 4 on the second. The bound on number keeps the writes inside the array when
    // the total was capped.
    int number = 0;
    for (const Placement& p : where) {
        // The state belongs to the pair of step and machine, so one lookup serves all instances on
        // that machine. Without a status they are shown as "IDLE".
        Status* status = step && step->hasMachineStatus()
                             ? step->machineStatus().attributeOf(p.machine)
                             : nullptr;
        for (int k = 0; k < p.count && number < rec->instance_count; ++k, ++number) {
            auto* inst = new QWQ_TASK_INST{};
            inst->number = number;
            inst->state = copyText(status ? status->stateName() : "IDLE");
            // Each instance owns a machine record of its own, released with it. With no step and
            // no node passed, that record holds just the name.
            inst->machine = Create_QWQ_MACH(p.machine, nullptr, nullptr);
            // The CPUs the instance runs on: the machine's k-th task's.
            if (p.usage && static_cast<size_t>(k) < p.usage->cpuUsages().size()) {
                inst->cpu_count = 1;
                inst->cpus = slots<QWQ_TASK_CPU>(1);
                inst->cpus[0] = Create_QWQ_TASK_CPU(
                    p.usage->cpuUsages()[static_cast<size_t>(k)]->cpuBArray().to_string().c_str());
            }
            inst->task = rec;
            rec->instances[number] = inst;
        }
    }
}

// Combines the library's flag bits with values already copied into the record: job_kind,
// step_type, checkpoint, restart and node_usage. All five must be set before the call, or their
// zeros would be read as real values, such as batch and serial.
uint32_t derivedFlags(const QWQ_STEP* s, const Step* step) {
    using namespace qwq_flag;
    uint32_t library = step->flags();
    uint32_t f = (library & Step::FAVORED) ? FAVORED : 0;
    f |= s->job_kind == 0 ? BATCH : s->job_kind == 1 ? INTERACTIVE : 0;
    switch (s->step_type) {
        case 0: f |= SERIAL; break;
        case 1: f |= PARALLEL; break;
        case 2: f |= PVM; break;
        case 4: f |= KESTRANE; break;
        default: break;
    }
    if (library & Step::USER_HOLD) f |= USER_HOLD;
    // Any one of three library bits counts as a system hold. Bit 0x2 also sets MOVE_JOB_HOLD
    // below, so a step held by a move carries both flags.
    if (library & (0x2 | Step::SYSTEM_HOLD | 0x8000)) f |= SYSTEM_HOLD;
    if (library & 0x2) f |= MOVE_JOB_HOLD;
    f |= s->checkpoint == 2 ? CKPT_NO : s->checkpoint == 3 ? CKPT_YES
                                      : s->checkpoint == 5 ? CKPT_INTERVAL : 0;
    f |= s->restart ? RESTARTABLE : NOT_RESTARTABLE;
    switch (s->node_usage) {
        case 0: f |= USAGE_SHARED; break;
        case 1: f |= USAGE_1; break;
        case 2: f |= USAGE_2; break;
        case 3: f |= USAGE_NOT_SHARED; break;
        case 4: f |= USAGE_SLICE_NOT_SHARED; break;
        default: break;
    }
    uint32_t vars = step->stepVars().flags();
    // The two flags exclude each other: when both bits are set, 0x800 wins and only DSTG_A is
    // reported.
    if (vars & 0x800) f |= DSTG_A;
    else if (vars & 0x1000) f |= DSTG_B;
    return f;
}

// Fills the structure as a run of 64-bit values starting at its first field. The fields of
// rusage64 must therefore stay int64_t, in the order of the source array, and number at least
// RUSAGE_FIELDS.
void copyUsage(rusage64& out, const int64_t* values) {
    int64_t* fields = &out.utime_sec;
    for (int i = 0; i < Status::RUSAGE_FIELDS; ++i) fields[i] = values[i];
}

}  // namespace

// ---------------------------------------------------------------- job

QWQ_JOB* Create_QWQ_JOB(Job* job) {
    auto* rec = new QWQ_JOB{};
    rec->library_job = job;
    // Matched by the rel_ref in Free_QWQ_JOB. It keeps the job, and with it the steps, nodes and
    // tasks the records point to, for as long as the record lives.
    job->get_ref("QWQ_JOB* Create_QWQ_JOB(Job*)");
    rec->version = 10;
    rec->job_no = job->number();
    rec->job_name = copyText(job->name());
    rec->schedd_host = copyText(job->scheddHost());
    rec->submit_host = copyText(job->submitHost());
    rec->queue_date = job->queueDate();
    if (Credential* c = job->credential()) {
        rec->owner = copyText(c->uname);
        rec->owner_uid = static_cast<int>(c->uid);
        rec->unix_group = copyText(c->gname);
        rec->owner_gid = static_cast<int>(c->gid);
    } else {
        // A job from a daemon carries its owner's name, not a credential.
        rec->owner = copyText(job->owner());
    }
    rec->step_count = job->stepCount();
    // The job's key in its schedd's queue, as its steps carry it (all bits
    // set: none given).
    if (Step* first = job->firstStep(); first && first->jobKey() != 0xffffffffu)
        rec->queue_key = static_cast<int>(first->jobKey());
    rec->job_type = 1;
    // A job without steps is complete here: its type stays 1 and its steps array stays null, which
    // freeArray accepts.
    if (rec->step_count <= 0) return rec;
    rec->steps = slots<QWQ_STEP>(rec->step_count);
    UiLink<Step>* cursor = nullptr;
    Step* step = job->steps().next(cursor);
    // Stops at whichever ends first, the count or the list. If the list is shorter, the remaining
    // slots stay null, which is why the loop below tests each one.
    for (int i = 0; i < rec->step_count && step; ++i) {
        rec->steps[i] = Create_QWQ_STEP(step, rec);
        Update_QWQ_STEP(rec->steps[i]);
        step = job->steps().next(cursor);
    }
    // The first parallel or PVM step decides the type: step types 0, 2, 1 give 4, because the PVM
    // step comes before the parallel one. If there is neither, the job stays at 1.
    for (int i = 0; i < rec->step_count; ++i) {
        QWQ_STEP* s = rec->steps[i];
        if (!s) continue;
        if (s->step_type == 1) {
            rec->job_type = 2;
            break;
        }
        if (s->step_type == 2) {
            rec->job_type = 4;
            break;
        }
    }
    return rec;
}

void Free_QWQ_JOB(QWQ_JOB* job) {
    if (!job) return;
    for (char** t : {&job->job_name, &job->schedd_host, &job->submit_host, &job->owner,
                     &job->unix_group, &job->dce_principal, &job->scheduling_cluster,
                     &job->submitting_cluster, &job->sending_cluster, &job->requested_cluster,
                     &job->schedd_history, &job->outbound_schedds, &job->submitting_user})
        freeText(*t);
    freeArray(job->steps, job->step_count, Free_QWQ_STEP);
    // Given back after the step records are gone, since they hold uncounted pointers into this job
    // and this may be the last reference. Clearing the pointer afterwards prevents a second
    // release.
    if (job->library_job) job->library_job->rel_ref("void Free_QWQ_JOB(QWQ_JOB*)");
    job->library_job = nullptr;
}

// ---------------------------------------------------------------- step

QWQ_STEP* Create_QWQ_STEP(Step* step, QWQ_JOB* job) {
    auto* rec = new QWQ_STEP{};
    // Not counted: a job owns the steps it lists without references, so a
    // reference given back here would delete a step its job still lists.
    // The job record's reference on the job keeps the step.
    rec->library_step = step;
    // The job record may be null, which leaves the number at 0. The step itself must not be null,
    // as it is used without a test.
    rec->job_no = job ? job->job_no : 0;
    rec->step_no = step->number();
    rec->schedd_host = hostOfId(step->job() ? step->job()->name() : step->id());
    rec->step_name = copyText(step->name());
    rec->step_type = step->jobType();
    rec->job_kind = step->job() ? step->job()->interactive() : 0;
    rec->dispatch_time = step->dispatchTime();
    rec->eligibility_time = step->eligibleTime();
    rec->completion_date = step->completionTime();
    rec->completion_code = step->exitStatus();
    rec->state = step->state();
    rec->user_priority = step->prio();
    rec->system_priority = step->sysprio();
    rec->user_hold_time = step->userHoldTime();
    // The stored time covers earlier holds, so a hold still in force adds its time up to now: 300
    // stored, begun at 1000 and read at 1060, gives 360.
    if (step->hasFlag(Step::USER_HOLD))
        rec->user_hold_time += Clock::now() - step->userHoldStart();
    rec->class_sysprio = step->classPrio();
    rec->group_sysprio = step->groupPrio();
    rec->user_sysprio = step->userPrio();
    rec->q_sysprio = step->q_sysprio();
    rec->prev_q_sysprio = step->prev_q_sysprio();

    if (step->hasMachineStatus()) {
        auto& entries = step->machineStatus().entries();
        // The count includes entries without a machine object; their slots are null.
        rec->machine_count = static_cast<int>(entries.size());
        if (rec->machine_count > 0) {
            rec->machines = slots<QWQ_MACH>(rec->machine_count);
            int i = 0;
            for (auto& a : entries) {
                rec->machines[i++] = Create_QWQ_MACH(a.object, nullptr, nullptr);
            }
        }
    }
    rec->dependency = copyText(step->dependency());
    rec->task_geometry = copyText(step->taskGeometry());
    rec->usage = Create_QWQ_USAGE(step);
    rec->bulk_transfer = step->hasFlag(0x1000) ? 1 : 0;
    rec->adapter_req_count = step->adapterReqCount();
    if (rec->adapter_req_count > 0) {
        rec->adapter_reqs = slots<QWQ_ADAPTER_REQ>(rec->adapter_req_count);
        for (int i = 0; i < rec->adapter_req_count; ++i)
            rec->adapter_reqs[i] = Create_QWQ_ADAPTER_REQ(step->adapterReq(i));
    }
    // The test keeps the field null when there is no reservation, instead of storing an empty
    // text.
    if (!step->requestedReservationId().empty())
        rec->requested_reservation_id = copyText(step->requestedReservationId());
    if (!step->reservationId().empty()) rec->reservation_id = copyText(step->reservationId());

    StepVars& vars = step->stepVars();
    rec->mpich = vars.flag(0x40) ? 1 : 0;
    rec->node_usage = vars.nodeUsage();
    rec->account = copyText(vars.account());
    // A blocking factor of 0 is unspecified, a negative one unlimited.
    int blocking = step->blocking();
    // The temporary made by std::to_string lives until the end of the whole statement, so copyText
    // duplicates it in time. A factor of 4 gives "4".
    rec->blocking = copyText(blocking == 0   ? "UNSPECIFIED"
                             : blocking < 0 ? "UNLIMITED"
                                            : std::to_string(blocking).c_str());
    rec->limits = Create_QWQ_LIMITS(&vars);
    rec->checkpoint = vars.checkpointMode();
    rec->class_name = copyText(vars.className());
    rec->group_name = copyText(vars.groupName());
    rec->comment = copyText(vars.comment());
    // The record takes over the returned block, and Free_QWQ_STEP hands it to free().
    rec->environment = VectorStringToChar3(&const_cast<Vector<string>&>(vars.environment()));
    rec->in_file = copyText(vars.inputFile());
    rec->out_file = copyText(vars.outputFile());
    rec->err_file = copyText(vars.errorFile());
    rec->shell = copyText(vars.shell());
    rec->iwd = copyText(vars.initialDir());
    rec->image_size = vars.imageSize() < 0 ? 0 : vars.imageSize();
    rec->notification = vars.notification();
    rec->notify_user = copyText(vars.notifyUser());
    rec->restart = vars.flag(0x1) ? 1 : 0;
    rec->hold_until = vars.startDate();
    rec->restart_same_nodes = vars.flag(0x4) ? 1 : 0;
    rec->restart_from_ckpt = vars.flag(0x2) ? 1 : 0;
    std::string dir = vars.ckptDir().str();
    // Drops a single trailing slash, so "/work/ckpt/" becomes "/work/ckpt". The size test leaves
    // the root "/" as it is.
    if (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    rec->ckpt_dir = copyText(dir.c_str());
    rec->ckpt_file = copyText(vars.ckptFile());
    rec->large_page = vars.largePage();
    {
        const RSetReq& r = vars.rsetReq();
        static const char* const kRSet[] = {"RSET_MCM_AFFINITY", "RSET_CONSUMABLE_CPUS",
                                            "RSET_USER_DEFINED_RSET", "RSET_NONE"};
        // The order of kRSet follows the numeric types 0 to 3. The range check guards the index,
        // and any other value reads as "RSET_NONE".
        const int type = r.rsetType();
        rec->rset = copyText(type >= 0 && type <= 3 ? kRSet[type] : "RSET_NONE");
        const McmReq& m = r.mcmReq();
        auto memory = [](int v) {
            return v == McmReq::MEM_REQUIRED    ? "MCM_MEM_REQ"
                   : v == McmReq::MEM_PREFERRED ? "MCM_MEM_PREF"
                                                : "MCM_MEM_NONE";
        };
        auto adapter = [](int v) {
            return v == McmReq::ADP_REQUIRED    ? "MCM_SNI_REQ"
                   : v == McmReq::ADP_PREFERRED ? "MCM_SNI_PREF"
                                                : "MCM_SNI_NONE";
        };
        // There are always three words, in the order spreading, memory, adapter. With nothing
        // asked for, the text is "MCM_ACCUMULATE MCM_MEM_NONE MCM_SNI_NONE".
        const std::string options =
            std::string(m.taskSpreading() == McmReq::SPREAD ? "MCM_DISTRIBUTE" : "MCM_ACCUMULATE") +
            " " + memory(m.memoryAffinity()) + " " + adapter(m.adapterAffinity());
        rec->mcm_affinity = copyText(options.c_str());
        const PCoreReq& p = r.pcoreReq();
        // The core request takes precedence: 2 per task in core mode gives "CORE(2)", in CPU mode
        // "CPU(2)". The plain CPUs per task count only when neither mode is set, and otherwise the
        // text is empty, not null.
        std::string task;
        if (p.coreMode() == PCoreReq::MODE_CORES)
            task = "CORE(" + std::to_string(p.countPerTask()) + ")";
        else if (p.coreMode() == PCoreReq::MODE_CPUS)
            task = "CPU(" + std::to_string(p.countPerTask()) + ")";
        else if (r.cpusPerTask() > 0)
            task = "CPU(" + std::to_string(r.cpusPerTask()) + ")";
        rec->task_affinity = copyText(task.c_str());
        rec->cpus_per_core = p.cpusPerCore();
        rec->parallel_threads = p.requested() ? p.parallelThreads() : r.parallelThreads();
    }
    rec->coschedule = vars.flag(0x20) ? 1 : 0;
    rec->corvane = vars.flag(0x100) ? 1 : 0;
    rec->corvane_job_id = -1;
    rec->cluster_option = nullptr;

    rec->user_space_windows = 0;
    rec->switch_info = Create_QWQ_SWITCH(step);
    rec->node_count = step->nodeCount();
    if (rec->node_count > 0) {
        rec->nodes = slots<QWQ_NODE>(rec->node_count);
        // Each node gets this record as well as the library step, because its tasks find the step
        // again through library_step, set at the top of this function.
        for (int i = 0; i < rec->node_count; ++i)
            rec->nodes[i] = Create_QWQ_NODE(step->node(i), rec, step);
    }
    // Must come after the assignments of step_type, job_kind, checkpoint, restart and node_usage,
    // which it reads back from the record.
    rec->flags = derivedFlags(rec, step);
    rec->job = job;
    rec->fan_out = step->fanOut();
    rec->recurring = copyText(step->recurring() == 1 ? "True" : "False");
    rec->stripe_min_networks = copyText(step->hasFlag(0x400000) ? "True" : "False");
    if (step->reservationBinding() & 0x8) rec->reservation_binding = copyText("(soft)");
    rec->preempt_method = step->preemptingStepId();
    rec->preempt_wait_count = step->preemptWaitIds().size();
    rec->preemptable = step->preemptable() ? 1 : 0;
    rec->preempt_history = step->preemptHistory();
    return rec;
}

void Update_QWQ_STEP(QWQ_STEP* step) {
    if (step) step->user_space_windows = 0;
}

// Frees the step's children and texts but leaves the library step alone, as the record never held
// a reference on it.
void Free_QWQ_STEP(QWQ_STEP* step) {
    if (!step) return;
    freeText(step->schedd_host);
    freeText(step->step_name);
    // The release routine empties the record and leaves its block, so a delete has to follow. The
    // same pair of steps serves the switch record below.
    if (step->usage) {
        Free_QWQ_USAGE(step->usage);
        delete step->usage;
        step->usage = nullptr;
    }
    freeArray(step->machines, step->machine_count, Free_QWQ_MACH);
    freeArray(step->adapter_reqs, step->adapter_req_count, Free_QWQ_ADAPTER_REQ);
    for (char** t : {&step->dependency, &step->dstg_dependency, &step->task_geometry,
                     &step->account, &step->blocking, &step->class_name, &step->group_name,
                     &step->comment,
                     &step->environment, &step->in_file, &step->out_file, &step->err_file,
                     &step->shell, &step->iwd, &step->notify_user, &step->ckpt_dir,
                     &step->ckpt_file, &step->ckpt_execute_dir, &step->reservation_id,
                     &step->requested_reservation_id, &step->rset, &step->mcm_affinity,
                     &step->task_affinity, &step->master_vip})
        freeText(*t);
    // The limits hold plain numbers and own nothing, so deleting the block is enough; null is fine
    // for delete.
    delete step->limits;
    step->limits = nullptr;
    if (step->switch_info) {
        Free_QWQ_SWITCH(step->switch_info);
        delete step->switch_info;
        step->switch_info = nullptr;
    }
    freeArray(step->nodes, step->node_count, Free_QWQ_NODE);
    step->library_step = nullptr;
    for (char** t : {&step->recurring, &step->stripe_min_networks, &step->reservation_binding,
                     &step->cluster_option})
        freeText(*t);
    // These two are string objects, not malloc'd texts, so they are emptied by assignment and must
    // not go through freeText.
    step->preempt_method = string();
    step->preempt_history = string();
}

// Only the first machine of the step is reported. The result is null when the step has no machine
// status, no entries, or a first entry without a machine object.
QWQ_USAGE* Create_QWQ_USAGE(Step* step) {
    if (!step->hasMachineStatus() || step->machineStatus().count() < 1) return nullptr;
    auto& first = step->machineStatus().entries().front();
    if (!first.object) return nullptr;
    auto* rec = new QWQ_USAGE{};
    rec->host = copyText(first.object->name());
    rec->machine_speed = first.object->get_machine_speed();
    // Without an attribute both usage blocks keep the zeros they were made with.
    if (first.attribute) {
        copyUsage(rec->starter_rusage, first.attribute->starterRusage());
        copyUsage(rec->step_rusage, first.attribute->stepRusage());
    }
    return rec;
}

void Free_QWQ_USAGE(QWQ_USAGE* usage) {
    if (usage) freeText(usage->host);
}

QWQ_LIMITS* Create_QWQ_LIMITS(StepVars* vars) {
    if (!vars) return nullptr;
    auto* rec = new QWQ_LIMITS{};
    auto pair = [vars](StepVars::LimitSlot slot, int64_t& hard, int64_t& soft) {
        hard = vars->limit(slot).hard();
        soft = vars->limit(slot).soft();
        // A soft limit above its hard one is held to the hard one.
        if (hard >= 0 && soft > hard) soft = hard;
    };
    pair(StepVars::CPU, rec->cpu_hard, rec->cpu_soft);
    pair(StepVars::DATA, rec->data_hard, rec->data_soft);
    pair(StepVars::CORE, rec->core_hard, rec->core_soft);
    pair(StepVars::FILE_SIZE, rec->file_hard, rec->file_soft);
    pair(StepVars::RSS, rec->rss_hard, rec->rss_soft);
    pair(StepVars::STACK, rec->stack_hard, rec->stack_soft);
    pair(StepVars::JOB_CPU, rec->step_cpu_hard, rec->step_cpu_soft);
    pair(StepVars::WALL_CLOCK, rec->wall_clock_hard, rec->wall_clock_soft);
    // The checkpoint limits are 32 bits wide in the record while pair writes through 64-bit
    // references, so they pass through locals and are narrowed afterwards.
    int64_t hard = 0, soft = 0;
    pair(StepVars::CKPT_TIME, hard, soft);
    rec->ckpt_hard = i64toi32(hard);
    rec->ckpt_soft = i64toi32(soft);
    pair(StepVars::NPROC, rec->nproc_hard, rec->nproc_soft);
    pair(StepVars::LOCKS, rec->locks_hard, rec->locks_soft);
    // The address space, locked memory and open files are not limits a
    // step's variables keep: undefined, as an unset limit is.
    rec->as_hard = rec->as_soft = -1;
    rec->memlock_hard = rec->memlock_soft = -1;
    rec->nofile_hard = rec->nofile_soft = -1;
    return rec;
}

QWQ_SWITCH* Create_QWQ_SWITCH(Step*) {
    return nullptr;
}

void Free_QWQ_SWITCH(QWQ_SWITCH*) {}

// ---------------------------------------------------------------- nodes, tasks, machines

QWQ_NODE* Create_QWQ_NODE(Node* node, QWQ_STEP* step, Step* library_step) {
    if (!node) return nullptr;
    auto* rec = new QWQ_NODE{};
    rec->library_node = node;
    rec->node_min = node->minInstances();
    rec->node_max = node->maxInstances();
    rec->requirements = copyText(node->requirements());
    rec->preferences = copyText(node->preferences());
    rec->machine_count = node->machineCount();
    if (rec->machine_count > 0) {
        rec->machines = slots<QWQ_MACH>(rec->machine_count);
        for (int i = 0; i < rec->machine_count; ++i) {
            QwMachine* m = usageMachine(node->usage(i), library_step);
            // Passing both the step and the node gives these records a state and CPUs, unlike the
            // step's own machine list.
            rec->machines[i] = Create_QWQ_MACH(m, library_step, node);
        }
    }
    // Each requirement once, as "name(value)".
    std::string resources;
    for (int i = 0; i < node->resourceReqCount(); ++i) {
        QwResourceReq* r = node->resourceReq(i);
        if (!r) continue;
        std::string item = r->name().str() + "(" + std::to_string(r->amount()) + ")";
        if (resources.find(item) != std::string::npos) continue;
        if (!resources.empty()) resources += " ";
        resources += item;
    }
    rec->resources = copyText(resources.c_str());
    // Must precede the tasks: addInstances follows this link to the library step, and without it
    // would find neither the machines known only by name nor their states.
    rec->step = step;
    rec->task_count = node->tasksCount();
    if (rec->task_count > 0) {
        rec->tasks = slots<QWQ_TASK>(rec->task_count);
        for (int i = 0; i < rec->task_count; ++i) rec->tasks[i] = Create_QWQ_TASK(node->task(i), rec);
    }
    rec->step = step;
    return rec;
}

// The step and the library node are borrowed and are not touched here.
void Free_QWQ_NODE(QWQ_NODE* node) {
    if (!node) return;
    for (char** t : {&node->name, &node->requirements, &node->preferences, &node->resources})
        freeText(*t);
    freeArray(node->machines, node->machine_count, Free_QWQ_MACH);
    freeArray(node->tasks, node->task_count, Free_QWQ_TASK);
}

QWQ_TASK* Create_QWQ_TASK(Task* task, QWQ_NODE* node) {
    if (!task) return nullptr;
    auto* rec = new QWQ_TASK{};
    rec->library_task = task;
    rec->name = copyText(task->name());
    rec->task_kind = task->kind();
    // A task without variables keeps null for its executable and arguments.
    if (task->hasTaskVars()) {
        rec->executable = copyText(task->taskVars().executable);
        rec->exec_args = copyText(task->taskVars().execArgs);
    }
    Vector<string> items;
    for (int i = 0; i < task->resourceReqCount(); ++i) {
        QwResourceReq* r = task->resourceReq(i);
        // A null entry ends the list here, whereas the node's loop above skips it and goes on.
        if (!r) break;
        std::string name = r->name().str();
        string value;
        // The names are compared without regard to case, but the text keeps the spelling of the
        // requirement.
        if (strcasecmp(name.c_str(), "ConsumableMemory") == 0 ||
            strcasecmp(name.c_str(), "ConsumableVirtualMemory") == 0 ||
            strcasecmp(name.c_str(), "ConsumableLargePageMemory") == 0) {
            // Memory amounts count megabytes.
            AbbreviatedByteFormat3(value, r->amount() * 1024 * 1024);
        } else {
            value = string(std::to_string(r->amount()));
        }
        string item(name + "(" + value.str() + ")");
        bool seen = false;
        // Name and value are compared together, so the same name with two different amounts is
        // listed twice.
        for (int j = 0; j < items.size() && !seen; ++j) seen = items[j] == item;
        // Writing at index size() appends the item.
        if (!seen) items[items.size()] = item;
    }
    rec->resources = VectorStringToChar3(&items);
    rec->node = node;
    // Comes last because it reads library_task from this record and uses the node's links.
    addInstances(rec, node);
    return rec;
}

void Free_QWQ_TASK(QWQ_TASK* task) {
    if (!task) return;
    for (char** t : {&task->name, &task->executable, &task->exec_args, &task->resources})
        freeText(*t);
    freeArray(task->instances, task->instance_count, Free_QWQ_TASK_INST);
}

// The machine record belongs to this instance alone and is deleted with it; the task pointer leads
// back to the owner and is left as it is.
void Free_QWQ_TASK_INST(QWQ_TASK_INST* instance) {
    if (!instance) return;
    freeText(instance->state);
    if (instance->machine) {
        Free_QWQ_MACH(instance->machine);
        delete instance->machine;
        instance->machine = nullptr;
    }
    freeArray(instance->cpus, instance->cpu_count, Free_QWQ_TASK_CPU);
}

// How much is filled in depends on the arguments: the name always, the state only with a step, the
// CPUs and vip only with a node. The record keeps no pointer to the library's machine.
QWQ_MACH* Create_QWQ_MACH(QwMachine* machine, Step* step, Node* node) {
    if (!machine) return nullptr;
    auto* rec = new QWQ_MACH{};
    rec->name = copyText(machine->name());
    if (step) {
        Status* status = step->hasMachineStatus() ? step->machineStatus().attributeOf(machine)
                                                  : nullptr;
        rec->state = copyText(status ? status->stateName() : "IDLE");
    }
    if (node && node->machineCount() > 0) {
        for (int i = 0; i < node->machineCount(); ++i) {
            NodeMachineUsage* usage = node->usage(i);
            // Goes through usageMachine again so that a machine known only by name is matched to
            // the same object the caller got. The first matching usage decides, and the loop ends
            // there.
            if (!usage || usageMachine(usage, step) != machine) continue;
            // The CPUs of each of the node's tasks there.
            const std::vector<CpuUsage*>& cpus = usage->cpuUsages();
            // With no CPU usages the count stays 0 and the array null.
            if (!cpus.empty()) {
                rec->cpu_count = static_cast<int>(cpus.size());
                rec->cpus = slots<QWQ_TASK_CPU>(rec->cpu_count);
                for (int k = 0; k < rec->cpu_count; ++k)
                    rec->cpus[k] = Create_QWQ_TASK_CPU(cpus[static_cast<size_t>(k)]
                                                           ->cpuBArray()
                                                           .to_string()
                                                           .c_str());
            }
            // The address is copied only when bit 0x100 is set in the step's variables, the same
            // bit the step record shows as corvane; otherwise vip stays null.
            if (step && step->stepVars().flag(0x100) && !usage->adapterAddress().empty())
                rec->vip = copyText(usage->adapterAddress());
            break;
        }
    }
    return rec;
}

void Free_QWQ_MACH(QWQ_MACH* machine) {
    if (!machine) return;
    freeText(machine->name);
    freeText(machine->vip);
    freeText(machine->state);
    freeArray(machine->cpus, machine->cpu_count, Free_QWQ_TASK_CPU);
}

QWQ_TASK_CPU* Create_QWQ_TASK_CPU(const char* cpu) {
    if (!cpu) return nullptr;
    auto* rec = new QWQ_TASK_CPU{};
    rec->cpu = copyText(cpu);
    return rec;
}

void Free_QWQ_TASK_CPU(QWQ_TASK_CPU* cpu) {
    if (cpu) freeText(cpu->cpu);
}

// The protocol and the three values are not filled in here and keep their zeros. The requirement
// is borrowed, so it must outlive the record.
QWQ_ADAPTER_REQ* Create_QWQ_ADAPTER_REQ(AdapterReq* req) {
    if (!req) return nullptr;
    auto* rec = new QWQ_ADAPTER_REQ{};
    rec->name = copyText(req->name());
    rec->usage_mode = req->usageMode();
    rec->instances = req->instances();
    rec->library_req = req;
    return rec;
}

void Free_QWQ_ADAPTER_REQ(QWQ_ADAPTER_REQ* req) {
    if (!req) return;
    freeText(req->name);
    freeText(req->protocol);
}
