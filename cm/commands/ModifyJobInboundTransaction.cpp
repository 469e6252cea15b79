#include "cm/commands/ModifyJobInboundTransaction.h"

#include "api/QwModifyParms.h"
#include "cm/commands/CommandServices.h"
#include "cm/protocol/JobControlOrders.h"
#include "cm/queues/PendingWork.h"
#include "cm/records/RecordState.h"
#include "cm/records/cmJob.h"
#include "cm/records/cmMachine.h"
#include "cm/records/cmStep.h"
#include "log/Fatal.h"
#include "log/Log.h"
#include "model/StepVars.h"
#include "stream/QwStream.h"
#include "util/Element.h"

namespace {

const char* const kFn = "virtual void ModifyJobInboundTransaction::do_command()";
const char* const kLabel = "ModifyCommand::do_command";
constexpr uint64_t kModify = 0x20000;
constexpr uint64_t kRequest = 0x28000;

// Bit masks over type and state numbers.
constexpr uint32_t kAdministratorTypes = 0x3000c8;
constexpr uint32_t kWallClockTypes = 0x200008;
constexpr uint32_t kAnyStateTypes = 0xc6;
constexpr uint32_t kNotScaleAcrossTypes = 0x20c06e;
constexpr uint32_t kKestraneTypes = 0xc3f00;
constexpr uint32_t kTerminatingStates = 0x5550;
constexpr uint32_t kRunningStates = 0x70000e;

const char* const kTypeNames[] = {
    "UNKNOWN",         "CONSUMABLE_CPUS", "CONSUMABLE_MEMORY", "WCLIMIT_ADD_MIN",
    "JOB_CLASS",       "ACCOUNT_NO",      "PREEMPTABLE",       "SYSPRIO",
    "KS_SIZE",         "KS_SHAPE",        "KS_CONNECTION",     "KS_PARTITION",
    "KS_ROTATE",       "KS_REQUIREMENTS", "RESOURCES",         "NODE_RESOURCES",
    "CLUSTER_OPTION",  "DSTG_RESOURCES",  "KS_PARTITION_TYPE", "KS_USER_LIST",
    "STARTDATE",       "WALL_CLOCK_LIMIT",
};

bool inMask(uint32_t mask, int bit) {
    return bit >= 0 && bit < 32 && ((mask >> bit) & 1u) != 0;
}

bool terminating(const cmStep* s) {
    return s->state() < 15 && inMask(kTerminatingStates, s->state());
}

bool runningLike(const cmStep* s) {
    return s->state() < 23 && inMask(kRunningStates, s->state());
}

bool dataStaging(const cmStep* s) {
    return s->stepVars().flag(StepVars::DSTG_INBOUND | StepVars::DSTG_OUTBOUND);
}

}  // namespace

const char* ModifyJobInboundTransaction::typeName(int type) {
    if (type < FIRST_TYPE || type > LAST_TYPE) return kTypeNames[0];
    return kTypeNames[type];
}

ModifyJobInboundTransaction::~ModifyJobInboundTransaction() {
    dropOrders();
    if (CommandServices* s = CommandServices::installed()) s->tapNegotiatorThread();
}

// ---------------------------------------------------------------- replies

ModifyJobInboundTransaction::Outcome ModifyJobInboundTransaction::refuse(int code,
                                                                          const string& message) {
    resultCodes.insert(code);
    stepIds.insert(stepId_);
    if (!message.empty()) {
        // The text without its one trailing newline.
        string m = message;
        if (m.length() > 0 && m[m.length() - 1] == '\n') m = m.substr(0, m.length() - 1);
        messages.insert(m);
    }
    return Outcome::REFUSED;
}

ModifyJobInboundTransaction::Outcome ModifyJobInboundTransaction::refuseAs(int code,
                                                                            const string& id) {
    resultCodes.insert(code);
    stepIds.insert(id);
    return Outcome::REFUSED;
}

