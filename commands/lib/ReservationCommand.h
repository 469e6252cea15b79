// What the reservation commands (qwbind, qwrmres, ...) share: their start,
// the help of -?, -H, -v and -q, the messages about option words, and the
// report of a refused request.
#pragma once

#include <string>
#include <vector>

class QwError;
class QwGetOpt;

// The common start (printers, ASCII check, -? -H -v first); usage and help
// print the command's own texts.
void res_start(const char* name, int argc, char** argv, void (*usage)(), void (*help)());
// The usage line, then status 1.
[[noreturn]] void res_usage_exit(void (*usage)());
// "Options:" with the items of -?, -H, -v and -q, each followed by an
// empty line.
void res_help_options();
// The help item of the parts of a reservation ID (host, rid, r), without
// its last new-line.
void res_help_reservation_id();
// A word the user typed that an option does not take, named before the
// catalogued message that says why.
void res_bad_value(const char* value, const char* option);
// 7430-848, with "A" (withA) or without.
void res_none_specified(const char* what, const char* required, const char* option, bool withA);
// 7430-039.
void res_not_compatible(const char* option, const char* others);
// 7430-885.
void res_bad_reservation_id();
// 7430-895.
void res_bad_binding_method();
// A refused request: the error object's messages, then 7430-874 (rc -5:
// the outcome is open, check with checkCommand) or 7430-867.
void res_refused(int rc, const char* call, const char* checkCommand, QwError** error);
// A binding method word: 4 firm, 8 soft (in any case), 0 another word.
int res_binding_method(const char* word);
// 7430-846 about the start time (the word typed, when there was one,
// named first), then the usage line and status 1.
[[noreturn]] void res_bad_start(const std::string& value, void (*usage)());
// 7430-776 about the expiration time, likewise.
[[noreturn]] void res_bad_expiration(const std::string& value, void (*usage)());
// The words the option took.
std::vector<std::string> res_words(QwGetOpt& opt);
// A whole integer of the word; false for none, another word, or one too big.
bool res_integer(const char* word, int* out);
// A null-terminated array over the texts (kept by them); null when empty.
struct ResWords {
    explicit ResWords(std::vector<std::string>& v) {
        for (std::string& s : v) p.push_back(s.data());
        p.push_back(nullptr);
    }
    char** array() { return p.size() > 1 ? p.data() : nullptr; }
    std::vector<char*> p;
};
