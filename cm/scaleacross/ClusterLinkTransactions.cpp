/*
 * Carries the messages by which a main cluster and its local clusters learn of each other's state,
 * plus the notice that tells a schedd a cluster is down. The outbound side encodes a short record,
 * ends it and, where an answer is expected, reads it back before setting the status. The inbound
 * side first matches the sender to the cluster it speaks for, and then has ScaleAcrossState start
 * the up, down or reset thread. Cluster pointers are reference counted, so a lookup here is paired
 * with a release, and a transaction that keeps a cluster holds a reference until it is destroyed.
 */
#include "cm/scaleacross/ClusterLinkTransactions.h"

#include "cm/protocol/OrderWire.h"
#include "cm/scaleacross/ScaleAcrossState.h"
#include "config/ConfigStanza.h"
#include "config/ConfigTypes.h"
#include "config/QwConfig.h"
#include "log/Log.h"
#include "model/QwMCluster.h"
#include "stream/QwStream.h"
#include "trans/Machine.h"

namespace {

// The own cluster's name, or "" (logged with the transaction's name).
string ownClusterName(const char* transaction, const char* target) {
    QwMCluster* own = QwMCluster::getMCluster();
    if (!own) {
        dprintfx(dbg::ALWAYS,
                 "%s: Unable to find local cluster information to send with transaction %s to "
                 "main CM at %s.\n",
                 qw_program_name(), transaction, target);
        return string();
    }
    // The name is copied before the reference is released, so the returned string does not depend
    // on the cluster object.
    string name = own->name();
    own->rel_ref("ownClusterName");
    return name;
}

// Sends a cluster's name and ends the record; the notices read no answer.
void sendNotice(OutboundTransAction& t, string name, const char* transaction) {
    QwStream* s = t.stream();
    const char* target = orderwire::peerName(t);
    // An empty name asks for the own cluster's, which is how the reset notice uses it. The
    // shutdown notice can pass a name of its own.
    if (name.empty()) name = ownClusterName(transaction, target);
    bool ok = s != nullptr;
    if (ok) {
        s->encode();
        ok = s->route(name) && s->endofrecord(1);
    }
    if (!ok)
        dprintfx(dbg::ALWAYS, "%s: Failed to send %s transaction to %s.\n", qw_program_name(),
                 transaction, target);
    t.setStatus(ok ? 1 : 0);
}

}  // namespace

// ---------------------------------------------------------------- 184

PollingLocalCMOutboundTransaction::PollingLocalCMOutboundTransaction(QwMCluster* cluster)
    : OutboundTransAction(AllCommands::PollingLocalCMCmd, SOCKET_STREAM), cluster_(cluster) {
    // The transaction runs some time after it is built, so it keeps the cluster alive itself until
    // the destructor lets go.
    if (cluster_) cluster_->get_ref("PollingLocalCMOutboundTransaction");
}

PollingLocalCMOutboundTransaction::~PollingLocalCMOutboundTransaction() {
    if (cluster_) cluster_->rel_ref("PollingLocalCMOutboundTransaction");
}

void PollingLocalCMOutboundTransaction::do_command() {
    QwStream* s = stream();
    const char* name = cluster_ ? cluster_->name().c_str() : "";
    if (!s || !cluster_) {
        setStatus(0);
        return;
    }
    s->encode();
    int reply = 0;
    int rc = s->endofrecord(1);
    if (rc) {
        s->decode();
        rc = s->route(reply);
    }
    // skiprecord runs only after a good read. A failed send or read passes its own code on as the
    // status, while a reply whose record cannot be finished gives 0.
    if (rc < 1 || !s->skiprecord()) {
        setStatus(rc < 1 ? rc : 0);
        dprintfx(dbg::ALWAYS,
                 "SA: can't receive ack from cm of local cluster, %s, errorCode = %d\n", name, rc);
        return;
    }
    dprintfx(dbg::PARAMS,
             "SA: Received polling response from cm of local cluster, %s. Cluster %s scale across "
             "jobs.\n",
             name, reply == 1 ? "allows" : "does not allow");
    // Any reply but 1 counts as a refusal. The flag test keeps repeated polls from starting
    // another up thread for a cluster that is already marked up.
    if (reply == 1 && !cluster_->flagIsSet(QwMCluster::UP)) {
        if (ScaleAcrossState* state = ScaleAcrossState::installed())
            state->startClusterUpThread(cluster_);
    }
}

