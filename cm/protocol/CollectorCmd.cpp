/*
 * Takes in what schedds, startds and regional managers report to the central manager and brings
 * the machine records in line with it. Buffered reports go in two stages: an inbound handler reads
 * the raw bytes into a datum, and a local transaction queued on the machine decodes them later
 * through decodeBuffer. The other commands read or act directly in the conversation. Where the
 * Queues lock and a machine lock are held together, Queues is taken first. When machines are lost,
 * a step's downMachines gathers their names until an order is queued to its schedd, and is then
 * emptied.
 */
#include "cm/protocol/CollectorCmd.h"

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <vector>

#include "cm/protocol/MonitorOrders.h"
#include "cm/protocol/ProtocolServices.h"
#include "cm/records/MachineIndex.h"
#include "cm/records/RecordChanges.h"
#include "cm/records/RecordState.h"
#include "cm/records/ServerPathBatch.h"
#include "cm/records/cmMachine.h"
#include "cm/records/cmMachineGroup.h"
#include "cm/records/cmStep.h"
#include "cm/sched/DispatchState.h"
#include "cm/sched/Scheduler.h"
#include "config/ConfigStanza.h"
#include "config/ConfigTypes.h"
#include "config/QwCluster.h"
#include "config/QwConfig.h"
#include "log/Fatal.h"
#include "log/Log.h"
#include "model/FairShare.h"
#include "model/QwAdapterManager.h"
#include "model/QwMCluster.h"
#include "model/QwMachine.h"
#include "stream/QwStream.h"
#include "thread/Clock.h"
#include "thread/NamedLock.h"
#include "thread/Thread.h"
#include "thread/TracedHold.h"
#include "util/Element.h"
#include "util/Vector.h"

namespace {

constexpr uint64_t kBanner = dbg::TIMER;            // the "@@@" lines
// The texts stand in the order requested, acquired, released, and each takes one %s. The machine
// name handed to TracedHold in SendAllAdaptersLocalTransaction::do_command fills it, so a changed
// text must keep exactly that one argument.
const LockTexts kSendAllAdaptersMachineTexts = {
    " LOCK: Requested lock for qwmachine for machine %s in "
    "SendAllAdaptersInboundTransaction::do_command\n",
    " LOCK: Acquired lock for qwmachine for machine %s in "
    "SendAllAdaptersInboundTransaction::do_command\n",
    " LOCK: Released lock for qwmachine for machine %s in "
    "SendAllAdaptersInboundTransaction::do_command\n"};
constexpr uint64_t kBannerAlways = dbg::TIMER | 1;  // the same, also always shown
constexpr uint64_t kOrders = dbg::PARAMS;
constexpr uint64_t kMachineDownTrace = 0x38000;

// Field numbers of the two settings answered to SendAllAdapters.
constexpr int kSpecSchedulerType = 17038;
constexpr int kSpecPreemptionSupport = 17080;

// Gives traces a printable name: a null machine yields an empty string, not a null pointer passed
// to %s.
const char* machineName(Machine* m) {
    return m ? m->name().c_str() : "";
}

// The machine lock with the traces these handlers write.
void lockQwMachine(cmMachine* m, const char* where) {
    dprintfx(dbg::LOCKING, " LOCK: Requested lock for qwmachine for machine %s in %s\n",
             m->name().c_str(), where);
    m->recordLock().p();
    dprintfx(dbg::LOCKING, " LOCK: Acquired lock for qwmachine for machine %s in %s\n",
             m->name().c_str(), where);
}

// Releases before it traces, so the log line is written outside the lock. Callers pass the same
// where as to lockQwMachine, which lets the two traces be paired in the log.
void unlockQwMachine(cmMachine* m, const char* where) {
    m->recordLock().v();
    dprintfx(dbg::LOCKING, " LOCK: Released lock for qwmachine for machine %s in %s\n\n",
             m->name().c_str(), where);
}

// True when this cluster is itself the main cluster of a multicluster. The test for an empty name
// matters: with neither name configured, two empty strings would compare equal and the daemon
// would take itself for the main cluster. With main "a" and local "a" the answer is true, with
// main "a" and local "b" it is false.
bool scaleAcrossMain() {
    QwCluster* c = QwConfig::this_cluster;
    return c && c->multicluster() && !c->main_cluster().empty() &&
           c->main_cluster() == c->local_cluster();
}

// Reads a machine record past: into a scratch record outside the machine
// index, which goes again. Answers the decode's result.
int readMachinePast(QwStream& s) {
    // The reference taken here keeps the scratch record alive through the decode, and rel_ref
    // gives it up on success and failure alike. The result is saved first because the record must
    // not be used after that.
    auto* scratch = new QwMachine;
    scratch->get_ref("readMachinePast");
    Element* target = scratch;
    int ok = Element::route_decode(s, target);
    scratch->rel_ref("readMachinePast");
    return ok;
}

}  // namespace

