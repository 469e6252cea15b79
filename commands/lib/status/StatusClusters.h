// qwstatus -C: the multi-cluster definition as a schedd of the target
// cluster has it, one block per cluster of its configuration with its
// ports, security, host lists, user, group and class filters and
// scale-across settings.
#pragma once

namespace qwstatus {

// The report of one target: hosts is the schedds to ask (a null-terminated
// list, each asked; null or empty: the target cluster's schedds from the
// configuration, asked in turn until one answers).
void ProcessClusterInfo(char** hosts);

}  // namespace qwstatus
