// Columns of the table listings. A column's record holds its heading and
// its width: a positive width is exact (values are padded and cut to it), a
// negative one a minimum (values are padded, never cut), 0 no formatting.
// A listing sets the records, widens them to its headings and values, then
// formats each piece into a string that it appends to its line.
#pragma once

#include "base/String.h"

struct DISPLAY_RECORD {
    const char* heading;  // the default heading text, not owned
    int set;              // the heading's catalogue set and number
    int number;
    int width;
};

void set_disp_rec(DISPLAY_RECORD* rec, const char* heading, int set, int number, int width);
// The width becomes max(|length|, |width|), keeping the width's sign (0 counts as positive).
void resize_disp_rec(DISPLAY_RECORD* rec, int length);
// A text longer than |width| widens the record to its length, keeping the sign.
void resize_disp_rec(DISPLAY_RECORD* rec, const char* text);
// out becomes value formatted for the column (right-aligned when right_aligned).
void print_with_width(string& out, DISPLAY_RECORD* rec, const char* value, int right_aligned);
// out becomes unit repeated |width| times (once for a width of 0 or 1).
void print_separator(string& out, DISPLAY_RECORD* rec, const char* unit);

// Clamps of values before they are shown.
int p_imax(int value, int max);           // 0 below 0, else at most max
int z_imax(int value, int max);           // -1 below 0, else at most max
double p_dmax(double value, double max);  // 0.0 below 0, else at most max; NaN as it is
