/*
 * Gives a control command its view of the configuration and its link to the daemons: it checks the
 * user and the named classes, lists cluster machines and sends one request per transaction. The
 * constructor sets up the API process whose configuration the methods read. They fetch it anew on
 * each call and answer its absence with an error code or an empty value.
 */
#include "commands/lib/control/CtlClient.h"

#include <algorithm>

#include "api/ApiProcess.h"
#include "api/ApiTransaction.h"
#include "api/CtlParms.h"
#include "config/ConfigStanza.h"
#include "config/ConfigTypes.h"
#include "config/QwCluster.h"
#include "config/QwConfig.h"
#include "log/Log.h"

namespace qwctl {

namespace {

const char* const kLabel = "qwctl::ControlCommand";

}  // namespace

ControlCommand::ControlCommand() {
    ApiProcess::create(1);
}

QwConfig* ControlCommand::config() const {
    return ApiProcess::theConfig;
}

std::string ControlCommand::setting(const char* keyword) {
    QwConfig* c = config();
    return c && c->cluster() ? c->cluster()->getString(keyword) : std::string();
}

int ControlCommand::verifyConfig() {
    QwConfig* c = config();
    if (!c || !c->cluster()) return -1;
    std::vector<std::string> admins = c->cluster()->administrators();
    if (admins.empty() || admins.front().empty()) return -2;
    // Only spares the master a request it would refuse: the master decides
    // on the verified identity of the connection.
    const std::string me = ApiProcess::create(0)->getProcessUidName().str();
    // An empty user name is refused before the search, so it cannot match an empty entry further
    // down the list.
    if (me.empty() || std::find(admins.begin(), admins.end(), me) == admins.end()) return -3;
    return 0;
}

// Returns 1 when all classes are defined, 0 when at least one is not, -1 for an empty list and -2
// without a configuration. The loop goes on after an undefined class, so one call reports each of
// them.
int ControlCommand::verifyClasses(CtlParms& parms, int, const std::vector<std::string>*) {
    QwConfig* c = config();
    if (!c) return -2;
    if (parms.classes().size() == 0) return -1;
    int result = 1;
    for (int i = 0; i < parms.classes().size(); ++i) {
        const string& name = parms.classes()[i];
        ConfigStanza* s = c->stanza(name.c_str(), config_type::CLASS);
        if (s) {
            // Only the stanza's existence matters, so the reference is given back at once.
            s->rel_ref(kLabel);
            continue;
        }
        dprintfx(0x83, 202, 240, "%1$s: The class %2$s is not defined in the configuration.\n",
                 "qwctl", name.c_str());
        result = 0;
    }
    return result;
}

std::vector<std::string> ControlCommand::getClusterMachineNames(int selector) {
    std::vector<std::string> out;
    QwConfig* c = config();
    if (!c || !c->cluster()) return out;
    for (const std::string& name : c->cluster()->machines()) {
        if (selector == 1) {
            auto* m = dynamic_cast<MachineStanza*>(c->stanza(name.c_str(), config_type::MACHINE));
            // A machine without a stanza stays in the list; the flag is read before the reference
            // is released.
            bool submitOnly = m && m->submit_only();
            if (m) m->rel_ref(kLabel);
            if (submitOnly) continue;
        }
        out.push_back(name);
    }
    return out;
}

bool ControlCommand::isClusterMachine(const std::string& name) {
    QwConfig* c = config();
    if (!c || !c->cluster() || name.empty()) return false;
    const std::vector<std::string>& all = c->cluster()->machines();
    return std::find(all.begin(), all.end(), name) != all.end();
}

SendResult ControlCommand::sendTransaction(CtlParms& parms, int selector, const std::string& host) {
    SendResult r;
    QwConfig* c = config();
    if (!c || !c->cluster()) {
        r.error = "no configuration";
        return r;
    }
    ConversationEndpoint to;
    to.host = host;
    to.port = selector == SCHEDD ? c->cluster()->schedd_stream_port()
                                 : c->cluster()->master_stream_port();
    // The machine's own stanza overrides the host name and the cluster-wide port chosen above.
    if (auto* m = dynamic_cast<MachineStanza*>(c->stanza(host.c_str(), config_type::MACHINE))) {
        to.host = m->address();
        to.port = selector == SCHEDD ? m->schedd_port() : m->master_port();
        m->rel_ref(kLabel);
    }
    ApiTransaction t(AllCommands::Control);
    int answer = 0;
    // Stops at the first failure with result still at its default, so status counts only once
    // result is 1.
    if (!t.open(to, host) || !t.sendRecord(parms) || !t.readInt(answer)) {
        r.error = t.error();
        return r;
    }
    r.result = 1;
    // An answer of -1 becomes -3 and others pass unchanged: 0 stays 0, 5 stays 5.
    r.status = answer == -1 ? -3 : (answer == 0 ? 0 : answer);
    return r;
}

std::string ControlCommand::masterProgram() {
    return setting("MASTER");
}

std::string ControlCommand::localHostName() {
    return ApiProcess::create(0)->machineName();
}

std::string ControlCommand::binDirectory() {
    return setting("BIN");
}

}  // namespace qwctl
