/*
 * Logs the error under a category that is always shown, then flushes the printer before abort(),
 * which runs no destructors and would lose the kept lines.
 */
#include "log/Fatal.h"

#include <cstdarg>
#include <cstdlib>
#include <string>

#include "log/Log.h"

void qwexcept(const char* text, const char* file, int line, int exitFlag) {
    dprintfx(dbg::ALWAYS, "%s: %s, file %s, line %d.", qw_program_name(), text, file, line);
    if (exitFlag) {
        Printer::defPrinter().flush();
        abort();
    }
}

void qwfatal(const char* file, int line, const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string text = qw_vformat(format, args);
    va_end(args);
    qwexcept(text.c_str(), file, line, 1);
    // Not reached, as exitFlag is 1, but a [[noreturn]] function must visibly not return.
    abort();
}
