// The modify-job request of the public interface: one modification of one
// job step, to the central manager of the local cluster or of the cluster
// QW_CLUSTER_LIST names.
#include <cstdlib>
#include <string>
#include <vector>

#include "api/ApiProcess.h"
#include "api/ApiRequest.h"
#include "api/ApiTargets.h"
#include "api/ApiTransaction.h"
#include "api/ApiVersion.h"
#include "api/JobCommandFile.h"
#include "api/QwApi.h"
#include "api/QwModifyParms.h"
#include "log/Log.h"
#include "model/ModelRoute.h"
#include "stream/QwStream.h"

namespace {

constexpr int kSet = 201;
// The refusal of a class that no class stanza of the cluster names.
constexpr int kClassUnknown = -38;

// What a refusal's code means, for the codes that come without a message.
const char* refusal(int code) {
    switch (code) {
        case -12: return "the step is not idle";
        case -13: return "only an administrator may change this of a step";
        case -14: return "only the step's owner or an administrator may change it";
        case -15: return "there is no such step";
        case -16: return "the step is neither running nor idle";
        case -17: return "the class is not valid for the step's user";
        case -18: return "the class is not valid for the step's group";
        case -19: return "the longer run would overlap a reservation";
        case -20: return "the step is ending";
        case -21: return "the step would overlap a reservation";
        case -22: case -24: case -25: case -26: return "the Kestrane value is not valid";
        case -23: return "the step is not a Kestrane step";
        case -27: return "the step asks for a Kestrane partition by name";
        case -28: return "the resources cannot be changed so";
        case -30: return "the cluster option cannot be changed so";
        case -31: return "this cannot be changed for a scale-across step";
        case -32: return "the step is a scale-across top dog";
        case -33: return "a step cannot move to or from the class data_stage";
        case -34: return "the step cannot be made preemptable";
        case -35: return "the new wall-clock limit does not raise the old one";
        case -37: return "the step uses a resource set";
        case kClassUnknown: return "the class is not a class of this cluster";
        case -39: return "it has that value already";
        default: return "the central manager refused it";
    }
}

// The modification's value as the central manager reads it: the texts of a
// start date and of a wall-clock limit become their integers.
bool addValue(QwModifyParms& parms, const QW_MODIFY_PARAM& m, QwError** error) {
    const char* prog = qw_program_name();
    const char* text = static_cast<const char*>(m.value);
    switch (m.code) {
        case QwModifyParms::WCLIMIT_ADD_MIN:
        case QwModifyParms::PREEMPTABLE:
        case QwModifyParms::SYSPRIO:
        case QwModifyParms::KS_SIZE:
        case QwModifyParms::KS_CONNECTION:
        case QwModifyParms::KS_ROTATE:
        case QwModifyParms::KS_PARTITION_TYPE:
        case QwModifyParms::CONSUMABLE_CPUS:
            parms.addValue(Element::allocate_int(*static_cast<const int*>(m.value)));
            return true;
        case QwModifyParms::STARTDATE: {
            int64_t when = 0;
            if (!text || !JobCommandFile::readStartDate(text, &when) || when < 0 || when > INT32_MAX) {
                qw_error_add(error, QwError::ERROR, kSet, 70,
                             "%1$s: \"%2$s\" is not a start date YYYY-MM-DD HH:MM[:SS].\n", prog,
                             text ? text : "");
                return false;
            }
            parms.addValue(Element::allocate_int(static_cast<int>(when)));
            return true;
        }
        case QwModifyParms::WALL_CLOCK_LIMIT: {
            int64_t hard = -1, soft = -1;
            std::string why;
            if (!text || !JobCommandFile::readTimeLimit(text, &hard, &soft, &why)) {
                qw_error_add(error, QwError::ERROR, kSet, 71,
                             "%1$s: \"%2$s\" is not a wall-clock limit hard[,soft]: %3$s.\n", prog,
                             text ? text : "", why.c_str());
                return false;
            }
            parms.addValue(Element::allocate_int64(hard));
            parms.addValue(Element::allocate_int64(soft));
            return true;
        }
        default:
            parms.addValue(Element::allocate_string(text ? text : ""));
            return true;
    }
}

// The failure answer after its -1: the codes, the step ids and the messages.
// The modification's text value names the refused class.
int readRefusal(QwStream& s, const std::string& step, const QW_MODIFY_PARAM& m,
                QwError** error) {
    SimpleVector<int64_t> codes;
    Vector<string> steps, messages;
    Element* e = nullptr;
    s.decode();
    if (Element::route_decode(s, e) && e) model_route::toInt64s(e, codes);
    Element::discard(e);
    e = nullptr;
    if (Element::route_decode(s, e) && e) model_route::toStrings(e, steps);
    Element::discard(e);
    e = nullptr;
    if (Element::route_decode(s, e) && e) model_route::toStrings(e, messages);
    Element::discard(e);
    s.skiprecord();
    const int code = codes.size() > 0 ? static_cast<int>(codes[0]) : -1;
    const std::string id = steps.size() > 0 ? steps[0].str() : step;
    if (messages.size() > 0 && !messages[0].empty()) {
        qw_error_add(error, QwError::ERROR, messages[0].str());
    } else if (code == kClassUnknown && m.code == QwModifyParms::JOB_CLASS && m.value) {
        qw_error_add(error, QwError::ERROR, kSet, 74,
                     "%1$s: The job step %2$s was not changed: there is no class \"%3$s\" in this "
                     "cluster.\n",
                     qw_program_name(), id.c_str(), static_cast<const char*>(m.value));
    } else {
        qw_error_add(error, QwError::ERROR, kSet, 72,
                     "%1$s: The job step %2$s was not changed: %3$s.\n", qw_program_name(),
                     id.c_str(), refusal(code));
    }
    // -29 is "done with messages"; a refusal never answers it.
    return code == -29 || code >= 0 ? -1 : code;
}

}  // namespace

int qw_modify(int version, QwError** error, QW_MODIFY_PARAM** modifications, char** steps) {
    const char* prog = qw_program_name();
    if (!api_request::versionOk(version, error)) return -2;
    if (!modifications || !modifications[0] || !steps || !steps[0]) {
        qw_error_add(error, QwError::ERROR, kSet, 73, "%1$s: No modification or no job step.\n",
                     prog);
        return -1;
    }
    ApiProcess* p = ApiProcess::create(1);
    QwModifyParms parms;
    parms.get_ref("qw_modify");
    parms.types().insert(modifications[0]->code);
    if (!addValue(parms, *modifications[0], error)) return -1;
    parms.steps().insert(string(steps[0]));
    parms.setRequester(p->getProcessUidName());

    const char* cluster = getenv("QW_CLUSTER_LIST");
    std::vector<ApiTarget> targets;
    std::string why;
    if (!ApiTargets::clusterCentralManagers(ApiProcess::theConfig, nullptr, cluster ? cluster : "",
                                            &targets, &why)) {
        api_request::unreachable(error, why);
        return -1;
    }
    for (const ApiTarget& target : targets) {
        ApiTransaction t(AllCommands::ModifyJob);
        if (!t.open(target.endpoint)) {
            why = t.error();
            continue;
        }
        int rc = 0;
        if (!t.sendRecord(parms) || !t.readInt(rc)) {
            why = t.error();
            break;
        }
        if (rc == 0) return 0;
        return readRefusal(t.stream(), steps[0], *modifications[0], error);
    }
    api_request::unreachable(error, why);
    return -1;
}
