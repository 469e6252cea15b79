// qwstatus's custom (-f) and raw (-r) machine listings: the categories a
// user names with a leading "%", and the table or "!"-separated lines of the
// chosen values, in the order chosen.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct MACH_STATUS_SHORT;

namespace qwstatus {

// The wide-column flags: set by Set_F_FORMAT_Flags over a listing's
// records, never cleared; init_default_disp_recs widens the columns.
extern int F_FORMAT_load_avg_large;
extern int F_FORMAT_virt_mem_64;
extern int F_FORMAT_real_mem_64;
extern int F_FORMAT_exe_disk_64;

// Looks a category name (without its "%") up: -1 when there is no such
// category (*bit -1), -2 when its bit is among the first count chosen, else
// 0; *bit is the category's bit.
int CheckUserFormat(const char* name, const std::vector<int>& chosen, int count, int* bit);
// Reads the words of -f or -r into the chosen bits, in order; prints
// 7430-296 for an unknown category and 7430-293 for a repeated one and
// answers false for either (and for a list without any category).
bool ReadUserFormatList(const std::vector<std::string>& words, std::vector<int>& chosen);

void Set_F_FORMAT_Flags(MACH_STATUS_SHORT** records, int count);
// 1 the heading line, 4 one row, 8 widens Name and ClusterName to the
// record's values (no output).
void DisplayUser_F_Format(int type, const std::vector<int>& chosen, MACH_STATUS_SHORT* record);
// One raw line of the record's chosen values; nothing without a record or
// without a category.
void DisplayUser_R_Format(const std::vector<int>& chosen, MACH_STATUS_SHORT* record);

}  // namespace qwstatus
