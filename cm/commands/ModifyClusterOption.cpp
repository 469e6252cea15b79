// The cluster option the modify command changes for an idle step: "none"
// (ordinary scheduling) or "scale_across" (its tasks may be spread over the
// clusters of a multi-cluster setup). Making a step scale-across is refused
// for every property scale-across scheduling does not support; taking it
// back is refused while the main cluster schedules the step.
#include "cm/commands/ModifyJobInboundTransaction.h"

#include "cm/records/cmStep.h"
#include "config/ConfigStanza.h"
#include "config/ConfigTypes.h"
#include "config/QwCluster.h"
#include "config/QwConfig.h"
#include "log/Log.h"
#include "model/AdapterReq.h"
#include "model/Job.h"
#include "model/StepVars.h"

namespace {

constexpr uint64_t kModify = 0x20000;
const char* const kScaleAcross = "scale_across";
const char* const kNone = "none";

// Answers false when the class has no stanza or the stanza is not a ClassStanza, so an unknown
// class cannot get scale-across jobs. The answer is copied out before the stanza's reference is
// released, because cs points at the same object.
bool classAllowsScaleAcross(const string& className) {
    const char* const label = "ModifyJobInboundTransaction::classAllowsScaleAcross";
    ConfigStanza* st = QwConfig::get_stanza(className.c_str(), config_type::CLASS);
    auto* cs = dynamic_cast<ClassStanza*>(st);
    const bool allowed = cs && cs->allow_scale_across_jobs();
    if (st) st->rel_ref(label);
    return allowed;
}

// This cluster is the main one of its multi-cluster setup.
bool mainCluster(const QwCluster* c) {
    // The test for an empty name keeps two unset names from comparing equal and making every such
    // cluster the main one.
    return c && c->multicluster() && !c->main_cluster().empty() &&
           c->main_cluster() == c->local_cluster();
}

}  // namespace

