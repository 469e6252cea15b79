/*
 * Prints the long listing: a block of labelled lines per step, in four sections that
 * DisplayStepLong calls in a fixed order (identity, command, accounting, nodes). Values come from
 * the flat QWQ_STEP and, for resources, clusters and Kestrane requests, from its library_step,
 * which may be null. Most labels are printed even when their value is missing, so null and unset
 * values are turned into empty text on the way. The nodes section also gathers hosts in
 * step_all_machines, which DisplayStepHTreePreorder walks as a tree and which has to be empty
 * again before the next step.
 */
#include "commands/lib/queue/QueueLong.h"

#include <strings.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "api/TextFormats.h"
#include "commands/lib/frame/CommandFrame.h"
#include "commands/lib/frame/ListingRecords.h"
#include "commands/lib/frame/ListingText.h"
#include "commands/lib/frame/StepStatus.h"
#include "commands/lib/queue/Queue.h"
#include "commands/lib/queue/QueueAnalysis.h"
#include "commands/lib/queue/QueueHistory.h"
#include "log/Log.h"
#include "model/ClusterHosts.h"
#include "model/HierarchicalCommunique.h"
#include "model/Job.h"
#include "model/KsTypes.h"
#include "model/Node.h"
#include "model/NodeMachineUsage.h"
#include "model/QwNetworkUsage.h"
#include "model/QwResourceReq.h"
#include "model/Step.h"
#include "model/StepVars.h"
#include "model/Task.h"
#include "stream/QwStream.h"

// Nonzero adds the DCE Principal line to the accounting section.
int DCE_is_inuse = 0;

