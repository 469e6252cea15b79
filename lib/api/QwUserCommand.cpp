/*
 * Ties a request to the user its connection has verified, then ranks a name against a job step.
 * initialize_for_usercommand has to succeed first, since it alone fills requesterName here. Until
 * then requesterIsAdministrator answers false, and check_permission can grant nothing above OWNER.
 */
#include "api/QwUserCommand.h"

#include "api/CmdParms.h"
#include "log/Log.h"
#include "model/Job.h"
#include "model/Step.h"
#include "stream/QwStream.h"

QwUserCommand::QwUserCommand(QwStream* stream, Machine* machine)
    : InboundTransAction(stream, machine) {}

QwUserCommand::~QwUserCommand() = default;

int QwUserCommand::initialize_for_usercommand(CmdParms* parms) {
    if (!stream_ || !stream_->identity().verified() || stream_->userName().empty()) {
        dprintfx(dbg::ALWAYS, "%s request refused: the connection has no verified user (%s).\n",
                 transaction_name(number()), stream_ ? stream_->getIdentity().c_str() : "none");
        return 0;
    }
    const std::string& user = stream_->userName();
    if (parms && !parms->requester().empty() && parms->requester().str() != user) {
        dprintfx(dbg::ALWAYS,
                 "%s request refused: it names the requester %s, but the connection is %s.\n",
                 transaction_name(number()), parms->requester().c_str(),
                 stream_->getIdentity().c_str());
        return 0;
    }
    requesterName = string(user.c_str());
    return 1;
}

bool QwUserCommand::requesterIsAdministrator() const {
    return stream_ && !requesterName.empty() && stream_->isQuernwrightAdministrator() &&
           stream_->userName() == requesterName.str();
}

int QwUserCommand::check_permission(const string& name, Step* step) {
    // Stops an empty name from matching a job whose owner is empty too.
    if (name.empty()) return REFUSED;
    // Tested before ownership, so an administrator who owns the job gets ADMINISTRATOR, and one
    // can get it with a null step as well.
    if (name == requesterName && requesterIsAdministrator()) return ADMINISTRATOR;
    Job* job = step ? step->job() : nullptr;
    if (job && job->owner() == name) return OWNER;
    return REFUSED;
}
