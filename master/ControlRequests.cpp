/*
 * Answers one control request per connection: decode the record, judge the sender, check that the
 * daemon it needs is there, acknowledge, then act. do_command drives this order and the static
 * helpers each decide one step, so mayControl and missingDaemon settle the answer before act
 * touches the master. A refused request still gets its reply, while an undecodable one gets none.
 * The record is reference counted and is held from the decoding until the handler returns.
 */
#include "master/ControlRequests.h"

#include <grp.h>
#include <strings.h>

#include <algorithm>

#include "api/CtlParms.h"
#include "config/QwCluster.h"
#include "config/QwConfig.h"
#include "log/Log.h"
#include "master/DaemonProcess.h"
#include "master/LocalDaemonOrders.h"
#include "master/Master.h"
#include "stream/ConnectionIdentity.h"
#include "stream/QwStream.h"
#include "thread/Thread.h"
#include "trans/ConversationHeader.h"
#include "util/Element.h"

namespace {

constexpr uint64_t kParams = dbg::PARAMS;

}  // namespace

const char* ControlCommand::codeName(int code) {
    switch (code) {
        case CtlParms::SHUTDOWN: return "SHUTDOWN";
        case CtlParms::RECYCLE: return "RECYCLE";
        case CtlParms::RECONFIG: return "RECONFIG";
        case CtlParms::DRAIN: return "DRAIN";
        case CtlParms::DRAINSTARTD: return "DRAINSTARTD";
        case CtlParms::DRAINSCHEDD: return "DRAINSCHEDD";
        case CtlParms::DRAINCLASS: return "DRAINCLASS";
        case CtlParms::FLUSH: return "FLUSH";
        case CtlParms::SUSPEND: return "SUSPEND";
        case CtlParms::RESUME: return "RESUME";
        case CtlParms::RESUMESTARTD: return "RESUMESTARTD";
        case CtlParms::RESUMESCHEDD: return "RESUMESCHEDD";
        case CtlParms::RESUMECLASS: return "RESUMECLASS";
        case CtlParms::CAPTURE: return "CAPTURE";
        case CtlParms::DUMPLOGS: return "DUMPLOGS";
        default: return "unknown";
    }
}

// The enablement setting picks one of two tests. With "vqnzsec" in any case, the administrator
// flag is not looked at and membership in adminGroup decides; with any other value, the empty one
// included, the flag alone decides and adminGroup is ignored. An empty or unknown group name
// admits nobody.
bool ControlCommand::mayControl(const ConnectionIdentity& identity, const std::string& enablement,
                                const std::string& adminGroup) {
    // This comes first because the flag and the group ids below mean something only for an
    // identity that was verified.
    if (!identity.verified()) return false;
    if (strcasecmp(enablement.c_str(), "VQNZSEC") != 0) return identity.administrator;
    if (adminGroup.empty()) return false;
    group* g = ::getgrnam(adminGroup.c_str());
    if (!g) return false;
    // The primary group is compared by itself, since the list of supplementary groups need not
    // contain it.
    return identity.gid == g->gr_gid ||
           std::find(identity.groups.begin(), identity.groups.end(), g->gr_gid) !=
               identity.groups.end();
}

// The cases mirror the orders in act that go to one daemon, so a new code of that kind needs an
// entry in both switches. Codes such as SHUTDOWN, FLUSH or DUMPLOGS fall to the default and are
// accepted without a look at the listeners.
int ControlCommand::missingDaemon(int code) {
    Master* m = Master::theMaster;
    if (!m) return -1;
    int slot = -1;
    switch (code) {
        case CtlParms::DRAIN:
        case CtlParms::DRAINSTARTD:
        case CtlParms::DRAINCLASS:
        case CtlParms::SUSPEND:
        case CtlParms::RESUME:
        case CtlParms::RESUMESTARTD:
        case CtlParms::RESUMECLASS: slot = DaemonProcess::STARTD; break;
        case CtlParms::DRAINSCHEDD:
        case CtlParms::RESUMESCHEDD: slot = DaemonProcess::SCHEDD; break;
        default: return -1;
    }
    // Slots count from 0 upwards, so callers have to test for >= 0 and not for a nonzero value.
    return m->localDaemonListens(slot) ? -1 : slot;
}

void ControlCommand::restartMaster(void* master) {
    static_cast<Master*>(master)->restart_master();
}

