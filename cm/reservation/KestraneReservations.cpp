/*
 * Sends each query for a reservation's Kestrane partition to the function pointer set for it, and
 * reports which components of a held partition are not up. Both
 * selectKestraneResourcesForReservation overloads log and return null while their pointer is
 * unset. checkKsResources rules out missing support and an inactive system first, then looks up
 * the partition's components under the machine's record lock.
 */
#include "cm/reservation/KestraneReservations.h"

#include "cm/ks/KsManager.h"
#include "cm/ks/KsState.h"
#include "cm/ks/cmKsComponents.h"
#include "cm/ks/cmKsMachine.h"
#include "cm/reservation/cmReservation.h"
#include "log/Catalog.h"
#include "log/Log.h"
#include "model/KsPartition.h"
#include "thread/NamedLock.h"

namespace {

void noMachine(const char* what) {
    dprintfx(dbg::RESERVATION,
             "RES: selectKestraneResourcesForReservation: no Kestrane machine selects %s.\n", what);
}

}  // namespace

Context* selectKestraneResourcesForReservation(cmStep* step, int64_t begin, int64_t end,
                                               cmReservation* existing, int who) {
    // The two pointers are tested separately, so one kind of query can be answered while the other
    // is still refused.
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

string cmReservation::checkKsResources() {
    const char* const fn = "string cmReservation::checkKsResources()";
    auto* rp = dynamic_cast<KsPartition*>(ksPartition());
    // A null partition and one of another type both end here; the empty string means there is
    // nothing to report.
    if (!rp) return string();
    MessageCatalog& cat = MessageCatalog::instance();
    if (!KsManager::ksSupported())
        return string::format(cat.text(15, 155, "%1$s: 7430-305 Support for Kestrane is not enabled.\n"),
                              "Quernwright");
    if (!KsManager::ksActive())
        return string::format(cat.text(15, 156, "%1$s: 7430-306 The Kestrane system is not active.\n"),
                              "Quernwright");
    KsState* ks = KsState::installed();
    if (!ks || !ks->ks_machine) {
        dprintfx(dbg::ALWAYS, "KS: %s: ks_mach or _reservation_ks_partition == NULL\n", fn);
        return string();
    }
    string bps, switches;
    {
        // Held over both loops, because the state of a found component is read after its lookup
        // has returned.
        ReadGuard g(ks->ks_machine->recordLock(), "ks_machine.lock", fn);
        for (const string& id : rp->bpIds) {
            cmKsBP* bp = ks->ks_machine->findBP(id);
            // An id the machine cannot find is listed just like a component in another state.
            if (!bp || bp->state != KS_BP_UP) bps += id + " ";
        }
        for (KsSwitch* sw : rp->switches) {
            cmKsSwitch* found = ks->ks_machine->findSwitch(sw->id);
            if (!found || found->state != KS_SWITCH_UP) switches += sw->id + " ";
        }
    }
    string out;
    if (!bps.empty()) out += "BP       : " + bps + "\n";
    if (!switches.empty()) out += "Switch   : " + switches + "\n";
    if (out.empty()) return out;
    return string(cat.text(53, 13,
                           "7452-812 The following Kestrane components are not in the UP "
                           "state:\n\n")) +
           out;
}
