// qwclass: reports the job classes the central manager knows, a table row
// or (-l) a block of labelled lines per class, then notes on the classes
// whose free or maximum slots a starter or job limit holds down; one
// cluster after another when several are named with -X.
//
//   qwclass [-?] [-H] [-v] [-W] [-l] [-X {cluster_list | all}] [-c classlist | classlist]
//
// The command's state lives in the module-level variables below for the
// whole run (the command is single-threaded), shared with its listings.
#pragma once

#include <cstdint>
#include <string>

#include "commands/lib/frame/DisplayRecord.h"
#include "util/Vector.h"

class Element;

namespace qwclass {

extern int Verbose;    // -l
extern int W_option;   // -W
extern int Cmd_Debug;  // -D, consulted nowhere
extern char** Selected_Classes;
extern Vector<string> classes_with_freevalue_limited_by_max_starters;
extern Vector<string> classes_with_maxvalue_limited_by_max_starters;
extern Vector<string> classes_with_freevalue_limited_by_max_jobs;
// 0-6 the columns of a row and of the first heading line, 7-12 the second
// heading line.
extern DISPLAY_RECORD dispRecs[13];

void init_default_disp_recs();
// Mode 8 widens the columns to the row's texts and answers ""; any other
// mode answers the row.
std::string FormatClassShortRecord(int mode, const char* name, int64_t job_cpu, int64_t proc_cpu,
                                   int free, int max, const char* description,
                                   const char* restart);
// The text without one leading and one trailing double quote ("" for none).
const char* RemoveQuotes(const char* text);
// Each text followed by one blank ("" for no list).
const char* strings_to_string(char** list);
// "User " and the name right-aligned in width characters, or cut to width;
// a new text the caller frees.
char* pad_class_user_name(const char* user, int width);
// The slot-limit notes without and with a class selection.
void DisplayConstrainedGlobalInfo();
void DisplayConstrainedClassListInfo();
// The long block of one class (its name read already).
void DisplayClassLong(Element* aClass);

}  // namespace qwclass

int qwclass_main(int argc, char** argv);
