// The consumable-resource side of the machine resource roles: whether a
// consumable resource has room for one more step, as the ledger's
// schedulability test asks it. The role operations themselves are members
// of cmMachine (cm/records/cmMachine.h, defined in MachineResources.cpp).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

class CpuUsage;
class Node;
class NodeMachineUsage;
class PCoreReq;
class QwMachine;
class QwResource;
class Step;

class MachineResources {
  public:
    // The units of each consumable resource one task of the node takes:
    // the node's own requirements, else those of the first of its tasks
    // that names the resource, at the requirement's selected entry.
    static std::map<std::string, int64_t> perTaskAmounts(const Node* node);
    // Units of the resource a step takes once, whatever its task count:
    // none of the requirements a step states is per step.
    static int64_t amountUsedByStep(const QwResource& resource, Step* step);
    // Units one task of the step takes: what one task of the first node
    // that asks for the resource takes (perTaskAmounts; 0
    // when no node asks for it).
    static int64_t amountUsedByTask(const QwResource& resource, Step* step);
    // Whether the resource, at its current multiprogramming index, can take
    // its pending requirement plus the step with that many tasks over the
    // current span of virtual spaces. A use above the total leaves nothing
    // free.
    static bool test_schedule_with_requirements(QwResource& resource, Step* step, int tasks);

    // ---- the CPUs a step's tasks hold on a machine (its node usage's CPU
    // usages), through the machine's CPU, MCM and processor-core managers;
    // the caller holds the machine's lock.
    // The required CPUs of the placement under consideration: cleared, or
    // the usage's added or taken away.
    static void resetCpuRequirements(QwMachine& m);
    static void requireCpus(QwMachine& m, const NodeMachineUsage& usage, const PCoreReq& cores,
                            bool add);
    // Tasks start: their CPUs are used now and in spaces 0..last.
    static void takeCpus(QwMachine& m, const NodeMachineUsage& usage, const PCoreReq& cores);
    // Tasks end or are preempted: their CPUs are free again (CPU, MCM, core
    // manager, in that order per usage).
    static void giveBackCpus(QwMachine& m, const NodeMachineUsage& usage, const PCoreReq& cores);
    // The same for CPU usages held apart from a node's machine usage.
    static void takeCpus(QwMachine& m, const std::vector<CpuUsage*>& usages, const PCoreReq& cores);
    static void giveBackCpus(QwMachine& m, const std::vector<CpuUsage*>& usages,
                             const PCoreReq& cores);
};
