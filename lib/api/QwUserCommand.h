// The base of the requests that users and administrators send about job
// steps: an inbound transaction that knows who asks. The requester is the
// connection's verified user, never the name the client wrote into the
// request's record; a record that names another user is refused.
#pragma once

#include "base/String.h"
#include "trans/InboundTransAction.h"

class CmdParms;
class Step;

class QwUserCommand : public InboundTransAction {
  public:
    // What check_permission answers.
    enum Permission { REFUSED = 0, OWNER = 1, ADMINISTRATOR = 2 };

    QwUserCommand(QwStream* stream, Machine* machine);
    ~QwUserCommand() override;

    // Sets requesterName to the connection's verified user. 0 (logged with
    // the connection's identity) when the connection carries no verified
    // user, or when the record names a requester other than that user; 1
    // otherwise. A record that names no requester is taken for the
    // connection's user.
    int initialize_for_usercommand(CmdParms* parms);

    // Whether name may act on the step: ADMINISTRATOR when name is the
    // verified requester and an administrator of the cluster, OWNER when
    // name owns the step's job, else REFUSED.
    int check_permission(const string& name, Step* step);

    // The verified requester is on the cluster's administrator list.
    bool requesterIsAdministrator() const;

    // Empty until initialize_for_usercommand sets it.
    string requesterName;
};
