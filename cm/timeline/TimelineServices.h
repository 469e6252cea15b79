// What the virtual timeline needs of the rest of the daemon: the records
// the ledger walks when a virtual space is added (users, groups, classes,
// the machines of both server paths), the scheduler's own amount, the
// cycle's resource allocations, the availability space with what it is
// gathered from (the steps of the step index, the active reservations), the
// placement of a step at the current virtual space, and the fast-path
// interrupt. The daemon installs one object (install); tests install a model
// cluster of their own. Rooms below the daemon reach that state only through
// this object.
//
// None of these has a lock of its own beyond the ones named: the timeline's
// callers hold the Queues lock for the whole use (the dispatch cycle, the
// reservation commands).
#pragma once

#include <functional>

#include "model/ResourceAmount.h"
#include "util/SimpleVector.h"

class Accumulator;
class ClassRec;
class ClusterAvailabilityVSpace;
class GroupRec;
class ResourceAllocation;
class ResourceUpdatingContainer;
class TopDog;
class UserRec;
class cmMachine;
class cmStep;

class TimelineServices {
  public:
    virtual ~TimelineServices() = default;

    // The installed object, or null; installing null takes it away.
    static TimelineServices* get() { return installed_; }
    static void install(TimelineServices* services) { installed_ = services; }

    // ---- the ledger's walks
    // Every user record (whose class-user records the caller walks itself).
    virtual void forEachUser(const std::function<void(UserRec&)>& fn) = 0;
    virtual void forEachGroup(const std::function<void(GroupRec&)>& fn) = 0;
    // Every class record, under the class index lock ("classpath") for read.
    virtual void forEachClass(const std::function<void(ClassRec&)>& fn) = 0;
    // The machines of the server path, then those of the cloud server path,
    // in machine-priority order; no machine lock is held for fn.
    virtual void forEachServerMachine(const std::function<void(cmMachine&)>& fn) = 0;
    virtual void forEachCloudMachine(const std::function<void(cmMachine&)>& fn) = 0;
    // The scheduler's own amount (the idle machines), or null.
    virtual ResourceAmount<int>* schedulerAmount() = 0;
    // The local cluster is the scale-across main cluster.
    virtual bool scaleAcrossMain() = 0;

    // ---- the timeline of the cycle
    // Every top dog, reservation and window allocation of the cycle.
    virtual SimpleVector<ResourceAllocation*>& resourceAllocations() = 0;
    // The availability space, made and filled on first use (never null),
    // and whether one exists now. held is the step the caller holds, if
    // any: filling the space gives its lock up with the collection's and
    // takes both back, so that no thread waits for the one while holding
    // the other.
    virtual ClusterAvailabilityVSpace* getClusterAvailabilityVSpace(cmStep* held = nullptr) = 0;
    virtual ClusterAvailabilityVSpace* existingClusterAvailabilityVSpace() = 0;
    // Deletes the space (cycle start and end); none is made.
    virtual void deleteClusterAvailabilityVSpace() = 0;

    // ---- what the availability space is gathered from
    // Every step of the step index, in index order, under the index's lock
    // for read; first runs once the lock is held, before the walk (the
    // availability space takes back its own locks there).
    virtual void forEachIndexedStep(const std::function<void()>& first,
                                    const std::function<void(cmStep&)>& fn) = 0;
    // A holder for each reservation that holds machines now (set up or
    // active, its first occurrence counted), owning its allocation, appended
    // to out.
    virtual void appendActiveReservationHolders(std::vector<ResourceUpdatingContainer*>& out) = 0;

    // Enters the occurrences of the reservations that overlap [start, end)
    // on the timeline (the scheduler's); nothing by default.
    virtual void insertReservationVirtualSpaces(int64_t /*start*/, int64_t /*end*/) {}

    // ---- the placement the availability space asks for
    // Where the step fits at the current virtual space (one reference for
    // the caller), or null.
    virtual Accumulator* scheduleStep(cmStep* step) = 0;
    virtual void releasePlacement(Accumulator* placement, const char* label) = 0;
    // The fast path is on and an interrupt of the cycle was asked for.
    virtual bool fastPathInterruptRequested() = 0;

    // ---- preempting a victim
    // The cluster's preemption setting (3: a suspend sends the PreemptJob
    // order with its flag cleared).
    virtual int clusterPreemptionSetting() = 0;
    // Suspends the step without a hold: the PreemptJob order goes to its
    // schedd and the step becomes Preempt Pending. The caller holds the
    // Queues lock and the step's write lock.
    virtual void preemptNoHold(cmStep* step, bool clearFlag) = 0;

    // ---- starting a step (the job-start collection's dispatch); the caller
    // holds the Queues lock and the step's write lock
    // 1 when every machine of the step's placement is still on the server
    // path.
    virtual int verifyAssignedResources(cmStep* step) = 0;
    // 0 when the kept job-start placement still fits the machines now.
    virtual int completeUsageDataForJobStart(cmStep* step) = 0;
    // Writes the placement into the step (a coscheduled set's chain into
    // each member); the caller holds the step's promotable read lock.
    virtual void virtualAssignStep(cmStep* step, Accumulator* placement) = 0;
    // Takes the step's virtual placement back (every member of its
    // coscheduled set, or this one step alone).
    virtual void virtualUnassignStep(cmStep* step) = 0;
    virtual void virtualUnassignSingleStep(cmStep* step) = 0;
    // Starts the step: its machines' load averages rise (not on the
    // scale-across main cluster), it becomes Pending with a new dispatch
    // time and its JobStart order is queued to its schedd; filing it charges
    // what it holds.
    virtual void startStep(cmStep* step) = 0;
    // Resumes a preempted step on the machines it kept: it becomes Resume
    // Pending, no longer preempted by anyone, refiled, and its ResumeJob
    // order is queued to its schedd.
    virtual void resumeStep(cmStep* step) = 0;

    // ---- top dogs kept across cycles
    // The persistent top dogs the next cycle restores.
    virtual SimpleVector<TopDog*>& persistentTopDogs() = 0;

  private:
    static inline TimelineServices* installed_ = nullptr;
};
