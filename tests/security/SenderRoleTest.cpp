// Who may send what: each role of a transaction checked against the verified
// identity of the conversation and the installed configuration (the
// machines, what runs on them, the other clusters, MACHINE_AUTHENTICATE and
// the machines' addresses). A name a header gives is believed only when the
// check passed, and then it is the identity's machine.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "config/QwConfig.h"
#include "peers/ChildProcess.h"
#include "security/HostAddresses.h"
#include "security/SenderRole.h"
#include "stream/ConnectionIdentity.h"

namespace {

using Source = ConnectionIdentity::Source;

// The cluster of these tests: a schedd machine, a plain machine, a machine
// without a startd, one at an address that is not this host's, another
// cluster with a central manager and a gateway, and this cluster's own stanza.
const char kStanzas[] = R"(
QUERN_ADMIN = boss
sched1: type = machine
    run_schedd = true
    address = 127.0.0.1
exec1: type = machine
    address = 127.0.0.1
nostartd: type = machine
    run_startd = false
    run_schedd = true
    address = 127.0.0.1
faraway: type = machine
    address = 192.0.2.7
other: type = cluster
    cm_hosts = 127.0.0.1 192.0.2.9
    outbound_hosts = gateway1
home: type = cluster
    local = true
    cm_hosts = homecm
)";

class SenderRoleTest : public ::testing::Test {
  protected:
    void install(bool machineAuthenticate) {
        const std::string path = dir_.file("quern.cfg");
        {
            std::ofstream out(path);
            out << "LOCAL_DIR = " << dir_.file("local") << "\n"
                << "MACHINE_AUTHENTICATE = " << (machineAuthenticate ? "true" : "false") << "\n"
                << kStanzas;
        }
        auto* cfg = new QwConfig;
        ASSERT_TRUE(cfg->readFiles(path)) << cfg->lastError().text();
        if (QwConfig* old = QwConfig::install(cfg)) old->rel_ref("SenderRoleTest");
        host_addresses::clear();
    }

    qwpeers::PrivateDir dir_{"qwsenderrole"};
};

ConnectionIdentity identity(Source source, const char* user, uid_t uid, bool daemon,
                            bool administrator, const char* address) {
    ConnectionIdentity id;
    id.source = source;
    id.userName = user;
    id.uid = uid;
    id.daemon = daemon;
    id.administrator = administrator;
    id.address = address;
    return id;
}

const ConnectionIdentity kDaemon = identity(Source::Munge, "root", 0, true, false, "127.0.0.1");
const ConnectionIdentity kLocalDaemon =
    identity(Source::LocalPeer, "root", 0, true, false, "a local process");
const ConnectionIdentity kFarDaemon =
    identity(Source::Munge, "root", 0, true, false, "198.51.100.3");
const ConnectionIdentity kUser =
    identity(Source::Munge, "nobody", 65534, false, false, "127.0.0.1");
const ConnectionIdentity kLocalUser =
    identity(Source::LocalPeer, "nobody", 65534, false, false, "a local process");
const ConnectionIdentity kAdmin = identity(Source::Munge, "boss", 1234, false, true, "127.0.0.1");
const ConnectionIdentity kNobody{};

struct Case {
    const char* name;
    SenderRole role;
    const char* sender;
    ConnectionIdentity id;
    bool machineAuthenticate;
    const char* refusal;  // null: admitted
};

