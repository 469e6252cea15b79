/*
 * Steps through a list of clusters, exporting each name in QW_CLUSTER_LIST before the caller's
 * pass; an empty list still gives one pass.
 */
#include "ClusterLoop.h"

#include <cstdlib>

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

// False for an empty list, even before its single pass.
bool ClusterLoop::more() const {
    return clusters_.size() > 0 && index_ < clusters_.size();
}
