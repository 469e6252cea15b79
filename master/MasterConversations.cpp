// The master's conversations: their authentication, the machine queues'
// sender and resolver, the command table, and who may send what.
#include <cstdlib>

#include "config/QwCluster.h"
#include "config/QwConfig.h"
#include "log/Log.h"
#include "master/CheckpointOrders.h"
#include "master/ControlRequests.h"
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
    commandTable().registerCommand(number_of(AllCommands::CkptOrder), "CkptOrder",
                                   &CommandDriver<MasterCkptOrderInboundTransaction>::run);
    commandTable().registerCommand(number_of(AllCommands::Control), "Control",
                                   &CommandDriver<ControlCommand>::run);
    commandTable().registerCommand(number_of(AllCommands::ProtocolReset), "ProtocolReset",
                                   &CommandDriver<MasterProtocolResetCommand>::run);
    commandTable().registerCommand(number_of(AllCommands::CMtimeout), "CMtimeout",
                                   &CommandDriver<CMtimeoutCommand>::run);
    commandTable().registerCommand(number_of(AllCommands::CMnotify), "CMnotify",
                                   &CommandDriver<CMnotifyCommandIn>::run);
    commandTable().registerCommand(number_of(AllCommands::CMheartbeat), "CMheartbeat",
                                   &CommandDriver<CMheartbeatCommandIn>::run);
    commandTable().registerCommand(number_of(AllCommands::CMrequest), "CMrequest",
                                   &CommandDriver<CMrequestCommandIn>::run);
    commandTable().registerCommand(number_of(AllCommands::CMretiring), "CMretiring",
                                   &CommandDriver<CMretiringCommandIn>::run);
    commandTable().registerCommand(number_of(AllCommands::GetScheddListTx), "GetScheddListTx",
                                   &CommandDriver<GetScheddListInboundTransaction>::run);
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
// daemon's time-out), 2 the master of a machine of the central-manager list
// (or the central manager of this machine announcing itself), 3 the daemons
// of any machine of the cluster (asking who the manager is); 0 not one.
int failoverSenders(int number) {
    if (number == number_of(AllCommands::CMtimeout)) return 1;
    if (number == number_of(AllCommands::CMnotify) ||
        number == number_of(AllCommands::CMheartbeat) ||
        number == number_of(AllCommands::CMretiring))
        return 2;
    if (number == number_of(AllCommands::CMrequest)) return 3;
    return 0;
}

bool admitFailoverSender(int rule, const std::string& sender, ConnectionIdentity& identity,
                         const std::string& own, std::string* why) {
    if (!admitSender(SenderRole::Machine, sender, identity, why)) return false;
    if (rule == 1 && sender != own) {
        if (why) *why = "only the daemons of this machine (" + own + ") report a time-out";
        return false;
    }
    if (rule == 2 && sender != own) {
        QwCluster* c = QwConfig::this_cluster;
        bool listed = false;
        if (c)
            for (const std::string& cm : c->central_managers()) listed |= cm == sender;
        if (!listed) {
            if (why) *why = sender + " is not a central manager of the configuration";
            return false;
        }
    }
    return true;
}

}  // namespace

bool Master::admitConversation(const ConversationHeader& header, NetRecordStream& stream,
                               std::string* why) {
    if (const int rule = failoverSenders(header.number()); rule != 0) {
        ConnectionIdentity identity = stream.identity();
        if (!admitFailoverSender(rule, header.sender, identity, ownMachine_, why)) return false;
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
