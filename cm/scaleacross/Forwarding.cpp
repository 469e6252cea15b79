// A user's cancel or hold of a step that another cluster distributed here is
// the main cluster's to carry out: it is handed on by running the command
// against that cluster.
#include <sys/wait.h>

#include <csignal>

#include "cm/scaleacross/ScaleAcrossState.h"
#include "config/QwCluster.h"
#include "config/QwConfig.h"
#include "log/Log.h"
#include "model/QwMCluster.h"
#include "thread/Process.h"

namespace {
constexpr long kDetail = 0x20000;
// Bounds each of the two waits on the child, so a command that has to be killed can hold the
// caller for up to twice this time.
constexpr int64_t kCommandMs = 60000;
}  // namespace

// Answers true only when the child has ended with exit status 0. An empty bin directory, a missing
// cluster record, a failed spawn, an end by signal or a child still running all give false.
bool ScaleAcrossState::forwardToMainCluster(const char* command, const std::string& stepId) {
    QwCluster* c = QwConfig::this_cluster;
    const std::string bin = c ? c->bin_dir() : std::string();
    if (bin.empty()) {
        dprintfx(dbg::ALWAYS, "BIN is empty.\n");
        return false;
    }
    dprintfx(kDetail, "SA: %s scale across step %s.\n", command, stepId.c_str());
    QwMCluster* main = configured() ? QwMCluster::getMainCluster() : nullptr;
    QwMCluster* own = QwMCluster::getMCluster();
    bool ok = false;
    if (main && own) {
        const std::string name = main->name().str();
        dprintfx(kDetail,
                 "SA: This is not the main cluster. will forward this command for scale across "
                 "step %s to the main cluster %s. \n",
                 stepId.c_str(), name.c_str());
        const std::string path = bin + "/" + command;
        dprintfx(dbg::ALWAYS, "SA: Generated cmd is %s -X %s %s\n", path.c_str(), name.c_str(),
                 stepId.c_str());
        Process p;
        if (p.spawnv(nullptr, -1, nullptr, path, {command, "-X", name, stepId}) < 0) {
            dprintfx(dbg::ALWAYS, "SA: popen() error! Error in starting the child %s process.\n",
                     command);
        } else {
            // SIGKILL cannot be caught, but its effect is not immediate: the second wait gives the
            // child time to end before its status is read.
            if (!p.waitEnded(kCommandMs)) {
                p.kill(SIGKILL);
                p.waitEnded(kCommandMs);
            }
            const int status = p.wait_status();
            // The status means something only once the child has ended, so running() is tested
            // first. A child ended by SIGKILL fails WIFEXITED and counts as not forwarded.
            ok = !p.running() && WIFEXITED(status) && WEXITSTATUS(status) == 0;
            if (!ok)
                dprintfx(dbg::ALWAYS,
                         "SA: %s command has not been sent to the main central manager.\n",
                         command);
        }
    } else {
        dprintfx(dbg::ALWAYS,
                 "SA: %s for step %s is not forwarded: no main cluster is configured.\n", command,
                 stepId.c_str());
    }
    // Either record may have been found without the other, so each reference is given back on its
    // own test.
    if (main) main->rel_ref("process_scale_across_step");
    if (own) own->rel_ref("process_scale_across_step");
    return ok;
}
