// The orders of the master to its machine's daemons and to the central
// manager, and the Master operations that send them (see LocalDaemonOrders.h).
#include "master/LocalDaemonOrders.h"

#include "api/CtlParms.h"
#include "config/QwCluster.h"
#include "config/QwConfig.h"
#include "log/Log.h"
#include "master/Master.h"
#include "master/ProtocolReset.h"
#include "model/ConfiguredEndpoints.h"
#include "stream/QwStream.h"
#include "trans/Machine.h"
#include "util/Element.h"

namespace {

constexpr uint64_t kParams = dbg::PARAMS;

// The machine record of a name, with a reference, or null.
Machine* machineNamed(const std::string& name) {
    // An empty name, such as that of a manager not known yet, counts as no machine and is not
    // looked up.
    if (name.empty()) return nullptr;
    return Machine::get_machine(name.c_str());
}

// Hands t to the queue of kind of the machine; t is released when there is
// no machine to send it to.
void queueTo(const std::string& machine, QueueKind kind, OutboundTransAction* t) {
    Machine* m = machineNamed(machine);
    if (!m) {
        dprintfx(dbg::ALWAYS, "%s: no machine record for %s; %s (%d) not sent.\n",
                 Master::masterName, machine.c_str(), transaction_name(t->number()),
                 number_of(t->number()));
        // The callers pass t straight from new, without a reference of their own. Taking one and
        // giving it back is what releases it, so a caller must not touch t after the call,
        // whichever way it went.
        t->get_ref("queueTo");
        t->rel_ref("queueTo");
        return;
    }
    m->queue(kind).enQueue(t, m);
    // Gives back the reference machineNamed took for this function.
    m->rel_ref("queueTo");
}

}  // namespace

// ---------------------------------------------------------------- the orders

void EmptyOrder::do_command() {
    // The whole message is one end of record with no body; the transaction number alone tells the
    // receiver what to do. Without a stream the order counts as failed (status 0).
    QwStream* s = stream();
    if (!s) {
        setStatus(0);
        return;
    }
    s->encode();
    setStatus(s->endofrecord(1) ? 1 : 0);
}

// Zero means that a failed order is not sent again.
int DumplogsCommand::reInit(int) {
    return 0;
}

// The order waits in a queue after its sender has returned, so it holds its own reference to the
// record until it is destroyed. A null record is accepted here and makes do_command end with
// status 0.
ControlRecordOrder::ControlRecordOrder(AllCommands number, CtlParms* parms)
    : OutboundTransAction(number, SOCKET_STREAM), parms_(parms) {
    if (parms_) parms_->get_ref("ControlRecordOrder");
}

ControlRecordOrder::~ControlRecordOrder() {
    if (parms_) parms_->rel_ref("ControlRecordOrder");
}

void ControlRecordOrder::do_command() {
    QwStream* s = stream();
    if (!s || !parms_) {
        setStatus(0);
        return;
    }
    s->encode();
    int ok = s->route(*static_cast<Element*>(parms_));
    // The record is closed only if the body went out, so the status ends as 1 when both steps
    // succeeded and as 0 when either failed.
    setStatus(ok ? 1 : 0);
    if (ok) setStatus(s->endofrecord(1) ? 1 : 0);
}

BinaryControlCommand::BinaryControlCommand(AllCommands number, int value)
    : OutboundTransAction(number, SOCKET_STREAM), value_(value) {}

// Unlike the orders above, this one is a dialogue: it sends the switch as an int, then turns the
// stream round and waits for an int in reply.
void BinaryControlCommand::do_command() {
    const char* name = transaction_name(number());
    dprintfx(kParams, "Turning %s %s.\n", name, value_ == 1 ? "on" : "off");
    QwStream* s = stream();
    if (!s) {
        setStatus(0);
        return;
    }
    s->encode();
    // Only a value_ of exactly 1 means on; every other value goes out as 0.
    Element* e = Element::allocate_int(value_ == 1 ? 1 : 0);
    if (!s->route(*e)) dprintfx(dbg::ALWAYS, "Error sending control value for %s command\n", name);
    int ended = s->endofrecord(1);
    setStatus(ended ? 1 : 0);
    if (!ended) dprintfx(dbg::ALWAYS, "Unable to send endofrecord for %s command\n", name);
    s->decode();
    // The reply's value is not looked at. What counts is that it arrived and that the rest of its
    // record could be skipped; this result replaces the status set after sending.
    int answer = -1;
    int read = s->route(answer);
    setStatus(read ? (s->skiprecord() ? 1 : 0) : 0);
    Element::discard(e);
}

