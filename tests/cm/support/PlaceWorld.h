// A small cluster for the placement tests: a central manager object, the
// backfill scheduler, classes, machines with run classes filed in the server
// list, and steps of those classes, all made in-process and released at the
// end. Time stands still (manual clock) unless a test moves it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "cm/daemon/cm.h"
#include "cm/sched/Hard.h"
#include "thread/Clock.h"

class ClassRec;
class cmJob;
class cmMachine;
class cmStep;

namespace placetest {

struct NodeShape {
    NodeShape(int mn = 1, int mx = 1, int inits = 1, std::string prefs = "",
              std::vector<std::pair<std::string, int64_t>> res = {})
        : min(mn),
          max(mx),
          initiators(inits),
          preferences(std::move(prefs)),
          resources(std::move(res)) {}
    int min;
    int max;
    int initiators;
    std::string preferences;
    std::vector<std::pair<std::string, int64_t>> resources;  // per instance
};

class PlaceWorld {
  public:
    PlaceWorld();
    ~PlaceWorld();
    PlaceWorld(const PlaceWorld&) = delete;
    PlaceWorld& operator=(const PlaceWorld&) = delete;

    // A class record of the name (made once).
    ClassRec* cls(const std::string& name);
    // A machine with max_starters starters and a run class of the class
    // with that many initiators, filed in the server list under machprio.
    cmMachine* machine(const std::string& name, int starters = 4, float machprio = 0,
                       const std::string& className = "short");
    // A step of the class with the Nodes.
    cmStep* step(const std::string& id, const std::vector<NodeShape>& nodes = {NodeShape{}},
                 const std::string& className = "short");
    // The same machine, also in the index of machines by name (as a host
    // list finds it); taken out again at the end.
    cmMachine* indexedMachine(const std::string& name, int starters = 4,
                              const std::string& className = "short");
    // A job holding the steps, in that order (as one coscheduled set).
    cmJob* job(const std::vector<cmStep*>& steps, bool coscheduled = false);
    cmJob* coschedule(const std::vector<cmStep*>& members) { return job(members, true); }
    // Moves the clock by seconds.
    void tick(int seconds = 1) { Clock::advance(seconds * 1000LL); }

    Clock::ManualScope clock;
    cm daemon;
    Hard hard;

  private:
    cmMachine* setUp(cmMachine* m, int starters, float machprio, const std::string& className);

    std::vector<ClassRec*> classes_;
    std::vector<cmMachine*> machines_;
    std::vector<std::string> indexed_;
    std::vector<cmStep*> steps_;
    std::vector<std::pair<cmJob*, std::vector<cmStep*>>> jobs_;
};

}  // namespace placetest
