#include "commands/lib/frame/CommandFrame.h"

#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "api/ApiProcess.h"
#include "api/ApiVersion.h"
#include "api/ProcId.h"
#include "api/QwGetOpt.h"
#include "api/QwPrinter.h"
#include "log/Catalog.h"
#include "log/Log.h"
#include "stream/QwStream.h"

const char* MyName = "";
QwPrinter* null_printer = nullptr;
QwPrinter* out_printer = nullptr;
QwPrinter* severe_printer = nullptr;

namespace {
int g_rc = 0;

// A numbered diagnostic: "NAME: NNNN-NNN ...", the name being the program's
// (or a form of it such as "qwcancel -f").
bool numberedDiagnostic(std::string_view text) {
    const size_t colon = text.find(": ");
    if (colon == std::string_view::npos || colon == 0 || colon > 40) return false;
    std::string_view id = text.substr(colon + 2);
    if (id.size() < 9) return false;
    for (size_t i = 0; i < 8; ++i) {
        const bool digit = id[i] >= '0' && id[i] <= '9';
        if (i == 4 ? id[i] != '-' : !digit) return false;
    }
    return id[8] == ' ';
}

// The output printer's sink: what the command reports goes to standard
// output, its diagnostics (numbered messages, and the messages printed as
// errors: the mask dbg::ERROR without dbg::ALWAYS) to standard error, so
// that a script reading the output reads no error as a result.
class PrinterToTerminal : public PrinterToStdout {
  public:
    void writeMasked(std::string_view text, uint64_t mask) override {
        if ((mask & dbg::SHOWN_ALWAYS) == dbg::ERROR || numberedDiagnostic(text)) {
            lock_->p();
            fflush(stdout);
            fwrite(text.data(), 1, text.size(), stderr);
            fflush(stderr);
            lock_->v();
            return;
        }
        PrinterToStdout::write(text);
    }
    void write(std::string_view text) override { writeMasked(text, 0); }
};

QwPrinter* makePrinter(PrinterObj* sink, uint32_t flags, const char* name) {
    auto* p = new QwPrinter(sink, flags);
    p->get_ref();
    p->catalog("quern.cat", name, 0);
    return p;
}

void releasePrinters() {
    QwPrinter::setDefPrinter(nullptr);
    for (QwPrinter** p : {&null_printer, &out_printer, &severe_printer}) {
        if (*p) (*p)->rel_ref();
        *p = nullptr;
    }
}
}  // namespace

void frame_start(const char* name, int printers) {
    // A frame started again (a test) first lets the old printers go.
    releasePrinters();
    MyName = name;
    if (printers & FRAME_NULL_PRINTER)
        null_printer = makePrinter(new PrinterToFile("/dev/null", "a"), PRINTER_PLAIN, name);
    out_printer = makePrinter(new PrinterToTerminal(), PRINTER_PLAIN, name);
    QwPrinter::setDefPrinter(out_printer);
    if (printers & FRAME_SEVERE_PRINTER)
        severe_printer = makePrinter(new PrinterToStderr("stderr"), PRINTER_SEVERE, name);
}

void frame_default(QwPrinter* printer) {
    QwPrinter::setDefPrinter(printer);
}

int NLS_CommandLineCheck(int argc, char** argv, const char* name) {
    for (int i = 0; i < argc && argv && argv[i]; ++i) {
        int rc = nls_verify_string(name, argv[i]);
        if (rc != 0) return rc;
    }
    return 0;
}

void frame_not_ascii(int status) {
    dprintfx(0x83, 15, 89,
             "%1$s: 7430-297 The arguments of this command contain characters not in the ASCII "
             "character set. Exiting.\n",
             MyName);
    command_exit(status);
}

char frame_help_pass(int argc, char** argv) {
    QwGetOpt opts(argc, argv, "?Hv");
    char c = 0;
    while (opts.next(&c) == 0)
        if (c == '?' || c == 'H' || c == 'v') return c;
    return 0;
}

void frame_help_ends(int argc, char** argv, void (*usage)(int), void (*help)()) {
    switch (frame_help_pass(argc, argv)) {
        case 'H':
            help();
            [[fallthrough]];
        case 'v':
            print_version_line(MyName);
            command_exit(0);
        case '?':
            usage(0);
            command_exit(0);
        default:
            break;
    }
}

void print_version_line(const char* name) {
    dprintfx(0x83, 1, 1, "%1$-16s %2$s  %3$s  %4$s  %5$s  %6$d\n", name, QW_RELEASE,
             QW_SERVICE_LEVEL, QW_SERVICE_LEVEL_DATE, QW_BUILD_OS, QW_PROTOCOL_VERSION);
}

void set_rc(int status) {
    g_rc = status;
}

int get_rc() {
    return g_rc;
}

void InternalErrors() {
    dprintfx(0x83, 7, 32, "%1$s: 7430-176 Internal errors detected. Exiting.\n", MyName);
    command_exit(1);
}

void OutOfMemory() {
    dprintfx(0x83, 1, 9, "%1$s: 7430-010 Unable to allocate memory.\n", MyName);
    command_exit(1);
}

void NewLine() {
    dprintfx(0x83, 15, 6, "%1$s\n", "");
}

const char* qw_catgets(int set, int number, const char* text) {
    return MessageCatalog::instance().text(set, number, text);
}

int exit_status(int result) {
    if (result == 0) return 0;
    int low = result & 0xff;
    return low == 0 ? 255 : low;
}

void command_exit(int result) {
    releasePrinters();
    ApiProcess::destroy();
    fflush(stdout);
    exit(exit_status(result));
}
