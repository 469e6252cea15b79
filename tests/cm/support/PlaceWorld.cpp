/*
 * Makes classes, machines, steps and jobs in memory and files the machines in the daemon's server
 * list, so that the scheduler can place steps without any configuration. Machines and steps naming
 * the same class share one ClassRec, which is what ties a step to the run classes that can take
 * it. The world holds a reference on every job, step and machine it makes and owns the class
 * records, and the destructor releases them in that order.
 */
#include "cm/support/PlaceWorld.h"

#include <cstdlib>

#include "cm/records/ClassRec.h"
#include "cm/records/cmJob.h"
#include "cm/records/cmMachine.h"
#include "cm/records/cmStep.h"
#include "cm/sched/Scheduler.h"
#include "log/Log.h"
#include "model/Node.h"
#include "model/QwResourceReq.h"
#include "model/QwRunpolicy.h"
#include "model/StepVars.h"
#include "model/Task.h"

namespace placetest {

PlaceWorld::PlaceWorld() {
    cmMachine::registerFactories();
    // The reasons are static, so they are cleared at both ends to keep one test's from showing up
    // in the next.
    SchedulingReasons::clear();
}

PlaceWorld::~PlaceWorld() {
    SchedulingReasons::clear();
    for (auto& [job, members] : jobs_) {
        // Steps leave their job before the job's reference is dropped, while the world still holds
        // them.
        for (cmStep* s : members) job->removeStep(s);
        job->rel_ref("placetest");
    }
    for (cmStep* s : steps_) {
        // The class records are deleted at the end, so a step that something else still holds must
        // not keep a pointer to one.
        s->classRec = nullptr;
        s->rel_ref("placetest");
    }
    // Every machine leaves the server list before the first reference is dropped, so the list
    // never holds one that is gone.
    for (cmMachine* m : machines_) daemon.serverpath.dequeue(m);
    for (cmMachine* m : machines_) m->rel_ref("placetest");
    for (const std::string& name : indexed_) Machine::remove_machine(name.c_str());
    for (ClassRec* c : classes_) delete c;
}

ClassRec* PlaceWorld::cls(const std::string& name) {
    // One record per name, so that a second request for "short" returns the same pointer.
    for (ClassRec* c : classes_)
        if (name == c->name) return c;
    auto* c = new ClassRec(name.c_str());
    // What the cycle's resource initialisation counts: plenty, so that the
    // global limits never stand in the way of a placement test.
    c->num_node_avail.setReal(1 << 20);
    c->num_init_avail.setReal(1 << 20);
    classes_.push_back(c);
    return c;
}

cmMachine* PlaceWorld::machine(const std::string& name, int starters, float machprio,
                               const std::string& className) {
    auto* m = new cmMachine;
    m->get_ref("placetest");
    m->setName(string(name.c_str()));
    return setUp(m, starters, machprio, className);
}

cmMachine* PlaceWorld::indexedMachine(const std::string& name, int starters,
                                      const std::string& className) {
    auto* m = dynamic_cast<cmMachine*>(Machine::get_machine(name.c_str()));
    if (!m) return nullptr;  // its reference is the world's
    indexed_.push_back(name);
    return setUp(m, starters, 0, className);
}

cmMachine* PlaceWorld::setUp(cmMachine* m, int starters, float machprio,
                             const std::string& className) {
    m->ensureRunpolicy();
    // The starter limit and the run class maximum below get the same number: with 4 starters, 4
    // initiators of the class fill the machine.
    m->max_starters = starters;
    m->max_dstg_starters = starters;
    m->machprio = machprio;
    m->set_swap_space(1 << 20);
    RunClassRec* rc = m->get_runclass(cls(className));
    rc->max = starters;
    machines_.push_back(m);
    // Filed only once machprio is set, because the list places the machine by it.
    daemon.serverpath.enqueue(m, m);
    m->setFlag(cmMachine::ON_SERVERPATH);  // as the daemon marks what it files there
    return m;
}

cmStep* PlaceWorld::step(const std::string& id, const std::vector<NodeShape>& nodes,
                         const std::string& className) {
    auto* s = new cmStep;
    s->get_ref("placetest");
    s->setId(string(id.c_str()));
    s->classRec = cls(className);
    s->stepVars().setClassName(string(className.c_str()));
    s->stepVars().setWallClockLimits(3600, 3600);  // the backfill scheduler needs one
    for (const NodeShape& shape : nodes) {
        auto* n = new Node;
        n->setInstances(shape.min, shape.max);
        n->setInitiatorCount(shape.initiators);
        // Sized for the largest number of instances: max 2 with 4 initiators gives 8 tasks,
        // whatever min is.
        n->setTaskCount(shape.max * shape.initiators);
        n->setPreferences(string(shape.preferences.c_str()));
        for (const auto& [res, amount] : shape.resources)
            n->addResourceReq(new QwResourceReq(string(res.c_str()), amount));
        s->addNode(n);
    }
    steps_.push_back(s);
    return s;
}

cmJob* PlaceWorld::job(const std::vector<cmStep*>& steps, bool coscheduled) {
    auto* job = new cmJob;
    job->get_ref("placetest");
    for (cmStep* s : steps) {
        // Added to the flags already there, so that the step's other settings survive.
        if (coscheduled) s->stepVars().setFlags(s->stepVars().flags() | StepVars::COSCHEDULED);
        job->addStep(s);
    }
    jobs_.emplace_back(job, steps);
    return job;
}

}  // namespace placetest
