/*
 * Decides whether a conversation may carry a transaction of a given role. admitSender first weighs
 * the verified identity, then looks the claimed sender up in the configuration, through
 * machineFits or isRemoteClusterHost, and last compares the connection's address through
 * fromAddress. The first check that fails ends the matter with a reason, and identity.machine is
 * set only at the very end. Stanzas taken from the configuration are given back with rel_ref on
 * each path.
 */
#include "security/SenderRole.h"

#include "config/ConfigHold.h"
#include "config/ConfigStanza.h"
#include "config/ConfigTypes.h"
#include "config/QwCluster.h"
#include "config/QwConfig.h"
#include "security/HostAddresses.h"
#include "stream/ConnectionIdentity.h"

namespace {

const char* const kLabel = "admitSender";

std::string who(const ConnectionIdentity& id) {
    return "user " + id.userName + " (uid " + std::to_string(id.uid) + ")";
}

// Always answers false, so a refusal and its reason fit in one return statement; why may be null.
bool fail(std::string* why, std::string reason) {
    if (why) *why = std::move(reason);
    return false;
}

// What a machine role asks of the machine stanza; the stanza's configured
// address in *address.
bool machineFits(SenderRole role, const ConfigHold& config, const std::string& sender,
                 std::string* address, std::string* why) {
    if (sender.empty() || sender == QW_DEFAULT_STANZA)
        return fail(why, "\"" + sender + "\" is not a machine of the cluster");
    ConfigStanza* st = config->stanza(sender.c_str(), config_type::MACHINE);
    // The cast gives null both for a missing stanza and for one of another type; the latter still
    // has to be released.
    auto* machine = dynamic_cast<MachineStanza*>(st);
    if (!machine) {
        if (st) st->rel_ref(kLabel);
        return fail(why, sender + " is not a machine of the cluster");
    }
    bool ok = true;
    // A mismatch is noted in ok instead of returned, so that the release below is reached. Machine
    // and Administrator ask for no particular daemon.
    if (role == SenderRole::Schedd && !machine->run_schedd())
        ok = fail(why, sender + " runs no schedd");
    else if (role == SenderRole::Startd && !machine->run_startd())
        ok = fail(why, sender + " runs no startd");
    *address = machine->address();
    st->rel_ref(kLabel);
    return ok;
}

bool isRemoteClusterHost(const ConfigHold& config, const std::string& sender) {
    QwCluster* own = config->cluster();
    if (!own || sender.empty()) return false;
    bool found = false;
    for (const std::string& name : own->clusters()) {
        ConfigStanza* st = config->stanza(name.c_str(), config_type::CLUSTER);
        // The local cluster's hosts do not count. A host matches only when its configured text
        // equals sender exactly.
        if (auto* cluster = dynamic_cast<ClusterStanza*>(st); cluster && !cluster->local()) {
            for (const auto& hosts :
                 {cluster->cm_hosts(), cluster->inbound_hosts(), cluster->outbound_hosts()})
                for (const std::string& h : hosts) found = found || h == sender;
        }
        // Released before the loop may break, so a match does not keep the reference.
        if (st) st->rel_ref(kLabel);
        if (found) break;
    }
    return found;
}

// The connection must come from the machine's address.
bool fromAddress(const ConnectionIdentity& id, const std::string& sender,
                 const std::string& address, std::string* why) {
    // A Unix-domain peer has no network address to compare, so the machine's configured address
    // must belong to this host instead.
    if (id.source == ConnectionIdentity::Source::LocalPeer) {
        if (host_addresses::isThisMachine(address)) return true;
        return fail(why, "a local process cannot speak for " + sender + ", whose address " +
                             address + " is not this machine's");
    }
    if (host_addresses::matches(address, id.address)) return true;
    return fail(why, "the connection comes from " + (id.address.empty() ? "?" : id.address) +
                         ", not from " + sender + "'s address " + address);
}

}  // namespace

const char* senderRoleName(SenderRole role) {
    // There is no default case, so a compiler that checks enum switches can point out a role added
    // without a name.
    switch (role) {
        case SenderRole::User:
            return "a user";
        case SenderRole::Administrator:
            return "an administrator";
        case SenderRole::Machine:
            return "a machine of the cluster";
        case SenderRole::Schedd:
            return "a schedd of the cluster";
        case SenderRole::Startd:
            return "a startd of the cluster";
        case SenderRole::RemoteCluster:
            return "another cluster";
    }
    return "?";
}

bool admitSender(SenderRole role, const std::string& sender, ConnectionIdentity& identity,
                 std::string* why) {
    if (!identity.verified()) return fail(why, "nothing about the peer was verified");
    // A user's request needs neither sender nor configuration, and identity.machine stays as it
    // was.
    if (role == SenderRole::User) return true;
    if (role == SenderRole::Administrator) {
        if (!identity.administrator && !identity.daemon)
            return fail(why, who(identity) + " is not an administrator");
    } else if (!identity.daemon) {
        return fail(why, who(identity) + " is not one of the daemons, which alone may send it");
    }
    ConfigHold config(kLabel);
    if (!config) return fail(why, "there is no configuration to check the sender against");
    std::string address;
    if (role == SenderRole::RemoteCluster) {
        if (!isRemoteClusterHost(config, sender))
            return fail(why, sender + " is not a host of another cluster of the configuration");
        // No machine stanza is consulted for a host of another cluster; its name serves as the
        // address to compare.
        address = sender;
    } else if (!machineFits(role, config, sender, &address, why)) {
        return false;
    }
    // A daemon's own report or order comes from the machine it speaks for:
    // root of any host the credential service serves could name any machine
    // otherwise. MACHINE_AUTHENTICATE asks it of every role.
    QwCluster* own = config->cluster();
    const bool daemonRole =
        role == SenderRole::Machine || role == SenderRole::Schedd || role == SenderRole::Startd;
    const bool authenticate = own && own->machine_authenticate();
    // Without a cluster stanza the daemon roles are still checked. With one, Schedd is checked
    // unless both settings are off, while Administrator and RemoteCluster are checked only when
    // machine_authenticate is on.
    const bool checkAddress = authenticate || (daemonRole && (!own || own->sender_address_check()));
    if (checkAddress && !fromAddress(identity, sender, address, why)) return false;
    // Set after the last check, so a refused conversation never gains a machine.
    identity.machine = sender;
    return true;
}
