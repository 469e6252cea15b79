// The scheduling attributes the modify command changes: the class, the
// account number, the preemptable mark, a fixed system priority and the start
// date. The changes that move the step in the queues take it out of them
// first and file it again afterwards, so that its user's, group's and
// class's counts and its place follow the new value.
#include "cm/commands/ModifyJobInboundTransaction.h"

#include "cm/commands/CommandServices.h"
#include "cm/records/ClassRec.h"
#include "cm/records/GroupRec.h"
#include "cm/records/RecordState.h"
#include "cm/records/UserRec.h"
#include "cm/records/cmStep.h"
#include "cm/reservation/ReservationSteps.h"
#include "config/ConfigStanza.h"
#include "config/ConfigTypes.h"
#include "config/QwConfig.h"
#include "log/Log.h"
#include "model/Job.h"
#include "model/StepVars.h"
#include "thread/Semaphore.h"

namespace {

const char* const kFn = "virtual void ModifyJobInboundTransaction::do_command()";
constexpr uint64_t kModify = 0x20000;
constexpr uint64_t kQueueDump = 0x20000;
const char* const kDataStage = "data_stage";
const char* const kNoClass = "No_Class";

bool onList(const std::vector<std::string>& list, const string& name) {
    for (const std::string& n : list)
        if (n == name.c_str()) return true;
    return false;
}

// Whether the class admits the name: the class's stanza (else the default
// class stanza) lists it among its included names, or includes everyone,
// and does not exclude it. A class of neither stanza admits nobody.
bool classAdmits(const string& className, const string& name, bool group) {
    const char* const label = "ModifyJobInboundTransaction::classAdmits";
    ConfigStanza* st = QwConfig::get_stanza(className.c_str(), config_type::CLASS);
    auto* cs = dynamic_cast<ClassStanza*>(st);
    bool admitted = false;
    if (cs) {
        const std::vector<std::string> include = group ? cs->include_groups() : cs->include_users();
        const std::vector<std::string> exclude = group ? cs->exclude_groups() : cs->exclude_users();
        admitted = (include.empty() || onList(include, name)) && !onList(exclude, name);
    }
    if (st) st->rel_ref(label);
    return admitted;
}

// Whether the cluster has the class: a class stanza of its own names it, or
// it is the class of steps that name none. The "default" stanza is no class.
bool classConfigured(const string& className) {
    if (className == kNoClass) return true;
    if (className.empty() || className == "default") return false;
    ConfigStanza* st = QwConfig::find_stanza(className.c_str(), config_type::CLASS);
    if (!st) return false;
    st->rel_ref("ModifyJobInboundTransaction::classConfigured");
    return true;
}

}  // namespace

ModifyJobInboundTransaction::Outcome ModifyJobInboundTransaction::changeClass(cmStep* step) {
    string newClass;
    if (!textValue(0, newClass)) return Outcome::REFUSED;
    dprintfx(kModify, "Modify JOB_CLASS to be %s\n", newClass.c_str());
    StepVars& v = step->stepVars();
    const string current = v.className();
    Job* job = step->JobStep::job();
    const string user = job ? job->owner() : string();
    const string group = v.groupName();
    if (current == kDataStage || newClass == kDataStage) {
        dprintfx(dbg::ALWAYS, "Class \"%s\" cannot be changed to \"%s\"\n", current.c_str(),
                 newClass.c_str());
        return refuse(DATA_STAGE_CLASS);
    }
    if (newClass == current) {
        dprintfx(dbg::ALWAYS, "Step %s is of class \"%s\" already.\n", step->id().c_str(),
                 current.c_str());
        return refuse(UNCHANGED);
    }
    if (!classConfigured(newClass)) {
        dprintfx(dbg::ALWAYS, "Class \"%s\" is not a class of the cluster.\n", newClass.c_str());
        return refuse(CLASS_UNKNOWN);
    }
    int code = 0;
    string who;
    if (!classAdmits(newClass, group, true)) {
        dprintfx(dbg::ALWAYS, "Class \"%s\" is not valid for group \"%s\".\n", newClass.c_str(),
                 group.c_str());
        code = CLASS_NOT_FOR_GROUP;
        who = group;
    }
    if (!classAdmits(newClass, user, false)) {
        dprintfx(dbg::ALWAYS, "Class \"%s\" is not valid for user \"%s\".\n", newClass.c_str(),
                 user.c_str());
        code = CLASS_NOT_FOR_USER;
        who = user;
    }
    if (code) return refuseAs(code, who);

    // The class stanza's settings: the class's, else the default class's.
    // A class of neither stanza was refused above, so the lookup finds one.
    ConfigStanza* st = QwConfig::get_stanza(newClass.c_str(), config_type::CLASS);
    if (!st) {
        dprintfx(dbg::ALWAYS, "%s: Unable to find class stanza.\n", kFn);
        return refuseAs(CLASS_NOT_FOR_USER, user);
    }
    const int classPrio = st->getInt("priority");
    st->rel_ref(kFn);

    dprintfx(kQueueDump, "queues before changing class name:\n");
    services().show_queues(step);
    services().dequeue_step(step);
    AuxClassRec* oldClassUser = step->classUserRec;
    if (step->cmFlags & cmStep::QUEUED_STEP) {
        step->dequeue_usergroup();
        if (oldClassUser) oldClassUser->decrementStepsQueued();
    } else {
        step->dequeue_usergroup_notqueued();
        if (oldClassUser && step->hasFlag(Step::HAS_DEPENDENCY) &&
            !step->hasFlag(Step::NOT_QUEUED_BITS)) {
            oldClassUser->decrementStepsQueued();
            oldClassUser->decrementDependentStepsQueued();
        }
    }

    v.setClassName(newClass);
    {
        BTreeManager<ClassRec, char>& classes = RecordState::the().classpath;
        WriteGuard g(classes.lock(), kFn);
        step->classRec =
            classes.do_get(classes.path().node_path(), const_cast<char*>(newClass.c_str()));
    }
    if (step->userRec && step->classRec) step->classUserRec = step->userRec->get_uclass(step->classRec);
    if (step->groupRec && step->classRec)
        step->classGroupRec = step->groupRec->get_gclass(step->classRec);
    step->setClassPrio(classPrio);

    step->applySysprio(step->calculate_sysprio());

    services().add_to_user(step);
    services().enqueue_step(step);
    if (oldClassUser && oldClassUser->at_max_queued && oldClassUser->test_maxqueued(1))
        oldClassUser->check_maxqueued();
    dprintfx(kQueueDump, "queues after changing class name:\n");
    services().show_queues(step);
    setPendingWork();
    step->vectorMapStale = 1;
    return Outcome::CHANGED;
}

