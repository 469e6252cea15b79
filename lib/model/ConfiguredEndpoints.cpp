/*
 * Works out the host and port at which a machine's daemon listens, and installs that lookup for
 * the machine queues. A record that already has both values, a local queue or an absent
 * configuration goes to the default resolver. Otherwise address and port are filled separately,
 * from the record, the machine's stanza, the cluster and finally the defaults.
 */
#include "model/ConfiguredEndpoints.h"

#include "config/ConfigStanza.h"
#include "config/ConfigTypes.h"
#include "config/QwCluster.h"
#include "config/QwConfig.h"
#include "trans/Machine.h"

namespace configured_endpoints {

bool resolve(Machine& m, QueueKind kind, QueueEndpoint& where) {
    // Reading its stanza gives a record the stanza's own ports, not the
    // address it takes from the "default" stanza: what the record holds is
    // looked at first, each on its own.
    if (kind == QueueKind::Local || (!m.address().empty() && m.port(kind) > 0))
        return MachineQueue::defaultResolve(m, kind, where);
    QwConfig* cfg = QwConfig::current();
    if (!cfg) return MachineQueue::defaultResolve(m, kind, where);
    const char* label = "configured_endpoints::resolve";
    QwCluster* c = cfg->cluster();
    ConfigStanza* st = cfg->stanza(m.name().c_str(), config_type::MACHINE);
    std::string address = m.address();
    // The stanza is asked only for what the record lacks. A record with an address but no port
    // keeps its address and looks up just the port.
    if (address.empty() && st) address = st->getString("address");
    int port = m.port(kind);
    switch (kind) {
        case QueueKind::Schedd:
            // Each later source is tried only while the port is still zero or negative. With 0 in
            // the record, 7001 in the stanza and 7002 in the cluster, the result is 7001; without
            // a stanza it is 7002.
            if (port <= 0 && st) port = st->getInt("schedd_port");
            if (port <= 0 && c) port = c->schedd_stream_port();
            break;
        case QueueKind::Startd:
            if (port <= 0 && st) port = st->getInt("startd_port");
            if (port <= 0 && c) port = c->startd_stream_port();
            break;
        case QueueKind::Master:
            if (port <= 0 && st) port = st->getInt("master_port");
            if (port <= 0 && c) port = c->master_stream_port();
            break;
        // The stanza is not consulted for this port, nor for the central manager's: only the
        // record and the cluster can give one before the default.
        case QueueKind::MasterDatagram:
            if (port <= 0 && c) port = c->master_dgram_port();
            break;
        case QueueKind::CentralManager:
            if (port <= 0 && c) port = c->cm_port();
            break;
        case QueueKind::ResourceManager:
        case QueueKind::RegionManager:
        case QueueKind::Local:
            break;
    }
    // The stanza and the configuration are released after the last value has been read from them;
    // address and port are local copies by then.
    if (st) st->rel_ref(label);
    cfg->rel_ref(label);
    where.host = address.empty() ? m.name().str() : address;
    where.port = port > 0 ? port : MachineQueue::defaultPort(kind);
    where.unixPath.clear();
    return !where.host.empty() && where.port > 0;
}

void install() {
    MachineQueue::setResolver(&resolve);
}

}  // namespace configured_endpoints
