// What the job-control commands (qwcancel, qwhold, qwprio, qwfavorjob,
// qwfavoruser) share: the start with its first pass for -?, -H and -v, the
// word lists they gather, the checks of -X, and the result message and exit
// status of one send.
#pragma once

#include <string>
#include <vector>

#include "api/ProcId.h"

// A null-terminated array of the words, owned (copies), for the calls that
// take char**; null() when there are none, for the calls that read an
// absent list as null.
class WordArray {
  public:
    WordArray() = default;
    explicit WordArray(char** words);
    WordArray(const WordArray& other) : WordArray() { assign(other.words_); }
    WordArray& operator=(const WordArray& other);
    ~WordArray();

    void assign(const std::vector<std::string>& words);
    void add(const std::string& word);
    const std::vector<std::string>& words() const { return words_; }
    bool empty() const { return words_.empty(); }
    // Absent as the commands count it: no words, or a first word that is empty.
    bool absent() const { return words_.empty() || words_.front().empty(); }
    // The array (an empty array when there are no words).
    char** array();
    // The array, or null when there are no words.
    char** orNull() { return empty() ? nullptr : array(); }

  private:
    void clearArray();
    std::vector<std::string> words_;
    std::vector<char*> ptrs_;
};

// The job ids a command gathered, each checked as it was met.
class JobIds {
  public:
    // False after 7430-232 when the word is no job or step id.
    bool add(char* word);
    bool empty() const { return words_.empty(); }
    const std::vector<std::string>& words() const { return words_; }
    // The step ids ("host.job.step") and job ids ("host.job") of the words;
    // both empty when there are none.
    void split(WordArray& steps, WordArray& jobs);

  private:
    std::vector<std::string> words_;
};

// Common start-up: the printers under name, the ASCII check (7430-297,
// status 1), no argument at all (usage, status 1), and the first pass:
// -? the usage (status 0), -H the extended help (status 0), -v the version
// line (status 0). With firstWordOnly only the first argument is looked at.
void jobcontrol_start(const char* name, int argc, char** argv, void (*usage)(),
                      void (*help)(), bool firstWordOnly = false);

// Acts on the help option letter ('?' the usage, 'H' the extended help,
// 'v' the version line, each then status 0); any other letter is left.
void jobcontrol_help(char letter, void (*usage)(), void (*help)());

// The usage, then the end with status.
[[noreturn]] void jobcontrol_usage_exit(void (*usage)(), int status);

// The value of -X: false, after its message and the usage, for a missing
// value (7430-284) or a reserved word ("all", "any").
bool jobcontrol_cluster_ok(const char* value, void (*usage)());

// 7430-023.
void print_no_configuration();
// 7430-025.
void print_administrator_only();
// 7430-263 and 7430-849: a list of user or of group names that did not read.
void print_user_list_error();
void print_group_list_error();

// The result of a send (1 sent, -1 refused, other not sent): the sent text
// unless quiet, status 0; for -1 the refusal's text always, then as any
// other result: the not-sent text unless quiet, status 1. The central
// manager's answers that it changed nothing end with their reason, also
// under quiet, and status 1: -2 no job step matches the selection (the
// words that named it), -3 the requester may change none of those that
// match (the owner text), -4 none of them is in a state the request
// changes (the command's own text).
struct JobControlTexts {
    void (*sent)();
    void (*notSent)();
    void (*refused)();  // null: none of its own
    void (*unchanged)() = nullptr;  // -4; null: the not-sent text
};
// why, when given, is the reason a request was not sent; it is printed
// before the not-sent text, also under quiet.
[[noreturn]] void jobcontrol_finish(int result, bool quiet, const JobControlTexts& texts,
                                    const std::string& selection = "",
                                    const std::string& why = "");

// "%1$s: You are not authorized ... the %2$s command." (the owner text).
void print_owner_text();
// 7430-193 with the administrator group (empty when none was read).
void print_group_text(const char* group);
// The administrator group that jobcontrol_security_checks read ("" before,
// or when none is set).
const char* jobcontrol_admin_group();
// print_group_text of that group.
void print_admin_group_text();
// With SEC_ENABLEMENT = VQNZSEC (any case) the group of the daemons'
// administrators must be set: SEC_ADMIN_GROUP empty gives 7430-191 and
// status 1. Answers whether VQNZSEC is on (the daemon then decides who is
// an administrator). Needs the configuration.
bool jobcontrol_security_checks();

class QwGetOpt;

// The selection of qwcancel and qwhold as their options give it.
struct JobSelection {
    WordArray users;     // -u
    WordArray hosts;     // -h (or -f), canonical names
    WordArray rawHosts;  // -h as typed
    JobIds ids;          // the words of no option
    bool selection = false;  // -u, -h or -f came, with words or not
    const char* cluster = nullptr;  // -X

    // The selection as the command line gave it, for messages: the job ids,
    // or "-u users" and "-h hosts" as typed.
    std::string describe() const;

    // Takes the option just handed out when it is -u, -h, -X or a word of
    // no option: true when it was one of them. Ends the command (status 1)
    // on a refused -X, a job id after -u or -h (7430-019) or a word that is
    // no id (7430-232).
    bool take(char letter, QwGetOpt& opt, void (*usage)());
    // The canonical names of the option's words into hosts.
    void takeHosts(QwGetOpt& opt);
};

// 7430-282 and the usage, status 1.
[[noreturn]] void jobcontrol_no_selection(void (*usage)());

class QwJobControlCommand;
// The favor commands' checks: without a configuration 7430-023 and status
// 1 (nothing after it could be read); with VQNZSEC on its administrator
// group must be set (jobcontrol_security_checks); otherwise the user must be
// an administrator, else 7430-025 and status 1; then the command object's
// verifyConfig.
void jobcontrol_favor_checks(QwJobControlCommand& cmd);