// Runs after the acknowledgement, so nothing that happens here can change the answer the requester
// got. The class and accounting orders are handed the record itself, because they need more of it
// than its code.
void ControlCommand::act(CtlParms& p) {
    Master* m = Master::theMaster;
    if (!m) return;
    switch (p.code()) {
        case CtlParms::SHUTDOWN: m->shutdownCmd(); break;
        case CtlParms::RECYCLE:
            // On a thread of its own: the restart ends the listeners and waits
            // for the conversations, this one among them.
            if (Thread::start(Thread::default_attrs, &ControlCommand::restartMaster, m, 0,
                              "restart_master") < 0)
                dprintfx(dbg::ALWAYS, "Cannot start new restart thread.\n");
            break;
        case CtlParms::RECONFIG: m->reconfigCmd(); break;
        case CtlParms::DRAIN:
        case CtlParms::DRAINSTARTD: m->sendDrainCommand(order_target::STARTD); break;
        case CtlParms::DRAINSCHEDD: m->sendDrainCommand(order_target::SCHEDD); break;
        case CtlParms::DRAINCLASS: m->sendDrainClassCommand(order_target::STARTD, &p); break;
        case CtlParms::FLUSH: m->sendFlushCommand(); break;
        case CtlParms::SUSPEND: m->sendSuspendCommand(); break;
        case CtlParms::RESUME:
        case CtlParms::RESUMESTARTD: m->sendResumeCommand(order_target::STARTD); break;
        case CtlParms::RESUMESCHEDD: m->sendResumeCommand(order_target::SCHEDD); break;
        case CtlParms::RESUMECLASS: m->sendResumeClassCommand(order_target::STARTD, &p); break;
        case CtlParms::CAPTURE: m->sendAcctEventCommand(&p); break;
        case CtlParms::DUMPLOGS: m->sendDumplogsCommand(); break;
        // A code without an action passes missingDaemon as well, so it is acknowledged with 0 and
        // then does nothing.
        default: break;
    }
}

void ControlCommand::do_command() {
    const char* const label = "ControlCommand::do_command";
    dprintfx(dbg::TIMER, "@@@ Control\n");
    stream_->decode();
    Element* e = nullptr;
    CtlParms* parms = nullptr;
    if (Element::route_decode(*stream_, e) && e) {
        parms = dynamic_cast<CtlParms*>(e);
        // A record of another type was decoded properly but is of no use here; it is given back
        // before the shared failure path below.
        if (!parms) Element::discard(e);
    }
    if (!parms) {
        dprintfx(dbg::ALWAYS, "Master: Cannot receive command parameters, command not executed.\n");
        setStatus(0);
        return;
    }
    // The handler's reference; each order that carries the record takes
    // one of its own.
    parms->get_ref(label);
    dprintfx(kParams, "Received Control command \n");

    std::string enablement, adminGroup;
    if (QwCluster* c = QwConfig::this_cluster) {
        enablement = c->getString("SEC_ENABLEMENT");
        adminGroup = c->getString("SEC_ADMIN_GROUP");
    }
    const ConnectionIdentity& who = stream_->identity();
    const bool accepted = mayControl(who, enablement, adminGroup);
    if (!accepted)
        dprintfx(dbg::ALWAYS,
                 "Only the Quernwright administrator is permitted to issue control commands.\n");
    // An order for a local daemon that does not listen would only be sent
    // again and again: the request is answered as not carried out.
    const int missing = accepted ? missingDaemon(parms->code()) : -1;
    if (missing >= 0)
        dprintfx(dbg::ALWAYS, "%s command not sent: no %s listens on this machine.\n",
                 codeName(parms->code()), DaemonProcess::kindName(missing));
    stream_->encode();
    // A refusal outranks a missing daemon: -1 for a sender who may not ask, then kNoDaemon (-4),
    // else 0. A sender who is refused therefore learns nothing about which daemons listen.
    if (send_ack(!accepted ? -1 : missing >= 0 ? kNoDaemon : 0))
        dprintfx(dbg::STREAM, "%s, fd = %d.\n", "bool_t NetStream::endofrecord(bool_t)",
                 stream_->get_fd());
    else
        setStatus(0);
    if (!accepted || missing >= 0) {
        // Each way out after get_ref has to give the handler's reference back, this early one too.
        parms->rel_ref(label);
        return;
    }
    auto* header = static_cast<ConversationHeader*>(data());
    const std::string from = header ? header->sender : std::string();
    // The verified user is the one logged; the name the record carries
    // decides nothing.
    const std::string user = who.userName.empty() ? parms->requester().str() : who.userName;
    const int uid = who.verified() ? static_cast<int>(who.uid) : parms->userId();
    dprintfx(dbg::ALWAYS, "Got %s command from \"%s\" with uid = %d on machine \"%s\"\n",
             codeName(parms->code()), user.c_str(), uid, from.c_str());
    act(*parms);
    parms->rel_ref(label);
}
