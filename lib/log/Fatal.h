// The fatal-error report: for the program's own inconsistencies only, never
// for what a peer or a user sent.
#pragma once

// Logs text with the source file and line and, when exitFlag is not 0, ends
// the program with abort() so that a core and the master's restart follow.
void qwexcept(const char* text, const char* file, int line, int exitFlag);
[[noreturn]] void qwfatal(const char* file, int line, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

#define QW_FATAL(...) qwfatal(__FILE__, __LINE__, __VA_ARGS__)
#define QW_ASSERT(cond)                                                   \
    do {                                                                  \
        if (!(cond)) qwfatal(__FILE__, __LINE__, "assertion %s", #cond); \
    } while (0)