TEST_F(SenderRoleTest, EachRoleAdmitsOnlyItsSendersAndSaysWhyNot) {
    const Case cases[] = {
        // The daemons of machines in the role the report needs.
        {"a schedd's report from its machine", SenderRole::Schedd, "sched1", kDaemon, false,
         nullptr},
        {"a schedd's report from a machine without a schedd", SenderRole::Schedd, "exec1", kDaemon,
         false, "exec1 runs no schedd"},
        {"a startd's report", SenderRole::Startd, "exec1", kDaemon, false, nullptr},
        {"a startd's report from a machine without a startd", SenderRole::Startd, "nostartd",
         kDaemon, false, "nostartd runs no startd"},
        {"a machine's report", SenderRole::Machine, "nostartd", kDaemon, false, nullptr},
        {"a name the configuration does not list", SenderRole::Machine, "evil", kDaemon, false,
         "evil is not a machine of the cluster"},
        {"the default stanza's name", SenderRole::Startd, "default", kDaemon, false,
         "\"default\" is not a machine of the cluster"},
        {"a daemon of this machine on the Unix socket", SenderRole::Startd, "exec1", kLocalDaemon,
         false, nullptr},
        // Another user's credential speaks for no machine.
        {"a user claiming a startd", SenderRole::Startd, "exec1", kUser, false,
         "user nobody (uid 65534) is not one of the daemons"},
        {"a user claiming a schedd on the Unix socket", SenderRole::Schedd, "sched1", kLocalUser,
         false, "user nobody (uid 65534) is not one of the daemons"},
        {"an administrator claiming a startd", SenderRole::Startd, "exec1", kAdmin, false,
         "user boss (uid 1234) is not one of the daemons"},
        {"nothing verified", SenderRole::Machine, "exec1", kNobody, false,
         "nothing about the peer was verified"},
        {"nothing verified, for a user's own request", SenderRole::User, "exec1", kNobody, false,
         "nothing about the peer was verified"},
        {"a user's own request", SenderRole::User, "anyhost", kUser, false, nullptr},
        // An administrator's request.
        {"an administrator's request", SenderRole::Administrator, "exec1", kAdmin, false, nullptr},
        {"an administrator's request from the daemons", SenderRole::Administrator, "exec1",
         kDaemon, false, nullptr},
        {"an administrator's request from a user", SenderRole::Administrator, "exec1", kUser,
         false, "user nobody (uid 65534) is not an administrator"},
        {"an administrator's request from no machine", SenderRole::Administrator, "evil", kAdmin,
         false, "evil is not a machine of the cluster"},
        // Another cluster's forms.
        {"another cluster's central manager", SenderRole::RemoteCluster, "192.0.2.9", kDaemon,
         false, nullptr},
        {"another cluster's gateway", SenderRole::RemoteCluster, "gateway1", kDaemon, false,
         nullptr},
        {"a schedd of this cluster in another cluster's form", SenderRole::RemoteCluster, "sched1",
         kDaemon, false, "sched1 is not a host of another cluster of the configuration"},
        {"this cluster's own stanza", SenderRole::RemoteCluster, "homecm", kDaemon, false,
         "homecm is not a host of another cluster of the configuration"},
        {"an invented sender in another cluster's form", SenderRole::RemoteCluster, "evil",
         kDaemon, false, "evil is not a host of another cluster of the configuration"},
        {"a user in another cluster's form", SenderRole::RemoteCluster, "gateway1", kUser, false,
         "user nobody (uid 65534) is not one of the daemons"},
        // MACHINE_AUTHENTICATE: the machine's configured address too.
        {"a machine from its address", SenderRole::Startd, "exec1", kDaemon, true, nullptr},
        {"a machine from another address", SenderRole::Startd, "exec1", kFarDaemon, true,
         "the connection comes from 198.51.100.3, not from exec1's address 127.0.0.1"},
        {"a machine elsewhere from this host", SenderRole::Startd, "faraway", kDaemon, true,
         "the connection comes from 127.0.0.1, not from faraway's address 192.0.2.7"},
        {"a machine of this host on the Unix socket", SenderRole::Schedd, "sched1", kLocalDaemon,
         true, nullptr},
        {"a machine elsewhere on the Unix socket", SenderRole::Startd, "faraway", kLocalDaemon,
         true, "a local process cannot speak for faraway, whose address 192.0.2.7 is not this "
               "machine's"},
        {"another cluster's host from its address", SenderRole::RemoteCluster, "127.0.0.1",
         kDaemon, true, nullptr},
        {"another cluster's host from elsewhere", SenderRole::RemoteCluster, "192.0.2.9", kDaemon,
         true, "the connection comes from 127.0.0.1, not from 192.0.2.9's address 192.0.2.9"},
        {"an administrator at another address", SenderRole::Administrator, "faraway", kAdmin, true,
         "not from faraway's address 192.0.2.7"},
        {"a user's own request from anywhere", SenderRole::User, "faraway", kUser, true, nullptr},
        {"with MACHINE_AUTHENTICATE off the address is not asked", SenderRole::Startd, "faraway",
         kDaemon, false, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        install(c.machineAuthenticate);
        ConnectionIdentity id = c.id;
        std::string why;
        const bool admitted = admitSender(c.role, c.sender, id, &why);
        EXPECT_EQ(admitted, c.refusal == nullptr) << why;
        if (c.refusal) {
            EXPECT_NE(why.find(c.refusal), std::string::npos) << why;
            EXPECT_EQ(id.machine, "");
        } else {
            // The sender is now a verified machine; a user's own request speaks for none.
            EXPECT_EQ(id.machine, c.role == SenderRole::User ? "" : c.sender);
        }
    }
}

TEST_F(SenderRoleTest, WithoutAConfigurationNoMachineIsAdmitted) {
    if (QwConfig* old = QwConfig::install(nullptr)) old->rel_ref("SenderRoleTest");
    ConnectionIdentity id = kDaemon;
    std::string why;
    EXPECT_FALSE(admitSender(SenderRole::Machine, "exec1", id, &why));
    EXPECT_NE(why.find("no configuration"), std::string::npos) << why;
}

}  // namespace
