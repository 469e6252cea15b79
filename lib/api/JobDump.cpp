#include "api/JobDump.h"

#include <sys/stat.h>

#include <ctime>
#include <iostream>

#include "api/QwPrinter.h"
#include "model/Job.h"
#include "model/Node.h"
#include "model/Step.h"
#include "model/Task.h"
#include "model/TaskVars.h"

namespace {

std::ostream& out() {
    return std::cout;
}

const char* truth(bool b) {
    return b ? "TRUE " : "FALSE";
}

const void* addr(const void* p) {
    return p;
}

// A time as ctime writes it (its text ends with a line feed).
std::string timeText(int64_t t) {
    time_t when = static_cast<time_t>(t);
    char buf[64];
    if (!ctime_r(&when, buf)) return "\n";
    return buf;
}

const char* pick(const char* const* names, int count, int value, const char* other = "") {
    return value >= 0 && value < count ? names[value] : other;
}

// The step whose variables are being printed (the variables do not know it).
Step* g_step = nullptr;

void limitLine(const char* label, StepVars* v, int slot) {
    int64_t soft = -1, hard = -1;
    if (slot >= 0) {
        soft = v->limit(static_cast<StepVars::LimitSlot>(slot)).soft();
        hard = v->limit(static_cast<StepVars::LimitSlot>(slot)).hard();
    }
    out() << label << soft << "  H = " << hard << "\n";
}

}  // namespace

int print_job(Job* job) {
    if (QwPrinter* p = QwPrinter::defPrinter()) p->catalog("quern.cat", "qwparse", 0);
    out() << "---------- print_job        ----------\n";
    out() << "Job::                     :" << addr(job) << "\n";
    out() << "Job::number               :" << job->number() << "\n";
    out() << "Job::name()               :" << job->name().c_str() << "\n";
    out() << "Job::scheddHost           :" << job->scheddHost().c_str() << "\n";
    out() << "Job::submitHost           :" << job->submitHost().c_str() << "\n";
    out() << "Job::queued               :" << timeText(job->queueDate()) << "\n";
    out() << "Job::completed            :" << timeText(0) << "\n";
    out() << "Job::isBatch              :" << truth(job->interactive() == 0) << "\n";
    out() << "Job::isInteractive        :" << truth(job->interactive() == 1) << "\n";
    print_credential(job->credential());
    print_environment(job);
    print_steplist(&job->steps());
    out() << "Job::stepCount            :" << job->stepCount() << "\n";
    for (UiLink<Step>* l = job->steps().first(); l && l->element; l = l->next)
        print_step(l->element);
    out() << "---------- print_job        ----------\n";
    out().flush();
    return 0;
}

int print_credential(Credential* c) {
    out() << "---------- print_credential ----------\n";
    out() << "Credential::              :" << addr(c) << "\n";
    out() << "Credential::uname         :" << (c ? c->uname.c_str() : "") << "\n";
    out() << "Credential::uid           :" << (c ? static_cast<long>(c->uid) : 0) << "\n";
    out() << "Credential::gname         :" << (c ? c->gname.c_str() : "") << "\n";
    out() << "Credential::gid           :" << (c ? static_cast<long>(c->gid) : 0) << "\n";
    out() << "Credential::afsToken      :" << addr(c ? c->afsToken : nullptr) << "\n";
    out() << "Credential::dce_env       :" << addr(c ? c->dceEnv : nullptr) << "\n";
    out() << "---------- print_credential ----------\n";
    return 0;
}

int print_environment(Job* job) {
    out() << "---------- print_environment ---------\n";
    for (UiLink<Step>* l = job->steps().first(); l && l->element; l = l->next)
        out() << "Job::Environment          :" << addr(&l->element->stepVars().environment())
              << "\n";
    out() << "---------- print_environment ---------\n";
    return 0;
}

int print_steplist(UiList<Step>* steps) {
    out() << "---------- print_steplist   ----------\n";
    out() << "StepList::                :" << addr(steps) << "\n";
    out() << "StepList::stepCount       :" << steps->count() << "\n";
    // The steps of a job are ordered by their dependencies only.
    out() << "StepList::isIndependent(T):" << truth(true) << "\n";
    out() << "StepList::isSequential(F) :" << truth(false) << "\n";
    for (UiLink<Step>* l = steps->first(); l && l->element; l = l->next)
        out() << "StepList::jobstep         :" << addr(l->element) << "\n";
    out() << "---------- print_steplist   ----------\n";
    return 0;
}