// Answers 1 only if this is a local cluster and the sender is a central manager of the main. On a
// cluster that is not local, main stays null, so the answer is 0 and no refusal is logged.
void PollingLocalCMInboundTransaction::do_command() {
    const char* const fn = "virtual void PollingLocalCMInboundTransaction::do_command()";
    const bool local = ScaleAcrossState::isScaleAcrossLocal();
    dprintfx(dbg::PARAMS, "SA: get polling request from main CM.\n");
    dprintfx(sa_log::BANNER, "@@@ PollingLocalCMCmd\n");
    // Only the main cluster's central manager may tell a local cluster
    // that the main is there.
    QwMCluster* main = local ? QwMCluster::getMainCluster() : nullptr;
    // The clusters are compared by pointer, so this relies on both lookups handing out the same
    // object for the same cluster. Both references are released at the end, each behind its own
    // null check.
    QwMCluster* from = ScaleAcrossState::clusterOfCentralManager(sender());
    const bool fromMain = main && from == main;
    if (local && !fromMain)
        dprintfx(dbg::ALWAYS,
                 "SA: polling request from %s, which is not a central manager of the main "
                 "cluster; answered 0.\n",
                 sender());
    int rc = send_ack(fromMain ? 1 : 0);
    if (!rc) {
        dprintfx(dbg::ALWAYS,
                 "SA: can't send ack back to main cm when responding PollingLocalCMCmd. errorCode "
                 "= %d\n",
                 rc);
        setStatus(0);
    }
    // Comes after the ack, so the main has its answer before the thread starts. A failed ack sets
    // the status but does not stop this step.
    if (fromMain && !main->flagIsSet(QwMCluster::UP))
        ScaleAcrossState::the().startClusterUpThread(main);
    if (from) from->rel_ref(fn);
    if (main) main->rel_ref(fn);
}

// ---------------------------------------------------------------- 185, 186

LocalCMResetOutboundTransaction::LocalCMResetOutboundTransaction()
    : OutboundTransAction(AllCommands::LocalCMResetCmd, SOCKET_STREAM) {}

void LocalCMResetOutboundTransaction::do_command() {
    sendNotice(*this, string(), "LocalCMResetCmd");
}

LocalCMShutdownOutboundTransaction::LocalCMShutdownOutboundTransaction(const string& name,
                                                                       Semaphore* done)
    : OutboundTransAction(AllCommands::LocalCMShutdownCmd, SOCKET_STREAM),
      name_(name),
      done_(done) {}

// The semaphore is posted on destruction, not on delivery, so a waiter wakes whether the notice
// was sent, failed or never ran. The semaphore must outlive the transaction.
LocalCMShutdownOutboundTransaction::~LocalCMShutdownOutboundTransaction() {
    if (done_) done_->v();
}

void LocalCMShutdownOutboundTransaction::do_command() {
    sendNotice(*this, name_, "LocalCMShutdownCmd");
}

