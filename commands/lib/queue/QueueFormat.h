// qwq's custom (-f) and raw (-r) listings: the user names categories
// ("%o %st %c") and gets a table of those columns, or one line per step of
// the values joined by "!" for scripts.
#pragma once

#include <cstdint>

struct QWQ_STEP;

// Looks the keyword (without its "%") up: 0 and its code, -1 and code -1
// for no such category, -2 and its code when it is among the first count
// codes already.
int CheckUserFormat(const char* keyword, const int* codes, int count, int* code);
// Takes the words of the cursor's list while they begin with "%", storing
// each one's code (-1 for an unknown one) at the next place of codes (room
// for max codes) and counting them; -1 when any word failed (each said so),
// else 0. A null list gives count 0 and -1.
int GetUserFormatList(char*** cursor, int* codes, int max, int* count);
// Mode 1 prints the header, 2 the separator, 8 widens the text columns to
// the step's values (with -W only), 4 prints the step's line.
void Display_F_Format(int mode, QWQ_STEP* step, const int* codes, int count);
// The step's raw line (nothing for no step).
void Display_R_Format(QWQ_STEP* step, const int* codes, int count);
// Sets the categories' columns of the column table as they start.
void init_format_disp_recs();
