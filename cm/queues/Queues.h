// The scan callbacks over the central manager's indexes and the step file of
// the debug dumps. The orders over steps, jobs, machines, classes, users and
// groups are the records' (cm/records/RecordOrders.h), those of the
// reservation indexes and queues the reservations' (model/Reservation.h);
// both are included here.
#pragma once

#include "cm/records/RecordOrders.h"
#include "model/Reservation.h"

class Context;

// Scan callback: takes a reference on the record and appends it to vector
// (a Vector<Context*>); extra must be null. Anything else is a program error.
void insert_context(Context* record, void* vector, void* extra);

// Writes the steps of orphanpath and the text form of every step of the
// global step index into the dump file name of the daemon's dump directory
// (cm::openDumpFile), when debug category 0x400000 is on; else does nothing.
void print_cmStep(const char* name);
