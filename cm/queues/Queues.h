// The scan callback over the central manager's indexes (the daemon's scans,
// dumps and step file are cm/daemon/QueueScans.cpp). The orders over steps, jobs, machines, classes, users and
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
