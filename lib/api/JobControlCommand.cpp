#include "api/JobControlCommand.h"

#include <algorithm>

#include "api/ApiProcess.h"
#include "api/ApiTargets.h"
#include "api/ApiTransaction.h"
#include "api/CmdParms.h"
#include "api/QwQuery.h"
#include "config/ConfigStanza.h"
#include "config/ConfigTypes.h"
#include "config/QwCluster.h"
#include "config/QwConfig.h"
#include "util/Element.h"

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
    return ApiProcess::theConfig ? 0 : -1;
}

int QwJobControlCommand::fail(const std::string& why) {
    error_ = why;
    return jobcontrol_result::NOT_SENT;
}

int QwJobControlCommand::sendTransaction(CmdParms* parms, int daemon, const char* host) {
    error_.clear();
    if (!parms) return fail("no request");
    if (daemon != QW_CM) return fail("only the central manager takes this request");
    ApiTarget target;
    std::string why;
    if (!ApiTargets::centralManager(ApiProcess::theConfig, host, &target, &why)) return fail(why);
    return send(parms, target.endpoint.host, target.endpoint.port);
}

int QwJobControlCommand::sendRemoteCommand(CmdParms* parms, const char* cluster) {
    error_.clear();
    if (!parms) return fail("no request");
    const string name(cluster ? cluster : "");
    if (name.empty() || isThisMyLocalCluster(name)) return sendTransaction(parms, QW_CM, nullptr);
    QwConfig* config = ApiProcess::theConfig;
    if (!config) return fail("no configuration");
    ConfigStanza* st = config->stanza(name.c_str(), config_type::CLUSTER);
    auto* cs = dynamic_cast<ClusterStanza*>(st);
    if (!cs) {
        if (st) st->rel_ref("QwJobControlCommand");
        return fail("the configuration names no cluster " + name.str());
    }
    std::vector<std::string> hosts = cs->cm_hosts();
    int port = cs->cm_port();
    cs->rel_ref("QwJobControlCommand");
    if (hosts.empty()) return fail("the cluster " + name.str() + " names no central manager");
    if (port <= 0 && config->cluster()) port = config->cluster()->cm_port();
    return send(parms, hosts.front(), port);
}

int QwJobControlCommand::send(CmdParms* parms, const std::string& host, int port) {
    ApiProcess* p = ApiProcess::create(1);
    parms->setRequester(p->getProcessUidName());
    ConversationEndpoint to;
    to.host = host;
    to.port = port;
    ApiTransaction t(number_);
    int rc = 0;
    if (!t.open(to) || !t.sendRecord(*parms) || !t.readInt(rc)) return fail(t.error());
    if (rc == 0) return jobcontrol_result::SENT;
    // The central manager's refusals are negative; anything else is no answer of its.
    return rc < 0 ? rc : fail("an unknown answer");
}

int QwCancelCommand::sendTransaction(Vector<string>* hosts) {
    error_.clear();
    if (!hosts) return fail("no machines");
    ApiTarget target;
    std::string why;
    if (!ApiTargets::centralManager(ApiProcess::theConfig, nullptr, &target, &why))
        return fail(why);
    Element* names = Element::allocate_array(QW_STRING, *hosts);
    ApiTransaction t(AllCommands::CleanMachCmd);
    bool sent = t.open(target.endpoint) && t.sendRecord(*names);
    Element::discard(names);
    if (!sent) return fail(t.error());
    return jobcontrol_result::SENT;
}
