// The daemon's side of the virtual timeline's services: its user, group and
// class lists, its server paths, its step index and reservations, the
// backfill scheduler's placement, the start of a step and the PreemptJob
// order, as the timeline
// (cm/timeline/TimelineServices.h) asks for them. The daemon installs one
// while it lives. Each answer comes from the daemon's part of that concern;
// the whole daemon only files a step in the queues of its new state.
#pragma once

#include "cm/timeline/TimelineServices.h"

class DispatchState;
class MachineIndex;
class RecordState;
class ReservationState;
class TimelineState;
class cm;

class cmTimelineServices : public TimelineServices {
  public:
    explicit cmTimelineServices(cm& daemon);

    void forEachUser(const std::function<void(UserRec&)>& fn) override;
    void forEachGroup(const std::function<void(GroupRec&)>& fn) override;
    void forEachClass(const std::function<void(ClassRec&)>& fn) override;
    void forEachServerMachine(const std::function<void(cmMachine&)>& fn) override;
    void forEachCloudMachine(const std::function<void(cmMachine&)>& fn) override;
    ResourceAmount<int>* schedulerAmount() override;
    bool scaleAcrossMain() override;
    SimpleVector<ResourceAllocation*>& resourceAllocations() override;
    ClusterAvailabilityVSpace* getClusterAvailabilityVSpace(cmStep* held = nullptr) override;
    ClusterAvailabilityVSpace* existingClusterAvailabilityVSpace() override;
    void deleteClusterAvailabilityVSpace() override;
    void forEachIndexedStep(const std::function<void()>& first,
                            const std::function<void(cmStep&)>& fn) override;
    void appendActiveReservationHolders(std::vector<ResourceUpdatingContainer*>& out) override;
    void insertReservationVirtualSpaces(int64_t start, int64_t end) override;
    Accumulator* scheduleStep(cmStep* step) override;
    void releasePlacement(Accumulator* placement, const char* label) override;
    bool fastPathInterruptRequested() override;
    int clusterPreemptionSetting() override;
    void preemptNoHold(cmStep* step, bool clearFlag) override;
    int verifyAssignedResources(cmStep* step) override;
    int completeUsageDataForJobStart(cmStep* step) override;
    void virtualAssignStep(cmStep* step, Accumulator* placement) override;
    void virtualUnassignStep(cmStep* step) override;
    void virtualUnassignSingleStep(cmStep* step) override;
    void startStep(cmStep* step) override;
    void resumeStep(cmStep* step) override;
    SimpleVector<TopDog*>& persistentTopDogs() override;

  private:
    RecordState& records_;
    MachineIndex& machines_;
    DispatchState& dispatch_;
    TimelineState& timeline_;
    ReservationState& reservations_;
    cm& queues_;
};
