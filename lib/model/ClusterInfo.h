// The multi-cluster record of a job (sub-type 159): who submitted it and on
// which cluster, the cluster that schedules it, the schedd hosts it passed,
// the clusters a copy of it came through (a job received from another
// cluster: a remote job) and the clusters the user asked for (empty, or the
// one word "any": every local cluster). A job holds at most one, as its
// field 30012. Tagged form: docs/wire.md, "Jobs and steps".
#pragma once

#include <vector>

#include "base/String.h"
#include "util/Context.h"

class ClusterInfo : public Context {
  public:
    static constexpr QW_Type kType = 159;
    static constexpr QW_Specification kSubmittingUser = 122001;
    static constexpr QW_Specification kSchedulingCluster = 122002;
    static constexpr QW_Specification kSubmittingCluster = 122003;
    static constexpr QW_Specification kSubmittingHost = 122004;
    static constexpr QW_Specification kScheddHosts = 122005;
    static constexpr QW_Specification kReceivedThrough = 122006;
    static constexpr QW_Specification kRequestedClusters = 122007;

    // Everything empty.
    ClusterInfo();
    ~ClusterInfo() override;

    static Context* createNew() { return new ClusterInfo; }
    static void registerFactory();

    QW_Type sub_type() const override { return kType; }
    const char* type_name() const override { return "ClusterInfo"; }

    // A copy received from another cluster.
    bool isRemote() const { return !receivedThrough.empty(); }
    // The user asked for no cluster in particular.
    bool anyCluster() const {
        return requestedClusters.empty() ||
               (requestedClusters.size() == 1 && requestedClusters[0] == "any");
    }

    string submittingUser;
    string schedulingCluster;
    string submittingCluster;
    string submittingHost;
    std::vector<string> scheddHosts;
    std::vector<string> receivedThrough;
    std::vector<string> requestedClusters;

    int encode(QwStream& s) override;
    Element* fetch(QW_Specification spec) override;
    Element* fetch(const char* name) override { return Context::fetch(name); }
    int do_insert(QW_Specification spec, Element* e) override;
};
