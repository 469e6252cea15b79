// The job-control requests of the public interface: preempt and resume,
// move, and the checkpoint of a step.
#include <cstdlib>
#include <cstring>
#include <string>

#include "api/ApiProcess.h"
#include "api/ApiRequest.h"
#include "api/ApiTargets.h"
#include "api/ApiTransaction.h"
#include "api/ApiVersion.h"
#include "api/JobControlParms.h"
#include "api/ProcId.h"
#include "api/QwApi.h"
#include "config/ConfigStanza.h"
#include "config/ConfigTypes.h"
#include "config/QwConfig.h"
#include "log/Log.h"
#include "stream/QwStream.h"

namespace {

using api_request::addWords;
using api_request::askCentralManager;
using api_request::jobWord;
using api_request::kSet;
using api_request::versionOk;

// Adds the message only; the caller chooses the return code.
void badId(QwError** error, const char* word) {
    qw_error_add(error, QwError::ERROR, 12, 8,
                 "%1$s: 7430-232 The format of character string specified \"%2$s\" is not valid "
                 "for a Quernwright job or job step.\n",
                 qw_program_name(), word);
}

// Why the central manager preempted or resumed nothing.
void preemptRefused(QwError** error, int rc, bool resume) {
    const char* prog = qw_program_name();
    // The codes are the central manager's answers. The direction of the request matters only for
    // -4, where nothing matched in a state that could be changed.
    switch (rc) {
        case -1:
            qw_error_add(error, QwError::ERROR, kSet, 65,
                         "%1$s: The central manager refused the request: only a Quernwright "
                         "administrator may preempt or resume job steps.\n",
                         prog);
            break;
        case -2:
            qw_error_add(error, QwError::ERROR, kSet, 66,
                         "%1$s: The central manager has no job step that matches the request.\n",
                         prog);
            break;
        case -4:
            if (resume)
                qw_error_add(error, QwError::ERROR, kSet, 67,
                             "%1$s: No job step that matches the request is preempted.\n", prog);
            else
                qw_error_add(error, QwError::ERROR, kSet, 68,
                             "%1$s: No job step that matches the request can be preempted: each "
                             "is not running, or is marked not preemptable, or cannot be "
                             "suspended.\n",
                             prog);
            break;
        default:
            qw_error_add(error, QwError::ERROR, kSet, 69,
                         "%1$s: The central manager refused the request (%2$d).\n", prog, rc);
            break;
    }
}

}  // namespace

// The result is the name's position in the table, so "su" gives 0 and "uh" gives 4; reordering the
// table changes the numbers. A null or unknown name gives -1. Callers should test for that,
// because qw_preempt_jobs reads a negative method as SUSPEND.
int preemptMethodEnum(const char* name) {
    static const char* const names[] = {"su", "vc", "rm", "sh", "uh"};
    for (int i = 0; name && i < 5; ++i)
        if (strcmp(name, names[i]) == 0) return i;
    return -1;
}

// Sends one request for each record and stops at the first that fails. Records before it have then
// already been carried out and are not undone. An empty or null list returns 0 without asking
// anything.
int qw_preempt_jobs(int version, QwError** error, QW_PREEMPT_PARAM** list) {
    if (!versionOk(version, error)) return -2;
    for (QW_PREEMPT_PARAM** r = list; r && *r; ++r) {
        QwPreemptParms parms;
        parms.get_ref("qw_preempt_jobs");
        parms.setPreemptType((*r)->type);
        parms.setMethod((*r)->method < 0 ? QwPreemptParms::SUSPEND : (*r)->method);
        addWords(parms.users(), (*r)->user_list);
        addWords(parms.hosts(), (*r)->host_list);
        // Users alone: their jobs of the local machine.
        if (parms.users().size() > 0 && parms.hosts().size() == 0)
            parms.hosts().insert(string(ApiProcess::create(1)->machineName().c_str()));
        // Words are sorted by what jobWord finds in them, steps into one list and whole jobs into
        // the other. A word it cannot read ends the call with -3 before this record is sent, so a
        // record is never sent with part of its list.
        for (char** w = (*r)->job_list; w && *w; ++w) {
            std::string id;
            bool isStep = false;
            if (!jobWord(*w, &id, &isStep)) {
                badId(error, *w);
                return -3;
            }
            (isStep ? parms.steps() : parms.jobs()).insert(string(id.c_str()));
        }
        int rc = 0;
        // A conversation that failed returns -1 here, while rc holds the central manager's own
        // verdict. Its refusal to someone who is no administrator is -1 too, and has its message
        // added below.
        if (!askCentralManager(AllCommands::PreemptJob, parms, error, &rc)) return -1;
        if (rc != 0) {
            preemptRefused(error, rc, parms.preemptType() == QwPreemptParms::RESUME);
            return rc;
        }
    }
    return 0;
}

