// The Kestrane resources a reservation may hold: which partition would serve
// a job step, or a number of compute nodes, in a reservation's window. The
// Kestrane machine answers these once it is built (it sets the two
// functions when the daemon makes it); until then nothing is selected, so
// a reservation that asks for Kestrane resources is refused with -13.
//
// Called by the make and change requests under their locks, with the
// virtual timeline prepared for the window (cm/commands/ReservationSpace.cpp).
#pragma once

#include <cstdint>

class Context;
class cmReservation;
class cmStep;

struct KestraneReservations {
    // The partition for the step (begin, end, the reservation being changed
    // or null, who may reserve), held for the caller; null for none.
    using ByStep = Context* (*)(cmStep* step, int64_t begin, int64_t end, cmReservation* existing,
                                int who);
    // The same for a number of compute nodes (0: the existing reservation's
    // own partition sized for the new window).
    using ByComputeNodes = Context* (*)(int cnodes, int64_t begin, int64_t end,
                                        cmReservation* existing, int who);
    static inline ByStep byStep = nullptr;
    static inline ByComputeNodes byComputeNodes = nullptr;
};

Context* selectKestraneResourcesForReservation(cmStep* step, int64_t begin, int64_t end,
                                               cmReservation* existing, int who);
Context* selectKestraneResourcesForReservation(int cnodes, int64_t begin, int64_t end,
                                               cmReservation* existing, int who);
