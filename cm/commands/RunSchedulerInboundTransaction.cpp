/*
 * Lets an administrator trigger one dispatch cycle by hand on a daemon that runs none by timer.
 * The permission is tested before the interval, so an ordinary user gets -7 whatever the interval
 * is.
 */
#include "cm/commands/RunSchedulerInboundTransaction.h"

#include "api/CmdParms.h"
#include "cm/commands/CommandServices.h"
#include "cm/sched/DispatchState.h"
#include "log/Log.h"
#include "stream/QwStream.h"

void RunSchedulerInboundTransaction::do_command() {
    const char* const fn = "virtual void RunSchedulerInboundTransaction::do_command()";
    logReceipt(dbg::PARAMS, nullptr, "RunScheduler");
    Parms<CmdParms> parms = decodeParms<CmdParms>();
    if (!accept(parms.get(),
                qw_format("%s: Error found processing RunSchedulerCommand.\n", fn).c_str()))
        return;
    int answer = 0;
    if (!stream_->isQuernwrightAdministrator()) {
        dprintfx(dbg::ALWAYS, "%s: %s has no permissions to issue RunScheduler command\n", fn,
                 stream_->userName().c_str());
        answer = -7;
    } else if (DispatchState::installed()->dispatch_interval.load() != 0) {
        dprintfx(dbg::ALWAYS, "%s: Negotiator interval must be zero to issue RunScheduler command\n",
                 fn);
        answer = -4;
    }
    // The answer goes out before the cycle is requested, so 0 means that the request was accepted,
    // not that anything has been dispatched.
    reply(answer);
    if (answer != 0) return;
    dprintfx(dbg::DISPATCH, "%s: Posting event to do negotiation.\n", fn);
    services().requestCycle(nullptr);
}