bool isConfiguredMachine(const std::string& name) {
    return QwConfig::names_machine(name);
}

// Looks the name up in the host lists of the configured clusters: central managers, inbound hosts
// and outbound hosts. The comparison is exact, so a short name does not match a fully qualified
// one. An empty name or a missing configuration answers false.
bool isRemoteClusterMachine(const std::string& name) {
    if (name.empty()) return false;
    QwConfig* cfg = QwConfig::current();
    if (!cfg) return false;
    const char* label = "isRemoteClusterMachine";
    bool known = false;
    if (QwCluster* c = cfg->cluster()) {
        for (const std::string& cluster : c->clusters()) {
            ConfigStanza* st = cfg->stanza(cluster.c_str(), config_type::CLUSTER);
            if (!st) continue;
            if (auto* cs = dynamic_cast<ClusterStanza*>(st)) {
                for (const auto& hosts : {cs->cm_hosts(), cs->inbound_hosts(), cs->outbound_hosts()})
                    for (const std::string& h : hosts)
                        if (h == name) known = true;
            }
            // The stanza's reference is dropped before the loop can be left, so a match does not
            // leak it. The configuration's own reference is likewise released after the loop on
            // both outcomes.
            st->rel_ref(label);
            if (known) break;
        }
    }
    cfg->rel_ref(label);
    return known;
}

// ---------------------------------------------------------------- the base

InboundColTransAction::~InboundColTransAction() = default;

// Null when the conversation has no machine or its machine is not a cmMachine. log_trans_start
// treats that as fatal, which is why the handlers below use the result without a test of their
// own.
cmMachine* InboundColTransAction::cmMachinePeer() const {
    return dynamic_cast<cmMachine*>(machine_);
}

// Runs the base class's start trace, then notes that the peer has been heard from. A
// RemoteScheddReset is the exception: it leaves HEARD_FROM alone and is taken as a sign of life
// from the main cluster instead.
void InboundColTransAction::log_trans_start() {
    TransAction::log_trans_start();
    cmMachine* m = cmMachinePeer();
    // The listener refuses conversations without a machine record, so a
    // handler without one is the daemon's own fault.
    if (!m) QW_FATAL("InboundColTransAction created with qwmachine NULL.");
    const char* const label = "virtual void InboundColTransAction::log_trans_start()";
    if (number() != AllCommands::RemoteScheddReset) {
        m->lockMachine(label);
        m->setFlag(cmMachine::HEARD_FROM);
        m->unlockMachine(label);
        return;
    }
    // The remote reset: the main cluster is evidently up.
    QwMCluster* main = QwMCluster::getMainCluster();
    if (!main) return;
    // The thread is started only while the main cluster is not yet marked UP, so resets that
    // arrive once it is UP start no further one. The reference from getMainCluster is given back
    // below in either case.
    if (!main->flagIsSet(QwMCluster::UP)) ProtocolServices::the().startClusterUpThread(main);
    main->rel_ref(label);
}

// ---------------------------------------------------------------- buffers

datum* receiveReportBuffer(QwStream& stream, const char* failureFormat, const char* machine) {
    // Reads one datum off the connection without looking into it. On success the caller owns the
    // buffer and must hand it to a local transaction or to releaseReportBuffer. On failure the
    // message is logged, the buffer is released here and null comes back, so the caller has only
    // to return. failureFormat must hold a single %s for the machine.
    auto* buffer = new datum;
    stream.decode();
    if (!stream.route(*buffer)) {
        dprintfx(dbg::ALWAYS, failureFormat, machine);
        releaseReportBuffer(buffer);
        return nullptr;
    }
    return buffer;
}

// The bytes are released with free and the holder with delete, matching how each was obtained: the
// stream's decode allocates the bytes, receiveReportBuffer makes the holder with new. A null
// buffer, or one whose bytes are already gone, is accepted.
void releaseReportBuffer(datum* buffer) {
    if (!buffer) return;
    std::free(buffer->data);
    buffer->data = nullptr;
    buffer->size = 0;
    delete buffer;
}

ReportLocalTransaction::ReportLocalTransaction(AllCommands number, cmMachine* machine,
                                               datum* buffer)
    : OutboundTransAction(number, SOCKET_STREAM), machine_(machine), buffer_(buffer) {}

// Covers a transaction that is destroyed without having run, when the bytes are still there. After
// a run decodeBuffer has set data to null, so only the holder remains to be deleted.
ReportLocalTransaction::~ReportLocalTransaction() {
    releaseReportBuffer(buffer_);
}

