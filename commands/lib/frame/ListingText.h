// Small texts of the job listings: a compact date, a cut copy of a text,
// the resource-usage blocks, CPU, adapter-requirement and task-instance
// texts, and a list of texts joined by blanks. The texts returned as
// const char* live in a buffer of their routine that the next call
// overwrites: print or copy them first (the commands are single-threaded).
#pragma once

#include <cstdint>

#include "base/String.h"
#include "commands/lib/frame/ListingRecords.h"
#include "util/Vector.h"

// The time in local time: form 1 "mm/dd/yyyy hh:mm", any other "mm/dd hh:mm".
const char* CreateTimeString(const int64_t* when, int form);

// text itself when it is shorter than limit, or when limit is negative;
// otherwise its first limit characters (at most 4095) in a buffer.
const char* trunc_string(const char* text, int limit);

// The 17 lines of a resource-usage block, of the starter and of the step.
void display_rusage_starter(const rusage64* usage);
void display_rusage_step(const rusage64* usage);

// Appends "," and the text of each of the first count entries (null ones skipped).
void FormatCpuList(QWQ_TASK_CPU** cpus, int count, string& out);

// The requirements' texts joined by ",", cut to 1019 characters and "...)".
const char* FormatAdapterReqList(QWQ_ADAPTER_REQ** reqs, int count);

// "host:number:" and the CPU list of the instance; "" for none.
const char* FormatTaskInstance(QWQ_TASK_INST* instance);

// The texts joined by single blanks, a new text the caller frees; null for no list.
char* VectorStringToChar3(Vector<string>* list);
