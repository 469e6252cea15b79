// The client side of qwctl's requests: the configuration and the caller's
// authority, the class check, the cluster's machine names and the control
// request (transaction 71) to a machine's master or schedd. One object per
// run, made after the options are checked.
#pragma once

#include <string>
#include <vector>

class CtlParms;
class QwConfig;

namespace qwctl {

// The outcome of one request: result 1 sent and answered, 0 not sent (error
// says why); status 0 accepted, -3 refused (the sender is no administrator).
struct SendResult {
    int result = 0;
    int status = 0;
    std::string error;
};

// Daemon selectors of sendTransaction.
constexpr int SCHEDD = 1;
constexpr int MASTER = 3;

class ControlCommand {
  public:
    // Reads the configuration (through the process object).
    ControlCommand();

    // Null when the configuration could not be read.
    QwConfig* config() const;
    // 0 fine; -1 no configuration; -2 QUERN_ADMIN empty; -3 the caller is no
    // administrator.
    int verifyConfig();
    // 1 when every class of the record's list has a class stanza; 0 when one
    // has not (named on standard error); -1 for an empty list; -2 without a
    // configuration. mode and hosts are kept for the request's callers.
    int verifyClasses(CtlParms& parms, int mode, const std::vector<std::string>* hosts);
    // The machines of the cluster: selector 0 every machine of the
    // configuration, 1 those that are not submit-only.
    std::vector<std::string> getClusterMachineNames(int selector);
    // Whether the configuration has a machine of that name.
    bool isClusterMachine(const std::string& name);
    // Sends the record to the daemon of host (SCHEDD or MASTER) and reads
    // the one-int answer.
    SendResult sendTransaction(CtlParms& parms, int selector, const std::string& host);

    // The master program (MASTER), the local machine's name, the BIN
    // directory.
    std::string masterProgram();
    std::string localHostName();
    std::string binDirectory();
    // A global keyword's value ("" without a configuration).
    std::string setting(const char* keyword);
};

}  // namespace qwctl