int print_step(Step* s) {
    static const char* const kModes[] = {"SERIAL", "PARALLEL", "PVM", "NQS", "KESTRANE"};
    static const char* const kSharing[] = {"SHARED", "SHARED_STEP", "NOT_SHARED_STEP", "NOT_SHARED",
                                           "SLICE_NOT_SHARED"};
    const int mode = s->jobType();
    const int usage = s->stepVars().nodeUsage();
    // Steps share their machines unless the job command file said otherwise.
    const int sharing = usage == 3 ? 3 : usage == 4 ? 4 : 0;
    mode_t mask = umask(0);
    umask(mask);
    out() << "---------- print_step       ----------\n";
    out() << "Step::                    :" << addr(s) << "\n";
    out() << "Step::name                :" << s->name().c_str() << "\n";
    out() << "Step::number              :" << s->number() << "\n";
    out() << "Step::mode                :" << pick(kModes, 5, mode) << "\n";
    out() << "Step::isSerial            :" << truth(mode == 0) << "\n";
    out() << "Step::isParallel          :" << truth(mode == 1) << "\n";
    out() << "Step::isKestrane          :" << truth(mode == 4) << "\n";
    out() << "Step::isPVM               :" << truth(mode == 2) << "\n";
    out() << "Step::isNQS               :" << truth(mode == 3) << "\n";
    out() << "Step::dependency          :" << s->dependency().c_str() << "\n";
    out() << "Step::prio - JCL          :" << s->prio() << "\n";
    out() << "Step::userSysprio         :" << s->userPrio() << "\n";
    out() << "Step::groupSysprio        :" << s->groupPrio() << "\n";
    out() << "Step::classSysprio        :" << s->classPrio() << "\n";
    out() << "Step::sysprio             :" << s->sysprio() << "\n";
    out() << "Step::tracker             :"
          << ""
          << "\n";
    out() << "Step::trackerArgs         :"
          << ""
          << "\n";
    out() << "Step::umask               :" << std::oct << std::showbase << static_cast<int>(mask)
          << std::dec << std::noshowbase << "\n";
    out() << "Step::sharing             :" << pick(kSharing, 5, sharing) << "\n";
    out() << "Step::isShared            :" << truth(sharing == 0) << "\n";
    out() << "Step::isSharedStep        :" << truth(sharing == 1) << "\n";
    out() << "Step::isNotSharedStep     :" << truth(sharing == 2) << "\n";
    out() << "Step::isNotShared         :" << truth(sharing == 3) << "\n";
    out() << "Step::isSliceNotShared    :" << truth(sharing == 4) << "\n";
    out() << "\n";
    static const struct {
        uint32_t bit;
        const char* name;
    } kFlags[] = {{0x8, "SYSTEM_HOLD"},
                  {0x10, "USER_HOLD"},
                  {0x1000, "BULKXFER"},
                  {0x10000, "IMMEDIATE"},
                  {0x20000, "NO_ALLOCATE"}};
    for (const auto& f : kFlags)
        if (s->hasFlag(f.bit)) out() << "Step::flags()             :" << f.name << "\n";
    out() << "\n";
    for (int i = 0; i < s->adapterReqCount(); ++i) print_adapter_requirements(s->adapterReq(i));
    g_step = s;
    print_stepvars(&s->stepVars());
    g_step = nullptr;
    out() << "Step::nodeCount           :" << s->nodeCount() << "\n";
    for (int i = 0; i < s->nodeCount(); ++i) print_node(s->node(i));
    out() << "---------- print_step       ----------\n";
    return 0;
}

