// The file Quern_CM in the cluster's log directory, which names the central
// manager that is active now; the master of the machine writes it
// (lib/config/ManagerRecord.h).
#pragma once

#include <cstdio>

// The open file in the fopen mode, or null when log_directory is null or
// the file cannot be opened. The file-creation mask is 022 while it opens.
FILE* OpenCmFile(const char* log_directory, const char* mode);
// The first 256 bytes of the file as they are (a line feed stays), a copy
// the caller frees; null when the file cannot be opened.
char* ReadCmRec(const char* log_directory);
