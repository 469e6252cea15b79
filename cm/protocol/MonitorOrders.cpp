/*
 * Sends two orders on a conversation that is already open. One writes a step's id and a set of
 * machine names as elements and then waits for one integer; the other writes an empty record and
 * reads nothing. A failed send or receive sets the status to 0.
 */
#include "cm/protocol/MonitorOrders.h"

#include "cm/protocol/OrderWire.h"
#include "cm/records/cmStep.h"
#include "log/Log.h"
#include "stream/QwStream.h"
#include "trans/Machine.h"
#include "util/Element.h"

using orderwire::peerName;

namespace {

// Sends the element and frees it; 1 on success.
int routeElement(QwStream& s, Element* e) {
    if (!e) return 0;
    int ok = s.route(*e);
    e->deallocate();
    return ok;
}

}  // namespace

MachineDownCommand::MachineDownCommand(cmStep* step, const Vector<string>& names)
    : OutboundStepTransAction(AllCommands::MachineDown, SOCKET_STREAM, step) {
    // The id is copied here, so sending and logging need no access to the step; without a step it
    // stays empty.
    if (step_) stepId_ = step_->id();
    for (int i = 0; i < names.size(); ++i) names_.insert(names[i]);
}

void MachineDownCommand::do_command() {
    QwStream* s = stream();
    if (!s) {
        setStatus(0);
        return;
    }
    dprintfx(dbg::PARAMS, "Sent MachineDown transaction for %s\n", stepId_.c_str());
    s->encode();
    // The && chain allocates the second element only once the first has been sent, and
    // routeElement frees what it was given either way.
    int ok = routeElement(*s, Element::allocate_string(stepId_)) &&
             routeElement(*s, Element::allocate_array(QW_STRING, names_)) && s->endofrecord(1);
    if (!ok) {
        dprintfx(dbg::ALWAYS, "Cannot send MachineDown command to schedd on %s\n", peerName(*this));
        setStatus(0);
        return;
    }
    int ack = -1;
    if (!orderwire::receiveAck(*s, ack)) {
        dprintfx(dbg::ALWAYS, "Error receiving MachineDown ack from %s\n", peerName(*this));
        setStatus(0);
        return;
    }
    // The schedd's answer is only logged: whatever it says, the order is done.
    dprintfx(dbg::PARAMS, "Received ack=%d from MachineDown for %s\n", ack, stepId_.c_str());
}

void VerifyJobsOutboundTransaction::do_command() {
    orderwire::sendEmptyRecord(*this);
}
