// Who may send what: each role of a transaction checked against the verified
// identity of the conversation and the installed configuration (the
// machines, what runs on them, the other clusters, MACHINE_AUTHENTICATE,
// SENDER_ADDRESS_CHECK and the machines' addresses). A name a header gives is believed only when the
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

// Tests here share process-wide state: install() swaps the configuration for the whole process, so
// a test that depends on one has to install it itself and must not count on what an earlier test
// left behind.
class SenderRoleTest : public ::testing::Test {
  public:
    // The keywords of a case: MACHINE_AUTHENTICATE on, or the daemons'
    // address check left on (its default) or turned off.
    enum Settings { DEFAULT, AUTHENTICATE, NO_ADDRESS_CHECK };

  protected:

    // Writes quern.cfg for the given settings, reads it into a new QwConfig and makes that the
    // current one. An ASSERT that fails here returns from install() alone; the test is marked as
    // failed, but the caller's loop goes on.
    void install(Settings settings) {
        const std::string path = dir_.file("quern.cfg");
        {
            // The inner block closes the stream, and so flushes it, before readFiles() opens the
            // same path. Opening it also truncates the file, so a line such as
            // SENDER_ADDRESS_CHECK = false from the previous case does not survive into the next.
            std::ofstream out(path);
            out << "LOCAL_DIR = " << dir_.file("local") << "\n"
                << "MACHINE_AUTHENTICATE = " << (settings == AUTHENTICATE ? "true" : "false")
                << "\n";
            // Written just for NO_ADDRESS_CHECK: under the other two settings the keyword stays
            // absent, so those cases exercise its default rather than an explicit true.
            if (settings == NO_ADDRESS_CHECK) out << "SENDER_ADDRESS_CHECK = false\n";
            out << kStanzas;
        }
        // Made with new because the pointer is handed over to QwConfig::install(). What comes back
        // is the configuration it displaced, null the first time, and that one is given up through
        // rel_ref() rather than delete.
        auto* cfg = new QwConfig;
        ASSERT_TRUE(cfg->readFiles(path)) << cfg->lastError().text();
        if (QwConfig* old = QwConfig::install(cfg)) old->rel_ref("SenderRoleTest");
        // Comes after the swap, so that addresses held from the previous configuration do not
        // answer for the one just installed.
        host_addresses::clear();
    }

    // Holds quern.cfg and the LOCAL_DIR named in it. gtest builds a new fixture for each test, so
    // two tests do not share the directory, while the cases within one test overwrite the same
    // file.
    qwpeers::PrivateDir dir_{"qwsenderrole"};
};

// Fills in what a verified connection would carry. The machine field is deliberately left at its
// default, because admitSender() is what sets it and the tests compare it with the empty string
// after a refusal.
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
// Its address is a phrase, not an IP address, so there is nothing to compare with a stanza. What
// counts instead is whether the claimed machine's address belongs to this host: exec1 is admitted,
// faraway is refused.
const ConnectionIdentity kLocalDaemon =
    identity(Source::LocalPeer, "root", 0, true, false, "a local process");
const ConnectionIdentity kFarDaemon =
    identity(Source::Munge, "root", 0, true, false, "198.51.100.3");
// Neither daemon nor administrator. The name and uid reappear in the expected refusal, "user
// nobody (uid 65534) ...", so changing them here means changing those rows.
const ConnectionIdentity kUser =
    identity(Source::Munge, "nobody", 65534, false, false, "127.0.0.1");
const ConnectionIdentity kLocalUser =
    identity(Source::LocalPeer, "nobody", 65534, false, false, "a local process");
// Has the administrator flag but not the daemon flag, which shows that the first does not stand in
// for the second: it is admitted as Administrator and refused as Startd.
const ConnectionIdentity kAdmin = identity(Source::Munge, "boss", 1234, false, true, "127.0.0.1");
const ConnectionIdentity kNobody{};

// One call of admitSender() and its expected outcome. The sender is the name a header would claim,
// to be judged against the identity in id under the given settings.
struct Case {
    const char* name;
    SenderRole role;
    const char* sender;
    ConnectionIdentity id;
    SenderRoleTest::Settings settings;
    // Compared as a substring of the reason, so a row may quote just the telling part, as "a local
    // process cannot speak for faraway" does.
    const char* refusal;  // null: admitted
};

