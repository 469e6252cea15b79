// What one step gives back or takes when the ledger moves it over a range
// of virtual spaces (PreemptResourcesTracker::increase/decreaseVirtual-
// ResourcesBy, one step, no coscheduled set), read once: every amount its
// requirement fill clears, each with the requirement the fill leaves there
// (bounded, as the charge reads it), and the records the charge then moves.
// A running step's charge is read on its holder's first move and kept with
// the step (cmStep::keptCharges; the availability space and every preempt
// space share it) from cycle to cycle, so that later moves neither run the
// requirement fill nor take the step's lock; a change of the step's
// machines, counts, records or top dog, a change any of its machines counts
// (every report, a run class made or forgotten, a placement there, the
// stanza read again) or a new configuration (forgetAll) reads it again.
//
// ChargeBatch moves many holders the same way at once (the availability
// space's index moves): the requirements of the holders' charges are summed
// per amount and each record is moved once over each range, which frees or
// takes what the holders would have one after the other. Each move of one
// holder goes one way only, so a machine's free starters, its class's free
// machines and initiators and the idle machines only rise (or only fall)
// through the batch and end where they would have ended holder by holder;
// a machine named by k holders counts k virtually preempted steps. Holders
// without a charge (starting steps, top dogs, reservations, windows) move
// by themselves, in the batch's direction.
//
// Not kept, and moved the old way: a step on chosen processors (it moves
// the machines' processor managers, whose requirements are no counts), the
// Kestrane machine's part of the ledger and scale-across main clusters
// (their charge reads more than the step's records). A batch clears the
// processor managers' requirements of each machine it moves, as the fill of
// a step without chosen processors does. StepCharge::enabled() off makes every holder move the old
// way (the tests compare both).
//
// Locks: reading a charge takes the step's read lock and its machines'
// write locks, as the ledger's locking operations do. A batch takes each
// machine's write lock while it moves that machine's amounts (one machine at
// a time); the class, user, group, schedd and floating amounts are guarded
// by the Queues lock its callers hold.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "model/QwResource.h"
#include "model/ResourceAmount.h"

class AuxClassRec;
class ClassRec;
class GroupRec;
class ResourceUpdatingContainer;
class TopDog;
class UserRec;
class cmMachine;
class cmStep;

class StepCharge {
  public:
    // The charge the step keeps under the preempt method, read on first use
    // and again when the step's machines, counts, records or top dog
    // changed, one of its machines counted a change, or forgetAll ran; null
    // while kept charges are off or when the ledger cannot be replayed (no
    // step, the Kestrane machine, a scale-across main cluster).
    static std::shared_ptr<const StepCharge> kept(cmStep* step, int method);
    // Read now (under the step's read lock and its machines' locks); null
    // as kept() is.
    static std::unique_ptr<StepCharge> capture(cmStep* step, int method);
    // Whether kept charges are used (on unless a test turns them off).
    static bool enabled();
    static void setEnabled(bool on);
    // Every kept charge is read again on its next use: the configuration
    // (classes, users, groups, floating resources) was read again.
    static void forgetAll();

    // What the charge was read from: the step's nodes, machines (and the
    // changes each counted) and counts per machine, its records and top dog.
    static uint64_t signature(const cmStep* step);

    struct Count {
        ResourceAmount<int>* amount;
        int requirement;
        bool moves;  // the charge moves it (else only clears and fills it)
    };
    struct Units {
        QwResource::Amount* amount;
        unsigned long requirement;
    };
    // One execution machine: its counters and run classes' counts
    // (counts[countsBegin, countsEnd)), its consumable resources (units[..]).
    struct MachinePart {
        cmMachine* machine;
        uint32_t countsBegin, countsEnd, unitsBegin, unitsEnd;
    };

    std::vector<MachinePart> machines;  // distinct by name, in node order
    // The machines' counts, then from recordsBegin on the user's, group's,
    // class-user's, class's, schedd's and top dog's amounts.
    std::vector<Count> counts;
    uint32_t recordsBegin = 0;
    // The machines' consumables, then from floatingBegin on every floating
    // resource.
    std::vector<Units> units;
    uint32_t floatingBegin = 0;

    int method = 0;
    uint64_t generation = 0;  // forgetAll()'s
    uint64_t readFrom = 0;    // signature()
};

// Holders moved one way (give back: increase, take: decrease) over their
// ranges; apply() moves them (the destructor does when apply did not).
class ChargeBatch {
  public:
    explicit ChargeBatch(bool increase) : increase_(increase) {}
    ~ChargeBatch() { apply(); }
    ChargeBatch(const ChargeBatch&) = delete;
    ChargeBatch& operator=(const ChargeBatch&) = delete;

    // The holder over first..last, as its ranged operation moves it; over
    // its default range, as its unranged one does.
    void add(ResourceUpdatingContainer* h, int first, int last);
    void addOverDefault(ResourceUpdatingContainer* h);
    void apply();

  private:
    void applyRange(int first, int last, const std::vector<const StepCharge*>& charges);

    bool increase_;
    std::map<std::pair<int, int>, std::vector<const StepCharge*>> byRange_;
};
