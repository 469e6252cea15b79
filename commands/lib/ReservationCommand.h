// What the reservation commands (qwbind, qwrmres, ...) share: their start,
// the help of -?, -H, -v and -q, the messages about option words, and the
// report of a refused request.
#pragma once

class QwError;

// The common start (printers, ASCII check, -? -H -v first); usage and help
// print the command's own texts.
void res_start(const char* name, int argc, char** argv, void (*usage)(), void (*help)());
// The usage line, then status 1.
[[noreturn]] void res_usage_exit(void (*usage)());
// "Options:" with the items of -?, -H, -v and -q, each followed by an
// empty line.
void res_help_options();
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