// Answers 0 whatever the argument, so the transaction is not set up for a second run.
int ReportLocalTransaction::reInit(int) {
    // Its buffer went with the first run.
    return 0;
}

// Runs body over the saved bytes as if they were still arriving from the peer. With no buffer or
// no bytes body is not called and the status becomes 0. Otherwise body itself sets the status
// where it has a failure to report.
void ReportLocalTransaction::decodeBuffer(const std::function<void(QwStream&)>& body) {
    if (!buffer_ || !buffer_->data) {
        setStatus(0);
        return;
    }
    {
        // The stream reads directly from the buffer's memory, so this inner block ends its life
        // before the bytes are freed. The peer version is set before body runs because no live
        // connection is there to supply it, and decoding may depend on the sender's release.
        QwStream s(buffer_, XDR_DECODE);
        if (machine_) s.setPeerVersion(machine_->getLastKnownVersion());
        body(s);
    }
    // The bytes are released once, by this run; the holder goes with the
    // transaction.
    std::free(buffer_->data);
    // Clearing the pointer is what keeps the destructor from freeing the same bytes again.
    buffer_->data = nullptr;
    buffer_->size = 0;
}

// ---------------------------------------------------------------- 19

ScheddInfoInboundTransaction::~ScheddInfoInboundTransaction() = default;

// The handler waits on the network, so it gives up thread control and does not hold up other
// threads meanwhile. What it changes must therefore be guarded by locks of its own.
void ScheddInfoInboundTransaction::set_thread_control() {
    Thread::loseControl();
}

// Queues the report first and answers second. A failed answer is only logged: the report has been
// taken over by then and is still processed.
void ScheddInfoInboundTransaction::do_command() {
    cmMachine* m = cmMachinePeer();
    const char* name = machineName(m);
    datum* buffer =
        receiveReportBuffer(*stream_, "Cannot receive context buffer from schedd at %s\n", name);
    if (!buffer) return;
    dprintfx(kBanner, "@@@ ScheddInfo %s\n", name);
    // From here the local transaction owns the buffer and releases it, so this handler must not
    // touch it again.
    m->queueLocal(new ScheddInfoLocalTransaction(m, buffer));

    // Peers below version 130 get no answer. From 130 on they are sent one integer followed by an
    // end of record, so the limit must match what the schedd waits for.
    if (remoteVersion() < 130) return;
    const char* const fn = "virtual void ScheddInfoInboundTransaction::do_command()";
    // The interval doubles as the on/off switch: with fair share off, 0 is sent whatever interval
    // is configured.
    int value = FairShare::isOn.load() ? FairShare::fair_share_interval.load() : 0;
    dprintfx(dbg::FAIRSHARE, "FAIRSHARE: %s: Send FAIR_SHARE_INTERVAL=%d to %s\n", fn, value, name);
    stream_->encode();
    if (!stream_->route(value)) {
        dprintfx(dbg::ALWAYS, "FAIRSHARE_WARNING: %s: Failed to send ack=%d to %s\n", fn, value,
                 name);
        return;
    }
    if (!stream_->endofrecord(1))
        dprintfx(dbg::ALWAYS, "FAIRSHARE_WARNING: %s: Failed to send endofrecord to %s\n", fn,
                 name);
}

void ScheddInfoLocalTransaction::do_command() {
    decodeBuffer([this](QwStream& s) {
        if (machine_) machine_->scheddInfo(s);
    });
}

// ---------------------------------------------------------------- 20

StartdInfoInboundTransaction::~StartdInfoInboundTransaction() = default;

void StartdInfoInboundTransaction::set_thread_control() {
    Thread::loseControl();
}

// The same hand-over as for ScheddInfo, but with nothing sent back: a buffer that cannot be read
// is logged and the conversation ends.
void StartdInfoInboundTransaction::do_command() {
    cmMachine* m = cmMachinePeer();
    const char* name = machineName(m);
    datum* buffer =
        receiveReportBuffer(*stream_, "Cannot receive context buffer from startd at %s\n", name);
    if (!buffer) return;
    dprintfx(kBanner, "@@@ StartdInfo machine %s\n", name);
    m->queueLocal(new StartdInfoLocalTransaction(m, buffer));
}

void StartdInfoLocalTransaction::set_thread_control() {
    Thread::loseControl();
}

void StartdInfoLocalTransaction::do_command() {
    decodeBuffer([this](QwStream& s) {
        if (machine_) machine_->startdInfo(s);
    });
}

// ---------------------------------------------------------------- 120

SendAllAdaptersInboundTransaction::~SendAllAdaptersInboundTransaction() = default;

void SendAllAdaptersInboundTransaction::set_thread_control() {
    Thread::loseControl();
}

