// Reading a machine description of the simulated Kestrane control system
// (the grammar is in docs/configuration.md, "Simulated Kestrane control
// system"): the machine's size and wiring first, then the settings of single
// base partitions, node cards, switches and wires, the partitions and jobs
// the control system starts with, its latencies and its faults.
#pragma once

#include <string>

#include "cm/kssim/KsSimMachine.h"

namespace kssim {

// Builds the machine a description text sets out; false with "name:line:
// what is wrong" in *error. name names the text in messages.
bool parseDescription(const std::string& text, const std::string& name, Machine& out,
                      std::string* error);
// The same for a file.
bool readDescription(const std::string& path, Machine& out, std::string* error);

}  // namespace kssim
