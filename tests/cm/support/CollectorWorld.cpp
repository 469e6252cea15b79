/*
 * Runs command table handlers of the daemon over a socket pair on the calling thread and lets a
 * test watch the orders that result. The constructor builds the admission world and scripts the
 * replies of the captured queues, so orders complete without a real peer. Tests then run handlers,
 * wait for local queues or captured orders, and compare what was sent. Steps handed out carry a
 * reference that the destructor gives back before the admission world goes.
 */
#include "cm/support/CollectorWorld.h"

#include <sys/socket.h>

#include <chrono>

#include "cm/daemon/CmCommandTable.h"
#include "cm/daemon/cm.h"
#include "cm/protocol/CollectorCmd.h"
#include "cm/records/cmMachine.h"
#include "cm/records/cmStep.h"
#include "peers/SimJobs.h"
#include "peers/SimSchedd.h"
#include "stream/FileDesc.h"
#include "stream/Socket.h"
#include "trans/MachineQueue.h"

namespace colltest {

std::string machineStanzas() {
    std::string s;
    // Every machine of the world speaks from this host's loopback address.
    for (const char* n : {"node01", "node02", "node03", "node04", "schedd1"})
        s += std::string(n) + ": type = machine\n    address = 127.0.0.1\n";
    return s;
}

CollectorWorld::CollectorWorld(const std::string& globals, const std::string& extraStanzas,
                               int scheduler)
    : adm_(std::make_unique<admtest::AdmissionWorld>(
          scheduler, globals, steptest::standardStanzas() + machineStanzas() + extraStanzas)) {
    adm_->capture().setScript([](const CapturedTransaction& t) {
        QueueCapture::Reply r;
        // The send-all order reads a job list: none.
        if (t.number == AllCommands::SendAllJobs || t.number == AllCommands::RemoteSendAllJobs)
            r.bytes = qwpeers::jobNewBytes(std::vector<qwpeers::SimJob>{});
        // The reservation exchange of a schedd that holds none.
        else if (t.number == AllCommands::SendAllReservations)
            r.bytes = qwpeers::SimSchedd::reservationsRecord({});
        else
            r.bytes = QueueCapture::ack(1);
        return r;
    });
    // The delays are process-wide. Short ones let a test see repeated attempts quickly, and the
    // destructor sets longer ones again.
    MachineQueue::setRetryDelays(10, 10);
    // The world's schedd starts down, as a daemon that never heard of it.
    cmMachine* s = schedd();
    s->clearFlag(cmMachine::SCHEDD_UP | cmMachine::CONNECTED);
}

CollectorWorld::~CollectorWorld() {
    // Work still waiting in a local queue could touch this world's daemon, so the queues are
    // drained before anything is released. name("") gives the prefix with its dash: for a prefix
    // "w1" it is "w1-", which matches "w1-schedd" but not "w10-schedd".
    Machine::forEach([&](Machine& m) {
        if (m.name().str().rfind(name(""), 0) == 0) m.queue(QueueKind::Local).waitIdle(10000);
    });
    for (cmStep* s : handedOut_) s->rel_ref("CollectorWorld");
    handedOut_.clear();
    adm_.reset();
    MachineQueue::setRetryDelays(1000, 60000);
}

cm& CollectorWorld::daemon() {
    return adm_->daemon();
}

QueueCapture& CollectorWorld::capture() {
    return adm_->capture();
}

cmMachine* CollectorWorld::machine(const std::string& n) {
    return adm_->machine(n);
}

HandlerRun CollectorWorld::run(cmMachine* from, AllCommands number, const std::string& payload,
                               int version) {
    return runWith(from, nullptr, number, payload, version);
}

HandlerRun CollectorWorld::runAs(const ConnectionIdentity& as, AllCommands number,
                                 const std::string& payload) {
    return runWith(nullptr, &as, number, payload, 212);
}

// The payload is written and the sending side shut before the handler starts, so a handler that
// reads past the payload meets end of data instead of waiting. The result stays -1, with an empty
// reply, when the socket pair cannot be made or the number has no table entry.
HandlerRun CollectorWorld::runWith(cmMachine* from, const ConnectionIdentity* as,
                                   AllCommands number, const std::string& payload, int version) {
    HandlerRun out;
    std::unique_ptr<FileDesc> mine, peer;
    if (!Socket::pair(mine, peer)) return out;
    if (!payload.empty()) peer->write(payload.data(), static_cast<int>(payload.size()));
    ::shutdown(peer->fd(), SHUT_WR);
    const CmCommand* command = findCmCommand(number);
    if (!command) return out;
    if (from) from->setLastKnownVersion(version);
    {
        // The stream owns the handler's end of the pair and goes with this block, so the reading
        // loop below can run to end of data rather than to its timeout.
        QwStream s(std::move(mine), XDR_DECODE);
        s.setRouteFlag(QwStream::makeRouteFlag(number_of(number)));
        s.setPeerVersion(version);
        s.setTimeout(5);
        if (as) s.setIdentity(*as);
        out.result = command->run(s, from, nullptr);
    }
    peer->setTimeout(5000);
    char buf[4096];
    for (;;) {
        int got = peer->read(buf, sizeof buf);
        if (got <= 0) break;
        out.reply.append(buf, static_cast<size_t>(got));
    }
    return out;
}

bool CollectorWorld::waitLocal(cmMachine* m, int64_t timeoutMs) {
    return m->queue(QueueKind::Local).waitIdle(timeoutMs);
}

bool CollectorWorld::waitOrders(size_t n, int64_t timeoutMs) {
    return capture().waitFor(n, timeoutMs);
}

// Repeated attempts count too, unlike in orderNumbers, so a count of 2 can be met by one order
// tried twice.
bool CollectorWorld::waitOrder(AllCommands number, const std::string& n, size_t count,
                               int64_t timeoutMs) {
    const std::string target = name(n);
    auto seen = [&] {
        size_t k = 0;
        for (const CapturedTransaction& t : capture().records())
            if (t.number == number && t.target == target) ++k;
        return k >= count;
    };
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!seen()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        // Sleeps until one more record arrives or 50 ms pass. The short limit covers a record that
        // came in between the check and the call to size(), which would otherwise be waited for in
        // vain.
        capture().waitFor(capture().size() + 1, 50);
    }
    return true;
}

