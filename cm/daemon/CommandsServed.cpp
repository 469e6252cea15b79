// What the user commands ask of the daemon (CommandServices) beyond the
// queue operations that cm has of its own.
#include "cm/commands/QueryHandOff.h"
#include "cm/daemon/cm.h"
#include "cm/records/cmStep.h"
#include "cm/scaleacross/ScaleAcrossState.h"
#include "log/Log.h"

void cm::forward_to_main_cluster(const char* command, cmStep* step) {
    if (step) ScaleAcrossState::forwardToMainCluster(command, step->id().str());
}

std::string cm::queryHelperSocket() {
    if (!qryhelper_enabled.load()) return {};
    return commDirectory().str() + "/" + QueryHandOff::SocketFileName;
}
