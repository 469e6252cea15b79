// The turns of a command that asks each cluster named with -X in order, or
// the local cluster once: each turn sets QW_CLUSTER_LIST (empty, or the
// turn's cluster), so that the requests of that turn go to that cluster.
//
//   ClusterLoop loop(cluster_list);
//   while (loop.next()) {
//       if (loop.named()) ... banner with loop.cluster() ...
//       ... one query, made fresh for the turn ...
//   }
#pragma once

#include <string>

#include "base/String.h"
#include "util/SimpleVector.h"

class ClusterLoop {
  public:
    // clusters is copied; an empty list makes one turn for the local cluster.
    explicit ClusterLoop(const SimpleVector<string>& clusters);

    // Starts the next turn: false when every turn was made.
    bool next();
    // True when the turns are those of named clusters (-X).
    bool named() const { return clusters_.size() > 0; }
    // The turn's cluster ("" on the local cluster's one turn).
    const string& cluster() const { return cluster_; }
    // True when another turn follows this one.
    bool more() const;

  private:
    SimpleVector<string> clusters_;
    int index_ = 0;
    bool done_ = false;
    string cluster_;
};

// The error of a turn whose answer did not come from the central manager:
// the query's own error when it has one, then 7430-304 naming the cluster
// when the turn asked another cluster, else 7430-301 naming the host asked.
void print_receive_error(const std::string& queryError, bool remoteCluster,
                         const std::string& cluster, const std::string& host);
