// What the scale-across scheduling's files share (StepScheduling.cpp,
// Synchronization.cpp, ScaleAcrossTopDog.cpp, LocalOrders.cpp,
// MainAssignment.cpp): the waits on a step's scheduling table, the orders
// sent to the local clusters, the answers sent to the main cluster, and the
// top-dog limits. Everything here runs on the dispatch thread.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "base/String.h"

class Event;
class MetaData;
class MetaResponseMaxSubStep;
class ScaleAcrossClusterStates;
class QwMCluster;
class TopDog;
class cmStep;

namespace sa_sched {

// The entry and exit traces of every operation.
constexpr uint64_t kTrace = 0x40000000000ULL;
// The allocation records in text form.
constexpr uint64_t kRecords = 0x120000ULL;
constexpr const char* kStepLock = "_scale_across_lock";

// Wakes whoever waits on the event and leaves it unposted, so that the
// next wait waits again.
void pulse(Event& event);

// The clusters that can take a part of a step: those that hold it
// (RECEIVED in its arrival table) and answered this cycle's
// synchronisation (RECEIVED in the central manager's table), in the order
// of the latter. A cluster that was ordered and never answered, or never
// ordered, is not among them.
std::vector<QwMCluster*> getScaleAcrossActiveSynchronizedClusters(
    const ScaleAcrossClusterStates& arrivals, const ScaleAcrossClusterStates& synchronized);

// The step's scheduling table and offer table emptied (the step's
// "_scale_across_lock" taken here).
void clearExchange(cmStep* step);

// Each cluster's entry of the step's scheduling table becomes SENT and the
// message goes to its central manager in a MetaCmd of its own (the caller
// keeps its reference on the message).
void orderClusters(cmStep* step, MetaData* message, const std::vector<QwMCluster*>& clusters);
// The order wrapped for the step's scheduling (MetaOrderForScheduling, which
// takes the order) and sent to each cluster as orderClusters sends.
void orderForScheduling(cmStep* step, MetaData* order, const std::vector<QwMCluster*>& clusters);

// The responses for the step, oldest first, until every ordered cluster
// answered or the step's timer expired (then the clusters still awaited
// time out). handle sees each message; its reference is released after.
void collectResponses(cmStep* step, const std::function<void(MetaData*)>& handle);
// The offers of the responses collected for the step, each response logged
// as saved: take sees each answer of offers (MetaResponseMaxSubStep) from a
// known cluster, under the step's "_scale_across_lock".
void collectOffers(
    cmStep* step,
    const std::function<void(QwMCluster* from, MetaResponseMaxSubStep* answer)>& take);

// A response for the step wrapped for the main cluster and sent to its
// central manager (the caller keeps its reference on the response); or the
// bare message when step is null.
void sendToMain(cmStep* step, MetaData* response);

// The top dogs counted as the limits count them, and whether the global or
// the step's class limit is reached; why goes to *reason when one is (its
// text as the scheduling reasons give it) and *logged in the form the local
// cluster logs it.
int countTopDogs();
int maxTopDogs();
bool topDogLimitReached(cmStep* step, string* reason);

// The step's top dog in the cycle's resource allocations, or null.
TopDog* findTopDog(cmStep* step);

// The time in the ctime form ("Thu Jan  1 00:00:00 1970\n").
string ctimeOf(int64_t t);

// The name a message type has in the logs.
const char* typeName(MetaData* m);

}  // namespace sa_sched