// Queues the adapter report, then answers peers above version 90 with two cluster settings. The
// report is applied even if the answer fails, since it is queued before the first byte goes out.
void SendAllAdaptersInboundTransaction::do_command() {
    cmMachine* m = cmMachinePeer();
    const char* name = machineName(m);
    datum* buffer = receiveReportBuffer(
        *stream_,
        "SendAllAdapters: Cannot receive machine's adapter list buffer from Startd at %s\n", name);
    if (!buffer) return;
    dprintfx(kBanner, "@@@ SendAllAdapters machine %s\n", name);
    m->queueLocal(new SendAllAdaptersLocalTransaction(m, buffer));

    if (remoteVersion() <= 90) return;
    const char* const fn = "virtual void SendAllAdaptersInboundTransaction::do_command()";
    QwCluster* c = QwConfig::this_cluster;
    // Pairs of field number and value, sent in this order. Without a cluster record both values go
    // out as 0, so the peer still receives a complete answer.
    const int settings[2][2] = {
        {kSpecSchedulerType, c ? c->scheduler_type() : 0},
        {kSpecPreemptionSupport, c ? c->preemption_support() : 0},
    };
    stream_->encode();
    for (const auto& setting : settings) {
        int spec = setting[0];
        // On the wire each setting is its field number followed by an integer element. The element
        // is sent only if the number went through, and it is deallocated whether or not its own
        // send succeeded. The first failure ends the answer without the closing marker.
        setStatus(stream_->route(spec));
        if (status()) {
            Element* e = Element::allocate_int(setting[1]);
            setStatus(stream_->route(e));
            e->deallocate();
        }
        if (!status()) {
            dprintfx(dbg::ALWAYS, "%s: Unable to send data (%s).\n", fn,
                     Element::specification_name(setting[0]));
            return;
        }
    }
    // The end marker closes the list of settings and endofrecord then flushes it. Each is tried
    // only if the step before succeeded.
    int end = QW_SPEC_END_OF_CONTEXT;
    setStatus(stream_->route(end));
    if (status()) setStatus(stream_->endofrecord(1));
    if (!status()) dprintfx(dbg::ALWAYS, "%s: Unable to send data.\n", fn);
}

namespace {

// Marks one adapter as not current: the report that follows names the
// adapters that still are.
class NotCurrentAdapters : public AdapterFunctor {
  public:
    int operator()(QwSwitchAdapter* adapter) override {
        if (adapter) adapter->markNotCurrent();
        return 1;
    }
};

}  // namespace

void SendAllAdaptersLocalTransaction::set_thread_control() {
    Thread::loseControl();
}

// Applies an adapter report in mark-and-refresh fashion: the adapters on record are marked not
// current, then the report is decoded into the same machine record. An adapter the report leaves
// out thus stays marked and is recognised as gone.
void SendAllAdaptersLocalTransaction::do_command() {
    const char* const fn = "virtual void SendAllAdaptersLocalTransaction::do_command()";
    cmMachine* m = machine_;
    if (!m) {
        setStatus(0);
        return;
    }
    decodeBuffer([&](QwStream& s) {
        NotCurrentAdapters notCurrent;
        dprintfx(kOrders, "Got SendAllAdapters command from %s\n", m->name().c_str());
        // A report batch holds the server path already.
        std::optional<ReadGuard> serverpath;
        // The server path is locked ahead of the machine record, and the record ahead of its
        // group. Taking the lock again inside a batch that already holds it is avoided by leaving
        // the optional empty.
        if (!ServerPathBatch::active()) serverpath.emplace(MachineIndex::the().serverpath.lock(), fn);
        // The report is read into the record: its traces name a copy.
        const string machineName = m->name();
        TracedHold held(m->recordLock(), HoldMode::EXCLUSIVE, kSendAllAdaptersMachineTexts,
                        machineName.c_str());
        // The group lock is held just for setPending and is released at the end of this block,
        // before the longer decode. A machine without a group skips the step.
        if (cmMachineGroup* g = m->getMachineGroup()) {
            TracedHold group(g->lock(), HoldMode::EXCLUSIVE, cmMachineGroup::kLockTexts, fn,
                             static_cast<void*>(g));
            g->setPending(m);
        }
        // This must come before the decode: marked afterwards, the adapters just reported would
        // lose their current state again. A MANAGER adapter also has switch adapters beneath it,
        // which traverse reaches with the functor.
        for (QwAdapter* a : m->adapters().records()) {
            a->markNotCurrent();
            if (a->isType(adapter_kind::MANAGER))
                static_cast<QwAdapterManager*>(a)->traverse(notCurrent);
        }
        Element* target = m;
        setStatus(Element::route_decode(s, target));
        if (!status())
            dprintfx(dbg::ALWAYS,
                     "SendAllAdaptersInboundTransaction::do_command: Error receiving machine "
                     "context from Startd at %s\n",
                     m->name().c_str());
        // Evaluated after a failed decode too, since part of the record may already have been read
        // in. The change is announced only for a nonzero result, while the machine lock is still
        // held.
        if (m->evalMachineStatus() != 0) RecordChanges::tell().machineChanged(m);
    });
}

