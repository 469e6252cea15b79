// Which adapters of a machine a step's network usage is placed on, how many
// windows a step holds on one adapter, and how many instances of a Node the
// machine's switch adapters can still take. Pure questions: nothing here
// changes a machine; the caller holds the machine's lock.
#pragma once

#include <cstdint>
#include <vector>

#include "model/QwNetworkUsage.h"

class Node;
class QwAdapter;
class QwMachine;
class QwSwitchAdapter;
class cmMachine;
class cmStep;

class SwitchWindows {
  public:
    // The adapters of usage u on machine m: network id 0, every switch
    // adapter in the machine's order; BY_TYPE, the first adapter whose
    // network type matches the usage's kind ("ethernet" 1, "multilink" 2,
    // any other 0); any other id, the first switch adapter of that id.
    static std::vector<QwAdapter*> select(QwMachine& m, const QwNetworkUsage& u);
    // The switch adapters of m that keep preempted-window books.
    static std::vector<QwSwitchAdapter*> accounted(QwMachine& m);
    // Windows of tasks tasks on adapter a: over the window-taking usages of
    // network id 0 or a's id, instances x windows per instance x tasks; 64
    // bits, clamped to INT32_MAX.
    static int windowsOn(const std::vector<QwNetworkUsage>& usages, const QwSwitchAdapter& a,
                         int tasks);
    // A step's windows on adapter a of machine m over every node and every
    // entry of the node for m (a machine two nodes use counts twice).
    static int stepWindowsOn(cmStep* step, cmMachine* m, const QwSwitchAdapter& a);
    // The instances of a Node of tasksPerInstance tasks that the machine's
    // adapters can take for usages: INT32_MAX when none takes windows and
    // every usage finds its adapter; 0 when an adapter is missing or not
    // ready, or windows are short. asEmpty counts every window free.
    static int instancesServed(QwMachine& m, const std::vector<QwNetworkUsage>& usages,
                               int tasksPerInstance, bool asEmpty);
    // The cluster's preemption-support setting (0 without a cluster).
    static int preemptionSupport();
    // Whether a suspended step's windows may be handed to its preemptor:
    // where its suspension gives them up (preemption support other than 3),
    // the free-preempted counts keep them for its resume and a preemptor may
    // use them meanwhile. With 3 the suspended step keeps them allocated on
    // the adapters: they are nobody else's, and no books are kept for them.
    static bool isAdptPmpt();
};
