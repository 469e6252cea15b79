#include "commands/lib/frame/ClusterLoop.h"

#include <cstdlib>

#include "commands/lib/frame/CommandFrame.h"
#include "log/Log.h"

ClusterLoop::ClusterLoop(const SimpleVector<string>& clusters) : clusters_(clusters) {}

bool ClusterLoop::next() {
    if (done_) return false;
    if (clusters_.size() == 0) {
        setenv("QW_CLUSTER_LIST", "", 1);
        cluster_ = "";
        done_ = true;
        return true;
    }
    if (index_ >= clusters_.size()) {
        done_ = true;
        return false;
    }
    cluster_ = clusters_[index_++];
    setenv("QW_CLUSTER_LIST", cluster_.c_str(), 1);
    return true;
}

bool ClusterLoop::more() const {
    return clusters_.size() > 0 && index_ < clusters_.size();
}

void print_receive_error(const std::string& queryError, bool remoteCluster,
                         const std::string& cluster, const std::string& host) {
    if (!queryError.empty()) dprintfx(FRAME_ERROR, 1, 176, "%1$s: %2$s.\n", MyName, queryError.c_str());
    if (remoteCluster) {
        dprintfx(0x83, 15, 154,
                 "%1$s: 7430-304 An error occurred while receiving data from the %2$s daemon in "
                 "cluster %3$s.\n",
                 MyName, "Quern_negotiator", cluster.c_str());
    } else {
        dprintfx(0x83, 15, 112,
                 "%1$s: 7430-301 An error occurred while receiving data from the %2$s daemon on "
                 "host %3$s.\n",
                 MyName, "Quern_negotiator", host.c_str());
    }
}