int print_adapter_requirements(const AdapterReq* a) {
    // Usage 1 asks for the adapter dedicated, 2 shared.
    const int sharing = a->usageMode() == 1 ? 2 : 0;
    static const char* const kSharing[] = {"SHARED", "STEP_SHARED", "NOT_SHARED"};
    out() << "---------- print_adapter    ----------\n";
    out() << "AdapterReq::              :" << addr(a) << "\n";
    out() << "AdapterReq::name          :" << a->name().c_str() << "\n";
    out() << "AdapterReq::comm          :"
          << ""
          << "\n";
    out() << "AdapterReq::sharing       :" << pick(kSharing, 3, sharing) << "\n";
    out() << "AdapterReq::isSHARED      :" << truth(sharing == 0) << "\n";
    out() << "AdapterReq::isSTEP_SHARED :" << truth(sharing == 1) << "\n";
    out() << "AdapterReq::isNOT_SHARED  :" << truth(sharing == 2) << "\n";
    out() << "AdapterReq::subsystem     :"
          << "IP"
          << "\n";
    out() << "AdapterReq::isIP          :" << truth(true) << "\n";
    out() << "AdapterReq::isUS          :"
          << "FALSE"
          << "\n";
    out() << "AdapterReq::comm_level    :"
          << "LOW"
          << "\n";
    out() << "AdapterReq::instances     :" << a->instances() << "\n";
    out() << "---------- print_adapter    ----------\n";
    return 0;
}

int print_stepvars(StepVars* v) {
    static const char* const kCkpt[] = {"USER_INITIATED", "SYSTEM_INITIATED",
                                        "CHECKPOINT_NO",  "CHECKPOINT_YES",
                                        "CHECKPOINT_REF", "CHECKPOINT_INTERVAL"};
    static const char* const kHold[] = {"NO_HOLD", "USER_HOLD", "SYSTEM_HOLD", "USERSYS_HOLD",
                                        "REF_HOLD"};
    static const char* const kNotify[] = {"NOTIFY_ALWAYS", "NOTIFY_ERROR",    "NOTIFY_START",
                                          "NOTIFY_NEVER",  "NOTIFY_COMPLETE", "NOTIFY_REF"};
    const uint32_t flags = v->flags();
    out() << "---------- print_stepvars   ----------\n";
    out() << "StepVars::                :" << addr(v) << "\n";
    out() << "StepVars::disk            :" << 0 << "\n";
    out() << "StepVars::imageSize       :" << v->imageSize() << "\n";
    out() << "StepVars::userPriority    :" << v->userPriority() << "\n";
    out() << "StepVars::account         :" << v->account().c_str() << "\n";
    out() << "StepVars::comment         :" << v->comment().c_str() << "\n";
    out() << "StepVars::group           :" << v->groupName().c_str() << "\n";
    out() << "StepVars::jobClass        :" << v->className().c_str() << "\n";
    out() << "StepVars::shell           :" << v->shell().c_str() << "\n";
    out() << "StepVars::initialDir      :" << v->initialDir().c_str() << "\n";
    out() << "StepVars::inputFile       :" << v->inputFile().c_str() << "\n";
    out() << "StepVars::outputFile      :" << v->outputFile().c_str() << "\n";
    out() << "StepVars::errorFile       :" << v->errorFile().c_str() << "\n";
    out() << "Stepvars::startdate       :" << timeText(v->startDate()) << "\n";
    out() << "StepVars::checkpoint      :" << pick(kCkpt, 6, v->checkpointMode()) << "\n";
    out() << "StepVars::ckptDir         :" << v->ckptDir().c_str() << "\n";
    out() << "StepVars::ckptExecuteDir  :"
          << ""
          << "\n";
    out() << "StepVars::ckptExecDirSrc  :"
          << "NOT_SET"
          << "\n";
    out() << "StepVars::ckptFile        :" << v->ckptFile().c_str() << "\n";
    out() << "StepVars::restart_from_ckpt:" << truth(flags & 0x2) << "\n";
    out() << "StepVars::restart_on_same_nodes:" << truth(flags & StepVars::RESTART_SAME_NODE)
          << "\n";
    out() << "StepVars::hold            :" << pick(kHold, 5, v->hold()) << "\n";
    out() << "StepVars::notification    :" << pick(kNotify, 6, v->notification()) << "\n";
    out() << "StepVars::notifyUser      :" << v->notifyUser().c_str() << "\n";
    out() << "StepVars::restart         :" << ((flags & 0x1) ? "YES" : "NO") << "\n";
    out() << "StepVars::cluster_option  :"
          << ((flags & StepVars::SCALE_ACROSS) ? "scale_across" : "none") << "\n";
    limitLine("StepVars::ckptTimeLimit   : S = ", v, StepVars::CKPT_TIME);
    limitLine("StepVars::coreLimit       : S = ", v, StepVars::CORE);
    limitLine("StepVars::cpuLimit        : S = ", v, StepVars::CPU);
    limitLine("StepVars::dataLimit       : S = ", v, StepVars::DATA);
    limitLine("StepVars::asLimit         : S = ", v, -1);
    limitLine("StepVars::nprocLimit      : S = ", v, StepVars::NPROC);
    limitLine("StepVars::memlockLimit    : S = ", v, -1);
    limitLine("StepVars::locksLimit      : S = ", v, StepVars::LOCKS);
    limitLine("StepVars::nofileLimit     : S = ", v, -1);
    limitLine("StepVars::fileLimit       : S = ", v, StepVars::FILE_SIZE);
    limitLine("StepVars::rssLimit        : S = ", v, StepVars::RSS);
    limitLine("StepVars::stackLimit      : S = ", v, StepVars::STACK);
    limitLine("StepVars::stepCpuLimit    : S = ", v, StepVars::JOB_CPU);
    limitLine("StepVars::wallClockLimit  : S = ", v, StepVars::WALL_CLOCK);
    out() << "StepVars::machine_order   :"
          << "MACHPRIO"
          << "\n";
    const int blocking = g_step ? g_step->blocking() : 0;
    out() << "StepVars::blocking        :";
    if (blocking == 0)
        out() << "UNSPECIFIED";
    else if (blocking == 1)
        out() << "UNLIMITED";
    else
        out() << blocking;
    out() << "\n";
    out() << "StepVars::ksRequirements  :" << v->ksRequirements().c_str() << "\n";
    out() << "---------- print_envref     ----------\n";
    out() << "StepVars::EnvRef          :" << addr(&v->env()) << "\n";
    out() << "EnvRef::Vector<string>    :" << addr(&v->environment()) << "\n";
    for (int i = 0; i < v->environment().size(); ++i)
        out() << "EnvRef::" << v->environment()[i].c_str() << "\n";
    out() << "---------- print_envref     ----------\n";
    out() << "---------- print_stepvars   ----------\n";
    return 0;
}