ModifyJobInboundTransaction::Outcome ModifyJobInboundTransaction::changeAccount(cmStep* step) {
    string account;
    if (!textValue(0, account)) return Outcome::REFUSED;
    dprintfx(kModify, "Modify ACCOUNT_NO to be %s\n", account.c_str());
    step->stepVars().setAccount(account);
    return Outcome::CHANGED;
}

ModifyJobInboundTransaction::Outcome ModifyJobInboundTransaction::changePreemptable(
    cmStep* step) {
    int value = 0;
    if (!intValue(0, value)) return Outcome::REFUSED;
    const char* const id = stepId_.c_str();
    if (value == 1) {
        if (step->stepVars().flag(StepVars::DSTG_INBOUND | StepVars::DSTG_OUTBOUND)) {
            dprintfx(dbg::ALWAYS,
                     "Step %s cannot be made preemptable because it is data stage step\n", id);
            return refuse(NOT_PREEMPTABLE);
        }
        if (step->stepVars().checkpointMode() != StepVars::CKPT_NO) {
            dprintfx(dbg::ALWAYS,
                     "Step %s cannot be made preemptable because it is checkpointable step\n", id);
            return refuse(NOT_PREEMPTABLE);
        }
        step->setPreemptable(1);
    } else if (value == 0 && step->preemptable()) {
        if (overlapWithReservation(step, 0)) {
            dprintfx(dbg::ALWAYS,
                     "Step %s can not be made non preemptable because overlaps with an existing "
                     "reservation\n",
                     id);
            return refuse(NON_PREEMPTABLE_OVERLAPS);
        }
        step->setPreemptable(0);
    }
    // Also forwarded when nothing changed: the schedd's copy follows the request.
    return Outcome::CHANGED;
}

ModifyJobInboundTransaction::Outcome ModifyJobInboundTransaction::changeSysprio(cmStep* step) {
    int value = 0;
    if (!intValue(0, value)) return Outcome::REFUSED;
    dprintfx(kModify, "Modify SYSPRIO to be a fixed value %d\n", value);
    requeue(step, [&] {
        step->applySysprio(value);
        step->setFlag(Step::SYSPRIO_FIXED);
    });
    step->vectorMapStale = 1;
    return Outcome::CHANGED;
}

ModifyJobInboundTransaction::Outcome ModifyJobInboundTransaction::changeStartDate(
    cmStep* step) {
    int value = 0;
    if (!intValue(0, value)) return Outcome::REFUSED;
    StepVars& v = step->stepVars();
    dprintfx(kModify, "Modify the startdate of step %s from %lld to %lld.\n", stepId_.c_str(),
             static_cast<long long>(v.startDate()), static_cast<long long>(value));
    requeue(step, [&] { v.setStartDate(static_cast<int64_t>(value)); });
    step->vectorMapStale = 1;
    return Outcome::CHANGED;
}
