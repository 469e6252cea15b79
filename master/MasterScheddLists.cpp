// The master's side of the schedd lists: which schedds are public, the
// request to the resource manager, and when the schedd-host timer runs.
#include "config/ConfigStanza.h"
#include "config/QwCluster.h"
#include "config/QwConfig.h"
#include "log/Log.h"
#include "master/Master.h"

std::vector<std::string> Master::getActivePublicSchedds() {
    return activeSchedds_.nextPublic(&Master::isPublicSchedd);
}

bool Master::isPublicSchedd(const std::string& machine) {
    bool yes = false;
    if (ConfigStanza* s = QwConfig::find_stanza(machine.c_str(), 6)) {
        yes = s->getBool("run_schedd") && s->getBool("schedd_public", true);
        s->rel_ref("Master::isPublicSchedd");
    }
    return yes;
}

void Master::requestActiveSchedds() {
    // The resource manager that serves now: the primary, or the alternate
    // the failover last heard of.
    const std::string manager = activeManager(ManagerKind::RESD);
    if (manager.empty()) return;
    queueToMachine(manager, QueueKind::ResourceManager,
                   new GetActiveScheddsOutboundTransaction([this](std::vector<std::string> names) {
                       setActiveSchedds(std::move(names));
                   }));
}

void Master::scheddHostTimerForConfiguration() {
    // The machine that runs the resource manager keeps the list; its first
    // request goes once the listeners and queues are up.
    QwCluster* c = QwConfig::this_cluster;
    const std::vector<std::string> managers = c ? c->resource_managers() : std::vector<std::string>{};
    const bool resourceManagerHere = (!managers.empty() && managers.front() == ownMachine_) ||
                                     managerRunsHere(ManagerKind::RESD);
    setScheddHostTimer(resourceManagerHere ? ScheddHostTimer::kFirstMs : 0);
}
