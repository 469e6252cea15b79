// The master's conversations: their authentication, the machine queues'
// sender and resolver, the command table, and who may send what.
#include <cstdlib>

#include "config/QwCluster.h"
#include "config/QwConfig.h"
#include "log/Log.h"
#include "master/CheckpointOrders.h"
#include "master/ControlRequests.h"
#include "master/ConfigService.h"
#include "master/FailoverMessages.h"
#include "master/Master.h"
#include "master/ScheddLists.h"
#include "master/ProtocolReset.h"
#include "model/ConfiguredEndpoints.h"
#include "security/ConnectionAuthenticator.h"
#include "security/HostAddresses.h"
#include "security/SenderRole.h"
#include "trans/CommandDriver.h"
#include "trans/ConversationHeader.h"
#include "trans/Machine.h"
#include "trans/MachineQueue.h"

std::string Master::mungeSocket() const {
    QwCluster* c = QwConfig::this_cluster;
    // As the commands: the environment's service first (the local cluster
    // and the tests start one of their own), else the configured one.
    const char* env = getenv("QW_MUNGE_SOCKET");
    return env != nullptr && *env != '\0' ? std::string(env) : c ? c->munge_socket() : std::string();
}

bool Master::startAuthentication(std::string* why) {
    return ConnectionAuthenticator::startForDaemon(mungeSocket(), why);
}

void Master::installQueues() {
    MachineQueue::setSenderName(ownMachine_);
    configured_endpoints::install();
    const std::string own = ownMachine_;
    Machine::setAdmission(
        [own](const std::string& name) { return name == own || QwConfig::names_machine(name); });
}

void Master::registerCommands() {
    CommandTable& t = commandTable();
    auto add = [&t](AllCommands number, const char* name, CommandTable::RunFn handler) {
        t.registerCommand(number_of(number), name, handler);
    };
    add(AllCommands::ConfigStats, "ConfigStats", &CommandDriver<QwConfigStatsInboundTx>::run);
    add(AllCommands::GetScheddListTx, "GetScheddListTx",
        &CommandDriver<GetScheddListInboundTransaction>::run);
    add(AllCommands::ProtocolReset, "ProtocolReset", &CommandDriver<MasterProtocolResetCommand>::run);
    add(AllCommands::CMtimeout, "CMtimeout", &CommandDriver<CMtimeoutCommand>::run);
    add(AllCommands::CMnotify, "CMnotify", &CommandDriver<CMnotifyCommandIn>::run);
    add(AllCommands::CMheartbeat, "CMheartbeat", &CommandDriver<CMheartbeatCommandIn>::run);
    add(AllCommands::CMrequest, "CMrequest", &CommandDriver<CMrequestCommandIn>::run);
    add(AllCommands::CMretiring, "CMretiring", &CommandDriver<CMretiringCommandIn>::run);
    add(AllCommands::Control, "Control", &CommandDriver<ControlCommand>::run);
    add(AllCommands::RawCfgCmd, "RawCfgCmd", &CommandDriver<InboundRawConfiguratorTransAction>::run);
    add(AllCommands::CkptOrder, "CkptOrder", &CommandDriver<MasterCkptOrderInboundTransaction>::run);
    add(AllCommands::HierarchicalFailure, "HierarchicalFailure",
        &CommandDriver<HierarchicalFailureIn>::run);
    add(AllCommands::HierarchicalMessage, "HierarchicalMessage",
        &CommandDriver<HierarchicalMessageIn>::run);
    add(AllCommands::DisableSavelog, "DisableSavelog", &CommandDriver<DisableSavelogCommandIn>::run);
    add(AllCommands::RegMgrNotify, "RegMgrNotify", &CommandDriver<RegMgrnotifyCommandIn>::run);
    add(AllCommands::RESDtimeout, "RESDtimeout", &CommandDriver<RESDtimeoutCommand>::run);
    add(AllCommands::RESDnotify, "RESDnotify", &CommandDriver<RESDnotifyCommandIn>::run);
    add(AllCommands::RESDheartbeat, "RESDheartbeat", &CommandDriver<RESDheartbeatCommandIn>::run);
    add(AllCommands::RESDrequest, "RESDrequest", &CommandDriver<RESDrequestCommandIn>::run);
    add(AllCommands::RESDretiring, "RESDretiring", &CommandDriver<RESDretiringCommandIn>::run);
    add(AllCommands::RegMgrTimeout, "RegMgrTimeout", &CommandDriver<RegMgrtimeoutCommand>::run);
    add(AllCommands::RegMgrHeartbeat, "RegMgrHeartbeat",
        &CommandDriver<RegMgrheartbeatCommandIn>::run);
    add(AllCommands::RegMgrRequest, "RegMgrRequest", &CommandDriver<RegMgrrequestCommandIn>::run);
    add(AllCommands::RegMgrRetiring, "RegMgrRetiring", &CommandDriver<RegMgrretiringCommandIn>::run);
    add(AllCommands::DeregisterHostCmd, "DeregisterHostCmd",
        &CommandDriver<DeregisterHostCommandIn>::run);
}

