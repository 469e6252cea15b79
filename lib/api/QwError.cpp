#include "api/QwError.h"

#include <cstdarg>
#include <cstdio>

#include "log/Catalog.h"
#include "log/Log.h"

QwError::~QwError() = default;

void QwError::add(int severity, int set, int number, const char* defaultText, ...) {
    va_list args;
    va_start(args, defaultText);
    vadd(severity, set, number, defaultText, args);
    va_end(args);
}

void QwError::vadd(int severity, int set, int number, const char* defaultText, va_list args) {
    const char* format = MessageCatalog::instance().text(set, number, defaultText);
    addText(severity, qw_vformat(format, args));
}

void QwError::addText(int severity, const std::string& text) {
    std::string t = text;
    if (t.empty() || t.back() != '\n') t += '\n';
    messages_.push_back({severity, std::move(t)});
}

int QwError::explain(int severity, int destination) const {
    int n = 0;
    for (const Message& m : messages_) {
        if (m.severity != severity) continue;
        ++n;
        // An error is printed as one (a command's printer sends it to
        // standard error), anything else as the command's output.
        const bool isError = m.severity == ERROR;
        if (destination == 1) {
            dprintfx(isError ? dbg::ERROR : dbg::ALWAYS, "%s", m.text.c_str());
        } else {
            FILE* to = isError ? stderr : stdout;
            fputs(m.text.c_str(), to);
            fflush(to);
        }
    }
    return n;
}

std::string QwError::text() const {
    std::string out;
    for (const Message& m : messages_) out += m.text;
    return out;
}

void qw_error_add(QwError** error, int severity, const std::string& text) {
    if (!error) return;
    if (!*error) *error = new QwError;
    (*error)->addText(severity, text);
}

void qw_error_add(QwError** error, int severity, int set, int number, const char* defaultText,
                  ...) {
    if (!error) return;
    if (!*error) *error = new QwError;
    va_list args;
    va_start(args, defaultText);
    (*error)->vadd(severity, set, number, defaultText, args);
    va_end(args);
}