// ---------------------------------------------------------------- 206

HeartbeatStatusInboundTransaction::~HeartbeatStatusInboundTransaction() = default;

void HeartbeatStatusInboundTransaction::set_thread_control() {
    Thread::loseControl();
}

// Unlike the two info reports, this one is acknowledged before it is queued. If the
// acknowledgement fails the report is dropped, so the buffer has to be released here: no local
// transaction has taken it over.
void HeartbeatStatusInboundTransaction::do_command() {
    cmMachine* m = cmMachinePeer();
    const char* name = machineName(m);
    dprintfx(kBanner, "@@@ Heartbeat status from regional manager %s\n", name);
    datum* buffer = receiveReportBuffer(*stream_,
                                        "HeartbeatStatusInboundTransaction: Cannot receive machine "
                                        "context buffer from regional manager at %s\n",
                                        name);
    if (!buffer) return;
    // Cleared so that the number in the message below does not come from an earlier call.
    errno = 0;
    if (!send_ack(1)) {
        dprintfx(dbg::ALWAYS,
                 "Could not send ack after receiving heartbeat status data, errno=%d.\n", errno);
        releaseReportBuffer(buffer);
        return;
    }
    m->queueLocal(new HeartbeatStatusLocalTransaction(m, buffer));
}

void HeartbeatStatusLocalTransaction::set_thread_control() {
    Thread::loseControl();
}