// Each call uses up one resend. With one left, the first failure returns 1 and the next returns 0,
// which ends the attempts.
int BinaryControlCommand::reInit(int) {
    if (resends_ <= 0) return 0;
    --resends_;
    return 1;
}

// ---------------------------------------------------------------- where they go

void Master::queueToDaemon(int slot, OutboundTransAction* t) {
    // Takes over t in every branch: it is either queued or released. The function does not look at
    // the daemon list, so callers test their slot first, under the list lock.
    switch (slot) {
        case DaemonProcess::STARTD:
            queueTo(ownMachine_, QueueKind::Startd, t);
            break;
        case DaemonProcess::SCHEDD:
            queueTo(ownMachine_, QueueKind::Schedd, t);
            break;
        // The one slot that may lead off this machine: the order goes to the active central
        // manager, wherever it runs, even if a CM record exists here.
        case DaemonProcess::CM:
            queueNegotiator(t);
            break;
        case DaemonProcess::REGION_MGR:
            queueTo(ownMachine_, QueueKind::RegionManager, t);
            break;
        case DaemonProcess::RESOURCE_MGR:
            queueTo(ownMachine_, QueueKind::ResourceManager, t);
            break;
        default:
            // The kbdd and the query helper take no orders of this master.
            dprintfx(kParams, "%s: no queue reaches the %s; %s (%d) not sent.\n", masterName,
                     DaemonProcess::kindName(slot), transaction_name(t->number()),
                     number_of(t->number()));
            t->get_ref("Master::queueToDaemon");
            t->rel_ref("Master::queueToDaemon");
            break;
    }
}

// The active manager is asked for at each order, so orders queued after a failover go to the new
// one. If its name is empty or has no machine record, queueTo logs that and releases t.
void Master::queueNegotiator(OutboundTransAction* t) {
    queueTo(activeCentralManager(), QueueKind::CentralManager, t);
}

// Gives code outside this file the use of the file-local queueTo, with the same hand-over of t.
void Master::queueToMachine(const std::string& machine, QueueKind kind, OutboundTransAction* t) {
    queueTo(machine, kind, t);
}

// ---------------------------------------------------------------- the operations

bool Master::localDaemonListens(int slot) {
    {
        // The lock covers only the look at the list; the endpoint lookup and the test of the
        // daemon run without it, so they do not hold up a change of the list.
        ReadGuard g(daemon_list_lock, "bool Master::localDaemonListens(int)");
        if (slot < 0 || slot >= DaemonProcess::KINDS || !daemons_[slot]) return false;
    }
    Machine* m = Machine::find_machine(ownMachine_.c_str(), 1);
    if (!m) return false;
    // Where the machine queue would deliver the order.
    QueueEndpoint where;
    // Meaningful for the startd and schedd slots only, as each slot other than STARTD is looked up
    // at the schedd's endpoint.
    const bool known = configured_endpoints::resolve(
        *m, slot == DaemonProcess::STARTD ? QueueKind::Startd : QueueKind::Schedd, where);
    m->rel_ref("bool Master::localDaemonListens(int)");
    return known && daemon_running(where.port, where.host);
}

// With the master's -n nothing is sent. The list lock is held from the test of the slot until the
// order is queued, so the record cannot be taken out in between. A target that is neither startd
// nor schedd, or whose daemon has no record here, is passed over silently.
void Master::sendDrainCommand(int target) {
    if (options_.noDaemons != 0) return;
    ReadGuard g(daemon_list_lock, "void Master::sendDrainCommand(int)");
    if (target == order_target::STARTD && daemons_[DaemonProcess::STARTD])
        queueToDaemon(DaemonProcess::STARTD, new DrainCommand);
    if (target == order_target::SCHEDD && daemons_[DaemonProcess::SCHEDD])
        queueToDaemon(DaemonProcess::SCHEDD, new DrainCommand);
}

