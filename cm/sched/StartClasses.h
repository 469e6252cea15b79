// START_CLASS rules as the scheduler reads them (Scheduler::
// getStartClassConstraints and the checkStartClass operations, defined in
// StartClasses.cpp): the name that stands for every class together, and the
// running tasks of a machine that a rule counts.
#pragma once

class RunClassRec;
class StartClassRec;
class cmMachine;

class StartClasses {
  public:
    static constexpr const char* ALL_CLASSES = "allclasses";

    // The machine's running tasks over the current virtual spaces, without
    // those of the run classes the rule leaves out.
    static int countedTasks(cmMachine* machine, StartClassRec* rules);
    // The running tasks of one run class over the current virtual spaces.
    static int runClassTasks(RunClassRec* rc);
};
