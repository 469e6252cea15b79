#include "api/ApiRequest.h"

#include "api/ApiProcess.h"
#include "api/ApiTargets.h"
#include "api/ApiTransaction.h"
#include "api/ApiVersion.h"
#include "api/CmdParms.h"
#include "api/ProcId.h"
#include "api/QwError.h"
#include "log/Log.h"

namespace api_request {

bool versionOk(int version, QwError** error) {
    if (version == QW_API_VERSION) return true;
    qw_error_add(error, QwError::ERROR, kSet, 2, "%1$s: The interface version %2$d is not %3$d.\n",
                 qw_program_name(), version, QW_API_VERSION);
    return false;
}

void unreachable(QwError** error, const std::string& why) {
    qw_error_add(error, QwError::ERROR, kSet, 1, "%1$s: Cannot reach the central manager: %2$s.\n",
                 qw_program_name(), why.c_str());
}

bool askCentralManager(AllCommands number, CmdParms& parms, QwError** error, int* rc) {
    ApiProcess* p = ApiProcess::create(1);
    std::vector<ApiTarget> targets;
    std::string why;
    if (!ApiTargets::centralManagers(ApiProcess::theConfig, nullptr, &targets, &why)) {
        unreachable(error, why);
        return false;
    }
    parms.setRequester(p->getProcessUidName());
    // The first central manager that takes the conversation gets the
    // request; once sent it goes nowhere else.
    for (const ApiTarget& target : targets) {
        ApiTransaction t(number);
        if (!t.open(target.endpoint)) {
            why = t.error();
            continue;
        }
        if (!t.sendRecord(parms) || !t.readInt(*rc)) {
            unreachable(error, t.error());
            return false;
        }
        return true;
    }
    unreachable(error, why);
    return false;
}

bool jobWord(const char* word, std::string* id, bool* isStep) {
    std::string copy = word ? word : "";
    PROC_ID* p = ConvertToProcId(copy.data());
    if (!p) return false;
    *id = std::string(p->host) + "." + std::to_string(p->job_number);
    *isStep = p->step_number >= 0;
    if (*isStep) *id += "." + std::to_string(p->step_number);
    return true;
}

void addWords(Vector<string>& to, char** words) {
    for (char** w = words; w && *w; ++w) to.insert(string(*w));
}

}  // namespace api_request
