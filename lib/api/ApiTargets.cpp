#include "api/ApiTargets.h"

#include <sstream>

#include "config/ConfigTypes.h"
#include "config/ManagerRecord.h"
#include "config/QwCluster.h"
#include "config/QwConfig.h"

namespace {

// The machine stanza of that name, with a reference, or null.
MachineStanza* machineStanza(const QwConfig* config, const std::string& name) {
    ConfigStanza* st = config->stanza(name.c_str(), config_type::MACHINE);
    auto* m = dynamic_cast<MachineStanza*>(st);
    if (!m && st) st->rel_ref("ApiTargets");
    return m;
}

bool scheddOf(const QwConfig* config, const std::string& name, ApiTarget* out) {
    MachineStanza* m = machineStanza(config, name);
    if (!m) return false;
    bool ok = m->run_schedd() && !m->submit_only();
    if (ok) {
        out->endpoint.host = m->address();
        out->endpoint.port = m->schedd_port();
        out->machine = name;
        out->cluster.clear();
    }
    m->rel_ref("ApiTargets");
    return ok;
}

bool startdOf(const QwConfig* config, const std::string& name, ApiTarget* out) {
    MachineStanza* m = machineStanza(config, name);
    if (!m) return false;
    const bool runs = m->run_startd();
    out->endpoint.host = m->address();
    int port = m->startd_port();
    m->rel_ref("ApiTargets");
    if (port <= 0 && config->cluster()) port = config->cluster()->startd_stream_port();
    out->endpoint.port = port;
    out->machine = name;
    out->cluster.clear();
    return runs && port > 0 && !out->endpoint.host.empty();
}

bool localSchedd(const QwConfig* config, const std::string& machine, ApiTarget* out,
                 std::string* why) {
    QwCluster* c = config->cluster();
    if (!machine.empty() && scheddOf(config, machine, out)) return true;
    if (c) {
        for (const std::string& name : c->machines())
            if (scheddOf(config, name, out)) return true;
    }
    if (why) *why = "the configuration names no machine that runs a schedd";
    return false;
}

}  // namespace

bool ApiTargets::startdOn(const QwConfig* config, const std::string& machine, ApiTarget* out) {
    if (!config || machine.empty()) return false;
    out->endpoint.unixPath.clear();
    if (startdOf(config, machine, out)) return true;
    const size_t dot = machine.find('.');
    return dot != std::string::npos && dot > 0 && startdOf(config, machine.substr(0, dot), out);
}

std::vector<std::string> ApiTargets::words(const char* text) {
    std::vector<std::string> out;
    if (!text) return out;
    std::istringstream in(text);
    std::string w;
    while (in >> w) out.push_back(w);
    return out;
}

std::string ApiTargets::servingCentralManager(const QwConfig* config) {
    QwCluster* c = config ? config->cluster() : nullptr;
    if (!c) return std::string();
    // The record the master of this machine keeps names the one that serves
    // now; only a central manager of the configuration counts.
    const std::string recorded = read_manager_record(c->log_dir(), kCmRecord);
    if (!recorded.empty())
        for (const std::string& cm : c->central_managers())
            if (cm == recorded) return recorded;
    return c->central_manager();
}

namespace {

// The target of the central manager on machine name.
void cmTarget(const QwConfig* config, const std::string& name, ApiTarget* out) {
    QwCluster* c = config->cluster();
    out->machine = name;
    out->cluster.clear();
    out->endpoint.unixPath.clear();
    out->endpoint.port = c->cm_port();
    out->endpoint.host = name;
    if (MachineStanza* m = machineStanza(config, name)) {
        out->endpoint.host = m->address();
        m->rel_ref("ApiTargets");
    }
}

}  // namespace

bool ApiTargets::centralManagers(const QwConfig* config, const char* host,
                                 std::vector<ApiTarget>* out, std::string* why) {
    out->clear();
    if (!config || !config->cluster()) {
        if (why) *why = "no configuration";
        return false;
    }
    QwCluster* c = config->cluster();
    if (host && *host) {
        ApiTarget t;
        cmTarget(config, host, &t);
        out->push_back(t);
        return true;
    }
    const std::string serving = servingCentralManager(config);
    if (serving.empty()) {
        if (why) *why = "the configuration names no central manager";
        return false;
    }
    // The one that serves, then the other candidates in their order: a
    // record not yet told of a take-over costs a refused connection.
    std::vector<std::string> names = {serving};
    for (const std::string& cm : c->central_managers())
        if (cm != serving) names.push_back(cm);
    for (const std::string& n : names) {
        ApiTarget t;
        cmTarget(config, n, &t);
        out->push_back(t);
    }
    return true;
}

bool ApiTargets::centralManager(const QwConfig* config, const char* host, ApiTarget* out,
                                std::string* why) {
    std::vector<ApiTarget> all;
    if (!centralManagers(config, host, &all, why)) return false;
    *out = all.front();
    return true;
}

