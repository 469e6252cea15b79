// What lets the placements of a cycle share the fit checks' refusals of
// unchanged machines (MachineExamCache::Checks): whether a step's checks may
// be shared, and the key of everything of the step and a Node a machine's
// check reads. Placement by nodes, blocking and packing use them.
#pragma once

#include <string>

class Hard;
class MachineIndex;
class Node;
class cmStep;

namespace sharedchecks {

// Whether a machine's fit check for the step reads of the step only what
// checkKey holds (the machine's START expression is asked per machine):
// dispatching within a cycle, no tracing that names the step, no
// scale-across, rejected machines, reservation or START_CLASS rules.
bool checksShareable(Hard& hard, cmStep* step, int whatfor);
// Everything of the step and Node a machine's fit check reads.
std::string checkKey(cmStep* step, Node* node, MachineIndex* index);

}  // namespace sharedchecks