// Walks a regional manager's report: a count, then for each entry a machine name followed by that
// machine's record. Entries take effect one by one, so a decode error ends the walk but leaves the
// machines before it updated.
void HeartbeatStatusLocalTransaction::do_command() {
    const char* const fn = "virtual void HeartbeatStatusLocalTransaction::do_command()";
    const char* const queuesLabel = "HeartbeatStatusLocalTransaction";
    const char* R = machineName(machine_);
    // Without installed services the report is dropped with status 0, before the record and
    // dispatch state are looked up. The destructor then frees the untouched buffer.
    if (!ProtocolServices::installed()) {
        setStatus(0);
        return;
    }
    RecordState* records = &RecordState::the();
    DispatchState* dispatch = &DispatchState::the();
    dprintfx(kBanner, "@@@ Heartbeat status local transaction %s\n", R);
    decodeBuffer([&](QwStream& s) {
        int n = 0;
        // The bound is applied as the count is read, so an oversized one fails here and does not
        // drive the loop. A count of 0 is valid and simply changes nothing.
        if (!s.routeCount(n, kMaxHeartbeatMachines)) {
            dprintfx(dbg::ALWAYS,
                     "HeartbeatStatusInboundTransaction: Failed to decode number of machines from "
                     "regional manager at %s.\n",
                     R);
            setStatus(0);
            return;
        }
        dprintfx(dbg::ALWAYS,
                 "HeartbeatStatusLocalTransaction: Routed machine count(%d) from regional manager "
                 "at %s.\n",
                 n, R);
        for (int i = 0; i < n; ++i) {
            string name;
            if (!s.route(name)) {
                dprintfx(dbg::ALWAYS,
                         "HeartbeatStatusLocalTransaction: Failed to extract machine name(%d) from "
                         "buffer.\n",
                         i);
                setStatus(0);
                return;
            }
            // The lookup hands over a reference, which every way out of this iteration has to give
            // back. A record that is found but is not a cmMachine is treated like an unknown
            // machine.
            Machine* found = Machine::find_machine(name.c_str(), 1);
            auto* mach = dynamic_cast<cmMachine*>(found);
            if (!mach) {
                // A machine this daemon has no record of: its record is read
                // past so that the next entry can be read.
                if (found) found->rel_ref(fn);
                dprintfx(dbg::ALWAYS,
                         "HeartbeatStatusLocalTransaction: No machine record for %s (entry %d from "
                         "regional manager %s); entry skipped.\n",
                         name.c_str(), i, R);
                // If even the skipping fails, the position of the next entry is lost, so the whole
                // walk stops.
                if (!readMachinePast(s)) {
                    dprintfx(dbg::ALWAYS,
                             "HeartbeatStatusLocalTransaction: Failed to buffer machine context %d "
                             "from regional manager %s. Number of machines %d\n",
                             i, R, n);
                    setStatus(0);
                    return;
                }
                continue;
            }
            dprintfx(kBanner, "@@@ Heartbeat status for machine %s\n", mach->name().c_str());
            // Held over the decode and the evaluation, so that no other holder of this lock sees a
            // half-read record or a state between the two.
            mach->lockMachine(fn);
            Element* target = mach;
            if (!Element::route_decode(s, target)) {
                dprintfx(
                    dbg::ALWAYS,
                    "HeartbeatStatusLocalTransaction: Failed to buffer machine context %d from "
                    "regional manager %s. Number of machines %d\n",
                    i, R, n);
                mach->unlockMachine(fn);
                mach->rel_ref(fn);
                setStatus(0);
                return;
            }
            bool wentDown = false;
            int change = mach->evalMachineStatus();
            // The scheduler hears of any nonzero change, whereas the time stamp and the shutdown
            // handling below need the value 2.
            if (change != 0 && dispatch->scheduler) dispatch->scheduler->inform_changes(mach);
            if (change == 2) {
                mach->changed_time = Clock::now();
                if (!mach->flagIsSet(cmMachine::STARTD_UP)) {
                    dprintfx(dbg::ALWAYS, "Startd machine %s is down now.\n", mach->name().c_str());
                    mach->set_startd_running(0);
                    mach->set_startd_state("Down");
                    mach->update_serverpath();
                    wentDown = true;
                }
            }
            // Released before the Queues lock is requested. Asking for Queues with the machine
            // lock held would reverse the order used by the reset and shutdown commands and could
            // deadlock with them. The outcome is carried across the gap in wentDown.
            mach->unlockMachine(fn);

            if (wentDown) {
                records->lockQueues(queuesLabel);
                std::vector<cmStep*> affected;
                mach->lockMachine(fn);
                // The walk uses the list's own cursor, so the machine lock must stay held until it
                // ends. Orders are queued afterwards, from the affected list.
                for (cmStep* st = mach->machine_steps.locate_first(); st;
                     st = mach->machine_steps.locate_next()) {
                    st->downMachines.insert(mach->name());
                    cmMachine* schedd = st->scheddMachine;
                    if (schedd && schedd->flagIsSet(cmMachine::SCHEDD_UP))
                        mach->setFlag(cmMachine::VERIFY_STARTD);
                    // A size of 1 after the insert means this is the first name gathered, so the
                    // step is listed once. The reference keeps it alive after the machine lock is
                    // released.
                    if (st->downMachines.size() == 1) {
                        st->get_ref(fn);
                        affected.push_back(st);
                    }
                }
                mach->unlockMachine(fn);
                for (cmStep* st : affected) {
                    cmMachine* schedd = st->scheddMachine;
                    if (schedd && schedd->flagIsSet(cmMachine::SCHEDD_UP)) {
                        Vector<string> names(st->downMachines);
                        schedd->queueSchedd(new MachineDownCommand(st, names));
                        dprintfx(kMachineDownTrace,
                                 "Queued command MachineMayBeDown for step %s to %s\n",
                                 st->id().c_str(), schedd->name().c_str());
                    }
                    // Emptied whether or not an order was queued. A name left behind would make
                    // the next loss bring the size to 2, and the step would then not be listed at
                    // all.
                    st->downMachines.clear();
                    st->rel_ref(fn);
                }
                records->unlockQueues(queuesLabel);
            }
            dprintfx(dbg::ALWAYS,
                     "HeartbeatStatusLocalTransaction: Routed machine context for %s.\n",
                     mach->name().c_str());
            mach->rel_ref(fn);
        }
    });
}

// ---------------------------------------------------------------- 23

ScheddInfoCommand::~ScheddInfoCommand() = default;

// Decodes straight from the live connection, with no buffer and no queued transaction, so the
// result is known at once and becomes the status as 1 or 0.
void ScheddInfoCommand::do_command() {
    cmMachine* m = cmMachinePeer();
    dprintfx(kBanner, "@@@ ScheddInfo  machine %s\n", machineName(m));
    setStatus(m->scheddInfo(*stream_) ? 1 : 0);
}

// ---------------------------------------------------------------- 22, 180

ScheddResetCommand::~ScheddResetCommand() = default;

