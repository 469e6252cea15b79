// What the reservation commands (qwbind, qwrmres, ...) share: their start,
// the help of -?, -H, -v and -q, the messages about option words, and the
// report of a refused request.
#pragma once

#include <string>
#include <vector>

// Items that read the same in the help of qwmkres and qwchres, spliced as
// literals into each command's own catalogued message.
// -c, with the empty line after it.
#define RES_HELP_KS_CNODES                                                  \
    " -c num_ks_cnodes\n"                                                   \
    "     Specifies the number of compute nodes to reserve in the\n"        \
    "     Kestrane system.  No guarantees are made as to the shape\n"       \
    "     of the allocated resource for a given size. The only guarantee\n" \
    "     is that the size of the allocated shape will be no smaller\n"     \
    "     than the requested size and as close to the requested size\n"     \
    "     as possible.\n\n"
// -F, up to the line that tells what the host file does to the request.
#define RES_HELP_HOST_FILE                                                          \
    " -F host_file\n"                                                               \
    "     Specifies the name of a file containing a list of machines to reserve.\n" \
    "     If the full path is not specified, then the current working directory\n"  \
    "     is assumed.  The format of the file is to have one host name per line.\n" \
    "     It can also contain blank lines and comment lines.\n"                     \
    "     Comment lines start with a '#'.\n"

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
// The start of a command's help: its usage line, the empty line of its own
// set's entry 91, then res_help_options.
void res_help_start(void (*usage)(), int set);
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
