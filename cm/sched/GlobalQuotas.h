// The limits that hold for the whole cluster, as the scheduler's checks
// (Scheduler::getMaxTasksPossibleOnCluster, globalResource_check,
// check_global_quotas, defined in GlobalQuotas.cpp) read them: the step's
// minimum and maximum nodes and tasks, the limit-flag bits a failed quota
// sets, and the floating consumable resources.
#pragma once

#include <cstdint>
#include <functional>

#include "base/String.h"

class Node;
class cmStep;

class GlobalQuotas {
  public:
    // Bits of the step's flag word naming the quota that stopped it.
    static constexpr uint32_t USER_TASKS = 0x100;
    static constexpr uint32_t GROUP_TASKS = 0x200;
    static constexpr uint32_t CLASS_TASKS = 0x400;
    static constexpr uint32_t CLASS_USER_TASKS = 0x800;
    static constexpr uint32_t CLASS_USER_JOBS = 0x2000;
    static constexpr uint32_t CLASS_JOBS = 0x4000000;
    static constexpr uint32_t USER_JOBS = 0x8000000;
    static constexpr uint32_t GROUP_JOBS = 0x10000000;
    static constexpr uint32_t SCHEDD_JOBS = 0x80000000;
    static constexpr uint32_t TASK_BITS = USER_TASKS | GROUP_TASKS | CLASS_TASKS | CLASS_USER_TASKS;
    static constexpr uint32_t JOB_BITS = CLASS_USER_JOBS | CLASS_JOBS | USER_JOBS | GROUP_JOBS;

    // Sums over the step's nodes, saturated at 2147483647: instances, and
    // instances times tasks per instance.
    static int minNodes(const cmStep* step);
    static int maxNodes(const cmStep* step);
    static int minTasks(const cmStep* step);
    static int maxTasks(const cmStep* step);

    // Adds a reason why the step under decision cannot be placed to the
    // scheduler's reasons, each text once.
    static void addReason(const string& text);

    // How many tasks of the step the cluster's floating consumable
    // resources support, every Node's least tasks together: by their
    // totals (all) or by what is free now (ClusterResources::floatingTasks;
    // a test may put its own here). Below minTasks when the Nodes' least
    // tasks do not fit together; a step that asks for no floating resource
    // fits any number of tasks (2147483647).
    static std::function<int(const cmStep* step, bool all)> resolveHowManyResources;
};
