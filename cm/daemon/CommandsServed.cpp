// What the user commands ask of the daemon (CommandServices) beyond the
// queue operations that cm has of its own.
#include "cm/commands/QueryHandOff.h"
#include "cm/daemon/cm.h"
#include "cm/records/cmStep.h"
#include "log/Log.h"

void cm::forward_to_main_cluster(const char* command, cmStep* step) {
    // The hand-over to a main cluster comes with the scale-across support;
    // until then the step is left as it is, and that is said.
    dprintfx(dbg::ALWAYS,
             "%s for step %s is not forwarded: this central manager cannot reach the step's "
             "main cluster.\n",
             command, step ? step->id().c_str() : "");
}

std::string cm::queryHelperSocket() {
    if (!qryhelper_enabled.load()) return {};
    return commDirectory().str() + "/" + QueryHandOff::SocketFileName;
}
