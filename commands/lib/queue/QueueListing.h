// qwq's standard listing: one line per step in aligned columns under a
// header and a separator, in its standard, extended (-x) and Kestrane (-b)
// forms; the column table every listing of qwq draws from; the step
// identifier text; and the status lines the standard and Kestrane forms
// collect, printed sorted once every step was seen (most active first).
#pragma once

#include <cstdint>

#include "commands/lib/frame/DisplayRecord.h"
#include "util/SimpleVector.h"

struct QWQ_STEP;

// One listed step's line with what it sorts by.
struct QWQ_STATUS_LINE {
    int state_order;
    int sysprio;
    int64_t queue_date;
    char* line;
};

extern DISPLAY_RECORD dispRecs[60];
extern SimpleVector<QWQ_STATUS_LINE*> query_status_lines;

// Fills the column table, every width as it starts.
void init_default_disp_recs();
// "host.jobid.stepid" of the step, fitted to width unless -W is given: when
// it is longer than width - 1, host and number are cut (each ending in "-")
// so that the text is exactly width long. The text stays valid until the
// next call.
const char* CreateIdString(QWQ_STEP* step, int width, int hostLimit, int numberLimit);
// The first count columns' headings (mode 1) or their separators of unit
// (mode 2), each column widened to its heading, joined by single blanks.
void PrintColumnHeadings(DISPLAY_RECORD* cols, int count, int mode, const char* unit);
// Mode 1 prints the header, 2 the separator, 8 widens the columns to the
// step's values, 4 makes the step's line (printed at once in the extended
// form, else collected as a status line). queryMode 2 is the extended
// form, 128 the Kestrane form, any other the standard form.
void DisplayStepStandard(int mode, QWQ_STEP* step, int queryMode);
// The sort order of a state: running first, completed last.
int state_order(int state);
// Prints the collected lines: state order and system priority high first,
// then queue date early first.
void DisplayQueryStatusLines();
// Frees the collected lines.
void ClearQueryStatusLines();
