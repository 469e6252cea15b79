// A model cluster for the timeline's tests: three machines, two users, two
// groups, two classes with their class-user records, one floating resource,
// and steps placed on the machines by hand; the world is installed as the
// timeline's services while it lives, and time stands still. The
// placement the availability space asks for answers by a rule the test
// sets.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cm/timeline/TimelineServices.h"
#include "model/QwResource.h"
#include "thread/Clock.h"
#include "util/SimpleVector.h"

class AuxClassRec;
class ClassRec;
class GroupRec;
class UserRec;
class cmMachine;
class cmStep;

namespace timelinetest {

// A node of a step: tasks per instance and, per machine, the instances.
struct Placement {
    int initiators = 1;
    std::vector<std::pair<int, int>> machines;  // machine number, instances
};

class TimelineWorld : public TimelineServices {
  public:
    TimelineWorld();
    ~TimelineWorld() override;

    // Virtual spaces from a cycle start at now (V0 = 1000).
    static constexpr int64_t kNow = 1000;

    cmMachine* machine(int i) { return machines_[static_cast<size_t>(i)]; }
    // One more machine (held by the world) after the three of the model.
    cmMachine* addMachine(const std::string& name);
    ClassRec* cls(int i) { return classes_[static_cast<size_t>(i)]; }
    UserRec* user(int i) { return users_[static_cast<size_t>(i)]; }
    GroupRec* group(int i) { return groups_[static_cast<size_t>(i)]; }
    QwResource* floating() { return floating_; }

    // A step of user u and class c, on the machines of its nodes, in the
    // state given, with a wall-clock limit; held by the world.
    cmStep* step(const std::string& id, int u, int c, const std::vector<Placement>& nodes,
                 int state = 3, int64_t wallClock = 3600);
    // The steps the step index holds (what the availability space walks).
    std::vector<cmStep*> indexed;

    // ---- TimelineServices
    void forEachUser(const std::function<void(UserRec&)>& fn) override;
    void forEachGroup(const std::function<void(GroupRec&)>& fn) override;
    void forEachClass(const std::function<void(ClassRec&)>& fn) override;
    void forEachServerMachine(const std::function<void(cmMachine&)>& fn) override;
    void forEachCloudMachine(const std::function<void(cmMachine&)>&) override {}
    ResourceAmount<int>* schedulerAmount() override { return &idle; }
    bool scaleAcrossMain() override { return false; }
    SimpleVector<ResourceAllocation*>& resourceAllocations() override { return allocations; }
    ClusterAvailabilityVSpace* getClusterAvailabilityVSpace(cmStep* held = nullptr) override;
    ClusterAvailabilityVSpace* existingClusterAvailabilityVSpace() override { return space_; }
    void deleteClusterAvailabilityVSpace() override;
    void forEachIndexedStep(const std::function<void()>& first,
                            const std::function<void(cmStep&)>& fn) override;
    void appendActiveReservationHolders(std::vector<ResourceUpdatingContainer*>& out) override;
    Accumulator* scheduleStep(cmStep* step) override;
    void releasePlacement(Accumulator* placement, const char* label) override;
    bool fastPathInterruptRequested() override { return interrupt(); }
    int clusterPreemptionSetting() override { return 0; }
    void preemptNoHold(cmStep* step, bool clearFlag) override;
    int verifyAssignedResources(cmStep*) override { return onServerPath ? 1 : 0; }
    int completeUsageDataForJobStart(cmStep*) override { return 0; }
    void virtualAssignStep(cmStep* step, Accumulator*) override { assigned.push_back(idOf(step)); }
    void virtualUnassignStep(cmStep* step) override { unassigned.push_back(idOf(step)); }
    void virtualUnassignSingleStep(cmStep* step) override { unassigned.push_back(idOf(step)); }
    // Records the start and files the step Pending.
    void startStep(cmStep* step) override;
    // Records the resume and makes the step Resume Pending.
    void resumeStep(cmStep* step) override;
    SimpleVector<TopDog*>& persistentTopDogs() override { return persistent; }

    SimpleVector<ResourceAllocation*> allocations{0, 5};
    ResourceAmount<int> idle{AMOUNT_AVAILABLE};
    // Holders the world's reservations give the space (taken by it).
    std::vector<ResourceUpdatingContainer*> reservationHolders;
    // Whether the step fits; counts the calls.
    std::function<bool(cmStep*)> fits = [](cmStep*) { return false; };
    int placements = 0;
    // Whether a fast-path arrival asks the cycle to stop, asked each time.
    std::function<bool()> interrupt = [] { return false; };
    std::vector<std::string> suspended;
    // Whether the start's re-check finds the step's machines on the server
    // path; the steps started and those whose placement was taken back.
    bool onServerPath = true;
    std::vector<std::string> started;
    std::vector<std::string> resumed;
    std::vector<std::string> unassigned;
    std::vector<std::string> assigned;
    SimpleVector<TopDog*> persistent{0, 5};

  private:
    static std::string idOf(cmStep* step);
    Clock::ManualScope clock_;
    std::vector<cmMachine*> machines_;
    std::vector<ClassRec*> classes_;
    std::vector<UserRec*> users_;
    std::vector<GroupRec*> groups_;
    std::vector<cmStep*> steps_;
    QwResource* floating_ = nullptr;
    ClusterAvailabilityVSpace* space_ = nullptr;
    TimelineServices* saved_ = nullptr;
};

}  // namespace timelinetest
