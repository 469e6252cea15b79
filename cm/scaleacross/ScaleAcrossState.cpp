/*
 * Works out this cluster's role in its multi-cluster from the installed configuration and hands
 * transactions to the central managers of other clusters. The role is computed on each call from
 * the cluster's own record and its MAIN and LOCAL flags; no answer is cached. The shutdown and
 * role-change notices go through queueMainCM, which picks the main cluster's record, and then
 * queueCM, which finds host and port and queues. Stanzas and cluster records arrive with a
 * reference, which is dropped once the needed values are copied, unless the record is handed to
 * the caller.
 */
#include "cm/scaleacross/ScaleAcrossState.h"

#include "cm/records/ScaleAcrossStepData.h"
#include "cm/records/cmStep.h"
#include "cm/scaleacross/ClusterLinkTransactions.h"
#include "cm/scaleacross/MetaData.h"
#include "config/ConfigHold.h"
#include "config/ConfigStanza.h"
#include "config/ConfigTypes.h"
#include "config/QwCluster.h"
#include "config/QwConfig.h"
#include "log/Log.h"
#include "model/QwMCluster.h"
#include "trans/Machine.h"
#include "trans/OutboundTransAction.h"

namespace {

const char* const kLabel = "ScaleAcrossState";

// Where the cluster's central manager listens: the first of its cm_hosts
// and its cm_port; false when the stanza names none.
bool centralManagerOf(const string& cluster, std::string* host, int* port) {
    ConfigHold cfg(kLabel);
    if (!cfg.get()) return false;
    ConfigStanza* st = cfg.get()->stanza(cluster.c_str(), config_type::CLUSTER);
    bool found = false;
    // The cast gives null both for a missing stanza and for one of another type; either way found
    // stays false and the outputs are untouched.
    if (auto* cs = dynamic_cast<ClusterStanza*>(st)) {
        std::vector<std::string> hosts = cs->cm_hosts();
        if (!hosts.empty()) {
            *host = hosts.front();
            *port = cs->cm_port();
            found = true;
        }
    }
    if (st) st->rel_ref(kLabel);
    return found;
}

}  // namespace

void MonitorLocalCMs::IntervalAction() {
    dprintfx(sa_log::BANNER, "MonitorLocalCMs::IntervalAction: Entered\n");
    owner_.pollingLocalCM();
    dprintfx(sa_log::BANNER, "MonitorLocalCMs::IntervalAction: Exiting\n");
}

// synchronizeStates is built on the lock, the event and the timer, which the class declares ahead
// of it and which therefore exist by then. Declaring it above them would hand it members not yet
// constructed.
ScaleAcrossState::ScaleAcrossState()
    : synchronizeStates(scale_across_lock, scale_across_event, scale_across_timer,
                        string("[dispatch cycle]")) {
    MetaData::registerFactories();
}

ScaleAcrossState::~ScaleAcrossState() {
    // Polling stops first, because its interval action calls back into this object, whose members
    // are destroyed right after this body.
    monitor_local_cms.stop();
    scale_across_timer.cancel();
}

// ---------------------------------------------------------------- roles

void ScaleAcrossState::configureClusters(const QwConfig& config) {
    QwMCluster::configure(config);
    QwCluster* own = config.cluster();
    if (!own) return;
    for (const std::string& name : own->clusters()) {
        ConfigStanza* st = config.stanza(name.c_str(), config_type::CLUSTER);
        auto* cs = dynamic_cast<ClusterStanza*>(st);
        const bool named = cs && !cs->cm_hosts().empty();
        if (st) st->rel_ref(kLabel);
        QwMCluster* rec = QwMCluster::locate(name.c_str());
        if (!rec) continue;
        // Set or cleared on each pass, so a cluster whose cm_hosts were taken out of the
        // configuration loses the flag again.
        if (named)
            rec->setFlag(QwMCluster::CM_CONTACT);
        else
            rec->clearFlag(QwMCluster::CM_CONTACT);
        rec->rel_ref(kLabel);
    }
}

bool ScaleAcrossState::configured() {
    QwCluster* c = QwConfig::this_cluster;
    return c && c->multicluster() && !c->main_cluster().empty() && !c->local_cluster().empty();
}

int ScaleAcrossState::isScaleAcrossMain() {
    if (!configured()) return 0;
    QwMCluster* own = QwMCluster::getMCluster();
    if (!own) return 0;
    const int main = own->flagIsSet(QwMCluster::MAIN) ? 1 : 0;
    own->rel_ref(kLabel);
    return main;
}