bool ApiTargets::clusterCentralManagers(const QwConfig* config, const char* host,
                                        const std::string& cluster, std::vector<ApiTarget>* out,
                                        std::string* why) {
    out->clear();
    if (!config || !config->cluster()) {
        if (why) *why = "no configuration";
        return false;
    }
    if (cluster.empty() || cluster == config->cluster()->local_cluster())
        return centralManagers(config, host, out, why);
    ConfigStanza* st = config->stanza(cluster.c_str(), config_type::CLUSTER);
    auto* cs = dynamic_cast<ClusterStanza*>(st);
    if (!cs) {
        if (st) st->rel_ref("ApiTargets");
        if (why) *why = "the configuration names no cluster " + cluster;
        return false;
    }
    std::vector<std::string> hosts = cs->cm_hosts();
    int port = cs->cm_port();
    cs->rel_ref("ApiTargets");
    for (const std::string& h : hosts) {
        ApiTarget t;
        t.endpoint.host = h;
        t.endpoint.port = port;
        t.machine = h;
        t.cluster = cluster;
        out->push_back(t);
    }
    if (out->empty()) {
        if (why) *why = "the configuration names no central manager of cluster " + cluster;
        return false;
    }
    return true;
}

bool ApiTargets::scheddOn(const QwConfig* config, const std::string& machine, ApiTarget* out) {
    if (!config || machine.empty()) return false;
    out->endpoint.unixPath.clear();
    if (scheddOf(config, machine, out)) return true;
    // A name with its domain reaches the machine its stanza names without one.
    const size_t dot = machine.find('.');
    return dot != std::string::npos && dot > 0 && scheddOf(config, machine.substr(0, dot), out);
}

bool ApiTargets::schedd(const QwConfig* config, const std::string& machine,
                        const std::vector<std::string>& clusters, ApiTarget* out,
                        std::string* why) {
    if (!config || !config->cluster()) {
        if (why) *why = "no configuration";
        return false;
    }
    QwCluster* c = config->cluster();
    out->endpoint.unixPath.clear();
    // No cluster named, or "any": the local cluster.
    bool local = clusters.empty();
    for (const std::string& name : clusters) {
        if (name == "any" || name == c->local_cluster()) {
            local = true;
            break;
        }
        ConfigStanza* st = config->stanza(name.c_str(), config_type::CLUSTER);
        auto* cs = dynamic_cast<ClusterStanza*>(st);
        if (!cs) {
            if (st) st->rel_ref("ApiTargets");
            continue;
        }
        std::vector<std::string> inbound = cs->inbound_hosts();
        int port = cs->inbound_schedd_port();
        cs->rel_ref("ApiTargets");
        if (inbound.empty()) continue;
        out->endpoint.host = inbound.front();
        out->endpoint.port = port;
        out->machine = inbound.front();
        out->cluster = name;
        return true;
    }
    if (!local) {
        if (why) {
            *why = "no cluster of the list";
            for (const std::string& n : clusters) *why += " " + n;
            *why += " is configured with an inbound schedd";
        }
        return false;
    }
    return localSchedd(config, machine, out, why);
}

namespace {

// The cluster stanza of that name, with a reference, or null.
ClusterStanza* clusterStanza(const QwConfig* config, const std::string& name) {
    if (!config || name.empty()) return nullptr;
    ConfigStanza* st = config->stanza(name.c_str(), config_type::CLUSTER);
    auto* cs = dynamic_cast<ClusterStanza*>(st);
    if (!cs && st) st->rel_ref("ApiTargets");
    return cs;
}

}  // namespace

bool ApiTargets::clusterSchedd(const QwConfig* config, const std::string& host,
                               const std::string& cluster, ApiTarget* out, std::string* why) {
    if (!config || !config->cluster()) {
        if (why) *why = "no configuration";
        return false;
    }
    if (host.empty()) {
        if (why) *why = "no schedd host was given";
        return false;
    }
    if (cluster.empty() || cluster == config->cluster()->local_cluster()) {
        if (scheddOn(config, host, out)) return true;
        if (why) *why = "the configuration runs no schedd on " + host;
        return false;
    }
    ClusterStanza* cs = clusterStanza(config, cluster);
    if (!cs) {
        if (why) *why = "the configuration names no cluster " + cluster;
        return false;
    }
    out->endpoint.unixPath.clear();
    out->endpoint.host = host;
    out->endpoint.port = cs->inbound_schedd_port();
    out->machine = host;
    out->cluster = cluster;
    cs->rel_ref("ApiTargets");
    return true;
}

int ApiTargets::getRemoteInboundScheddList(const QwConfig* config, const std::string& cluster,
                                           std::vector<std::string>* machines, int* gatewayPort) {
    machines->clear();
    ClusterStanza* cs = clusterStanza(config, cluster);
    if (!cs) return 0;
    *machines = cs->inbound_hosts();
    if (gatewayPort) *gatewayPort = cs->inbound_schedd_port();
    cs->rel_ref("ApiTargets");
    return static_cast<int>(machines->size());
}

int ApiTargets::getLocalOutboundScheddList(const QwConfig* config, const std::string& cluster,
                                           const std::string& machine,
                                           std::vector<std::string>* machines) {
    machines->clear();
    if (ClusterStanza* cs = clusterStanza(config, cluster)) {
        *machines = cs->outbound_hosts();
        cs->rel_ref("ApiTargets");
    }
    ApiTarget own;
    return scheddOn(config, machine, &own) ? 1 : 0;
}
