/*
 * Keeps a referenced list of machines and streams them one at a time, each under its own read
 * lock.
 */
#include "model/MachineRouter.h"

#include <algorithm>

#include "model/QwMachine.h"
#include "stream/QwStream.h"

namespace {
constexpr const char* kLabel = "MachineRouter";
}

MachineRouter::~MachineRouter() {
    for (QwMachine* m : machines_) m->rel_ref(kLabel);
}

void MachineRouter::addHost(QwMachine* machine) {
    // Duplicates are found by pointer, so each entry has one get_ref for the destructor's one
    // rel_ref.
    if (!machine || std::find(machines_.begin(), machines_.end(), machine) != machines_.end())
        return;
    machine->get_ref(kLabel);
    machines_.push_back(machine);
}

int MachineRouter::route_machines(QwStream& s, const std::function<bool(QwMachine&)>& send) {
    for (QwMachine* m : machines_) {
        // A startd report may change the record meanwhile: read it whole.
        m->lockMachineRead(kLabel);
        int ok = 1;
        // A machine that send refuses leaves ok at 1, so the loop goes on.
        if (!send || send(*m)) ok = s.route(static_cast<Element*>(m));
        m->unlockMachine(kLabel);
        if (!ok) return 0;
    }
    return 1;
}