void Master::sendResumeCommand(int target) {
    if (options_.noDaemons != 0) return;
    ReadGuard g(daemon_list_lock, "void Master::sendResumeCommand(int)");
    if (target == order_target::STARTD && daemons_[DaemonProcess::STARTD])
        queueToDaemon(DaemonProcess::STARTD, new ResumeCommand);
    if (target == order_target::SCHEDD && daemons_[DaemonProcess::SCHEDD])
        queueToDaemon(DaemonProcess::SCHEDD, new ResumeCommand);
}

namespace {

// A first name of length 0 makes the whole list count as empty, whatever follows it. The size is
// tested before the first element is read.
bool classListEmpty(CtlParms* parms) {
    return !parms || parms->classes().size() == 0 || parms->classes()[0].length() == 0;
}

}  // namespace

void Master::sendDrainClassCommand(int target, CtlParms* parms) {
    sendClassOrder(target, parms, true);
}

void Master::sendResumeClassCommand(int target, CtlParms* parms) {
    sendClassOrder(target, parms, false);
}

// Serves both class orders; fn carries the public caller's signature, used as the label of the
// reference and of the lock.
void Master::sendClassOrder(int target, CtlParms* parms, bool drain) {
    const char* const fn = drain ? "void Master::sendDrainClassCommand(int, CtlParms*)"
                                 : "void Master::sendResumeClassCommand(int, CtlParms*)";
    const char* order = drain ? "DrainClassCommand" : "ResumeClassCommand";
    if (classListEmpty(parms)) {
        dprintfx(dbg::ALWAYS, "Class list for %s is empty, not sending %s to StartD\n", order,
                 order);
        return;
    }
    // Keeps the list alive while the order is built and queued, even if another holder lets go of
    // it meanwhile. The matching release comes after the lock is given up.
    parms->get_ref(fn);
    {
        ReadGuard g(daemon_list_lock, fn);
        // Class orders go to the startd alone; a schedd target ends here too, with a trace line.
        if (target != order_target::STARTD) {
            dprintfx(kParams, "Unknown destination for the %s command \n",
                     drain ? "DRAINCLASS" : "RESUMECLASS");
        } else if (daemons_[DaemonProcess::STARTD]) {
            // The cast gives both arms of the conditional one type, which two pointers to
            // different classes would not have by themselves.
            OutboundTransAction* t = drain ? static_cast<OutboundTransAction*>(new DrainClassCommand(parms))
                                           : new ResumeClassCommand(parms);
            queueToDaemon(DaemonProcess::STARTD, t);
        }
    }
    parms->rel_ref(fn);
}

void Master::sendFlushCommand() {
    // The central manager need not run here: the order always goes.
    ReadGuard g(daemon_list_lock, "void Master::sendFlushCommand()");
    queueNegotiator(new FlushCommand);
}

// Goes to the startd alone, and to nobody when this machine has no record of one.
void Master::sendSuspendCommand() {
    ReadGuard g(daemon_list_lock, "void Master::sendSuspendCommand()");
    if (daemons_[DaemonProcess::STARTD]) queueToDaemon(DaemonProcess::STARTD, new SuspendCommand);
}

// A null record is ignored. Otherwise it is held for the length of the call, as in sendClassOrder.
void Master::sendAcctEventCommand(CtlParms* parms) {
    if (!parms) return;
    parms->get_ref("void Master::sendAcctEventCommand(CtlParms*)");
    {
        ReadGuard g(daemon_list_lock, "void Master::sendAcctEventCommand(CtlParms*)");
        if (daemons_[DaemonProcess::STARTD])
            queueToDaemon(DaemonProcess::STARTD, new AcctEventCommand(parms));
    }
    parms->rel_ref("void Master::sendAcctEventCommand(CtlParms*)");
}

