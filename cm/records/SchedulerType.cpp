/*
 * Compares the type that RecordChanges reports with the one asked about.
 */
#include "cm/records/SchedulerType.h"

#include "cm/records/RecordChanges.h"

bool schedulerIs(scheduler_type::Type type) {
    return RecordChanges::tell().schedulerType() == type;
}
