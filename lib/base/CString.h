// C-text helpers that take absent (null) texts without crashing: a null text
// compares as the empty text and copies to null.
#pragma once

#include <cstddef>

// strcmp order; null counts as "". With ignoreCase non-zero, ASCII letters
// compare without regard to case.
int strcmpx(const char* a, const char* b);
int strcmpx(const char* a, const char* b, int ignoreCase);
// The same, ignoring case.
int stricmp(const char* a, const char* b);
// At most n characters.
int strncmpx(const char* a, const char* b, size_t n);
int strnicmp(const char* a, const char* b, size_t n);
// Length, 0 for null.
size_t strlenx(const char* s);
// A copy on the heap (release it with free()); null for null.
char* strdupx(const char* s);
// The whole text as a decimal 32-bit int (leading blanks and a sign are
// allowed). *error becomes 0 on success and 1 when the text is absent, empty,
// has anything after the digits, or does not fit; the result is then 0.
int atoi32x(const char* text, int* error);