// Moves the listed jobs one by one, each with its own request, and stops at the first that is
// refused. Moves accepted before it stand.
int qw_move_job(int version, QwError** error, QW_MOVEJOB_PARAM** list) {
    if (!versionOk(version, error)) return -2;
    const char* prog = qw_program_name();
    for (QW_MOVEJOB_PARAM** r = list; r && *r; ++r) {
        QwMoveJobParms parms;
        parms.get_ref("qw_move_job");
        std::string id = (*r)->job_id ? (*r)->job_id : "";
        bool isStep = false;
        // Only whole jobs can be moved: "c1.12" is accepted, while "c1.12.0" parses but names a
        // step and is refused.
        if (!jobWord((*r)->job_id, &id, &isStep) || isStep) {
            qw_error_add(error, QwError::ERROR, kSet, 60,
                         "%1$s: \"%2$s\" names no job (host.jobid).\n", prog,
                         (*r)->job_id ? (*r)->job_id : "");
            return -2;
        }
        parms.setJobId(string(id.c_str()));
        // A null cluster name is sent as an empty one, leaving the judgement to the central
        // manager.
        parms.setTargetCluster(string((*r)->cluster_name ? (*r)->cluster_name : ""));
        int rc = 0;
        if (!askCentralManager(AllCommands::MoveJob, parms, error, &rc)) return -1;
        switch (rc) {
            case 0:
                // Goes on with the next record of the list. The other cases break out of the
                // switch instead and reach the return below with their code.
                continue;
            case -1:
                qw_error_add(error, QwError::ERROR, kSet, 61,
                             "%1$s: The central manager does not move the job %2$s: only an "
                             "administrator may move a job, and not an interactive job or a "
                             "scale-across job of the main cluster.\n",
                             prog, id.c_str());
                break;
            case -2:
                qw_error_add(error, QwError::ERROR, kSet, 62,
                             "%1$s: The central manager has no job %2$s.\n", prog, id.c_str());
                break;
            // This answer is about the target cluster, so its message names the cluster as well as
            // the job.
            case -33:
                qw_error_add(error, QwError::ERROR, kSet, 59,
                             "%1$s: The job %2$s was not moved: no cluster \"%3$s\" is "
                             "configured.\n",
                             prog, id.c_str(), (*r)->cluster_name ? (*r)->cluster_name : "");
                break;
            case -32:
                qw_error_add(error, QwError::ERROR, kSet, 63,
                             "%1$s: The job %2$s cannot move now: a step of it is not Idle, held "
                             "or not queued, or the job is being moved already.\n",
                             prog, id.c_str());
                break;
            default:
                qw_error_add(error, QwError::ERROR, kSet, 64,
                             "%1$s: The central manager refused to move the job %2$s (%3$d).\n",
                             prog, id.c_str(), rc);
                break;
        }
        return rc;
    }
    return 0;
}

bool qw_is_UVR() {
    return false;
}

// Asks the step's schedd directly, not the central manager. Returns -1 on failure or refusal, 0
// when the request was taken (and, if waiting, the outcome was read), and 1 when it was taken but
// the outcome never arrived. The text goes to error_data if the caller supplied one.
int qw_ckpt(QW_CKPT_PARAM* r) {
    if (!r) return -1;
    // Replaces the error text and passes rc through, so a check can report and return in one
    // statement. The old text is freed first, so it must be null or come from malloc; the new one
    // is a strdup copy left in the caller's record.
    auto fail = [r](const std::string& text, int rc) {
        if (r->error_data) {
            free(r->error_data->error_text);
            r->error_data->error_text = strdup(text.c_str());
        }
        return rc;
    };
    if (r->version != QW_API_VERSION)
        return fail("the interface version " + std::to_string(r->version) + " is not 410", -1);
    std::string id;
    bool isStep = false;
    // A job id without a step number is refused, because the schedd's name is cut out of the id
    // below by dropping two parts.
    if (!jobWord(r->step_id, &id, &isStep) || !isStep)
        return fail(std::string("\"") + (r->step_id ? r->step_id : "") + "\" names no job step",
                    -1);
    // The schedd of the step's job: the machine the id names.
    const std::string schedd = id.substr(0, id.rfind('.', id.rfind('.') - 1));
    QwConfig* config = ApiProcess::create(1)->theConfig;
    if (!config) return fail("no configuration", -1);
    ConfigStanza* st = config->stanza(schedd.c_str(), config_type::MACHINE);
    auto* m = dynamic_cast<MachineStanza*>(st);
    // The named machine must be configured and must run a schedd. A stanza that was found holds a
    // reference even when it is refused, so it is released on this path too.
    if (!m || !m->run_schedd()) {
        if (st) st->rel_ref("qw_ckpt");
        return fail("the configuration names no schedd " + schedd, -1);
    }
    ConversationEndpoint to;
    // Address and port are taken while the reference is still held; m is not used after its
    // release.
    to.host = m->address();
    to.port = m->schedd_port();
    m->rel_ref("qw_ckpt");

    ApiTransaction t(AllCommands::CkptOrder);
    if (!t.open(to, schedd)) return fail(t.error(), -1);
    QwStream& s = t.stream();
    s.encode();
    // The stream's route calls work on variables in both directions, so the request's values are
    // copied into locals. They go out in the order version, step, kind, wait.
    int version = QW_API_VERSION, kind = r->ckpt_type, wait = r->wait ? 1 : 0;
    std::string step = id;
    if (!s.route(version) || !s.route(step) || !s.route(kind) || !s.route(wait) || !t.endRecord())
        return fail("cannot send the request to the schedd " + schedd, -1);
    // The first answer tells only whether the schedd accepts the order, as a code and a text.
    s.decode();
    int code = 0;
    std::string text;
    if (!s.route(code) || !s.route(text))
        return fail("the schedd " + schedd + " did not answer", -1);
    s.skiprecord();
    // A refusal stores the schedd's code in result and returns -1. Failures on this side leave
    // result untouched, so result alone does not tell that a call failed.
    if (code != 0) {
        r->result = code;
        return fail(text.empty() ? "the schedd " + schedd + " refused the request" : text, -1);
    }
    // Without waiting, the acceptance is the whole answer; result is not set then.
    if (!wait) return 0;
    // The outcome once the checkpoint ended; without it there is no status.
    int outcome = 0;
    if (!s.route(outcome) || !s.route(text)) return 1;
    s.skiprecord();
    r->result = outcome;
    // A checkpoint that failed still returns 0, because the request itself was carried out. The
    // caller has to look at result, and fail is used here only to store the text.
    if (outcome != 0) fail(text, 0);
    return 0;
}
