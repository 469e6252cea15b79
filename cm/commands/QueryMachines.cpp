/*
 * Collects cmMachine records in router_ and then lets the router send them, asking a callback
 * about each machine. Named hosts are tested with listable while they are collected, under the
 * machine's shared lock; for a query of all machines that test waits until sending. The ending
 * integer follows only when the router reports success, and its result becomes the status.
 */
#include "cm/commands/QueryMachines.h"

#include <memory>

#include "api/CmdParms.h"
#include "cm/commands/QueryAnswer.h"
#include "cm/records/cmMachine.h"
#include "log/Log.h"
#include "stream/QwStream.h"
#include "thread/Thread.h"

namespace {
constexpr const char* kFn = "virtual void QueryMachines::do_command()";
constexpr RouteFlag_t kMachineRoute = cmMachine::kMachineQueryRoute;
}  // namespace

QueryMachines::~QueryMachines() = default;

void QueryMachines::set_thread_control() {
    Thread::loseControl();
}

// A provisioning node number above 0 is enough by itself, even for a machine that is not current
// or was never heard from.
bool QueryMachines::listable(cmMachine& m) {
    return (m.isCurrent() && m.flagIsSet(cmMachine::HEARD_FROM)) || m.get_provision_node() > 0;
}

void QueryMachines::do_command() {
    dprintfx(dbg::PARAMS, "Got Query machines command\n");
    dprintfx(dbg::TIMER, "@@@ QueryMachines\n");
    std::unique_ptr<QueryParms, query_answer::Discard> parms(query_answer::decodeQueryParms(*stream_));
    // Without parameters the method stops before it encodes anything, so neither machines nor an
    // ending integer are sent from here.
    if (!parms) {
        dprintfx(dbg::ALWAYS, "QueryMachines cannot receive QueryParms.\n");
        setStatus(0);
        return;
    }
    const int flags = parms->flags();
    stream_->setRouteFlag(kMachineRoute);
    stream_->encode();

    if (flags & QueryParms::ALL) {
        allMachines_ = 1;
        Machine::forEach([&](Machine& m) {
            if (auto* cmm = dynamic_cast<cmMachine*>(&m)) router_.addHost(cmm);
        });
    } else if (!(flags & QueryParms::BY_HOSTS)) {
        // An unknown type is only logged: no host is added, and control still goes on to the
        // routing and the ending integer below.
        dprintfx(dbg::ALWAYS, "Unknown query machines command type\n");
    } else {
        Vector<string>& hosts = parms->hosts();
        for (int i = 0; i < hosts.size(); ++i) {
            Machine* found = Machine::find_machine(hosts[i].c_str(), 1);
            auto* m = dynamic_cast<cmMachine*>(found);
            if (m) {
                dprintfx(dbg::LOCKING, "%s: Requesting shared lock for machine %s.\n", kFn,
                         m->name().c_str());
                m->lockMachineRead(kFn);
                dprintfx(dbg::LOCKING, "%s: Acquired shared lock for machine %s.\n", kFn,
                         m->name().c_str());
                if (listable(*m)) router_.addHost(m);
                m->unlockMachine(kFn);
                dprintfx(dbg::LOCKING, "%s: Released lock for machine %s.\n", kFn,
                         m->name().c_str());
            }
            // The lookup's reference is given back even when the machine is not a cmMachine, and
            // only after the unlock, because m and found are the same object.
            if (found) found->rel_ref(kFn);
        }
    }

    // With the flag ALL alone, only the machines a query lists are sent.
    auto send = [&](QwMachine& m) {
        auto* cmm = dynamic_cast<cmMachine*>(&m);
        // The comparison is with the whole flag word: with flags 0x41 (ALL and BY_HOSTS) every
        // cmMachine is collected, the host list is ignored and this test lets all of them through.
        return flags != QueryParms::ALL || (cmm && listable(*cmm));
    };
    if (!router_.route_machines(*stream_, send)) {
        dprintfx(dbg::ALWAYS, "QueryMachines cannot send machine data.\n");
        stream_->setRouteFlag(0);
        setStatus(0);
        return;
    }
    setStatus(query_answer::sendEndingInteger(*stream_));
    stream_->setRouteFlag(0);
}
