/*
 * Handles job-start events for a collection in which nothing is ever placed, so the end position
 * is the only answer.
 */
#include "cm/JobStartPreemptCollection.h"

JobStartPreemptCollection* JobStartPreemptCollection::theInstance() {
    // Never deleted, so it stays usable while other statics are destroyed.
    static JobStartPreemptCollection* const instance = new JobStartPreemptCollection;
    return instance;
}

void JobStartPreemptCollection::startSuccessEventHandler(cmStep*) {}

void JobStartPreemptCollection::preemptSuccessEventHandler(cmStep*) {}

JobStartPreemptCollection::Position JobStartPreemptCollection::terminateSuccessEventHandler(
    cmStep*) {
    return starting_.end();
}

void JobStartPreemptCollection::postTerminateSuccessEventHandler(cmStep*, Position) {}
