// What the public interface has to tell the caller of a request: messages,
// each of a severity (0 informational, 1 an error), already formatted with
// the program's name. The caller prints them (explain, qw_error) and
// deletes the object.
#pragma once

#include <cstdarg>
#include <string>
#include <vector>

class QwError {
  public:
    static constexpr int INFO = 0;
    static constexpr int ERROR = 1;

    struct Message {
        int severity;
        std::string text;
    };

    QwError() = default;
    virtual ~QwError();

    // A catalogued message of the library (the program's name first).
    void add(int severity, int set, int number, const char* defaultText, ...);
    void vadd(int severity, int set, int number, const char* defaultText, va_list args);
    // A text as it is (a line feed is added when it has none).
    void addText(int severity, const std::string& text);

    // Prints the messages of that severity through the default printer
    // (destination 1) or on standard output (any other); answers how many.
    int explain(int severity, int destination) const;
    const std::vector<Message>& messages() const { return messages_; }
    bool empty() const { return messages_.empty(); }
    // The text of every message, in order.
    std::string text() const;

  private:
    std::vector<Message> messages_;
};

// Adds a message to *error, making the object when there is none yet (and
// dropping the message when error is null).
void qw_error_add(QwError** error, int severity, const std::string& text);
void qw_error_add(QwError** error, int severity, int set, int number, const char* defaultText, ...);