// Returns the cluster with a reference that the caller must release, or null when the notice is to
// be ignored. Only an unreadable name sets the status to 0; an unknown cluster or a refused sender
// leaves it as it was.
QwMCluster* LocalCMNoticeInbound::noticedCluster(const char* banner, bool logUnknown) {
    const char* const fn = "QwMCluster* LocalCMNoticeInbound::noticedCluster(const char*, bool)";
    QwStream& s = *stream_;
    s.decode();
    string name;
    if (!s.route(name)) {
        dprintfx(dbg::ALWAYS, "%s: Failed to receive cluster name from %s.\n", qw_program_name(),
                 sender());
        setStatus(0);
        return nullptr;
    }
    // The banner is itself the format string, so a caller's text must hold exactly one %s, for the
    // sender.
    dprintfx(sa_log::BANNER, banner, sender());
    QwMCluster* own = QwMCluster::getMCluster();
    QwMCluster* cluster = own ? own->getRemoteCluster(name.c_str()) : nullptr;
    if (own) own->rel_ref(fn);
    if (!cluster) {
        if (logUnknown)
            dprintfx(sa_log::CLUSTER, "%s: Cluster %s is not configured.\n", qw_program_name(),
                     name.c_str());
        return nullptr;
    }
    // A central manager speaks for its own cluster only.
    QwMCluster* from = ScaleAcrossState::clusterOfCentralManager(sender());
    // The comparison is kept as a bool because from is released right after and must not be used
    // again.
    const bool own_cluster = from == cluster;
    if (from) from->rel_ref(fn);
    if (!own_cluster) {
        dprintfx(dbg::ALWAYS,
                 "SA: %s is not a central manager of cluster %s; its notice is refused.\n",
                 sender(), name.c_str());
        // The caller gets null and so cannot release the cluster; its reference has to go here.
        cluster->rel_ref(fn);
        return nullptr;
    }
    return cluster;
}

void LocalCMResetInboundTransaction::do_command() {
    // A name the main does not have is let go without a line.
    if (QwMCluster* cluster = noticedCluster("@@@ LocalCMResetCmd machine %s\n", false)) {
        // Started while the reference from noticedCluster is still held; the release follows the
        // call.
        ScaleAcrossState::the().startResetClusterThread(cluster);
        cluster->rel_ref("virtual void LocalCMResetInboundTransaction::do_command()");
    }
}

void LocalCMShutdownInboundTransaction::do_command() {
    if (QwMCluster* cluster = noticedCluster("@@@ LocalCMShutdownCmd machine %s\n", true)) {
        ScaleAcrossState::the().startClusterDownThread(cluster);
        cluster->rel_ref("virtual void LocalCMShutdownInboundTransaction::do_command()");
    }
}

// ---------------------------------------------------------------- 187

ClusterDownOutboundTx::ClusterDownOutboundTx(const string& cluster,
                                             const std::vector<string>& stepIds)
    : OutboundTransAction(AllCommands::ClusterDown, SOCKET_STREAM), cluster_(cluster) {
    for (const string& id : stepIds) stepIds_.insert(id);
}

void ClusterDownOutboundTx::do_command() {
    QwStream* s = stream();
    const char* target = orderwire::peerName(*this);
    bool ok = s != nullptr;
    if (ok) {
        s->encode();
        // The order is the wire order: cluster name, step ids, end of record. The first part that
        // fails stops the rest.
        ok = s->route(cluster_) && stepIds_.route(*s) && s->endofrecord(1);
    }
    if (!ok) {
        dprintfx(dbg::ALWAYS, "%s: Cannot send ClusterDown command to schedd on %s\n",
                 qw_program_name(), target);
        setStatus(0);
        return;
    }
    dprintfx(dbg::PARAMS, "%s: Sent ClusterDown transaction for %s to %s.\n", qw_program_name(),
             cluster_.c_str(), target);
    int ack = -1;
    if (!orderwire::receiveAck(*s, ack)) {
        dprintfx(dbg::ALWAYS, "%s: Error receiving ClusterDown ack from %s\n", qw_program_name(),
                 target);
        setStatus(0);
        return;
    }
    // The schedd's answer is only logged.
    dprintfx(dbg::PARAMS, "%s: Received ack=%d from MachineDown for cluster %s\n",
             qw_program_name(), ack, cluster_.c_str());
}

// ---------------------------------------------------------------- 104

RemoteCMContactOutboundTransaction::RemoteCMContactOutboundTransaction(QwMCluster* target)
    : OutboundTransAction(AllCommands::RemoteCMContact, SOCKET_STREAM), target_(target) {
    if (target_) target_->get_ref("RemoteCMContactOutboundTransaction");
}

RemoteCMContactOutboundTransaction::~RemoteCMContactOutboundTransaction() {
    if (target_) target_->rel_ref("RemoteCMContactOutboundTransaction");
}

