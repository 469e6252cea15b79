// What every command program shares: its name, its printers, the check that
// its arguments are ASCII, the first pass for -?, -H and -v, the version
// line, the shared failure messages and the exit status.
//
//   int main(int argc, char** argv) {
//       frame_start("qwfoo", FRAME_NULL_PRINTER);
//       if (NLS_CommandLineCheck(argc, argv, MyName)) frame_not_ascii(1);
//       switch (frame_help_pass(argc, argv)) { ... }
//       ...
//       command_exit(get_rc());
//   }
#pragma once

#include <cstdint>

class QwPrinter;

// The program's name, first argument of every catalogued message.
extern const char* MyName;
// The printers the command asked for (null when not made).
extern QwPrinter* null_printer;    // /dev/null
extern QwPrinter* out_printer;     // standard output
extern QwPrinter* severe_printer;  // standard error

// Which printers frame_start makes besides the output printer.
constexpr int FRAME_NULL_PRINTER = 0x1;
constexpr int FRAME_SEVERE_PRINTER = 0x2;

// Printer flags: ordinary output, and the severe printer's.
constexpr uint32_t PRINTER_PLAIN = 1;
constexpr uint32_t PRINTER_SEVERE = 0x80000000u;

// Makes the printers (each bound to "quern.cat" under name, holding one
// reference) and makes the output printer the default printer.
void frame_start(const char* name, int printers);
// The default printer from now on.
void frame_default(QwPrinter* printer);

// The output printer sends a command's diagnostics to standard error and
// the rest to standard output: a numbered message ("qwq: 7430-301 ...")
// wherever it is printed, and a message printed with the error mask
// FRAME_ERROR (an error that carries no number, the error messages of the
// library's error object).
constexpr uint64_t FRAME_ERROR = 0x82;

// 0 when every word (the program's name included) is ASCII, else the first
// failure of nls_verify_string.
int NLS_CommandLineCheck(int argc, char** argv, const char* name);
// Prints 7430-297 and ends with status.
[[noreturn]] void frame_not_ascii(int status);

// The first of the options -?, -H and -v among the words ('?', 'H', 'v'),
// else 0; every other option is passed over.
char frame_help_pass(int argc, char** argv);
// The help pass of qwq and qwstatus: -H the help (the command ends there),
// -v the version line, -? the usage, each ending with status 0; without any
// of them it returns.
void frame_help_ends(int argc, char** argv, void (*usage)(int), void (*help)());

// The version line of the program through the default printer.
void print_version_line(const char* name);

void set_rc(int status);
int get_rc();

// 7430-176, status 1.
[[noreturn]] void InternalErrors();
// 7430-010, status 1.
[[noreturn]] void OutOfMemory();
// An empty line.
void NewLine();

// The catalogue's text of (set, number), else the default.
const char* qw_catgets(int set, int number, const char* text);

// The status the shell sees for a result: 0 stays 0, a non-zero result
// stays non-zero (one whose low byte is 0 becomes 255, as -1 does).
int exit_status(int result);

// Sets the default printer to none, releases the printers, ends the process
// object and the program with exit_status(result).
[[noreturn]] void command_exit(int result);
