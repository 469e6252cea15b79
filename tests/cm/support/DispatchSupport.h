// Pieces of the scheduler tests' worlds: the queues' retries, a schedd that
// takes every order, the machines and steps the tests place.
#pragma once

#include <string>

#include "cm/support/QueueWorld.h"
#include "peers/SimJobs.h"

class cmMachine;

namespace queuetest {

// A refused order is sent again at once (for the test's own cycles), or
// after the daemon's usual delays again.
void quickRetries();
void usualRetries();
// The world's work done (QueueWorld::settle), then the usual delays again.
void settleWithUsualRetries(QueueWorld& w);

// The world's schedd acknowledges every order the queues send it.
void ackEveryOrder(QueueWorld& w);
// Both: quick retries, and every order acknowledged.
void takeEveryOrderAtOnce(QueueWorld& w);

// A machine of one starter (and one data-staging starter) that its startd
// has reported, on the server path; its name made unique from base.
cmMachine* serverMachine(QueueWorld& w, const std::string& base);

// A step of that name, class and group (empty: the schedd's defaults).
qwpeers::SimStep simStep(const char* name, const char* cls = "", const char* group = "");

}  // namespace queuetest