// Uses message as the verdict: each check that fails writes its text there, and an empty message
// after the checks means the change is allowed. The step is not touched before that point, so a
// refusal leaves its option and flags as they were.
ModifyJobInboundTransaction::Outcome ModifyJobInboundTransaction::changeClusterOption(
    cmStep* step) {
    string value;
    if (!textValue(0, value)) return Outcome::REFUSED;
    dprintfx(kModify, "Modify CLUSTER_OPTION to be %s\n", value.c_str());
    StepVars& v = step->stepVars();
    // Case is ignored, so "NONE" for a step set to "none" is no change. This comes before the
    // checks, so a step that is already scale-across is not tested again against the current class
    // or cluster.
    if (value.compareNoCase(v.clusterOption()) == 0) {
        dprintfx(kModify,
                 "Do nothing, because the specified cluster option is the same with current "
                 "setting.\n");
        return Outcome::UNCHANGED;
    }
    // May be null. The scale-across branch treats that as a configuration without support, and
    // mainCluster answers false for it.
    QwCluster* cluster = QwConfig::this_cluster;
    const char* const program = qw_program_name();
    std::string message;
    auto keyword = [&](const char* what) {
        dprintfToBuf(message, dbg::ALWAYS, 2, 226,
                     "%s: 7430-092 Scale-across scheduling is not supported on jobs when \"%s\" "
                     "is specified.\n",
                     program, what);
    };
    // The tests form one chain, so only the first obstacle is reported. A Kestrane step that also
    // names a host file gets message 7430-091 and hears nothing of the host file. The cluster and
    // the class are tested before the properties of the step itself.
    if (value.compareNoCase(kScaleAcross) == 0) {
        Job* job = step->JobStep::job();
        // Null when the step has no adapter requirement, which is why the network test below
        // checks the pointer before reading the mode and name.
        AdapterReq* network = step->adapterReqCount() > 0 ? step->adapterReq(0) : nullptr;
        if (!cluster || !cluster->multicluster()) {
            dprintfToBuf(message, dbg::ALWAYS, 2, 230,
                         "%s: 7430-098 The current configuration does not support scale-across "
                         "scheduling.\n",
                         program);
        } else if (!classAllowsScaleAcross(v.className())) {
            dprintfToBuf(message, dbg::ALWAYS, 2, 229,
                         "%s: 7430-097 Class %s does not allow jobs that require scale-across "
                         "scheduling.\n",
                         program, v.className().c_str());
        } else if (step->jobType() == Step::JOB_KESTRANE) {
            dprintfToBuf(message, dbg::ALWAYS, 2, 225,
                         "%s: 7430-091 Scale-across scheduling is not supported on jobs that "
                         "require Kestrane resources.\n",
                         program);
        } else if (!step->taskGeometry().empty()) {
            keyword("task_geometry");
        } else if (v.flag(StepVars::RESTART_SAME_NODE)) {
            keyword("restart_on_same_nodes=yes");
        } else if (v.hostList().size() > 0) {
            keyword("hostfile");
        } else if (network && (network->usageMode() == 1 || network->name() == "sn_all" ||
                               network->name() == "sn_single")) {
            dprintfToBuf(message, dbg::ALWAYS, 2, 228,
                         "%s: 7430-094 Scale-across scheduling is not supported on the mode or "
                         "type specified in the network statement.\n",
                         program);
        } else if (v.checkpointMode() == StepVars::CKPT_YES) {
            keyword("checkpoint=yes");
        } else if (v.restartFromCkpt()) {
            keyword("restart_from_ckpt=yes");
        } else if (v.flag(StepVars::DSTG_INBOUND | StepVars::DSTG_OUTBOUND)) {
            dprintfToBuf(message, dbg::ALWAYS, 2, 231,
                         "%s: 7430-106 Data staging keywords cannot be used in scale-across "
                         "jobs.\n",
                         program);
        } else if (job && job->stepCount() > 1) {
            dprintfToBuf(message, dbg::ALWAYS, 2, 227,
                         "%s: 7430-093 Scale-across scheduling is not supported on multistep "
                         "jobs.\n",
                         program);
        }
    } else if (value.compareNoCase(kNone) == 0) {
        Job* job = step->JobStep::job();
        // The mark for a job that came from another cluster is read from the job's first step and
        // applied to the step being changed. A missing job or an empty step list counts as not
        // distributed.
        Step* first = job ? job->steps().firstElement() : nullptr;
        const bool distributed = first && first->stepVars().flag(StepVars::FROM_OTHER_CLUSTER);
        // Both parts are needed: a step that is not scale-across may be set to "none" on any
        // cluster, and a scale-across step may be taken back unless this is the main cluster or
        // the job came from another one.
        if (step->scaleAcross() && (mainCluster(cluster) || distributed))
            dprintfToBuf(message, dbg::ALWAYS, 38, 41,
                         "%s: 7430-988 The cluster_option cannot be modified for a scale-across "
                         "job step when the scheduling cluster for the job step is the main "
                         "cluster.\n",
                         program);
    } else {
        dprintfToBuf(message, dbg::ALWAYS, 2, 202,
                     "%s: 7430-577 %s is not a valid value for the keyword %s.\n", program,
                     value.c_str(), "CLUSTER_OPTION");
    }
    if (!message.empty()) {
        dprintfx(dbg::ALWAYS, "Cannot change %s of step %s \n", "CLUSTER_OPTION", stepId_.c_str());
        // The message texts end in a newline, which is taken off so that neither the log line nor
        // the text passed to refuse carries it.
        if (message.back() == '\n') message.pop_back();
        dprintfx(dbg::ALWAYS, "%s", message.c_str());
        return refuse(CLUSTER_OPTION_REFUSED, string(message.c_str()));
    }

    // Any value other than the two keywords has been refused above, so whatever is not
    // scale_across must be none here. The stored text is the lower-case constant, not the spelling
    // the user typed.
    const bool scaleAcross = value.compareNoCase(kScaleAcross) == 0;
    v.setClusterOption(scaleAcross ? string(kScaleAcross) : string(kNone));
    // The option text and the flag express the same setting and have to change together. Only the
    // SCALE_ACROSS bit is switched; the step's other flags keep their values.
    v.setFlags(scaleAcross ? (v.flags() | StepVars::SCALE_ACROSS)
                           : (v.flags() & ~StepVars::SCALE_ACROSS));
    // Called last, so that it runs on a step that already has its new option and flag.
    step->initializeScaleAcrossStepData();
    return Outcome::CHANGED;
}