namespace {

// A checkpoint order runs a program as the user it names: only the daemons
// of this machine may send one, speaking for this machine, over a connection
// from one of this machine's own addresses.
bool admitLocalStartd(const ConversationHeader& header, ConnectionIdentity& identity,
                      const std::string& own, std::string* why) {
    if (!admitSender(SenderRole::Startd, header.sender, identity, why)) return false;
    if (header.sender != own) {
        if (why) *why = "checkpoint orders are taken only from this machine's own startd (" + own + ")";
        return false;
    }
    if (identity.source == ConnectionIdentity::Source::LocalPeer) return true;
    if (!host_addresses::isThisMachine(identity.address) ||
        (!identity.origin.empty() && !host_addresses::isThisMachine(identity.origin))) {
        if (why) *why = "the connection does not come from this machine";
        return false;
    }
    return true;
}

// Who may send the failover messages: 1 the daemons of this machine (a
// daemon's time-out), 2 the master of a machine of the kind's list (or the
// service's daemon of this machine announcing itself), 3 the daemons of any
// machine of the cluster (asking who the manager is); 0 not one.
int failoverSenders(int number, ManagerKind* kind) {
    if (!managerKindOf(number, kind)) return 0;
    const ManagerTransactions& t = managerTransactions(*kind);
    if (number == number_of(t.timeout)) return 1;
    if (number == number_of(t.request)) return 3;
    return 2;
}

bool admitFailoverSender(const Master& m, int rule, ManagerKind kind, const std::string& sender,
                         ConnectionIdentity& identity, const std::string& own, std::string* why) {
    if (!admitSender(SenderRole::Machine, sender, identity, why)) return false;
    if (rule == 1 && sender != own) {
        if (why) *why = "only the daemons of this machine (" + own + ") report a time-out";
        return false;
    }
    if (rule == 2 && sender != own && !m.mayManage(kind, sender)) {
        if (why) *why = sender + " is not a " + managerTexts(kind).serviceName + " of the configuration";
        return false;
    }
    return true;
}

// The configuration service's requests come from the configurators and
// daemons of other machines: any daemon of a machine, which the name of the
// header names.
bool configServiceRequest(int number) {
    return number == number_of(AllCommands::RawCfgCmd) ||
           number == number_of(AllCommands::ConfigStats) ||
           number == number_of(AllCommands::DeregisterHostCmd) ||
           number == number_of(AllCommands::DisableSavelog);
}

}  // namespace

bool Master::admitConversation(const ConversationHeader& header, NetRecordStream& stream,
                               std::string* why) {
    ManagerKind kind = ManagerKind::CM;
    if (const int rule = failoverSenders(header.number(), &kind); rule != 0) {
        ConnectionIdentity identity = stream.identity();
        if (!admitFailoverSender(*this, rule, kind, header.sender, identity, ownMachine_, why))
            return false;
        stream.setIdentity(std::move(identity));
        return true;
    }
    if (configServiceRequest(header.number())) {
        // A host registers or leaves through these, and the daemons' mail
        // goes out: only the daemons of a machine of the configuration.
        ConnectionIdentity identity = stream.identity();
        if (!admitSender(SenderRole::Machine, header.sender, identity, why)) return false;
        stream.setIdentity(std::move(identity));
        return true;
    }
    if (header.number() == number_of(AllCommands::ProtocolReset)) {
        // Passed on to every daemon here: only the daemons of a machine of
        // the cluster may ask it.
        ConnectionIdentity identity = stream.identity();
        if (!admitSender(SenderRole::Machine, header.sender, identity, why)) return false;
        stream.setIdentity(std::move(identity));
        return true;
    }
    if (header.number() != number_of(AllCommands::CkptOrder))
        return QwNetProcess::admitConversation(header, stream, why);
    ConnectionIdentity identity = stream.identity();
    if (!admitLocalStartd(header, identity, ownMachine_, why)) return false;
    stream.setIdentity(std::move(identity));
    return true;
}