std::vector<AllCommands> CollectorWorld::orderNumbers(const std::string& n) const {
    std::vector<AllCommands> numbers;
    const std::string target = name(n);
    for (const CapturedTransaction& t : adm_->capture().records())
        if (t.target == target && t.attempt == 1) numbers.push_back(t.number);
    return numbers;
}

std::vector<cmStep*> CollectorWorld::scheddSteps(const std::vector<int>& states, int jobNumber) {
    cmMachine* s = schedd();
    // Read before the admission, which may change the flags; they are put back at the end.
    const int flags = s->state_flags();
    std::vector<qwpeers::SimStep> steps(states.size());
    for (size_t i = 0; i < steps.size(); ++i) steps[i].name = "s" + std::to_string(i);
    qwpeers::SimJob job = adm_->job(jobNumber, steps);
    adm_->jobNew({job});
    adm_->admit();
    std::vector<cmStep*> out;
    for (size_t i = 0; i < states.size(); ++i) {
        cmStep* st = adm_->step(job.stepId(static_cast<int>(i)));
        // A step that is not found is skipped, so the result can be shorter than states.
        if (!st) continue;
        // Held to the world's end: a step moved to Terminated leaves the
        // indexes, and the test still reads it.
        st->get_ref("CollectorWorld");
        handedOut_.push_back(st);
        const int state = states[i];
        if (state != 0) {
            // State 0 leaves the step as admission left it. Of the others, the four named here
            // move without a machine and with time 0; the rest go to "exec" with dispatch time
            // 100. For {0, HOLD}, the first step is not moved and the second moves with a null
            // machine.
            const bool needsMachine = state != Step::HOLD && state != Step::TERMINATED &&
                                      state != Step::NOTQUEUED && state != Step::DEFERRED;
            adm_->move(st, state, needsMachine ? machine("exec") : nullptr, needsMachine ? 100 : 0);
        }
        out.push_back(st);
    }
    // The schedd's flags as they were before the admission wanted it up.
    s->clearFlag(cmMachine::SCHEDD_UP | cmMachine::CONNECTED);
    // Both bits are cleared first because setFlag only adds: if just SCHEDD_UP was set before,
    // CONNECTED must not remain.
    s->setFlag(flags & (cmMachine::SCHEDD_UP | cmMachine::CONNECTED));
    return out;
}

}  // namespace colltest