// Handles the local and the remote reset together; number() tells them apart. Both reset the
// schedd's state under the Queues and machine locks, but only the local one marks the schedd
// connected.
void ScheddResetCommand::do_command() {
    const char* const where = "ScheddResetCommand::do_command";
    cmMachine* m = cmMachinePeer();
    const bool remote = number() == AllCommands::RemoteScheddReset;
    const char* label = remote ? "RemoteSendAllJobsCmd" : "ScheddReset";
    dprintfx(kOrders, "Got %s command from %s\n", label, machineName(m));
    dprintfx(kBanner, "@@@ %s machine %s\n", label, machineName(m));
    // The main cluster's central manager is not meant to receive the remote form, so it logs the
    // likely configuration error and leaves the record unchanged.
    if (remote && scaleAcrossMain()) {
        dprintfx(dbg::ALWAYS,
                 "The scale-across main CM unexpectedly received the %s command from %s. There is "
                 "likely to be an error in the QW configuration. The transaction is ignored.\n",
                 label, machineName(m));
        return;
    }
    // A fenced schedd is turned away before any lock is taken, so its state and connection mark
    // stay as they are.
    if (m->scheddFenced()) {
        dprintfx(dbg::ALWAYS, "ScheddReset command for \"%s\" discarded. Schedd has been fenced.\n",
                 machineName(m));
        return;
    }
    RecordState& records = RecordState::the();
    records.lockQueues(where);
    lockQwMachine(m, where);
    m->set_schedd_state(0);
    if (!remote) m->set_connected(1);
    // Runs after the state and connection fields are set, and receives the transaction number so
    // that it can distinguish the two kinds of reset.
    m->schedd_reset(number());
    records.unlockQueues(where);
    unlockQwMachine(m, where);
}

// ---------------------------------------------------------------- 24

ScheddShutdownCommand::~ScheddShutdownCommand() = default;

void ScheddShutdownCommand::do_command() {
    const char* const where = "ScheddShutdownCommand::do_command";
    cmMachine* m = cmMachinePeer();
    dprintfx(kBannerAlways, "@@@ ScheddShutdown machine %s\n", machineName(m));
    RecordState& records = RecordState::the();
    records.lockQueues(where);
    lockQwMachine(m, where);
    m->changed_time = Clock::now();
    m->set_connected(0);
    // A schedd not marked up skips schedd_down; only its change time and connection mark are
    // updated.
    if (m->flagIsSet(cmMachine::SCHEDD_UP)) m->schedd_down();
    records.unlockQueues(where);
    unlockQwMachine(m, where);
}

// ---------------------------------------------------------------- 27

StartdShutdownCommand::~StartdShutdownCommand() = default;

// Puts the startd in the same "Down" state as a heartbeat that finds it lost, but queues no orders
// for its steps. It works on the machine record alone and so takes no Queues lock.
void StartdShutdownCommand::do_command() {
    const char* const where = "StartdShutdownCommand::do_command";
    cmMachine* m = cmMachinePeer();
    dprintfx(kBannerAlways, "@@@ StartdShutdown machine %s\n", machineName(m));
    lockQwMachine(m, where);
    m->changed_time = Clock::now();
    m->set_startd_running(0);
    m->clearFlag(cmMachine::STARTD_UP);
    m->set_startd_state("Down");
    // Comes after the flag and state are changed, so that the server path is refreshed from the
    // new values, and still under the machine lock.
    m->update_serverpath();
    unlockQwMachine(m, where);
}

// ---------------------------------------------------------------- 169

SendCMDaemonsRunsHereInboundTransaction::~SendCMDaemonsRunsHereInboundTransaction() = default;

// Reads two integers, startd first and schedd second, and stores them in the peer's machine
// record. A failed read is logged and does not stop the handler: -1 is then passed to that setter.
// The final status is that of the second read.
void SendCMDaemonsRunsHereInboundTransaction::do_command() {
    const char* const fn = "virtual void SendCMDaemonsRunsHereInboundTransaction::do_command()";
    const char* peer = machineName(machine_);
    dprintfx(kBanner, "@@@ SendDaemonsRunsHere\n");
    int startd = -1;
    int schedd = -1;
    stream_->decode();
    // A value that cannot be read stays -1.
    int value = -1;
    setStatus(stream_->route(value));
    if (status())
        startd = value;
    else
        dprintfx(dbg::ALWAYS, "Could not receive startd_runs_here from %s\n", peer);
    value = -1;
    setStatus(stream_->route(value));
    if (status())
        schedd = value;
    else
        dprintfx(dbg::ALWAYS, "Could not receive schedd_runs_here from %s\n", peer);

    // The record is looked up anew by name and comes with its own reference, released on both
    // paths below.
    Machine* found = Machine::find_machine(peer, 1);
    auto* m = dynamic_cast<QwMachine*>(found);
    if (!m) {
        if (found) found->rel_ref(fn);
        dprintfx(dbg::ALWAYS, "Cannot find machine %s to set startd/schedd runs here!\n", peer);
        return;
    }
    m->lockMachine(fn);
    // The setters mark the field changed only when the value differs.
    m->set_startd_runs_here(startd);
    m->set_schedd_runs_here(schedd);
    m->unlockMachine(fn);
    m->rel_ref(fn);
}

// ---------------------------------------------------------------- 21