void ModifyJobInboundTransaction::send_ack_vector() {
    const char* const eor = "bool_t NetStream::endofrecord(bool_t)";
    if (!stream_) {
        setStatus(0);
        return;
    }
    stream_->encode();
    int minusOne = -1;
    int ok = stream_->route(minusOne) && stream_->endofrecord(1);
    setStatus(ok);
    if (!ok) {
        dprintfx(dbg::ALWAYS, "ModifyJob: Cannot send ack(-1) to qwmodify command.\n");
        return;
    }
    dprintfx(dbg::STREAM, "%s, fd = %d.\n", eor, stream_->get_fd());
    auto routeArray = [&](QW_Type type, const GenericVector& v, const char* failure) {
        Element* e = Element::allocate_array(type, v);
        int sent = e && e->route(*stream_);
        if (e) e->deallocate();
        setStatus(sent);
        if (!sent) dprintfx(dbg::ALWAYS, "%s", failure);
        return sent;
    };
    if (!routeArray(QW_INTEGER, resultCodes,
                    "ModifyJob: Cannot send vector of acks to qwmodify command.\n") ||
        !routeArray(QW_STRING, stepIds,
                    "ModifyJob: Cannot send vector of stepids to qwmodify command.\n"))
        return;
    if (remoteVersion() > 149 &&
        !routeArray(QW_STRING, messages,
                    "ModifyJob: Cannot send vector of error messages to qwmodify command.\n"))
        return;
    ok = stream_->endofrecord(1);
    setStatus(ok);
    if (!ok) {
        dprintfx(dbg::ALWAYS, "ModifyJob: Cannot send end of record\n");
        return;
    }
    dprintfx(dbg::STREAM, "%s, fd = %d.\n", eor, stream_->get_fd());
}

// ---------------------------------------------------------------- values

bool ModifyJobInboundTransaction::int64Value(int i, int64_t& out) {
    const SimpleVector<Element*>& v = parms_->values();
    Element* e = i < v.size() ? v[i] : nullptr;
    const QW_Type type = e ? e->type() : 0;
    int n = 0;
    int64_t n64 = 0;
    if (type == QW_INTEGER && e->to_int(n)) {
        out = n;
        return true;
    }
    if (type == QW_INT64 && e->to_int64(n64)) {
        out = n64;
        return true;
    }
    dprintfx(dbg::ALWAYS, "%s: The request carries no number as value %d for %s.\n", kFn, i,
             typeName(modifyType));
    refuse(BAD_VALUE);
    return false;
}

bool ModifyJobInboundTransaction::intValue(int i, int& out) {
    int64_t n = 0;
    if (!int64Value(i, n)) return false;
    if (n < INT32_MIN || n > INT32_MAX) {
        dprintfx(dbg::ALWAYS, "%s: %lld does not fit the 32-bit value of %s.\n", kFn,
                 static_cast<long long>(n), typeName(modifyType));
        refuse(BAD_VALUE);
        return false;
    }
    out = static_cast<int>(n);
    return true;
}

bool ModifyJobInboundTransaction::textValue(int i, string& out) {
    const SimpleVector<Element*>& v = parms_->values();
    Element* e = i < v.size() ? v[i] : nullptr;
    if (!e || e->type() != QW_STRING) {
        dprintfx(dbg::ALWAYS, "%s: The request carries no text as value %d for %s.\n", kFn, i,
                 typeName(modifyType));
        refuse(BAD_VALUE);
        return false;
    }
    e->to_string(out);
    return true;
}

// ---------------------------------------------------------------- the request

void ModifyJobInboundTransaction::do_command() {
    logReceipt(dbg::ALWAYS, "Got Modify command\n", "ModifyJob");
    parms_ = decodeParms<QwModifyParms>();
    if (!accept(parms_.get(), "Error found processing Modify command\n")) return;
    // A request without a type names nothing to change, as one of an
    // unknown type: neither is answered.
    modifyType = parms_->types().size() > 0 ? parms_->types()[0] : 0;
    if (modifyType < FIRST_TYPE || modifyType > LAST_TYPE) {
        dprintfx(dbg::ALWAYS, "Unknown modify command type\n");
        return;
    }
    stepList = parms_->steps();
    stepId_ = stepList.size() > 0 ? stepList[0] : string();
    dprintfx(dbg::ALWAYS, "User %s requested to modify step %s\n", requesterName.c_str(),
             stepId_.c_str());
    if (stepList.size() > 0) {
        RecordState* r = RecordState::installed();
        step_ = r->findStep(stepId_, kFn);
    }
    if (!step_) {
        dprintfx(dbg::ALWAYS, "Step %s does not exist\n", stepId_.c_str());
        refuse(NO_SUCH_STEP);
        send_ack_vector();
        return;
    }
    dprintfx(kRequest, "User %s requested to modify %s of step %s\n", requesterName.c_str(),
             typeName(modifyType), stepId_.c_str());

    lockQueues(kLabel);
    cmStep::writeLock(step_, kFn, __LINE__);
    Outcome outcome = gates(step_);
    if (outcome != Outcome::REFUSED) outcome = change(step_);
    if (outcome == Outcome::REFUSED) {
        unlockQueues(kLabel);
        cmStep::unlock(step_, kFn, __LINE__);
        step_->rel_ref(kFn);
        step_ = nullptr;
        dropOrders();
        send_ack_vector();
        return;
    }

    unlockQueues(kLabel);
    cmJob* job = step_->job();
    if (!job) QW_FATAL("cm_job != __null");
    job->get_ref(kFn);
    cmMachine* schedd = step_->scheddMachine;
    if (schedd) schedd->get_ref(kFn);
    cmStep::unlock(step_, kFn, __LINE__);

    // Answered before any order goes, and with no lock held.
    setStatus(reply(0));
    if (outcome == Outcome::CHANGED && schedd) forward(schedd);
    sendOrders();
    if (schedd) schedd->rel_ref(kFn);
    job->rel_ref(kFn);
    step_->rel_ref(kFn);
    step_ = nullptr;
    PendingWork* w = PendingWork::installed();
    if (w && w->pending_work) {
        dprintfx(dbg::ALWAYS, "Tapping the negotiator thread.\n");
        services().tapNegotiatorThread();
    }
}

