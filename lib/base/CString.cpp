/*
 * Wraps the C library's text functions so that null arguments are handled before they reach it.
 * The comparisons pass both sides through orEmpty, which makes null and "" equal.
 */
#include "base/CString.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include <strings.h>

namespace {
const char* orEmpty(const char* s) {
    return s ? s : "";
}
}  // namespace

int strcmpx(const char* a, const char* b) {
    return std::strcmp(orEmpty(a), orEmpty(b));
}

int strcmpx(const char* a, const char* b, int ignoreCase) {
    return ignoreCase ? stricmp(a, b) : strcmpx(a, b);
}

int stricmp(const char* a, const char* b) {
    return strcasecmp(orEmpty(a), orEmpty(b));
}

int strncmpx(const char* a, const char* b, size_t n) {
    return std::strncmp(orEmpty(a), orEmpty(b), n);
}

int strnicmp(const char* a, const char* b, size_t n) {
    return strncasecmp(orEmpty(a), orEmpty(b), n);
}

size_t strlenx(const char* s) {
    return s ? std::strlen(s) : 0;
}

char* strdupx(const char* s) {
    if (!s) return nullptr;
    size_t n = std::strlen(s) + 1;
    // Uses malloc, not new, because callers release the copy with free(). A failed allocation also
    // returns null.
    char* copy = static_cast<char*>(std::malloc(n));
    if (copy) std::memcpy(copy, s, n);
    return copy;
}

int atoi32x(const char* text, int* error) {
    int dummy = 0;
    if (!error) error = &dummy;
    *error = 1;
    if (!text) return 0;
    // strtol sets errno on overflow but does not reset it on success, so an old ERANGE would
    // otherwise be taken for a failure.
    errno = 0;
    char* end = nullptr;
    long v = std::strtol(text, &end, 10);
    // end == text means no digits were found. The INT_MIN and INT_MAX tests matter where long is
    // wider than int. "12 " fails because of the trailing blank.
    if (end == text || *end != '\0' || errno == ERANGE || v < INT_MIN || v > INT_MAX) return 0;
    *error = 0;
    return static_cast<int>(v);
}
