// The command objects of the job-control commands: each sends its request's
// parameter record to the central manager of the local cluster, or of
// another cluster of a multi-cluster configuration, and turns the one-int
// answer into the result the commands test: 1 the request was taken, -1 the
// requester may not make it, anything else it was not sent (or refused).
//
//   QwHoldCommand cmd("qwhold");
//   QwHoldParms parms;
//   parms.setQwHoldParms(type, users, hosts, steps, jobs);
//   int rc = cmd.sendTransaction(&parms, QW_CM, nullptr);
#pragma once

#include <string>
#include <vector>

#include "base/String.h"
#include "trans/AllCommands.h"
#include "util/Vector.h"

class ApiProcess;
struct ApiTarget;
class CmdParms;

// What a send answers besides the central manager's own codes.
namespace jobcontrol_result {
constexpr int SENT = 1;          // answered 0
constexpr int NOT_ALLOWED = -1;  // answered -1
constexpr int NOT_SENT = 0;      // unreachable, or no answer came
// The central manager took the request and changed nothing: no job step
// matches it, the requester may change none of those that match, none of
// them is in a state the request changes (answered as they are).
constexpr int NO_SUCH_STEP = -2;
constexpr int NOT_PERMITTED = -3;
constexpr int NOTHING_TO_CHANGE = -4;
}  // namespace jobcontrol_result

// True when the process's user is on the configuration's QUERN_ADMIN.
bool user_is_qw_administrator(ApiProcess* process);
// True when name is the local cluster's (the cluster stanza marked local).
bool isThisMyLocalCluster(const string& name);

class QwJobControlCommand {
  public:
    QwJobControlCommand(const string& programName, AllCommands number);
    virtual ~QwJobControlCommand();
    QwJobControlCommand(const QwJobControlCommand&) = delete;
    QwJobControlCommand& operator=(const QwJobControlCommand&) = delete;

    // 0 when the process has its configuration, -1 when it has none.
    int verifyConfig();
    // To the daemon (only the central manager, 2, takes these requests);
    // host names the central manager's machine, null the configured one.
    int sendTransaction(CmdParms* parms, int daemon, const char* host = nullptr);
    // To the central manager of the named cluster: the local one's for the
    // local cluster, else the first of the cluster stanza's cm_hosts (at its
    // cm_port) that takes the conversation.
    int sendRemoteCommand(CmdParms* parms, const char* cluster);

    // Why the last request was not sent ("" when it was).
    const std::string& error() const { return error_; }

  protected:
    int send(CmdParms* parms, const std::vector<ApiTarget>& targets);
    int fail(const std::string& why);

    string programName_;
    AllCommands number_;
    std::string error_;
};

class QwCancelCommand : public QwJobControlCommand {
  public:
    explicit QwCancelCommand(const string& programName)
        : QwJobControlCommand(programName, AllCommands::Remove) {}
    using QwJobControlCommand::sendTransaction;
    // The purge of machines that went down: their names to the central
    // manager, which answers nothing; 1 once the names were sent.
    int sendTransaction(Vector<string>* hosts);
};

class QwHoldCommand : public QwJobControlCommand {
  public:
    explicit QwHoldCommand(const string& programName)
        : QwJobControlCommand(programName, AllCommands::Hold) {}
};

class QwPrioCommand : public QwJobControlCommand {
  public:
    explicit QwPrioCommand(const string& programName)
        : QwJobControlCommand(programName, AllCommands::Prio) {}
};

class QwFavorjobCommand : public QwJobControlCommand {
  public:
    explicit QwFavorjobCommand(const string& programName)
        : QwJobControlCommand(programName, AllCommands::OrderJob) {}
};

class QwFavoruserCommand : public QwJobControlCommand {
  public:
    explicit QwFavoruserCommand(const string& programName)
        : QwJobControlCommand(programName, AllCommands::OrderUser) {}
};
