// Stand-ins for the state queues that a step record calls when it is
// terminated: weak, so that the daemon's state queues, once written, replace
// them at link time. Until then a step is filed nowhere and shown nowhere.
#include "cm/cm.h"
#include "cm/cmStep.h"

#define QW_WEAK __attribute__((weak))

QW_WEAK void cm::enqueue_step(cmStep*) {}
QW_WEAK void cm::dequeue_step(cmStep*) {}
QW_WEAK void cm::show_queues(cmStep*) {}
