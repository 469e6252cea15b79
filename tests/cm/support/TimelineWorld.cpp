/*
 * Stands in for the services the timeline code calls, backed by small fixed sets of classes,
 * users, groups, machines and a floating resource. The constructor installs the object as the
 * current TimelineServices and the destructor puts the former one back. Steps and machines are
 * held by reference, while class, user and group records are plain objects that must outlive the
 * steps' use of them. Placing, starting, resuming and preempting do no real work: they change step
 * states and record what was asked for tests to inspect.
 */
#include "cm/support/TimelineWorld.h"

#include "cm/records/Accumulator.h"
#include "cm/records/ClassRec.h"
#include "cm/records/GroupRec.h"
#include "cm/records/UserRec.h"
#include "cm/records/cmMachine.h"
#include "cm/records/cmStep.h"
#include "cm/resources/ConsumableInventory.h"
#include "cm/timeline/ClusterAvailabilityVSpace.h"
#include "model/Node.h"
#include "model/StepVars.h"
#include "model/VirtualSpaces.h"

namespace timelinetest {

TimelineWorld::TimelineWorld() {
    cmMachine::registerFactories();
    saved_ = TimelineServices::get();
    TimelineServices::install(this);
    virtual_spaces().reset(kNow);
    for (const char* n : {"short", "long"}) classes_.push_back(new ClassRec(n));
    for (const char* n : {"alice", "bob"}) users_.push_back(new UserRec(n));
    for (const char* n : {"chem", "phys"}) groups_.push_back(new GroupRec(n));
    // The names count from 1 and the vector from 0: machines_[0] is m1 and machines_[2] is m3.
    for (int i = 0; i < 3; ++i) addMachine("m" + std::to_string(i + 1));
    floating_ = new QwResource("licence", 10);
    ClusterResources::floating().append(floating_);
}

TimelineWorld::~TimelineWorld() {
    deleteClusterAvailabilityVSpace();
    for (cmStep* s : steps_) {
        // The steps' pointers are cleared before the release, because the records they point to
        // are deleted further down and a step going away must not reach into them.
        s->classRec = nullptr;
        s->userRec = nullptr;
        s->groupRec = nullptr;
        s->classUserRec = nullptr;
        s->rel_ref("timelinetest");
    }
    for (cmMachine* m : machines_) {
        while (cmStep* s = m->unaccounted_recovery_steps.delete_first()) s->rel_ref(nullptr);
        m->rel_ref("timelinetest");
    }
    ClusterResources::floating().clear();
    for (UserRec* u : users_) {
        while (AuxClassRec* a = u->uclasses.locate_first()) {
            // Unlinked before it is deleted; locate_first then starts again at the new head, until
            // the list is empty.
            u->uclasses.delete_element();
            delete a;
        }
        delete u;
    }
    for (GroupRec* g : groups_) delete g;
    for (ClassRec* c : classes_) delete c;
    virtual_spaces().reset(0);
    TimelineServices::install(saved_);
}

cmMachine* TimelineWorld::addMachine(const std::string& name) {
    auto* m = new cmMachine;
    m->get_ref("timelinetest");
    m->setName(string(name.c_str()));
    m->ensureRunpolicy();
    m->max_starters = 8;
    m->setFlag(cmMachine::STARTD_SEEN);
    machines_.push_back(m);
    return m;
}

cmStep* TimelineWorld::step(const std::string& id, int u, int c,
                            const std::vector<Placement>& nodes, int state, int64_t wallClock) {
    auto* s = new cmStep;
    s->get_ref("timelinetest");
    s->setId(string(id.c_str()));
    s->classRec = cls(c);
    s->userRec = user(u);
    // The same index u picks user and group, so a step's group follows from its user.
    s->groupRec = group(u);
    // The user's own entry for this class, freed through uclasses in the destructor.
    s->classUserRec = user(u)->get_uclass(cls(c));
    s->stepVars().setClassName(string(cls(c)->name));
    s->stepVars().setWallClockLimits(wallClock, wallClock);
    s->scheddMachine = nullptr;
    for (const Placement& p : nodes) {
        auto* n = new Node;
        n->setInitiatorCount(p.initiators);
        // Each pair is a machine index and an instance count: {0, 2} puts two instances of the
        // node on machine 0.
        for (auto [mi, inst] : p.machines) n->addMachine(machine(mi), inst);
        s->addNode(n);
    }
    // The qualified call runs Step's own state function, past an override in cmStep, so the state
    // is set directly.
    s->Step::state(static_cast<Step::state_code>(state));
    steps_.push_back(s);
    return s;
}

void TimelineWorld::forEachUser(const std::function<void(UserRec&)>& fn) {
    for (UserRec* u : users_) fn(*u);
}

void TimelineWorld::forEachGroup(const std::function<void(GroupRec&)>& fn) {
    for (GroupRec* g : groups_) fn(*g);
}

void TimelineWorld::forEachClass(const std::function<void(ClassRec&)>& fn) {
    for (ClassRec* c : classes_) fn(*c);
}

void TimelineWorld::forEachServerMachine(const std::function<void(cmMachine&)>& fn) {
    for (cmMachine* m : machines_) fn(*m);
}

ClusterAvailabilityVSpace* TimelineWorld::getClusterAvailabilityVSpace(cmStep* held) {
    // Built on first use and then shared: later calls ignore held until the space has been
    // deleted.
    if (!space_) {
        space_ = new ClusterAvailabilityVSpace(nullptr);
        space_->setStep(held);
        space_->initialize();
        // The step is needed for initialize alone; clearing it keeps the space from pointing at a
        // step that may go first.
        space_->setStep(nullptr);
    }
    return space_;
}

void TimelineWorld::deleteClusterAvailabilityVSpace() {
    delete space_;
    // Reset so that the next request builds a fresh space and a second delete does nothing.
    space_ = nullptr;
}

void TimelineWorld::forEachIndexedStep(const std::function<void()>& first,
                                       const std::function<void(cmStep&)>& fn) {
    // Runs once ahead of the steps, even when none are indexed.
    if (first) first();
    for (cmStep* s : indexed) fn(*s);
}

void TimelineWorld::appendActiveReservationHolders(std::vector<ResourceUpdatingContainer*>& out) {
    for (ResourceUpdatingContainer* h : reservationHolders) out.push_back(h);
    // The holders are handed over once; a second call appends nothing unless the test fills the
    // list again.
    reservationHolders.clear();
}

Accumulator* TimelineWorld::scheduleStep(cmStep* step) {
    // Counted before the fit is tested, so refused attempts are included.
    ++placements;
    if (!fits(step)) return nullptr;
    auto* a = new Accumulator(1);
    // This reference passes to the caller, who gives it back through releasePlacement; null means
    // the step did not fit.
    a->get_ref("timelinetest");
    return a;
}

void TimelineWorld::releasePlacement(Accumulator* placement, const char* label) {
    if (placement) placement->rel_ref(label);
}

std::string TimelineWorld::idOf(cmStep* step) {
    return step ? step->id().c_str() : "";
}

void TimelineWorld::startStep(cmStep* step) {
    started.push_back(idOf(step));
    step->Step::state(Step::PENDING);
}

void TimelineWorld::resumeStep(cmStep* step) {
    resumed.push_back(idOf(step));
    step->setPreemptingStepId(string(""));
    step->Step::state(Step::RESUME_PENDING);
}

// The flag is ignored, and the step's id is recorded in suspended before its state changes.
void TimelineWorld::preemptNoHold(cmStep* step, bool) {
    suspended.push_back(step->id().c_str());
    step->Step::state(Step::PREEMPT_PENDING);
}

}  // namespace timelinetest
