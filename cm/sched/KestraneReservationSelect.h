// The Kestrane machine's answers to the reservation requests' selections
// (cm/reservation/KestraneReservations.h): the partition that would serve a
// step, or a number of compute nodes, in a reservation's window, found by
// the ordinary Kestrane placement for reservations. install() hands them to
// the requests; the daemon calls it once it has its scheduler.
//
// Locks: the callers hold the request's locks; a selection takes the step's
// write lock, and "ks_machine.lock" then "ks_part_manager.lock" (write) to
// place it.
#pragma once

#include <cstdint>

class Context;
class cmJob;
class cmReservation;
class cmStep;

class KestraneReservationSelect {
  public:
    // A partition held once for the caller, or null; the step keeps its
    // wall-clock limits and binding.
    static Context* byStep(cmStep* step, int64_t begin, int64_t end, cmReservation* existing,
                           int who);
    // Through a made-up step of that many compute nodes, or (0) of the
    // existing reservation's own partition.
    static Context* byComputeNodes(int cnodes, int64_t begin, int64_t end,
                                   cmReservation* existing, int who);
    static void install();

    // The made-up step of a selection by compute nodes: a Kestrane step of a
    // job of its own, both gone with the object.
    class FakeStep {
      public:
        FakeStep(const char* name, int64_t duration);
        ~FakeStep();
        FakeStep(const FakeStep&) = delete;
        FakeStep& operator=(const FakeStep&) = delete;
        cmStep* step() const { return step_; }

      private:
        cmJob* job_ = nullptr;
        cmStep* step_ = nullptr;
    };
};
