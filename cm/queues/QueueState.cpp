// The step state queues' static lists.
#include "cm/queues/QueueState.h"

// The static lists; each tree is defined before the path that walks it.
BTree QueueState::HoldList(64, step_compare);
BTree QueueState::MinumumList(64, step_compare);
BTree QueueState::CompletedList(64, step_compare);
BTreePath<cmStep, cmStep> QueueState::holdpath(&QueueState::HoldList);
BTreePath<cmStep, cmStep> QueueState::minimumpath(&QueueState::MinumumList);
BTreePath<cmStep, cmStep> QueueState::completedpath(&QueueState::CompletedList);