void Master::sendDumplogsCommand() {
    const char* const fn = "void Master::sendDumplogsCommand()";
    if (options_.noDaemons != 0) return;
    // The master's printer keeps no buffer of log lines: there is nothing to
    // write out.
    dprintfx(dbg::ALWAYS, "%s: The logging buffer is disabled.\n", fn);
    ReadGuard g(daemon_list_lock, fn);
    // Each slot gets an order of its own, since queueToDaemon takes over the object it is given.
    // The kbdd and the query helper are left out because no queue reaches them.
    for (int slot : {DaemonProcess::CM, DaemonProcess::SCHEDD, DaemonProcess::STARTD,
                     DaemonProcess::REGION_MGR, DaemonProcess::RESOURCE_MGR})
        if (daemons_[slot]) queueToDaemon(slot, new DumplogsCommand);
}

// Passes the switch on to the daemons, then applies it to the master's own log. The list lock is
// released before logsMutex_ is taken, so the two are never held together here.
int Master::enableLogs(int on) {
    {
        ReadGuard g(daemon_list_lock, "int Master::enableLogs(int)");
        for (int slot : {DaemonProcess::STARTD, DaemonProcess::SCHEDD, DaemonProcess::CM,
                         DaemonProcess::REGION_MGR})
            if (daemons_[slot]) queueToDaemon(slot, new BinaryControlCommand(AllCommands::Logs, on));
    }
    // The answer: whether the master's own log was on before the call.
    std::lock_guard<std::mutex> g(logsMutex_);
    // The return value is the state before the call: switching off a log that is on returns 1, and
    // doing it again returns 0. Asking for the state already in force changes nothing.
    if (logsOn_) {
        if (on == 0) {
            // Printed before printing is disabled, or the line would be lost; for the same reason
            // the resuming line below comes after enablePrint.
            dprintfx(dbg::ALWAYS, "Logs being turned off\n\n--------------------\n\n");
            Printer::defPrinter().disablePrint();
            logsOn_ = false;
        }
        return 1;
    }
    if (on != 0) {
        Printer::defPrinter().enablePrint();
        logsOn_ = true;
        dprintfx(dbg::ALWAYS, "++++++++++++++++++++\n\nResuming logs\n");
    }
    return 0;
}

// The daemons are told in any case; the master's own flag changes only once a cluster
// configuration is loaded.
void Master::enableSavelogs(int on) {
    {
        ReadGuard g(daemon_list_lock, "void Master::enableSavelogs(int)");
        for (int slot : {DaemonProcess::STARTD, DaemonProcess::SCHEDD, DaemonProcess::CM,
                         DaemonProcess::REGION_MGR})
            if (daemons_[slot])
                queueToDaemon(slot, new BinaryControlCommand(AllCommands::SaveLogs, on));
    }
    if (QwConfig::this_cluster == nullptr) return;
    dprintfx(dbg::ALWAYS, on ? "Request received to resume save logs\n"
                             : "Request received to disable save logs\n");
    saveLogs_.store(on != 0);
}

// Accounting is switched in the schedd only; without a schedd record the call does nothing.
void Master::enableAccounting(int on) {
    ReadGuard g(daemon_list_lock, "void Master::enableAccounting(int)");
    if (daemons_[DaemonProcess::SCHEDD])
        queueToDaemon(DaemonProcess::SCHEDD, new BinaryControlCommand(AllCommands::Accounting, on));
}

void Master::enableReservationAccounting(int on) {
    ReadGuard g(daemon_list_lock, "void Master::enableReservationAccounting(int)");
    if (daemons_[DaemonProcess::SCHEDD])
        queueToDaemon(DaemonProcess::SCHEDD,
                      new BinaryControlCommand(AllCommands::ReservationAccounting, on));
}

// Tells each managed daemon that takes orders the protocol version of the named machine. That
// machine is the subject of the message, not its destination: the orders go where queueToDaemon
// sends each slot.
void Master::reset_protocol(const std::string& machine, int version) {
    ReadGuard g(daemon_list_lock, "void Master::reset_protocol(string&, int)");
    for (int slot : {DaemonProcess::CM, DaemonProcess::STARTD, DaemonProcess::SCHEDD,
                     DaemonProcess::RESOURCE_MGR, DaemonProcess::REGION_MGR})
        if (daemons_[slot]) queueToDaemon(slot, new OutProtocolResetCommand(machine, version));
}
