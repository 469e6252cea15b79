// Mail from the daemons to people (administrators, reservation owners). A
// message is started with initialize(), its body grows with append(), and
// send() delivers it in one of two ways, chosen for the whole process with
// setDelivery():
//  - a mailer program: run by an argument vector, never a shell, as
//    "PROGRAM -oi -t" (the usual local mail submission interface), with the
//    whole message, headers first, on its standard input; the recipients
//    travel in the To and Cc headers only, so no name reaches its argument
//    list;
//  - with no program set, a spool directory: each message becomes a new file
//    "mail.XXXXXX" there (created exclusively, mode 0600, written under a
//    hidden name and renamed when complete), for an operator's pick-up or a
//    test's reading.
// Carriage returns and line feeds are taken out of the header values, so that
// no value can add a header of its own.
#pragma once

#include <cstdint>
#include <string>

class LocalMailer {
  public:
    LocalMailer();
    ~LocalMailer();
    LocalMailer(const LocalMailer&) = delete;
    LocalMailer& operator=(const LocalMailer&) = delete;

    // Process-wide delivery: the mailer program (empty: none) and the spool
    // directory used when there is no program.
    static void setDelivery(const std::string& program, const std::string& spoolDir);
    static std::string mailerProgram();
    static std::string spoolDirectory();
    // How long send() waits for the mailer program before it kills it (60 s).
    static void setMailerTimeout(int64_t millis);

    // Starts a message to the recipients (names separated by blanks or
    // commas), a copy to cc (may be empty) and the subject. Answers 0, or -1
    // when there is no recipient.
    int initialize(const std::string& to, const std::string& cc, const std::string& subject);
    // Appends printf-formatted text to the body, unchanged.
    void append(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void appendText(const std::string& text) { body_ += text; }

    // Delivers the message; 0 when the mailer accepted it (ended with status
    // 0) or the spool file is complete, -1 otherwise (logged). A message is
    // sent at most once.
    int send();

    // The message as it is handed over: headers, a blank line, the body.
    std::string message() const;
    const std::string& body() const { return body_; }
    const std::string& recipients() const { return to_; }

    // A header value with carriage returns and line feeds taken out (a line
    // break becomes one blank), trailing blanks dropped.
    static std::string headerValue(const std::string& value);

  private:
    int sendByProgram(const std::string& program, const std::string& text);
    int sendToSpool(const std::string& dir, const std::string& text);

    std::string to_;
    std::string cc_;
    std::string subject_;
    std::string body_;
    bool started_ = false;
    bool sent_ = false;
};
