// Small helpers the eligibility map, the fit checks and the placement share:
// formatting a reason, the step's run class on a machine, and how many
// instances of a Node the machine's consumable resources hold.
#pragma once

#include <cstdint>

#include "base/BitArray.h"
#include "base/String.h"

class Accumulator;
class Node;
class RunClassRec;
class cmMachine;
class cmStep;

namespace fitcheck {

// printf into a string of any length.
string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Adds the text to the reasons of the step under decision (once).
void reason(const string& text);
// The machine's record of the step's class, or null; never makes one.
RunClassRec* runClassOf(cmMachine* m, cmStep* step);
const char* className(cmStep* step);
bool isDataStaging(cmStep* step);
// The machine's mode ("" without a run policy).
const string& machineMode(cmMachine* m);
bool freePagingPlusRealMemory();
int64_t clampToInt(int64_t v);
// Tasks of the Node whose consumable resources the machine holds (every
// requirement is charged once per task): whole counts the machine's
// totals (the eligibility map), else what is free at the current virtual
// space. Unlimited without requirements.
int consumableTasks(Node* node, cmMachine* m, bool whole);
// Whole instances of the Node the consumable resources hold: an instance
// puts initiatorCount() tasks on the machine, so it needs that many times
// each amount. Unlimited without requirements.
int consumableInstances(Node* node, cmMachine* m, bool whole);
// The tasks of the whole instances that fit: consumableInstances times the
// tasks an instance takes (unlimited without requirements).
int consumableInstanceTasks(Node* node, cmMachine* m, bool whole);

// Whether the affinity test runs for the step on the machine: unless both
// the machine's rset support type and the step's request are "none" and
// no processor cores are asked for.
bool affinityNeeded(cmStep* step, const cmMachine* m);
// Whether the step's affinity is only a preference (no cores; memory
// affinity preferred and adapter affinity not required, or adapter affinity
// preferred and memory affinity not required).
bool affinityOnlyPreferred(cmStep* step);

// The resolution of the cluster's floating resources for one placement:
// the resolution state of every requirement of the step's first nodes
// Nodes (and their tasks) reset, as each placement method does first.
void resetResolution(cmStep* step, int nodes);
// Whether the floating resources hold what the machines of a finished
// placement take, each run-list entry of Node n one instance of it (its
// initiatorCount tasks); false adds "Floating consumable resources are not
// sufficient.\n". The cycle's global check bounds a step's tasks by them
// already, so this holds wherever that check ran.
bool floatingPlacementFits(cmStep* step, Accumulator* placement, int nodes);

// A step bound firm to a reservation of machines runs on those alone
// (Hard::stepReservationMachines, read once per placement; never while a
// reservation's own machines are chosen).
struct FirmReservation {
    bool bound = false;
    BitArray machines;
    string id;
    // Whether m lies outside the reservation the step is bound to.
    bool excludes(const cmMachine* m) const;
    // "Machine %s is not in reservation %s.\n" as a reason, logged as
    // "RES(<method>): ..."; the text.
    string refuse(const cmMachine* m, const char* method) const;
};

}  // namespace fitcheck
