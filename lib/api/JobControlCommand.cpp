/*
 * Carries a job-control request to a central manager and turns its answer into a result code. The
 * public sends first have ApiTargets work out which machines to try, for the local cluster or a
 * named one, then share one routine that holds the conversation. The purge of machines has its own
 * loop because it reads no answer. The reason for a failure stays in error_, which each send
 * clears before it starts.
 */
#include "api/JobControlCommand.h"

#include <algorithm>

#include "api/ApiProcess.h"
#include "api/ApiTargets.h"
#include "api/ApiTransaction.h"
#include "api/CmdParms.h"
#include "api/QwQuery.h"
#include "config/QwCluster.h"
#include "config/QwConfig.h"
#include "util/Element.h"

// The user name must match an entry exactly. Without a process, a configuration, a cluster or a
// user name the answer is false, so a missing configuration never grants the right.
bool user_is_qw_administrator(ApiProcess* process) {
    if (!process || !ApiProcess::theConfig || !ApiProcess::theConfig->cluster()) return false;
    const std::string user = process->getProcessUidName().str();
    if (user.empty()) return false;
    const std::vector<std::string> admins = ApiProcess::theConfig->cluster()->administrators();
    return std::find(admins.begin(), admins.end(), user) != admins.end();
}

bool isThisMyLocalCluster(const string& name) {
    QwConfig* config = ApiProcess::theConfig;
    if (!config || !config->cluster() || name.empty()) return false;
    const std::string& local = config->cluster()->local_cluster();
    return !local.empty() && local == name.str();
}

QwJobControlCommand::QwJobControlCommand(const string& programName, AllCommands number)
    : programName_(programName), number_(number) {
    ApiProcess::create(1);
}

QwJobControlCommand::~QwJobControlCommand() = default;

int QwJobControlCommand::verifyConfig() {
    // Tests only that a configuration object exists, not that it has a cluster; the two functions
    // above test that for themselves.
    return ApiProcess::theConfig ? 0 : -1;
}

// Returns NOT_SENT so that a caller can record the reason and leave in one statement.
int QwJobControlCommand::fail(const std::string& why) {
    error_ = why;
    return jobcontrol_result::NOT_SENT;
}

int QwJobControlCommand::sendTransaction(CmdParms* parms, int daemon, const char* host) {
    error_.clear();
    if (!parms) return fail("no request");
    if (daemon != QW_CM) return fail("only the central manager takes this request");
    std::vector<ApiTarget> targets;
    std::string why;
    if (!ApiTargets::centralManagers(ApiProcess::theConfig, host, &targets, &why)) return fail(why);
    return send(parms, targets);
}

int QwJobControlCommand::sendRemoteCommand(CmdParms* parms, const char* cluster) {
    error_.clear();
    if (!parms) return fail("no request");
    std::vector<ApiTarget> targets;
    std::string why;
    if (!ApiTargets::clusterCentralManagers(ApiProcess::theConfig, nullptr, cluster ? cluster : "",
                                            &targets, &why))
        return fail(why);
    return send(parms, targets);
}

int QwJobControlCommand::send(CmdParms* parms, const std::vector<ApiTarget>& targets) {
    ApiProcess* p = ApiProcess::create(1);
    parms->setRequester(p->getProcessUidName());
    // The first central manager that takes the conversation gets the request;
    // once sent it is never sent again elsewhere.
    for (const ApiTarget& target : targets) {
        ApiTransaction t(number_);
        if (!t.open(target.endpoint)) {
            error_ = t.error();
            continue;
        }
        int rc = 0;
        if (!t.sendRecord(*parms) || !t.readInt(rc)) return fail(t.error());
        // An answer of 0 becomes 1, -3 goes back unchanged as NOT_PERMITTED, and 5 becomes 0 with
        // a reason set.
        if (rc == 0) return jobcontrol_result::SENT;
        // The central manager's refusals are negative; anything else is no answer of its.
        return rc < 0 ? rc : fail("an unknown answer");
    }
    return jobcontrol_result::NOT_SENT;
}

int QwCancelCommand::sendTransaction(Vector<string>* hosts) {
    error_.clear();
    if (!hosts) return fail("no machines");
    std::vector<ApiTarget> targets;
    std::string why;
    if (!ApiTargets::centralManagers(ApiProcess::theConfig, nullptr, &targets, &why))
        return fail(why);
    for (const ApiTarget& target : targets) {
        ApiTransaction t(AllCommands::CleanMachCmd);
        if (!t.open(target.endpoint)) {
            why = t.error();
            continue;
        }
        Element* names = Element::allocate_array(QW_STRING, *hosts);
        // Success here means the names were written, not that the manager acted on them. The
        // element is discarded before the result is tested, so both outcomes release it.
        const bool sent = t.sendRecord(*names);
        Element::discard(names);
        if (!sent) return fail(t.error());
        return jobcontrol_result::SENT;
    }
    // Reached when no target could be opened; why then holds the error of the last one tried.
    return fail(why);
}