namespace {

constexpr int kSet = 14;

// Keeps a null pointer from reaching a %s conversion; nearly every string field below goes through
// it.
const char* text(const char* t) {
    return t ? t : "";
}

// A line of the block: message number of set 14 and its default text.
template <class... A>
void line(int number, const char* fmt, A... args) {
    // The arguments go straight into a variable argument list, so a std::string has to be passed
    // as its c_str().
    dprintfx(0x83, kSet, number, fmt, args...);
}

// A time of the block: the local date text, empty for no time.
std::string when(int64_t t) {
    // Zero and negative times count as unset. The text is returned by value, so a caller's
    // when(...).c_str() lasts just to the end of the statement it stands in.
    return t > 0 ? NLS_Time_r(t) : std::string();
}

const char* yesNo(int v) {
    return v ? "yes" : "no";
}

// These names hold megabyte amounts and are shown as bytes; other resources, such as
// ConsumableCpus, are shown as plain counts. Case is ignored.
bool isMemory(const std::string& name) {
    return strcasecmp(name.c_str(), "ConsumableMemory") == 0 ||
           strcasecmp(name.c_str(), "ConsumableVirtualMemory") == 0 ||
           strcasecmp(name.c_str(), "ConsumableLargePageMemory") == 0;
}

// Memory amounts count megabytes; the listing shows bytes.
std::string byteText(int64_t megabytes) {
    // An amount of 2 is handed to the formatter as 2097152 bytes.
    string out;
    return AbbreviatedByteFormat3(out, megabytes * 1024 * 1024).str();
}

// " name(amount)" of each requirement, blanks trimmed at both ends.
template <class Owner>
std::string resourceText(const Owner* owner) {
    // Each entry brings its own leading blank and the first one is stripped at the end, so two
    // entries read "ConsumableCpus(2) ConsumableMemory(...)". A null owner gives empty text, which
    // lets command pass a task or node it did not find.
    std::string out;
    for (int i = 0; owner && i < owner->resourceReqCount(); ++i) {
        QwResourceReq* r = owner->resourceReq(i);
        if (!r) continue;
        const std::string name = r->name().str();
        out += " " + name + "(" +
               (isMemory(name) ? byteText(r->amount()) : std::to_string(r->amount())) + ")";
    }
    size_t first = out.find_first_not_of(' ');
    return first == std::string::npos ? std::string() : out.substr(first);
}

// The first task in node order whose kind is not 1, the kind that tasks prints as the master. Null
// when the step is null or has no such task.
Task* anyNonMasterTask(Step* step) {
    for (int i = 0; step && i < step->nodeCount(); ++i) {
        Node* node = step->node(i);
        for (int j = 0; node && j < node->tasksCount(); ++j)
            if (Task* t = node->task(j); t && t->kind() != 1) return t;
    }
    return nullptr;
}

// Null when the step has no nodes, or when its first node is missing or has no tasks; later nodes
// are not searched.
QWQ_TASK* firstTask(QWQ_STEP* s) {
    if (s->node_count < 1 || !s->nodes || !s->nodes[0]) return nullptr;
    QWQ_NODE* n = s->nodes[0];
    return n->task_count > 0 && n->tasks ? n->tasks[0] : nullptr;
}

QWQ_NODE* firstNode(QWQ_STEP* s) {
    return s->node_count > 0 && s->nodes ? s->nodes[0] : nullptr;
}

// Read from the library step's flags, so a step without a library step never counts as
// scale-across.
bool scaleAcross(QWQ_STEP* s) {
    return s->library_step && (s->library_step->stepVars().flags() & 0x200) != 0;
}

// ---------------------------------------------------------------- section 1

std::string checkpointPrefix(QWQ_STEP* s) {
    // The directory goes in front of a relative file name only: "/ckpt" and "job.1" print as
    // "/ckpt/job.1", while "/tmp/job.1" is printed as it is. The slash is added only when the
    // directory lacks one.
    if (!s->ckpt_dir || !*s->ckpt_dir) return std::string();
    if (s->ckpt_file && s->ckpt_file[0] == '/') return std::string();
    std::string dir = s->ckpt_dir;
    if (dir.back() != '/') dir += "/";
    return dir;
}

const char* notificationName(int n) {
    static const char* const kNames[] = {"Always", "Error", "Start", "Never", "Complete"};
    // A number outside 0 to 4 gives empty text instead of reading past the table.
    return n >= 0 && n < 5 ? kNames[n] : "";
}

void identity(QWQ_STEP* s) {
    QWQ_JOB* j = s->job;
    const char* host = text(s->schedd_host);
    line(9, "===== Job Step %1$s.%2$d.%3$d =====\n", host, s->job_no, s->step_no);
    line(10, "        Job Step Id: %1$s.%2$d.%3$d\n", host, s->job_no, s->step_no);
    line(11, "           Job Name: %1$s\n", text(j->job_name));
    line(12, "          Step Name: %1$s\n", text(s->step_name));
    line(13, "  Structure Version: %1$d\n", j->version);
    line(14, "              Owner: %1$s\n", text(j->owner));
    line(15, "         Queue Date: %1$s\n", when(j->queue_date).c_str());
    // GetStepStatus needs somewhere to put both flags; unlike the standard listing, this section
    // does not use them.
    int active = 0, idle = 0;
    line(16, "             Status: %1$s\n",
         GetStepStatus(s->state, static_cast<int>(s->flags), 1, &active, &idle, s->preempt_method));
    // The binding is shown only beside a reservation id; without one, both places stay empty even
    // if a binding is set.
    const bool bound = s->reservation_id && *s->reservation_id;
    line(625, "     Reservation ID: %1$s %2$s\n", bound ? s->reservation_id : "",
         bound ? text(s->reservation_binding) : "");
    const bool asked = s->requested_reservation_id && *s->requested_reservation_id;
    line(626, "  Requested Res. ID: %1$s %2$s\n", asked ? s->requested_reservation_id : "",
         asked ? text(s->reservation_binding) : "");
    line(806, "          Recurring: %1$s\n", text(s->recurring));
    line(664, " Scheduling Cluster: %1$s\n", text(j->scheduling_cluster));
    line(665, " Submitting Cluster: %1$s\n", text(j->submitting_cluster));
    line(680, "    Sending Cluster: %1$s\n", text(j->sending_cluster));
    line(666, "  Requested Cluster: %1$s\n", text(j->requested_cluster));
    line(667, "     Schedd History: %1$s\n", text(j->schedd_history));
    line(668, "   Outbound Schedds: %1$s\n", text(j->outbound_schedds));
    line(669, "    Submitting User: %1$s\n", text(j->submitting_user));
    line(830, "   Eligibility Time: %1$s\n", when(s->eligibility_time).c_str());
    line(17, "      Dispatch Time: %1$s\n", when(s->dispatch_time).c_str());
    if (s->flags & (qwq_flag::DSTG_A | qwq_flag::DSTG_B)) {
        if (QWQ_TASK* t = firstTask(s))
            line(807, "Data Staging Script: %1$s\n", text(t->executable));
    }
    // States 9 and 13 are in the first set but not in the second: they show a completion date and
    // leave the completion code empty. Any other state outside these sets leaves both empty.
    const int st = s->state;
    const bool ended = st == 8 || st == 9 || st == 10 || st == 12 || st == 13 || st == 14;
    line(19, "    Completion Date: %1$s\n", ended ? when(s->completion_date).c_str() : "");
    const bool coded = st == 8 || st == 10 || st == 12 || st == 14;
    line(20, "    Completion Code: %1$s\n",
         coded ? std::to_string(s->completion_code).c_str() : "");
    line(696, "        Favored Job: %1$s\n", (s->flags & qwq_flag::FAVORED) ? "Yes" : "No");
    line(21, "      User Priority: %1$d\n", s->user_priority);
    line(22, "       user_sysprio: %1$d\n", s->user_sysprio);
    line(23, "      class_sysprio: %1$d\n", s->class_sysprio);
    line(24, "      group_sysprio: %1$d\n", s->group_sysprio);
    // The schedds do not know the central manager's priorities.
    if (!schedd_query) {
        line(25, "    System Priority: %1$d\n", s->system_priority);
        line(307, "          q_sysprio: %1$d\n", s->q_sysprio);
        line(640, " Previous q_sysprio: %1$d\n", s->prev_q_sysprio);
    } else {
        // These messages have no placeholder, so the labels stay in the block while no number is
        // printed that a reader could take for a real priority.
        line(596, "    System Priority:\n");
        line(597, "          q_sysprio: \n");
        line(639, " Previous q_sysprio: \n");
    }
    line(26, "      Notifications: %1$s\n", notificationName(s->notification));
    string size;
    // The size counts kilobytes. It is widened before the multiplication because 4194304 KB is
    // already 4294967296 bytes, more than 32 bits hold.
    AbbreviatedByteFormat3(size, static_cast<int64_t>(s->image_size) * 1024);
    line(28, " Virtual Image Size: %1$s\n", size.c_str());
    line(602, "         Large Page: %1$s\n",
         s->large_page == 1 ? "Y" : s->large_page == 2 ? "M" : "N");
    line(750, "         Coschedule: %1$s\n", yesNo(s->coschedule));
    line(753, "       SMT required: %1$s\n",
         s->smt_required == 0 ? "no" : s->smt_required == 1 ? "yes" : "as_is");
    line(755, "        Corvane Job: %1$s\n", yesNo(s->corvane));
    if (s->corvane) line(756, "      Corvane JobID: %1$d\n", s->corvane_job_id);
    line(432, "     Checkpointable: %1$s\n",
         s->checkpoint == 3 ? "yes" : s->checkpoint == 5 ? "interval" : "no");
    line(421, "    Ckpt Start Time: %1$s\n", when(s->ckpt_start_time).c_str());
    line(422, "Good Ckpt Time/Date: %1$s\n", when(s->good_ckpt_time).c_str());
    line(423, "   Ckpt Elapse Time: %1$d seconds\n", s->ckpt_elapse_time);
    line(424, "Fail Ckpt Time/Date: %1$s\n", when(s->fail_ckpt_time).c_str());
    line(425, "    Ckpt Accum Time: %1$d seconds\n", s->ckpt_accum_time);
    // The same path is printed under one of two labels, depending on whether the step is a Corvane
    // job.
    const std::string prefix = checkpointPrefix(s);
    if (!s->corvane)
        line(426, "    Checkpoint File: %1$s%2$s\n", prefix.c_str(), text(s->ckpt_file));
    else
        line(754, "  Checkpoint SubDir: %1$s%2$s\n", prefix.c_str(), text(s->ckpt_file));
    line(682, "   Ckpt Execute Dir: %1$s\n", text(s->ckpt_execute_dir));
    line(517, "  Restart From Ckpt: %1$s\n", yesNo(s->restart_from_ckpt));
    line(427, " Restart Same Nodes: %1$s\n", yesNo(s->restart_same_nodes));
    line(30, "            Restart: %1$s\n", yesNo(s->restart));
    line(627, "        Preemptable: %1$s\n", yesNo(s->preemptable));
    line(628, " Preempt Wait Count: %1$d\n", s->preempt_wait_count);
    line(31, "     Hold Job Until: %1$s\n", when(s->hold_until).c_str());
    string held;
    FormatTimeLimit(held, s->user_hold_time);
    line(800, "     User Hold Time: %1$s\n", held.c_str());
    line(711, "               RSet: %1$s\n", text(s->rset));
    line(712, "Mcm Affinity Option: %1$s\n", text(s->mcm_affinity));
    line(789, "      Task Affinity: %1$s\n", text(s->task_affinity));
    line(790, "      Cpus Per Core:  %1$d\n", s->cpus_per_core);
    line(797, "   Parallel Threads:  %1$d\n", s->parallel_threads);
}

// ---------------------------------------------------------------- section 2

std::string stepTypeText(QWQ_STEP* s) {
    // An unknown type leaves the name empty, so an interactive step of such a type shows just "
    // (Interactive)".
    std::string t;
    switch (s->step_type) {
        case 0: t = "Serial"; break;
        case 1: t = s->mpich ? "MPICH Parallel" : "General Parallel"; break;
        case 2: t = "PVM3"; break;
        case 4: t = "Kestrane"; break;
        default: break;
    }
    if (s->flags & qwq_flag::INTERACTIVE) t += " (Interactive)";
    return t;
}

const char* wiringName(int w, bool requested) {
    switch (w) {
        case 0: return "MESH";
        case 1: return "TORUS";
        case 3: return "PREFER TORUS";
        // Value 2 and the -1 that kestrane passes for a step without variables both end here, and
        // show as "Unknown" for a request.
        default: return requested ? "Unknown" : "";
    }
}

std::string shapeText(int x, int y, int z) {
    // Sizes 4, 4 and 2 give "4x4x2"; an x of zero or less means no shape and gives empty text.
    return x > 0 ? std::to_string(x) + "x" + std::to_string(y) + "x" + std::to_string(z)
                 : std::string();
}

std::string positive(int v) {
    // Zero and negative counts are treated as not given and leave the value empty.
    return v > 0 ? std::to_string(v) : std::string();
}

// The Kestrane lines: what the step asked for, and what it was given (the
// schedd's allocation is not part of a queried step: empty).
void kestrane(QWQ_STEP* s) {
    Step* step = s->library_step;
    // Null when there is no library step. Each use below tests it and falls back to an empty or
    // default value, so the same lines appear either way.
    StepVars* vars = step ? &step->stepVars() : nullptr;
    line(697, "     Size Requested: %1$s\n", positive(vars ? vars->ksNodeCount() : 0).c_str());
    line(698, "     Size Allocated: %1$s\n", "");
    line(699, "    Shape Requested: %1$s\n", shapeText(0, 0, 0).c_str());
    line(700, "    Shape Allocated: %1$s\n", "");
    line(701, "   Wiring Requested: %1$s\n", wiringName(vars ? vars->connectivity() : -1, true));
    line(702, "   Wiring Allocated: %1$s\n", "");
    line(704, "             Rotate: %1$s\n", vars && vars->rotate() ? "True" : "False");
    line(709, "    Kestrane Status: %1$s\n", enum_to_string(KS_JOB_IDLE));
    line(705, "    Kestrane Job Id: %1$s\n", "");
    line(708, "Partition Requested: %1$s\n", vars ? vars->partition().c_str() : "");
    line(706, "Partition Allocated: %1$s\n", "");
    line(816, "  KS Partition Type: %1$s\n",
         enum_to_string(static_cast<ks_partition_type_t>(vars ? vars->ksPartitionType() : 0)));
    line(795, " KS Partition State: %1$s\n", "");
    line(799, "Base Partition List: %1$s\n", "");
    line(798, "     IONodes Per BP: %1$s\n", "");
    line(751, "    KS Requirements: %1$s\n", vars ? vars->ksRequirements().c_str() : "");
    line(707, "         Error Text: %1$s\n", "");
}

void command(QWQ_STEP* s, int queryMode) {
    QWQ_JOB* j = s->job;
    // Types 0 and 4 show command, arguments, requirements and preferences here, from the first
    // node and its first task. The parallel types 1 and 2 leave these lines out; the nodes section
    // shows requirements and preferences for each of their nodes.
    const bool serialLike = s->step_type == 0 || s->step_type == 4;
    QWQ_TASK* task = firstTask(s);
    if (serialLike) {
        line(32, "                Cmd: %1$s\n", task ? text(task->executable) : "");
        line(33, "               Args: %1$s\n", task ? text(task->exec_args) : "");
    }
    // The label is printed in every form, but the environment itself only in the extended one,
    // queryMode 2.
    line(34, "                Env: %1$s\n", queryMode == 2 ? text(s->environment) : "");
    line(35, "                 In: %1$s\n", text(s->in_file));
    line(36, "                Out: %1$s\n", text(s->out_file));
    line(37, "                Err: %1$s\n", text(s->err_file));
    line(38, "Initial Working Dir: %1$s\n", text(s->iwd));
    line(39, "         Dependency: %1$s\n", text(s->dependency));
    line(40, "Data Stg Dependency: %1$s\n", text(s->dstg_dependency));
    if (s->task_geometry && *s->task_geometry)
        line(361, "      Task_geometry: %1$s\n", s->task_geometry);
    Step* step = s->library_step;
    // A type 1 step takes its resources from the first task that is not the master; the other
    // types use the master task. Without a library step the pointer is null and the line is empty.
    Task* resourceTask = step ? (s->step_type == 1 ? anyNonMasterTask(step) : step->masterTask())
                              : nullptr;
    line(362, "          Resources: %1$s\n", resourceText(resourceTask).c_str());
    // Only the first node's requirements are shown, even when the step has several.
    Node* node = step && step->nodeCount() > 0 ? step->node(0) : nullptr;
    line(777, "     Node Resources: %1$s\n", resourceText(node).c_str());
    QWQ_NODE* first = firstNode(s);
    if (serialLike) {
        line(41, "       Requirements: %1$s\n", first ? text(first->requirements) : "");
        line(42, "        Preferences: %1$s\n", first ? text(first->preferences) : "");
    }
    line(43, "          Step Type: %1$s\n", stepTypeText(s).c_str());
    if (s->step_type == 0) {
        line(44, "     Min Processors: %1$s\n", "");
        line(45, "     Max Processors: %1$s\n", "");
    }
    if (s->step_type == 4) kestrane(s);
    // A scale-across step queried at the main cluster gets no single host here; under the same
    // condition accounting prints its list of clusters.
    if (s->step_type == 0 && !(scaleAcross(s) && query_main)) {
        const char* host =
            s->machine_count > 0 && s->machines && s->machines[0] ? text(s->machines[0]->name) : "";
        line(46, "     Allocated Host: %1$s\n", host);
    }
    // The slice flag is tested first, so it decides the text when both flags are set.
    line(342, "         Node Usage: %1$s\n",
         (s->flags & qwq_flag::USAGE_SLICE_NOT_SHARED) ? "slice_not_shared"
         : (s->flags & qwq_flag::USAGE_NOT_SHARED)     ? "not_shared"
                                                       : "shared");
    line(47, "    Submitting Host: %1$s\n", text(j->submit_host));
    line(656, "        Schedd Host: %1$s\n", text(j->schedd_host));
    // Empty unless a schedd was asked; then the key is padded to six digits, so 42 shows as
    // 000042.
    char key[32] = "";
    if (schedd_query) snprintf(key, sizeof key, "%06d", j->queue_key);
    line(670, "      Job Queue Key: %1$s\n", key);
    line(48, "        Notify User: %1$s\n", text(s->notify_user));
    line(49, "              Shell: %1$s\n", text(s->shell));
    line(50, "  Quernwright Group: %1$s\n", text(s->group_name));
    line(51, "              Class: %1$s\n", text(s->class_name));
}

// ---------------------------------------------------------------- section 3

using Formatter = string& (*)(string&, int64_t);

void limitPair(int hardNo, const char* hardText, int softNo, const char* softText,
               const QWQ_LIMITS* l, int64_t hard, int64_t soft, Formatter f) {
    // Without limits the formatter is not called and both labels are printed with empty values.
    // Calling it would show the zeros that limits passes in that case as if they were real limits.
    string h, s;
    if (l) {
        f(h, hard);
        f(s, soft);
    }
    line(hardNo, hardText, h.c_str());
    line(softNo, softText, s.c_str());
}

void limits(QWQ_STEP* s) {
    const QWQ_LIMITS* l = s->limits;
    // Exists so that v can be a reference even when the step has no limits. The pointer l is
    // passed along as well, since it alone tells limitPair whether the numbers mean anything.
    QWQ_LIMITS none{};
    const QWQ_LIMITS& v = l ? *l : none;
    // Each pair names its hard limit first, in labels, message numbers and values alike. The last
    // argument sets the unit: time for the cpu, checkpoint and wall clock limits, bytes for sizes,
    // and plain units for process, lock and file counts.
    limitPair(429, "    Ckpt Hard Limit: %1$s\n", 431, "    Ckpt Soft Limit: %1$s\n", l,
              v.ckpt_hard, v.ckpt_soft, FormatTimeLimit);
    limitPair(53, "     Cpu Hard Limit: %1$s\n", 55, "     Cpu Soft Limit: %1$s\n", l, v.cpu_hard,
              v.cpu_soft, FormatTimeLimit);
    limitPair(57, "    Data Hard Limit: %1$s\n", 59, "    Data Soft Limit: %1$s\n", l, v.data_hard,
              v.data_soft, FormatByteLimit);
    limitPair(779, "      As Hard Limit: %1$s\n", 780, "      As Soft Limit: %1$s\n", l, v.as_hard,
              v.as_soft, FormatByteLimit);
    limitPair(781, "   Nproc Hard Limit: %1$s\n", 782, "   Nproc Soft Limit: %1$s\n", l,
              v.nproc_hard, v.nproc_soft, FormatUnitLimit);
    limitPair(783, " Memlock Hard Limit: %1$s\n", 784, " Memlock Soft Limit: %1$s\n", l,
              v.memlock_hard, v.memlock_soft, FormatByteLimit);
    limitPair(785, "   Locks Hard Limit: %1$s\n", 786, "   Locks Soft Limit: %1$s\n", l,
              v.locks_hard, v.locks_soft, FormatUnitLimit);
    limitPair(787, "  Nofile Hard Limit: %1$s\n", 788, "  Nofile Soft Limit: %1$s\n", l,
              v.nofile_hard, v.nofile_soft, FormatUnitLimit);
    limitPair(61, "    Core Hard Limit: %1$s\n", 63, "    Core Soft Limit: %1$s\n", l, v.core_hard,
              v.core_soft, FormatByteLimit);
    limitPair(65, "    File Hard Limit: %1$s\n", 67, "    File Soft Limit: %1$s\n", l, v.file_hard,
              v.file_soft, FormatByteLimit);
    limitPair(69, "   Stack Hard Limit: %1$s\n", 71, "   Stack Soft Limit: %1$s\n", l,
              v.stack_hard, v.stack_soft, FormatByteLimit);
    limitPair(73, "     Rss Hard Limit: %1$s\n", 75, "     Rss Soft Limit: %1$s\n", l, v.rss_hard,
              v.rss_soft, FormatByteLimit);
    limitPair(77, "Step Cpu Hard Limit: %1$s\n", 79, "Step Cpu Soft Limit: %1$s\n", l,
              v.step_cpu_hard, v.step_cpu_soft, FormatTimeLimit);
    limitPair(81, "Wall Clk Hard Limit: %1$s\n", 83, "Wall Clk Soft Limit: %1$s\n", l,
              v.wall_clock_hard, v.wall_clock_soft, FormatTimeLimit);
}

void accounting(QWQ_STEP* s, int queryMode) {
    QWQ_JOB* j = s->job;
    Step* step = s->library_step;
    limits(s);
    line(84, "            Comment: %1$s\n", text(s->comment));
    line(85, "            Account: %1$s\n", text(s->account));
    line(86, "         Unix Group: %1$s\n", text(j->unix_group));
    if (DCE_is_inuse) line(416, "      DCE Principal: %1$s\n", text(j->dce_principal));
    if (s->step_type == 1 && schedd_query)
        line(87, " User Space Windows: %1$d\n", s->user_space_windows);
    // The format below has no newline of its own, so the message has to bring one; without a
    // library step a bare newline ends the line.
    const std::string message = step ? GetNegotiatorMessage(step) : std::string("\n");
    line(90, "Negotiator Messages: %1$s", message.c_str());
    line(621, "      Bulk Transfer: %1$s\n", s->bulk_transfer >= 1 ? "Yes" : "No");
    line(209, "Adapter Requirement: %1$s\n",
         s->adapter_reqs ? FormatAdapterReqList(s->adapter_reqs, s->adapter_req_count) : "");
    // The line prints a %d, so the 64-bit total is narrowed first. The three memory totals below
    // stay 64 bits wide, because byteText still multiplies them by 1048576.
    line(417, "          Step Cpus: %1$d\n",
         i64toi32(step ? accountingTotalConsumableUsed(step, "ConsumableCpus") : 0));
    line(500, "Step Virtual Memory: %1$s\n",
         byteText(step ? accountingTotalConsumableUsed(step, "ConsumableVirtualMemory") : 0)
             .c_str());
    line(501, "   Step Real Memory: %1$s\n",
         byteText(step ? accountingTotalConsumableUsed(step, "ConsumableMemory") : 0).c_str());
    line(804, "Step Large Page Mem: %1$s\n",
         byteText(step ? accountingTotalConsumableUsed(step, "ConsumableLargePageMemory") : 0)
             .c_str());
    // The job's cluster files travel with a job of several clusters only:
    // a job of one cluster has none to show.
    if (queryMode == 2 && s->usage) {
        QWQ_USAGE* u = s->usage;
        dprintfx(0x83, kSet, 91, "--------------- Detail for %s.%d.%d ---------------\n",
                 text(s->schedd_host), s->job_no, s->step_no);
        line(92, "       Running Host: %1$s\n", text(u->host));
        line(93, "      Machine Speed: %1$f\n", u->machine_speed);
        display_rusage_starter(&u->starter_rusage);
        display_rusage_step(&u->step_rusage);
    }
    line(801, "     Cluster Option: %1$s\n", text(s->cluster_option));
    // The central manager keeps a step's network usages to itself; the
    // queried step carries none.
    string usages;
    // An empty list gives empty text, so only the label appears.
    FormatNetworkUsage({}, usages);
    line(828, "     Network Usages: %1$s\n", usages.c_str());
    line(829, "Stripe Min Networks: %1$s\n", text(s->stripe_min_networks));
    if (scaleAcross(s) && query_main) {
        // Each cluster name is followed by a blank, the last one too.
        std::string clusters;
        if (step)
            for (int i = 0; i < step->clusters().size(); ++i)
                clusters += step->clusters()[i].str() + " ";
        line(811, "       Cluster List: %1$s\n", clusters.c_str());
    }
}

// ---------------------------------------------------------------- section 4

void separator() {
    line(366, "--------------------------------------------------------------------------------\n");
}

std::string machineState(const QWQ_MACH* m) {
    // The state is shown only for a schedd query. SOME_RUNNING is shortened to RUNNING, as the
    // host tree does too.
    if (!schedd_query || !m->state) return std::string();
    return strcmp(m->state, "SOME_RUNNING") == 0 ? "RUNNING" : m->state;
}

// The machine lines of a node; cpuText gives the third value of each.
template <class CpuText, class Each>
void hostLines(QWQ_NODE* n, CpuText cpuText, Each each) {
    // A node without a machine array prints the bare label, while an array with no usable entry
    // prints nothing at all.
    if (!n->machines) {
        line(139, "   Allocated Hosts :\n");
        return;
    }
    bool first = true;
    for (int i = 0; i < n->machine_count; ++i) {
        QWQ_MACH* m = n->machines[i];
        if (!m) continue;
        // This callback may do more than name the host: nodes uses it to add the machine to
        // step_all_machines. It therefore has to run exactly once per machine, in list order,
        // because that order shapes the tree.
        const std::string host = each(m);
        const std::string cpus = cpuText(m);
        line(first ? 137 : 138,
             first ? "   Allocated Hosts : %1$s:%2$s:%3$s\n" : "                   + %1$s:%2$s:%3$s\n",
             host.c_str(), machineState(m).c_str(), cpus.c_str());
        // A flag rather than i == 0, since null entries are skipped and the first printed machine
        // may come later in the array.
        first = false;
    }
}

void nodeHead(QWQ_STEP* s, QWQ_NODE* n) {
    line(129, "Node\n");
    line(130, "----\n");
    NewLine();
    line(131, "   Name            : %1$s\n", text(n->name));
    line(132, "   Requirements    : %1$s\n", text(n->requirements));
    line(133, "   Preferences     : %1$s\n", text(n->preferences));
    // With blocking in force the node's maximum is printed as the total number of tasks, in place
    // of the minimum and maximum lines.
    if (s->blocking && strcmp(s->blocking, "UNSPECIFIED") != 0) {
        line(363, "   Blocking        : %1$s\n", s->blocking);
        line(364, "   Total Tasks     : %1$d\n", n->node_max);
    } else {
        line(134, "   Node minimum    : %1$d\n", n->node_min);
        line(135, "   Node maximum    : %1$d\n", n->node_max);
    }
    line(136, "   Node actual     : %1$d\n", n->machine_count);
}

void tasks(QWQ_STEP* s, QWQ_NODE* n) {
    // Filled when the master task's heading is printed and appended to that task's instances
    // further down.
    std::string vip;
    for (int i = 0; i < n->task_count; ++i) {
        QWQ_TASK* t = n->tasks[i];
        if (!t) continue;
        NewLine();
        const bool master = t->task_kind == 1;
        if (master) {
            line(308, "   Master Task\n");
            line(309, "   -----------\n");
            NewLine();
            line(143, "      Executable   : %1$s\n", text(t->executable));
            line(144, "      Exec Args    : %1$s\n", text(t->exec_args));
            if (schedd_query && s->master_vip && s->corvane) vip = std::string("VIP=") + s->master_vip;
        } else {
            line(140, "   Task\n");
            line(141, "   ----\n");
            NewLine();
        }
        line(145, "      Num Task Inst: %1$s\n", std::to_string(t->instance_count).c_str());
        // Without an instance array a single empty line is printed; with one, there is a line for
        // each of the counted instances.
        if (!t->instances) {
            line(146, "      Task Instance: %1$s\n", "");
            continue;
        }
        for (int k = 0; k < t->instance_count; ++k) {
            std::string inst = FormatTaskInstance(t->instances[k]);
            // Only the master's instances on a Corvane step get the address, and only for a schedd
            // query.
            if (schedd_query && master && s->corvane) inst += vip + ",";
            line(146, "      Task Instance: %1$s\n", inst.c_str());
        }
    }
}

// One tree a member cluster's hosts make, for a scale-across step at the
// main cluster, in the fan-out the step names or else the default one. A
// cluster that assigned no machines, or of which the step knows no
// assignment (a step a query received has none), is named at the end as
// one without hosts.
void clusterTrees(QWQ_STEP* s) {
    separator();
    hic_fan_out = s->fan_out != 0 ? s->fan_out : HierarchicalCommunique::global_fanout;
    // nodes has already gathered the step's own machines here. They belong to the step, so they
    // are dropped without being freed before the list is reused for machines created below.
    step_all_machines.clear();
    std::string missing;
    Step* step = s->library_step;
    for (int i = 0; step && i < step->clusters().size(); ++i) {
        const std::string cluster = step->clusters()[i].str();
        const size_t at = static_cast<size_t>(i);
        // The list of assigned hosts may be shorter than the list of clusters; a cluster past its
        // end counts as one without hosts.
        ClusterHosts* assigned =
            at < step->clusterHosts().size() ? step->clusterHosts()[at].get() : nullptr;
        if (!assigned || assigned->machineCount < 1) {
            if (!missing.empty()) missing += ", ";
            missing += cluster;
            continue;
        }
        for (auto& [machine, status] : assigned->hosts.entries()) {
            if (!machine) break;
            QWQ_MACH* m = Create_QWQ_MACH(machine, nullptr, nullptr);
            // The state is replaced by a strdup copy because it is released with free, as the line
            // above does with the old one. A machine without a status is shown as IDLE.
            free(m->state);
            m->state = strdup(status ? status->stateName() : "IDLE");
            if (!m->state) OutOfMemory();
            step_all_machines.insert(m);
        }
        // Starting at index 0 makes the tree print its title with this cluster's name.
        DisplayStepHTreePreorder(0, 0, 1, cluster.c_str());
        for (int k = 0; k < step_all_machines.size(); ++k) {
            // These machines were created for this tree alone, so contents and struct are both
            // released here. Emptying the list afterwards keeps one cluster's hosts out of the
            // next cluster's tree and leaves no pointer to freed machines.
            Free_QWQ_MACH(step_all_machines[k]);
            delete step_all_machines[k];
        }
        step_all_machines.clear();
    }
    if (!missing.empty())
        line(820, "\nNo hosts received from the following clusters: %1$s\n", missing.c_str());
}

void nodes(QWQ_STEP* s) {
    // Only the parallel types have this section; a type 0 or 4 step ends after accounting.
    if (s->step_type != 1 && s->step_type != 2) return;
    separator();
    if (s->node_count <= 0 || !s->nodes) return;
    const bool pvm = s->step_type == 2;
    for (int i = 0; i < s->node_count; ++i) {
        QWQ_NODE* n = s->nodes[i];
        if (!n) continue;
        nodeHead(s, n);
        // A PVM3 step shows its hosts with -1 in place of the cpu list. Its machines are not
        // gathered, and it gets neither task lines nor a tree.
        if (pvm) {
            hostLines(
                n, [](QWQ_MACH*) { return std::string("-1"); },
                [](QWQ_MACH* m) { return std::string(text(m->name)); });
            continue;
        }
        hostLines(
            n,
            [](QWQ_MACH* m) {
                string cpus;
                if (m->cpus) FormatCpuList(m->cpus, m->cpu_count, cpus);
                return cpus.str();
            },
            [s](QWQ_MACH* m) {
                std::string host = text(m->name);
                if (schedd_query && m->vip && s->corvane) host += std::string("(VIP=") + m->vip + ")";
                // Gathered across all nodes of the step, so one tree covers them all. Without a
                // schedd query the list stays empty and no tree is printed.
                if (schedd_query) step_all_machines.insert(m);
                return host;
            });
        // tasks reads the array without testing it, hence the check for null here. A scale-across
        // step lists its hosts but not its tasks.
        if (!scaleAcross(s) && n->tasks) tasks(s, n);
    }
    if (pvm) return;
    // clusterTrees prints its own separator and empties the list itself, so nothing below is
    // needed for such a step.
    if (scaleAcross(s) && query_main) {
        clusterTrees(s);
        return;
    }
    separator();
    hic_fan_out = s->fan_out;
    // With a fan-out of 2 and seven hosts, host 0 starts 1 and 2, host 1 starts 3 and 5, and host
    // 2 starts 4 and 6, so the lines come in the order 0, 1, 3, 5, 2, 4, 6. A fan-out of 0 prints
    // no tree.
    if (hic_fan_out > 0 && step_all_machines.size() > 0) DisplayStepHTreePreorder(0, 0, 1, nullptr);
    // Only the pointers are dropped, since the machines belong to the step. Left in place, they
    // would turn up in the next step's tree.
    step_all_machines.clear();
}

}  // namespace

