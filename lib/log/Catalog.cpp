/*
 * Looks up message texts in a catalogue that is opened on the first lookup, or earlier by open().
 * A text found there is used only if its printf conversions match those of the default text,
 * because the caller's arguments were written for the default. The mutex guards the descriptor and
 * tried_ in both open() and text().
 */
#include "log/Catalog.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#ifndef QW_DEFAULT_CATALOG
#define QW_DEFAULT_CATALOG "quern.cat"
#endif

namespace {
const nl_catd kClosed = reinterpret_cast<nl_catd>(-1);

// The conversions of a printf format, as "argument-number:conversion" words,
// so that two texts can be compared for the arguments they read.
std::string conversions(const char* f) {
    // Example: "%-5ld of %s" gives "1:ld 2:s ", and "%2$s %1$d" gives "2:s 1:d ".
    std::string out;
    int sequential = 0;
    for (const char* p = f; *p; ++p) {
        if (*p != '%') continue;
        ++p;
        if (*p == '%') continue;
        if (!*p) break;
        int position = 0;
        const char* q = p;
        while (*q >= '0' && *q <= '9') position = position * 10 + (*q++ - '0');
        // Digits are an argument number only when '$' follows. In "%5d" they are a width: p has
        // not moved, so the skipping loop below passes over them and the conversion takes the next
        // number in sequence.
        if (*q == '$' && position > 0) {
            p = q + 1;
        } else {
            position = ++sequential;
        }
        // Skip flags, width, precision; keep length modifiers and conversion.
        while (*p && strchr("-+ #0'123456789.*", *p)) ++p;
        std::string conv;
        while (*p && strchr("hlLqjzt", *p)) conv += *p++;
        if (!*p) break;
        conv += *p;
        out += std::to_string(position) + ":" + conv + " ";
    }
    return out;
}
}  // namespace

MessageCatalog& MessageCatalog::instance() {
    static MessageCatalog catalog;
    return catalog;
}

MessageCatalog::MessageCatalog() = default;

MessageCatalog::~MessageCatalog() {
    if (catd_ != kClosed) catclose(catd_);
}

bool MessageCatalog::sameConversions(const char* a, const char* b) {
    return conversions(a) == conversions(b);
}

void MessageCatalog::openDefault() {
    // Set before the attempts, so a missing catalogue is not searched for again on every message.
    tried_ = true;
    const char* env = getenv("QW_CATALOG");
    const char* path = env && *env ? env : QW_DEFAULT_CATALOG;
    if (access(path, R_OK) == 0) catd_ = catopen(path, 0);
    // With no readable file at the path, the system's own catalogue search is used, by the
    // LC_MESSAGES locale.
    if (catd_ == kClosed) catd_ = catopen("quern.cat", NL_CAT_LOCALE);
}

bool MessageCatalog::open(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (catd_ != kClosed) catclose(catd_);
    catd_ = kClosed;
    // Keeps text() from opening the default after open(""), which therefore leaves the default
    // texts in force.
    tried_ = true;
    if (!path.empty()) catd_ = catopen(path.c_str(), 0);
    return catd_ != kClosed;
}

// The answer may point into the open catalogue, so it must not be used after a later open() has
// closed that catalogue.
const char* MessageCatalog::text(int set, int number, const char* defaultText) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!tried_) openDefault();
    if (catd_ == kClosed || set <= 0 || number <= 0) return defaultText;
    // catgets answers its default argument when the message is absent.
    const char* found = catgets(catd_, set, number, defaultText);
    if (!found || found == defaultText) return defaultText;
    return sameConversions(found, defaultText) ? found : defaultText;
}
