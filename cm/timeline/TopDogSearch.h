// Top dogs: a step that can start neither now nor by preemption gets the
// earliest future instant at which it fits, a virtual space at that instant
// and its resources reserved there, so that the steps placed after it in the
// cycle are backfilled only where they do not delay it.
//
// The search. The availability space holds the cycle's holders sorted by
// expected end; with its index at i the holders 0..i have ended. Whether the
// step fits is monotone in i (more ended holders never make it fit less)
// until a future claim (a top dog, a reservation, a window) starts while the
// step would still run. So the holders are cut into sub-intervals at those
// start times: a sub-interval ends at the first holder whose end plus the
// step's wall-clock time passes the next start, and each sub-interval is
// lower-bound binary searched, the placement asked at the top-dog virtual
// space slid to the middle holder's end. The first sub-interval with a
// solution gives the start: the end of its lowest fitting holder. A search
// that finds nothing (or is interrupted by a fast-path arrival, or reaches a
// holder ending after the search interval) removes its virtual space again.
//
// Runs on the dispatch thread under the Queues lock, the collection's lock
// (write) and the step's promotable read lock; machines are locked only
// around the ledger's charges.
#pragma once

#include <cstdint>

class ClusterAvailabilityVSpace;
class TopDog;
class cmStep;

class TopDogSearch {
  public:
    struct Result {
        TopDog* dog = nullptr;     // the last top dog made, or null
        bool interrupted = false;  // a fast-path arrival cut the search short
    };

    // longestWallClock: the longest expected remaining wall-clock time of
    // the cycle's waiting steps.
    static Result computeTopDogStartTime(cmStep* step, int64_t longestWallClock);
    // The last holder's expected end (0 without holders) plus
    // longestWallClock.
    static int64_t searchInterval(ClusterAvailabilityVSpace& space, int64_t longestWallClock);
    // Withdraws a top dog within the cycle: its demand goes back to the
    // ledger, its virtual space and placement go, it is no longer persistent.
    static void removeTopDogConsumer(TopDog* dog);
    // At a cycle's start: each persistent top dog whose start has not passed
    // (or has passed by no more than its step's fudge, which it uses up) is
    // recorded again at a virtual space of its own; the others are dropped
    // with their placements. The list is emptied; the caller holds the
    // Queues lock, the collection is write-locked here.
    static void initializePersistentTopDogs();
};
