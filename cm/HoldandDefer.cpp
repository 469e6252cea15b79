#include "cm/HoldandDefer.h"

#include "cm/cm.h"

HoldandDefer::~HoldandDefer() = default;

void HoldandDefer::do_dispatching() {}

// The hold-and-defer assignment keeps steps placed on a machine in the
// parallel-hold queue until all their machines are found; a machine that
// left the server path gives them back. No step is assigned that way yet,
// so no step holds the machine.
void cm::release_assigned(cmMachine*) {}