TEST_F(SenderRoleTest, EachRoleAdmitsOnlyItsSendersAndSaysWhyNot) {
    constexpr Settings D = DEFAULT, A = AUTHENTICATE, OFF = NO_ADDRESS_CHECK;
    const Case cases[] = {
        // The daemons of machines in the role the report needs.
        {"a schedd's report from its machine", SenderRole::Schedd, "sched1", kDaemon, D,
         nullptr},
        {"a schedd's report from a machine without a schedd", SenderRole::Schedd, "exec1", kDaemon,
         D, "exec1 runs no schedd"},
        {"a startd's report", SenderRole::Startd, "exec1", kDaemon, D, nullptr},
        {"a startd's report from a machine without a startd", SenderRole::Startd, "nostartd",
         kDaemon, D, "nostartd runs no startd"},
        {"a machine's report", SenderRole::Machine, "nostartd", kDaemon, D, nullptr},
        {"a name the configuration does not list", SenderRole::Machine, "evil", kDaemon, D,
         "evil is not a machine of the cluster"},
        {"the default stanza's name", SenderRole::Startd, "default", kDaemon, D,
         "\"default\" is not a machine of the cluster"},
        {"a daemon of this machine on the Unix socket", SenderRole::Startd, "exec1", kLocalDaemon,
         D, nullptr},
        // Another user's credential speaks for no machine.
        {"a user claiming a startd", SenderRole::Startd, "exec1", kUser, D,
         "user nobody (uid 65534) is not one of the daemons"},
        {"a user claiming a schedd on the Unix socket", SenderRole::Schedd, "sched1", kLocalUser,
         D, "user nobody (uid 65534) is not one of the daemons"},
        {"an administrator claiming a startd", SenderRole::Startd, "exec1", kAdmin, D,
         "user boss (uid 1234) is not one of the daemons"},
        {"nothing verified", SenderRole::Machine, "exec1", kNobody, D,
         "nothing about the peer was verified"},
        {"nothing verified, for a user's own request", SenderRole::User, "exec1", kNobody, D,
         "nothing about the peer was verified"},
        {"a user's own request", SenderRole::User, "anyhost", kUser, D, nullptr},
        // An administrator's request.
        {"an administrator's request", SenderRole::Administrator, "exec1", kAdmin, D, nullptr},
        {"an administrator's request from the daemons", SenderRole::Administrator, "exec1",
         kDaemon, D, nullptr},
        {"an administrator's request from a user", SenderRole::Administrator, "exec1", kUser,
         D, "user nobody (uid 65534) is not an administrator"},
        {"an administrator's request from no machine", SenderRole::Administrator, "evil", kAdmin,
         D, "evil is not a machine of the cluster"},
        // Another cluster's forms.
        {"another cluster's central manager", SenderRole::RemoteCluster, "192.0.2.9", kDaemon,
         D, nullptr},
        {"another cluster's gateway", SenderRole::RemoteCluster, "gateway1", kDaemon, D,
         nullptr},
        {"a schedd of this cluster in another cluster's form", SenderRole::RemoteCluster, "sched1",
         kDaemon, D, "sched1 is not a host of another cluster of the configuration"},
        {"this cluster's own stanza", SenderRole::RemoteCluster, "homecm", kDaemon, D,
         "homecm is not a host of another cluster of the configuration"},
        {"an invented sender in another cluster's form", SenderRole::RemoteCluster, "evil",
         kDaemon, D, "evil is not a host of another cluster of the configuration"},
        {"a user in another cluster's form", SenderRole::RemoteCluster, "gateway1", kUser, D,
         "user nobody (uid 65534) is not one of the daemons"},
        // MACHINE_AUTHENTICATE: the machine's configured address too.
        {"a machine from its address", SenderRole::Startd, "exec1", kDaemon, A, nullptr},
        {"a machine from another address", SenderRole::Startd, "exec1", kFarDaemon, A,
         "the connection comes from 198.51.100.3, not from exec1's address 127.0.0.1"},
        {"a machine elsewhere from this host", SenderRole::Startd, "faraway", kDaemon, A,
         "the connection comes from 127.0.0.1, not from faraway's address 192.0.2.7"},
        {"a machine of this host on the Unix socket", SenderRole::Schedd, "sched1", kLocalDaemon,
         A, nullptr},
        {"a machine elsewhere on the Unix socket", SenderRole::Startd, "faraway", kLocalDaemon,
         A, "a local process cannot speak for faraway, whose address 192.0.2.7 is not this "
               "machine's"},
        {"another cluster's host from its address", SenderRole::RemoteCluster, "127.0.0.1",
         kDaemon, A, nullptr},
        {"another cluster's host from elsewhere", SenderRole::RemoteCluster, "192.0.2.9", kDaemon,
         A, "the connection comes from 127.0.0.1, not from 192.0.2.9's address 192.0.2.9"},
        {"an administrator at another address", SenderRole::Administrator, "faraway", kAdmin, A,
         "not from faraway's address 192.0.2.7"},
        {"a user's own request from anywhere", SenderRole::User, "faraway", kUser, A, nullptr},
        // Without MACHINE_AUTHENTICATE the daemons' roles still ask the
        // machine's address, unless SENDER_ADDRESS_CHECK is off.
        {"a startd elsewhere from this host", SenderRole::Startd, "faraway", kDaemon, D,
         "the connection comes from 127.0.0.1, not from faraway's address 192.0.2.7"},
        {"a schedd from another address", SenderRole::Schedd, "sched1", kFarDaemon, D,
         "the connection comes from 198.51.100.3, not from sched1's address 127.0.0.1"},
        {"a machine's report from another address", SenderRole::Machine, "exec1", kFarDaemon, D,
         "the connection comes from 198.51.100.3, not from exec1's address 127.0.0.1"},
        {"a startd elsewhere on the Unix socket", SenderRole::Startd, "faraway", kLocalDaemon, D,
         "a local process cannot speak for faraway"},
        {"an administrator's request is not asked it", SenderRole::Administrator, "faraway",
         kAdmin, D, nullptr},
        {"another cluster's form is not asked it", SenderRole::RemoteCluster, "192.0.2.9",
         kDaemon, D, nullptr},
        {"with the check off a startd elsewhere is taken", SenderRole::Startd, "faraway",
         kDaemon, OFF, nullptr},
        {"with the check off a schedd from another address is taken", SenderRole::Schedd,
         "sched1", kFarDaemon, OFF, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Reinstalled for every row, even when the settings repeat, so rows can be moved or added
        // without regard to their neighbours.
        install(c.settings);
        // A copy, because admitSender() writes the machine into the identity and the rows are
        // const.
        ConnectionIdentity id = c.id;
        std::string why;
        const bool admitted = admitSender(c.role, c.sender, id, &why);
        EXPECT_EQ(admitted, c.refusal == nullptr) << why;
        // The guard also keeps find() from being handed the null pointer that means admitted.
        if (c.refusal) {
            EXPECT_NE(why.find(c.refusal), std::string::npos) << why;
            // A refusal must leave the machine empty; otherwise the claimed name could later be
            // taken for a verified one.
            EXPECT_EQ(id.machine, "");
        } else {
            // The sender is now a verified machine; a user's own request speaks for none.
            EXPECT_EQ(id.machine, c.role == SenderRole::User ? "" : c.sender);
        }
    }
}

// Uses a verified daemon that names exec1 from exec1's configured address, so the absent
// configuration alone accounts for the refusal.
TEST_F(SenderRoleTest, WithoutAConfigurationNoMachineIsAdmitted) {
    // Installing null also removes whatever an earlier test left installed, which makes the result
    // independent of the order the tests run in.
    if (QwConfig* old = QwConfig::install(nullptr)) old->rel_ref("SenderRoleTest");
    ConnectionIdentity id = kDaemon;
    std::string why;
    EXPECT_FALSE(admitSender(SenderRole::Machine, "exec1", id, &why));
    EXPECT_NE(why.find("no configuration"), std::string::npos) << why;
}

}  // namespace
