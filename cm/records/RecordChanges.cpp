// The listener the records tell while no daemon is installed: it does
// nothing, and answers as a daemon without a scheduler or a configuration
// would (no scheduler type, so neither the backfill nor the hold-and-defer
// counting applies).
#include "cm/records/RecordChanges.h"

namespace {

class NoDaemon final : public RecordChanges {
  public:
    void machineChanged(cmMachine*) override {}
    void machineConfigured(cmMachine*) override {}
    void machineLeftServerPath(cmMachine*) override {}
    void machineReported(cmMachine*) override {}
    void reservationsNaming(const string&, std::vector<cmReservation*>&, const char*) override {}
    void stepLeavesQueues(cmStep*) override {}
    void stepEntersQueues(cmStep*) override {}
    void stepMayBeAdmitted(cmStep*) override {}
    void stepCounted(cmStep*) override {}
    void showQueues(cmStep*) override {}
    void showUserGroupQueues() override {}
    void jobActive(cmJob*) override {}
    bool jobInactive(cmJob*) override { return true; }
    void jobGone(cmJob*) override {}
    void workArrived() override {}
    void wantCycle() override {}
    void clusterTimedOut(QwMCluster*) override {}
    int schedulerType() const override { return -1; }
    ResourceAmount<int>* idleMachines() override { return nullptr; }
};

}  // namespace

RecordChanges& RecordChanges::tell() {
    static NoDaemon none;
    RecordChanges* daemon = installed();
    return daemon ? *daemon : none;
}