CleanMachCommand::~CleanMachCommand() {
    // Placed in the destructor so that the negotiator thread is woken however the command ended, a
    // routing error included. The test covers the case where no services are installed.
    if (ProtocolServices* services = ProtocolServices::installed()) services->tapNegotiatorThread();
}

// Takes a list of machine names, marks those machines down and tells the schedds of the affected
// steps. The Queues lock is held from the first machine to the last order, so the gathered names
// cannot be disturbed in between by another holder.
void CleanMachCommand::do_command() {
    const char* const fn = "virtual void CleanMachCommand::do_command()";
    const char* const queuesLabel = "CleanMachCommand";
    dprintfx(dbg::ALWAYS, "Got CleanMach command\n");
    dprintfx(kBanner, "@@@ CleanMachCmd\n");
    RecordState* records = &RecordState::the();

    Vector<string> names(0, 5);
    {
        stream_->decode();
        // The names travel as one array of strings; a bound keeps a peer
        // from making the daemon hold more names than it has machines for.
        int savedCount = stream_->maxCount();
        // Only ever lowers the stream's limit. The saved value is put back right after the decode,
        // before any return, so the bound does not carry over to later reads.
        if (savedCount > kMaxCleanMachNames) stream_->setMaxCount(kMaxCleanMachNames);
        // Starts out null so that the decode supplies the element. This function then owns it and
        // discards it once the names are copied out.
        Element* e = nullptr;
        int ok = Element::route_decode(*stream_, e);
        stream_->setMaxCount(savedCount);
        setStatus(ok);
        if (!ok || !e) {
            dprintfx(dbg::ALWAYS, "CleanMachCommand: routing error\n");
            setStatus(0);
            return;
        }
        // Fails when the peer sent an element that cannot be turned into strings. The element is
        // discarded before the result is tested, so neither path leaks it.
        int converted = e->to_vector(names);
        Element::discard(e);
        if (!converted) {
            dprintfx(dbg::ALWAYS, "CleanMachCommand: routing error\n");
            setStatus(0);
            return;
        }
    }
    dprintfx(kOrders, "CleanMachCommand: number of machines to check = %d\n", names.size());

    records->lockQueues(queuesLabel);
    std::vector<cmStep*> toBeAdded;
    for (int i = 0; i < names.size(); ++i) {
        Machine* found = Machine::find_machine(names[i].c_str(), 1);
        auto* m = dynamic_cast<cmMachine*>(found);
        if (!m) {
            if (found) found->rel_ref(fn);
            dprintfx(dbg::ALWAYS, "Machine %s not found\n", names[i].c_str());
            continue;
        }
        m->lockMachine(fn);
        dprintfx(kOrders, "CleanMachCommand: checking machine =%s with %d steps running\n",
                 m->name().c_str(), m->machine_steps.count());
        // Steps are gathered only from a machine whose startd is still marked up. This happens
        // before machine_down changes the record.
        if (m->flagIsSet(cmMachine::STARTD_UP)) {
            for (cmStep* st = m->machine_steps.locate_first(); st;
                 st = m->machine_steps.locate_next()) {
                st->downMachines.insert(m->name());
                cmMachine* schedd = st->scheddMachine;
                if (schedd && schedd->flagIsSet(cmMachine::SCHEDD_UP))
                    m->setFlag(cmMachine::VERIFY_STARTD);
                // Take a step running on a and b, both named, with no names gathered yet. At a the
                // size becomes 1 and the step is listed with one reference; at b it becomes 2 and
                // the step is not listed again. The loop below then queues one order carrying both
                // names.
                if (st->downMachines.size() == 1) {
                    st->get_ref(fn);
                    toBeAdded.push_back(st);
                    dprintfx(dbg::ALWAYS, "cm_step %s added to to_be_added_steps, mode %d\n",
                             st->id().c_str(), st->mode());
                }
            }
        }
        // Reached for every cmMachine found, including one whose startd was not marked up.
        m->machine_down();
        m->unlockMachine(fn);
        m->rel_ref(fn);
    }
    // Runs only after all names are handled, so each order lists the full set of lost machines. A
    // step whose schedd is missing or down gets no order, but its names and reference are still
    // cleared.
    for (cmStep* st : toBeAdded) {
        cmMachine* schedd = st->scheddMachine;
        if (schedd && schedd->flagIsSet(cmMachine::SCHEDD_UP)) {
            Vector<string> copy(st->downMachines);
            schedd->queueSchedd(new MachineDownCommand(st, copy));
            dprintfx(dbg::ALWAYS, "Queued MachineDownCommand for step %s to %s\n", st->id().c_str(),
                     schedd->name().c_str());
        }
        st->downMachines.clear();
        st->rel_ref(fn);
    }
    toBeAdded.clear();
    records->unlockQueues(queuesLabel);
}
