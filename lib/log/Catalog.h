// The message catalogue "quern.cat", read with catopen/catgets. Every message
// keeps its default text, so a missing catalogue changes only the language.
#pragma once

#include <mutex>
#include <nl_types.h>
#include <string>

class MessageCatalog {
public:
    static MessageCatalog& instance();

    // The catalogue's text for (set, number), or defaultText when the
    // catalogue is absent, lacks the message, or its text does not take the
    // same arguments as the default (a wrong text must not misread arguments).
    const char* text(int set, int number, const char* defaultText);

    // Opens the catalogue at path (tests, or a site's own location); an empty
    // path closes it. Answers whether a catalogue is open.
    bool open(const std::string& path);
    bool isOpen() const { return catd_ != reinterpret_cast<nl_catd>(-1); }

    // Whether two printf formats take the same conversions in the same order.
    static bool sameConversions(const char* a, const char* b);

    ~MessageCatalog();

private:
    MessageCatalog();
    void openDefault();
    std::mutex mutex_;
    nl_catd catd_ = reinterpret_cast<nl_catd>(-1);
    bool tried_ = false;
};