int print_node(Node* n) {
    out() << "---------- print_node       ----------\n";
    out() << "Node::                    :" << addr(n) << "\n";
    out() << "Node::name                :"
          << ""
          << "\n";
    out() << "Node::minInstances        :" << n->minInstances() << "\n";
    out() << "Node::maxInstances        :" << n->maxInstances() << "\n";
    out() << "Node::preferences         :" << n->preferences().c_str() << "\n";
    out() << "Node::requirements        :" << n->requirements().c_str() << "\n";
    out() << "Node::taskCount           :" << n->tasksCount() << "\n";
    for (int i = 0; i < n->tasksCount(); ++i) print_task(n->task(i));
    out() << "---------- print_node       ----------\n";
    return 0;
}

int print_task(Task* t) {
    static const char* const kTypes[] = {"UNSPECIFIED", "MASTER", "PARALLEL"};
    out() << "---------- print_task       ----------\n";
    out() << "Task::                    :" << addr(t) << "\n";
    out() << "Task::isMaster            :" << truth(t->kind() == 1) << "\n";
    out() << "Task::parallelType        :" << pick(kTypes, 3, t->kind()) << "\n";
    out() << "Task::numTasks            :" << t->instances() << "\n";
    print_taskvars(&t->taskVars());
    out() << "---------- print_task       ----------\n";
    return 0;
}

int print_taskvars(TaskVars* v) {
    out() << "---------- print_taskvars   ----------\n";
    out() << "TaskVars::                :" << addr(v) << "\n";
    out() << "TaskVars::executable      :" << v->executable.c_str() << "\n";
    out() << "TaskVars::execArgs        :" << v->execArgs.c_str() << "\n";
    out() << "TaskVars::execBase        :" << v->execBase.c_str() << "\n";
    out() << "TaskVars::execPath        :" << v->execPath.c_str() << "\n";
    out() << "TaskVars::taskExec..      :" << v->taskExecutable.c_str() << "\n";
    out() << "TaskVars::taskExecArgs    :" << v->taskExecArgs.c_str() << "\n";
    out() << "TaskVars::taskExecBase    :" << v->taskExecBase.c_str() << "\n";
    out() << "TaskVars::taskExecPath    :" << v->taskExecPath.c_str() << "\n";
    out() << "TaskVars::execSize        :" << v->execSize << "\n";
    out() << "---------- print_taskvars   ----------\n";
    return 0;
}