void ModifyJobInboundTransaction::forward(cmMachine* schedd) {
    // The order owns the request from here on; it carries the change bits
    // and the verified user, whatever the record named.
    parms_->setRequester(requesterName);
    schedd->queueSchedd(new ModifyJobOutboundTransaction(parms_.release()));
}

void ModifyJobInboundTransaction::queueLater(cmMachine* machine, OutboundTransAction* order,
                                             bool toSchedd) {
    if (!machine || !order) {
        delete order;
        return;
    }
    machine->get_ref("ModifyJobInboundTransaction");
    orders_.push_back({machine, order, toSchedd});
}

void ModifyJobInboundTransaction::dropOrders() {
    for (MachineOrder& o : orders_) {
        delete o.order;
        o.machine->rel_ref("ModifyJobInboundTransaction");
    }
    orders_.clear();
}

void ModifyJobInboundTransaction::sendOrders() {
    for (MachineOrder& o : orders_) {
        if (o.toSchedd)
            o.machine->queueSchedd(o.order);
        else
            o.machine->queueStartd(o.order);
        o.machine->rel_ref("ModifyJobInboundTransaction");
    }
    orders_.clear();
}

// ---------------------------------------------------------------- the gates

ModifyJobInboundTransaction::Outcome ModifyJobInboundTransaction::gates(cmStep* step) {
    using T = QwModifyParms;
    const char* const id = stepId_.c_str();
    const bool dstg = dataStaging(step);
    std::string message;
    if (dstg && modifyType == T::RESOURCES) {
        dprintfToBuf(message, dbg::ALWAYS, 38, 45,
                     "%s: 7430-213 Cannot modify the %s keyword for data stage step %s.\n",
                     qw_program_name(), "resources", id);
        return refuse(RESOURCES_REFUSED, string(message.c_str()));
    }
    if (!dstg && modifyType == T::DSTG_RESOURCES) {
        dprintfToBuf(message, dbg::ALWAYS, 38, 46,
                     "%s: 7431-214 Cannot modify the \"dstg_resources\" keyword for step %s.\n",
                     qw_program_name(), id);
        return refuse(RESOURCES_REFUSED, string(message.c_str()));
    }
    if (step->scaleAcross() && step->topDogFlag()) {
        dprintfx(dbg::ALWAYS, "Can not modify scale-across top dog %s.\n", id);
        return refuse(SCALE_ACROSS_TOP_DOG);
    }

    const int permission = check_permission(requesterName, step);
    int refused = 0;
    if (inMask(kAdministratorTypes, modifyType)) {
        if (permission != ADMINISTRATOR) {
            dprintfx(kModify, "User %s is not a QW administrator.\n", requesterName.c_str());
            refused = NOT_ADMINISTRATOR;
        }
    } else if (permission == REFUSED) {
        dprintfx(kModify, "User %s is not the step owner.\n", requesterName.c_str());
        refused = NOT_OWNER;
    }
    if (refused) {
        dprintfx(dbg::ALWAYS, "User %s cannot change %s of step %s\n", requesterName.c_str(),
                 typeName(modifyType), id);
        return refuse(refused);
    }
    dprintfx(kModify, "%s: Passed permission check.\n", kFn);

    if (terminating(step)) {
        dprintfx(kModify, "Step %s is in a terminating state.\n", id);
        return refuse(TERMINATING);
    }
    if (inMask(kWallClockTypes, modifyType)) {
        if (runningLike(step)) {
            dprintfx(kModify, "Step %s is in a running-like state.\n", id);
        } else if (step->isIdleLike()) {
            dprintfx(kModify, "Step %s is in a idle-like state.\n", id);
        } else {
            dprintfx(kModify, "Step %s is in a neither running-like nor idle-like state.\n", id);
            return refuse(NOT_RUNNING_OR_IDLE);
        }
    } else if (!inMask(kAnyStateTypes, modifyType) && !step->isIdleLike()) {
        dprintfx(kModify, "Step %s is not in an idle-like state.\n", id);
        return refuse(NOT_IDLE);
    }

    if (inMask(kNotScaleAcrossTypes, modifyType)) {
        int remembered = 0;
        if (step->scaleAcross()) {
            dprintfx(dbg::ALWAYS, "This attribute can not be modified for scale across step %s\n",
                     id);
            remembered = SCALE_ACROSS_STEP;
        }
        if (runningLike(step) &&
            (modifyType == T::CONSUMABLE_CPUS || modifyType == T::CONSUMABLE_MEMORY)) {
            const int stepRset = step->stepVars().rsetKind();
            const int machineRset =
                step->scheddMachine ? step->scheddMachine->get_rset_support_type() : 3;
            dprintfx(dbg::ALWAYS, "RSet in step %d.\n", stepRset);
            dprintfx(dbg::ALWAYS, "RSet in machine %d.\n", machineRset);
            if (stepRset != StepVars::RSET_NONE || machineRset != 3) {
                dprintfx(dbg::ALWAYS, "Affinity is not supported.\n");
                dprintfx(dbg::ALWAYS, "This attribute can not be modified for affinity step %s\n",
                         id);
                return refuse(AFFINITY_STEP);
            }
        }
        if (remembered) return refuse(remembered);
    }
    if (inMask(kKestraneTypes, modifyType) && step->jobType() != Step::JOB_KESTRANE) {
        dprintfx(dbg::ALWAYS, "Kestrane job attributes can not be modified for non kestrane step %s\n",
                 id);
        return refuse(NOT_KESTRANE);
    }
    dprintfx(kModify, "%s: Passed step state check.\n", kFn);
    if ((modifyType == T::KS_CONNECTION || modifyType == T::KS_ROTATE ||
         modifyType == T::KS_REQUIREMENTS) &&
        !step->stepVars().partition().empty()) {
        dprintfx(dbg::ALWAYS,
                 "Kestrane job attributes KS_CONNECTION, KS_ROTATE, or KS_REQUIREMENTS can not be "
                 "modified for step %s because KS_PARTITION is set.\n",
                 id);
        return refuse(KS_PARTITION_NAMED);
    }
    return Outcome::CHANGED;
}