bool ScaleAcrossState::isScaleAcrossLocal() {
    if (!configured()) return false;
    QwMCluster* own = QwMCluster::getMCluster();
    if (!own) return false;
    // Both role bits are tested on one reading of the flags, taken while the reference is still
    // held.
    const int flags = own->flags();
    own->rel_ref(kLabel);
    return (flags & QwMCluster::MAIN) == 0 && (flags & QwMCluster::LOCAL) != 0;
}

int ScaleAcrossState::timeoutSeconds() {
    QwCluster* c = QwConfig::this_cluster;
    return c ? c->scale_across_timeout() : 0;
}

void ScaleAcrossState::startStepTimer(cmStep* step) {
    ScaleAcrossStepData* d = step->scaleAcrossData;
    const int seconds = timeoutSeconds();
    // Widened before the multiplication, so that it is done in 64 bits: 300 seconds give 300000
    // milliseconds.
    d->distributionTimer.enable(int64_t{seconds} * 1000, &d->arrivalEvent);
    dprintfx(dbg::PARAMS, "SA: Timer started for %s. Will timeout in %d seconds\n",
             step->id().c_str(), seconds);
}

QwMCluster* ScaleAcrossState::clusterOfCentralManager(const std::string& host) {
    if (host.empty()) return nullptr;
    ConfigHold cfg(kLabel);
    QwCluster* own = cfg.get() ? cfg.get()->cluster() : nullptr;
    if (!own) return nullptr;
    std::string found;
    for (const std::string& name : own->clusters()) {
        ConfigStanza* st = cfg.get()->stanza(name.c_str(), config_type::CLUSTER);
        // A stanza with local set is passed over, so this cluster's own stanza cannot be the
        // match.
        if (auto* cs = dynamic_cast<ClusterStanza*>(st); cs && !cs->local())
            for (const std::string& h : cs->cm_hosts())
                if (h == host) found = name;
        if (st) st->rel_ref(kLabel);
        if (!found.empty()) break;
    }
    return found.empty() ? nullptr : QwMCluster::locate(found.c_str());
}

int ScaleAcrossState::queueCM(QwMCluster* cluster, OutboundTransAction* t) {
    if (!t) return 0;
    std::string host;
    int port = 0;
    Machine* m = nullptr;
    if (cluster && centralManagerOf(cluster->name(), &host, &port))
        m = Machine::get_machine(host.c_str());
    if (!m) {
        dprintfx(dbg::ALWAYS,
                 "SA: no central manager of cluster %s can be reached; %s is not sent.\n",
                 cluster ? cluster->name().c_str() : "(none)", transaction_name(t->number()));
        // Nothing has queued the transaction, so taking and dropping one reference lets it go if
        // nobody else holds it. The caller must not touch it after a 0.
        t->get_ref(kLabel);
        t->rel_ref(kLabel);
        return 0;
    }
    // A port of 0 or less leaves the port the machine already has.
    if (port > 0) m->setPort(QueueKind::CentralManager, port);
    const int queued = m->queueCentralManager(t);
    m->rel_ref(kLabel);
    return queued;
}

int ScaleAcrossState::queueMainCM(OutboundTransAction* t) {
    const char* const fn = "void MetaOutboundTransaction::queueMainCM()";
    QwMCluster* own = QwMCluster::getMCluster();
    QwMCluster* main = nullptr;
    for (int i = 0; own && i < own->memberCount(); ++i) {
        QwMCluster* c = own->member(i);
        if (c && c->flagIsSet(QwMCluster::MAIN)) {
            main = c;
            // The main gets a reference of its own before the own record's is dropped. When no
            // main is found, queueCM receives null, logs it and releases t.
            main->get_ref(fn);
            break;
        }
    }
    if (own) own->rel_ref(fn);
    const int queued = queueCM(main, t);
    if (main) main->rel_ref(fn);
    return queued;
}

// ---------------------------------------------------------------- the local cluster's notices

void ScaleAcrossState::shutdownNotice() {
    if (!isScaleAcrossLocal()) return;
    // The notice releases the lock when it goes (sent or given up); the
    // shutdown waits for that, so that the main hears of it first.
    Semaphore done(0, 0);
    // The notice holds the address of a semaphore on this stack, so the method must not return
    // while it is queued. When nothing was queued, there is no wait.
    if (queueMainCM(new LocalCMShutdownOutboundTransaction(string(), &done))) done.p();
}

void ScaleAcrossState::reconfigured(bool wasLocal, const string& oldName) {
    const bool local = isScaleAcrossLocal();
    // A notice goes out on a change of role; when local and wasLocal agree, nothing is sent.
    if (local && !wasLocal) {
        queueMainCM(new LocalCMResetOutboundTransaction);
    } else if (wasLocal && !local) {
        queueMainCM(new LocalCMShutdownOutboundTransaction(oldName));
    }
}
