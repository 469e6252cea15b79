#include "commands/lib/frame/DisplayRecord.h"

#include <cstdlib>
#include <cstring>

#include "log/Log.h"

void set_disp_rec(DISPLAY_RECORD* rec, const char* heading, int set, int number, int width) {
    rec->heading = heading;
    rec->set = set;
    rec->number = number;
    rec->width = width;
}

void resize_disp_rec(DISPLAY_RECORD* rec, int length) {
    int magnitude = abs(length) > abs(rec->width) ? abs(length) : abs(rec->width);
    rec->width = rec->width < 0 ? -magnitude : magnitude;
}

void resize_disp_rec(DISPLAY_RECORD* rec, const char* text) {
    int len = text ? static_cast<int>(strlen(text)) : 0;
    if (len > abs(rec->width)) rec->width = rec->width < 0 ? -len : len;
}

void print_with_width(string& out, DISPLAY_RECORD* rec, const char* value, int right_aligned) {
    std::string format = "%";
    if (!right_aligned) format += '-';
    if (rec->width > 0) {
        format += std::to_string(rec->width) + "." + std::to_string(rec->width);
    } else if (rec->width < 0) {
        format += std::to_string(-rec->width);
    }
    format += 's';
    out = qw_format(format.c_str(), value ? value : "");
}

void print_separator(string& out, DISPLAY_RECORD* rec, const char* unit) {
    int n = abs(rec->width);
    if (n < 1) n = 1;
    out.clear();
    for (int i = 0; i < n; ++i) out += unit ? unit : "";
}

int p_imax(int value, int max) {
    if (value < 0) return 0;
    return value < max ? value : max;
}

int z_imax(int value, int max) {
    if (value < 0) return -1;
    return value < max ? value : max;
}

double p_dmax(double value, double max) {
    if (value != value) return value;
    if (value < 0) return 0.0;
    return value < max ? value : max;
}
