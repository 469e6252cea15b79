// The selection of the machines a reservation holds when it is made or
// changed: each candidate machine is ranked for the requested period
// (cmMachine::availableForReservation), the machines that reach the
// requester's level are gathered into the reservation machine index
// (MachineIndex::reservation_machines, in the order of
// RESmachine_prio_compare: machines the changed reservation holds first,
// then the higher level, the earlier end of the running steps, the higher
// MACHPRIO, the name), and the variants below take their machines from it.
//
// Lists returned are new for the caller. The callers hold the Queues lock,
// under which the index is filled (it is emptied under its own lock), and
// the lock of the candidate index they give ("serverpath" or
// "Cloudserverpath"), which is walked without it.
#pragma once

#include <cstdint>

#include "base/String.h"
#include "util/SimpleVector.h"

class cmMachine;
class cmReservation;
template <class T, class K>
class BTreeManager;

class MachineSelection {
  public:
    // Levels (RESPrio): a user needs USER, an administrator ADMIN.
    static constexpr int NOT_PERMITTED = 0;
    static constexpr int RESERVED = 1;
    static constexpr int STEPS_OVERLAP = 2;
    static constexpr int ADMIN = 3;
    static constexpr int USER = 4;
    // Answers of the host-list selection.
    static constexpr int NO_SUCH_MACHINE = -11;
    static constexpr int NOT_PERMITTED_MACHINE = -12;
    static constexpr int UNAVAILABLE_MACHINE = -13;

    // Empties the reservation machine index, then enters every candidate
    // (in the candidates' order) that meets the machine type and reaches
    // need. Answers the number entered.
    static int gatherMachinesAvailableForReservation(int64_t begin, int64_t end,
                                                     cmReservation* existing, int need,
                                                     BTreeManager<cmMachine, cmMachine>* candidates,
                                                     const string& type);
    // A host list of the one name "all" or "free": every gathered machine
    // (null when none). Otherwise the named machines in order, the walk
    // stopping at the first that misses the type or the level; rc is the
    // code of the last refusal (0 none). Null when more names than allowed
    // were not selected.
    static SimpleVector<cmMachine*>* selectMachinesForReservation(
        SimpleVector<string>& hosts, int& rc, int64_t begin, int64_t end, cmReservation* existing,
        int need, int allowed, BTreeManager<cmMachine, cmMachine>* candidates, const string& type);
    // The first count machines of the index; null when it holds fewer.
    static SimpleVector<cmMachine*>* selectMachinesForReservation(int count);
    // count machines of the index: with keep above 0 every named machine
    // first (each must be in the index), then others in index order; else
    // the first that are not named. Null unless exactly count are found.
    static SimpleVector<cmMachine*>* selectMachinesForReservation(int count,
                                                                  SimpleVector<string>& names,
                                                                  int keep);
};
