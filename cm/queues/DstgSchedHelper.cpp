#include "cm/queues/DstgSchedHelper.h"

DstgSchedHelper* DstgSchedHelper::theInstance() {
    // Made once, whichever thread asks first.
    static DstgSchedHelper me;
    return &me;
}

int DstgSchedHelper::evaluateDstgDependency(cmStep*) {
    // Without scheduling windows no step waits for data staging here.
    return 1;
}