void DisplayStepLong(int, QWQ_STEP* step, int queryMode, Job*) {
    // The sections below use step->job without testing it, so this check guards them all.
    if (!step || !step->job) return;
    identity(step);
    command(step, queryMode);
    accounting(step, queryMode);
    // For a scale-across step at the main cluster the node section is printed only when a schedd
    // was asked, so clusterTrees is reached only in that case.
    if (scaleAcross(step) && query_main && !schedd_query) return;
    nodes(step);
}

void FormatNetworkUsage(const std::vector<QwNetworkUsage>& usages, string& out) {
    // Hides the helper text() inside this function.
    std::string text;
    bool first = true;
    for (const QwNetworkUsage& u : usages) {
        // Later entries are indented by 21 blanks, the length of "     Network Usages: ", so they
        // line up under the first, which follows the label directly.
        if (!first) text += std::string(21, ' ');
        first = false;
        text += u.network_id == QwNetworkUsage::BY_TYPE ? std::string("-1")
                                                         : std::to_string(u.network_id);
        // Network 3 with 2 instances, protocol "MPI", mode 0, 1 window and nothing reserved gives
        // "3(2,MPI,US,1,0),". Every entry ends with its own newline, the last one included.
        text += "(" + std::to_string(static_cast<uint16_t>(u.instances)) + "," + u.protocol.str() +
                "," + (u.mode_value ? "IP" : "US") + "," +
                std::to_string(static_cast<uint16_t>(u.windows_per_instance)) + "," +
                std::to_string(static_cast<uint32_t>(u.reserved)) + "),\n";
    }
    out = string(text);
}