ModifyJobInboundTransaction::Outcome ModifyJobInboundTransaction::change(cmStep* step) {
    using T = QwModifyParms;
    switch (modifyType) {
        case T::WCLIMIT_ADD_MIN:
        case T::WALL_CLOCK_LIMIT:
            return changeWallClock(step);
        case T::CONSUMABLE_CPUS:
        case T::CONSUMABLE_MEMORY:
            return changeConsumable(step);
        case T::RESOURCES:
        case T::NODE_RESOURCES:
        case T::DSTG_RESOURCES:
            return changeResources(step);
        case T::JOB_CLASS:
            return changeClass(step);
        case T::ACCOUNT_NO:
            return changeAccount(step);
        case T::PREEMPTABLE:
            return changePreemptable(step);
        case T::SYSPRIO:
            return changeSysprio(step);
        case T::STARTDATE:
            return changeStartDate(step);
        case T::CLUSTER_OPTION:
            return changeClusterOption(step);
        default:
            return changeKestrane(step);
    }
}

// ---------------------------------------------------------------- scan hooks

int ModifyJobInboundTransaction::check_step(cmStep* step) {
    stepFound = 1;
    if (check_permission(requesterName, step) == REFUSED) {
        dprintfx(dbg::ALWAYS, "User %s cannot change execution factor of step %s\n",
                 requesterName.c_str(), step->id().c_str());
        return 0;
    }
    if (completedOrRemoved(step)) {
        dprintfx(dbg::ALWAYS, "Step %s is completed or removed\n", step->id().c_str());
        return 0;
    }
    return 1;
}

void ModifyJobInboundTransaction::process_step(cmStep*) {}
