// qwstatus: reports the machines of a cluster as its central manager sees
// them, one cluster after another when several are named with -X.
//
//   qwstatus [-?] [-H] [-v] [-W] [-R] [-F] [-M] [-l] [-a] [-C] [-b]
//            [-B {base_partition_list | all}] [-P {partition_list | all}]
//            [-X {cluster_list | all}] [-f category_list] [-r category_list]
//            [-h hostlist | hostlist]
//
// Built: the standard (no listing option), long (-l), custom (-f), raw
// (-r), consumable-resource (-R), MCM (-M) and adapter (-a) listings, and
// the machine summary after the standard and custom listings of a whole
// cluster, the floating-resource report (-F; StatusFloating.h) and the
// multi-cluster definition as a schedd has it (-C; StatusClusters.h). The Kestrane
// listings (-b, -b -l, -B, -P; StatusKestrane.h) need a cluster with
// Kestrane support whose machine is present: qwstatus says which is missing.
//
// The command's state lives in the module-level variables below for the
// whole run (the command is single-threaded), shared with its listings.
#pragma once

#include "base/String.h"

namespace qwstatus {

extern int W_option;   // -W: columns widen to their widest value
extern int Cmd_Debug;  // -D: the debug-only messages
extern string CentralManager;
extern string activeCM;
extern int negotiatorIntervalDisabled;
extern int cluster_is_remote;

// The usage line; the command ends with status.
[[noreturn]] void usage(int status);
// The usage line and the help text; the command ends with status 0.
[[noreturn]] void extended_usage();

}  // namespace qwstatus

int qwstatus_main(int argc, char** argv);
