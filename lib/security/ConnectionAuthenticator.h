// The process's authentication of conversations. Across machines the
// opening side puts a MUNGE credential into the conversation header; its
// payload binds it to that header (version, route flag, sender, target), to
// the receiving socket and to a digest of the whole request that follows the
// header, so that it cannot be lifted onto another request, another body or
// another daemon. The receiving daemon's answer begins with a credential of
// its own bound to that request, which the opener checks: only root or the
// daemons' user answers. On a Unix-domain socket the kernel's word about
// either end (SO_PEERCRED) is the identity and no credential is needed.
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
    bool sealsRequests(int fd) override;
    bool sealRequest(ConversationHeader& header, int fd, const std::string& request,
                     std::string* why) override;
    bool verify(const ConversationHeader& header, NetRecordStream& stream,
                std::string* why) override;
    bool verifyRequest(const ConversationHeader& header, NetRecordStream& stream,
                       const std::string& request, std::string* why) override;
    bool verifyDatagram(const ConversationHeader& header, NetRecordStream& stream,
                        const std::string& peer, const std::string& local,
                        const std::string& request, std::string* why) override;
    bool proveAnswer(const ConversationHeader& header, int fd, std::string& record,
                     std::string* why) override;
    bool checkAnswer(const ConversationHeader& header, int fd, const std::string& record,
                     std::string* why) override;

    // Makes a credential and checks it: false, saying why, when the MUNGE
    // service cannot be used (not running, another key, another socket).
    bool selfTest(std::string* why) const;

    // The payload that ties a credential to one header and the request
    // after it, sent to one socket ("address:port" of the receiving end).
    static std::string binding(const ConversationHeader& header, const std::string& endpoint,
                               const std::string& request);
    // The payload of the answer's proof to the request sealed by credential,
    // answered at endpoint (the receiving end).
    static std::string answerBinding(const std::string& credential, const std::string& endpoint);
    // SHA-256 of bytes in lower-case hex.
    static std::string digest(const std::string& bytes);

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
    // The user's name and id for a message.
    static std::string userText(uid_t uid);
    bool isAdministrator(const std::string& user) const;

    Settings settings_;
    MungeService munge_;
    std::unique_ptr<CredentialPool> pool_;
};