int64_t accountingTotalConsumableUsed(Step* step, const char* name) {
    // Returns the total in the unit the requirements use, so memory comes back in megabytes and
    // the caller converts it.
    if (!step || !name) return 0;
    int64_t total = 0;
    // Generic because nodes and tasks both carry requirements. Entries whose names match without
    // regard to case are added up.
    auto amountOf = [name](auto* owner) -> int64_t {
        int64_t sum = 0;
        for (int i = 0; owner && i < owner->resourceReqCount(); ++i) {
            QwResourceReq* r = owner->resourceReq(i);
            if (r && strcasecmp(r->name().c_str(), name) == 0) sum += static_cast<int64_t>(r->amount());
        }
        return sum;
    };
    for (int i = 0; i < step->nodeCount(); ++i) {
        Node* node = step->node(i);
        if (!node) continue;
        // Placed: the tasks that run on each machine; else what it asks for.
        int64_t machines = node->machineCount();
        // A placed node counts, for each machine, its tasks times the node's initiator count. A
        // machine without a usage record adds no instances but still counts as a machine.
        int64_t instances = 0;
        for (int j = 0; j < node->machineCount(); ++j)
            if (NodeMachineUsage* u = node->usage(j))
                instances += static_cast<int64_t>(u->tasks()) * node->initiatorCount();
        // An unplaced node is estimated from its minimum, at least one machine. A minimum of 2
        // with 4 initiators makes 8 instances, so 1 cpu per task and 3 per node come to 2 * 3 + 8
        // * 1 = 14.
        if (machines == 0) {
            machines = node->minInstances() > 0 ? node->minInstances() : 1;
            instances = machines * node->initiatorCount();
        }
        // Node requirements apply once per machine, task requirements once per instance.
        total += amountOf(node) * machines;
        for (int j = 0; j < node->tasksCount(); ++j) {
            Task* t = node->task(j);
            // The master task, kind 1, is left out of the total.
            if (!t || t->kind() == 1) continue;
            total += amountOf(t) * instances;
        }
    }
    return total;
}
