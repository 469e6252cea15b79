// qwstatus's printed forms of the machine report: the standard table, the
// long listing (-l), the consumable-resource table (-R), the MCM listing
// (-M) and the adapter listing (-a); the program's column table and the
// short state names of the standard listing.
#pragma once

#include <string>

#include "commands/lib/frame/DisplayRecord.h"

struct MACH_STATUS_SHORT;
struct MACH_STATUS_LONG;
struct ADAPTER_STATUS_LONG;

namespace qwstatus {

// The columns: 0-9 the standard listing, 10-14 the Kestrane machine
// listing, 15-16 the consumable-resource table, 17-19 the floating
// resources, 20-38 the custom and raw listings.
extern DISPLAY_RECORD dispRecs[39];
// Set once any record has more than 9999 jobs in queue or 1000 or more
// dispatched or running: InQ, Act and Run are 6 wide from then on.
extern int ShortFormat_wide;

void init_default_disp_recs();
// A line of a table through the catalogue's "%1$s\n"; a column's heading
// from the catalogue, the column widened to it; a value in its column.
void printLine(const std::string& line);
std::string heading(DISPLAY_RECORD* rec);
std::string column(DISPLAY_RECORD* rec, const std::string& value, int right);
void Set_ShortFormat_Flags(MACH_STATUS_SHORT** records, int count);
// The short name of a daemon state ("Run" for "Running"); "(???)" for none
// or an unknown one.
const char* ShortenState(const char* state);

// 1 the heading line, 4 one row, 8 widens Name to the record's name.
void DisplayShortFormat(int type, MACH_STATUS_SHORT* record);
// Null: the separator line; else the record's block.
void DisplayLongFormat(MACH_STATUS_LONG* record);
// 1 the heading, 2 the dash line, 4 one row, 8 widens the Machine column.
void DisplayMachineResourceFormat(int type, MACH_STATUS_SHORT* record);
// The footnotes of the consumable-resource table.
void DisplayResourceFootnotes();
// Null: the two heading lines; else the machine's entry.
void DisplayMCMFormat(MACH_STATUS_SHORT* record);
// Null: the separator line; else the machine's entry.
void DisplayAdapterLongFormat(ADAPTER_STATUS_LONG* record);

}  // namespace qwstatus
