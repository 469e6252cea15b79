// The process's authentication of conversations. Across machines the
// opening side puts a MUNGE credential into the conversation header; its
// payload binds it to that header (version, route flag, sender, target) and
// to the receiving socket, so that it cannot be lifted onto another request
// or another daemon. On a Unix-domain socket the kernel's word about the
// peer (SO_PEERCRED) is the identity and no credential is needed.
//
// A verified identity is a user of this machine: name, groups, whether it is
// a daemon (root or the user the daemons run as) and an administrator.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "security/CredentialPool.h"
#include "security/Munge.h"
#include "stream/ConnectionIdentity.h"
#include "trans/ConversationSecurity.h"

class ConnectionAuthenticator : public ConversationSecurity {
  public:
    struct Settings {
        // The MUNGE service's socket; empty: its default.
        std::string mungeSocket;
        // Users whose conversations are the daemons' own, besides root; the
        // process's effective user is always one.
        std::vector<uid_t> daemonUsers;
        // Whether a verified user name is an administrator; null asks the
        // installed configuration's administrator list (QUERN_ADMIN).
        std::function<bool(const std::string&)> isAdministrator;
        // Credentials for the headers sent often are made ahead of need.
        bool makeAhead = true;
    };

    explicit ConnectionAuthenticator(Settings settings);

    bool seal(ConversationHeader& header, int fd, std::string* why) override;
    bool verify(const ConversationHeader& header, NetRecordStream& stream,
                std::string* why) override;
    bool verifyDatagram(const ConversationHeader& header, NetRecordStream& stream,
                        const std::string& peer, const std::string& local,
                        std::string* why) override;

    // Makes a credential and checks it: false, saying why, when the MUNGE
    // service cannot be used (not running, another key, another socket).
    bool selfTest(std::string* why) const;

    // The payload that ties a credential to one header sent to one socket
    // ("address:port" of the receiving end).
    static std::string binding(const ConversationHeader& header, const std::string& endpoint);

    // The identity of a user id, or false (saying why) when this machine
    // knows no such user.
    bool identify(uid_t uid, gid_t gid, ConnectionIdentity& out, std::string* why) const;

    const MungeService& munge() const { return munge_; }
    // Null when credentials are made on demand only.
    const CredentialPool* pool() const { return pool_.get(); }

    // Makes the process's authenticator, checks that MUNGE answers and
    // installs it for every conversation. False, saying why, otherwise
    // (nothing is installed then).
    static bool start(Settings settings, std::string* why);
    // start() for a daemon: the MUNGE service at mungeSocket, and the
    // product user of the master configuration file (QuernUserid) speaking
    // for the daemons too, whichever user this daemon runs as.
    static bool startForDaemon(const std::string& mungeSocket, std::string* why);

  private:
    // The credential of a header from peer, sent to endpoint.
    bool verifyCredential(const ConversationHeader& header, NetRecordStream& stream,
                          const std::string& peer, const std::string& endpoint, std::string* why);
    bool isDaemonUser(uid_t uid) const;
    bool isAdministrator(const std::string& user) const;

    Settings settings_;
    MungeService munge_;
    std::unique_ptr<CredentialPool> pool_;
};
