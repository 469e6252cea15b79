#include "cm/reservation/KestraneReservations.h"

#include "log/Log.h"

namespace {

void noMachine(const char* what) {
    dprintfx(dbg::RESERVATION,
             "RES: selectKestraneResourcesForReservation: no Kestrane machine selects %s.\n", what);
}

}  // namespace

Context* selectKestraneResourcesForReservation(cmStep* step, int64_t begin, int64_t end,
                                               cmReservation* existing, int who) {
    if (!KestraneReservations::byStep) {
        noMachine("for a step");
        return nullptr;
    }
    return KestraneReservations::byStep(step, begin, end, existing, who);
}

Context* selectKestraneResourcesForReservation(int cnodes, int64_t begin, int64_t end,
                                               cmReservation* existing, int who) {
    if (!KestraneReservations::byComputeNodes) {
        noMachine("compute nodes");
        return nullptr;
    }
    return KestraneReservations::byComputeNodes(cnodes, begin, end, existing, who);
}
