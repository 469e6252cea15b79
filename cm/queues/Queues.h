// The orders of the reservation indexes and queues, the scan callbacks over
// the central manager's indexes, and the step file of the debug dumps. The
// orders over steps, jobs, machines, classes, users and groups are the
// records' (cm/records/RecordOrders.h, included here); the reservation id
// order lives with the reservation, the time orders are stand-ins in
// Queues.cpp until reservations carry their own times.
#pragma once

#include "cm/records/RecordOrders.h"

class Context;

// Reservations.
int reservation_id_compare(void* a, void* b);  // a reservation and an id string
int reservation_start_time_compare(void* a, void* b);
int reservation_end_time_compare(void* a, void* b);

// Scan callback: takes a reference on the record and appends it to vector
// (a Vector<Context*>); extra must be null. Anything else is a program error.
void insert_context(Context* record, void* vector, void* extra);

// Writes the steps of orphanpath and the text form of every step of the
// global step index into the dump file name of the daemon's dump directory
// (cm::openDumpFile), when debug category 0x400000 is on; else does nothing.
void print_cmStep(const char* name);