void RemoteCMContactOutboundTransaction::do_command() {
    QwStream* s = stream();
    const char* target = orderwire::peerName(*this);
    string name = ownClusterName("RemoteCMContact", target);
    // Without an own cluster name nothing is sent, and the transaction fails just as it does
    // without a stream.
    bool ok = s != nullptr && !name.empty();
    if (ok) {
        s->encode();
        ok = s->route(name) && s->endofrecord(1);
    }
    int ack = -1;
    if (ok) ok = orderwire::receiveAck(*s, ack);
    if (!ok)
        dprintfx(dbg::ALWAYS, "%s: Failed to send RemoteCMContact transaction to %s.\n",
                 qw_program_name(), target);
    // Set only once the ack has been read, not when the record has merely gone out. The destructor
    // of the first-contact transaction depends on it.
    if (ok) delivered_ = true;
    setStatus(ok ? 1 : 0);
}

// A failure count equal to kMaxRetries still returns 1. The first count above it marks the contact
// as failed and returns 0.
int RemoteCMContactOutboundTransaction::reInit(int failures) {
    if (failures <= kMaxRetries) return 1;
    transactionFailed();
    return 0;
}

void RemoteCMContactOutboundTransaction::givenUp(int) {
    // reInit may have reported the failure already; the flag keeps a second down thread from being
    // started for the same transaction.
    if (!failed_) transactionFailed();
}

void RemoteCMContactOutboundTransaction::transactionFailed() {
    // Set before the target check, so that a transaction without a target also counts as failed.
    failed_ = true;
    if (!target_) return;
    if (ScaleAcrossState* state = ScaleAcrossState::installed())
        state->startClusterDownThread(target_);
}

// Sends by way of the first inbound host in the remote cluster's stanza. Returns 0 if there is
// none, otherwise what queueSchedd returns.
int RemoteCMContactOutboundTransaction::queueToGateway(QwMCluster* cluster,
                                                       RemoteCMContactOutboundTransaction* t) {
    const char* const fn = "RemoteCMContactOutboundTransaction::queueToGateway";
    // A copy, because the stanza and the configuration it is read from are released before the
    // host is used.
    std::string host;
    int port = 0;
    if (QwConfig* cfg = QwConfig::current()) {
        ConfigStanza* st = cfg->stanza(cluster->name().c_str(), config_type::CLUSTER);
        // The cast gives null for a missing stanza as well as for one of another type; either way
        // host stays empty and the contact is not queued.
        if (auto* cs = dynamic_cast<ClusterStanza*>(st)) {
            if (!cs->inbound_hosts().empty()) host = cs->inbound_hosts().front();
            port = cs->inbound_schedd_port();
        }
        if (st) st->rel_ref(fn);
        cfg->rel_ref(fn);
    }
    Machine* m = host.empty() ? nullptr : Machine::get_machine(host.c_str());
    if (!m) {
        dprintfx(dbg::ALWAYS,
                 "(SARNIK): No inbound schedd is configured for remote cluster %s. Cannot queue "
                 "the RemoteCMContact transaction.\n",
                 cluster->name().c_str());
        // Taking and dropping a reference lets a transaction that nobody else holds be freed.
        // After a return of 0 the caller must not use t unless it has a reference of its own.
        t->get_ref(fn);
        t->rel_ref(fn);
        return 0;
    }
    // Without a positive port in the stanza, the machine keeps the schedd port it already has.
    if (port > 0) m->setPort(QueueKind::Schedd, port);
    int queued = m->queueSchedd(t);
    m->rel_ref(fn);
    return queued;
}

// Queues the reset from the destructor, when the contact exchange is over. target() is still valid
// here because the base destructor, which releases it, runs afterwards. A contact that was never
// acknowledged queues nothing.
FirstRemoteCMContactOutboundTransaction::~FirstRemoteCMContactOutboundTransaction() {
    QwMCluster* main = target();
    if (!delivered() || !main) return;
    // The main resets its view of this cluster once it knows its central manager.
    if (main->flagIsSet(QwMCluster::MAIN) && main->flagIsSet(QwMCluster::CM_CONTACT))
        ScaleAcrossState::queueCM(main, new LocalCMResetOutboundTransaction);
}
