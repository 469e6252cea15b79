// qwstatus's Kestrane listings (-b, -b -l, -B, -P): the machine asked of the
// central manager with the inventory query (150) and printed as a table row,
// a description with a drawing of its base partitions, its switches and its
// wires, the base partitions with their node cards and I/O nodes, or the
// partitions.
#pragma once

#include <string>
#include <vector>

class KsMachine;
class KsWire;

namespace qwstatus {

// Runs the query (request 1, 0x4000 or 0x8000 with its names) and prints
// the listing it asks for; the exit status is set on a failure.
void ProcessKestraneResourceInfo(const std::vector<std::string>& names, int requestFlag,
                                 bool longFlag);

void DisplayKestraneShortFormat(KsMachine& machine);
void DisplayKestraneLongFormat(KsMachine& machine);
void DisplayKestraneBasePartitions(KsMachine& machine);
void DisplayKestranePartitions(KsMachine& machine);
// A label (already in the catalogue's wording) and the names after it, on
// lines of at most 4096 characters, each further line indented under the first name.
void FormatKsList(const std::vector<std::string>& list, const std::string& label);
// The order of the wire list: by partition name, descending, then by id.
bool wireCompare(const KsWire* a, const KsWire* b);

}  // namespace qwstatus
