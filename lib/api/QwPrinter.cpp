#include "api/QwPrinter.h"

#include <cstdlib>

#include "log/Catalog.h"
#include "log/Log.h"

namespace {
QwPrinter* g_default = nullptr;
}  // namespace

PrinterObj::PrinterObj() : lock_(std::make_unique<Semaphore>(1, 0, 0)) {}

PrinterObj::~PrinterObj() = default;

PrinterToFile::PrinterToFile(const char* path, const char* mode)
    : name_(path ? path : ""), mode_(mode ? mode : "a") {
    if (path && *path) file_ = fopen(path, mode_.c_str());
    owned_ = file_ != nullptr;
}

PrinterToFile::PrinterToFile(FILE* stream, const char* name)
    : file_(stream), owned_(false), name_(name ? name : ""), mode_("a") {}

PrinterToFile::~PrinterToFile() {
    if (owned_ && file_) fclose(file_);
    file_ = nullptr;
}

void PrinterToFile::write(std::string_view text) {
    if (!file_) return;
    lock_->p();
    fwrite(text.data(), 1, text.size(), file_);
    fflush(file_);
    lock_->v();
}

QwPrinter::QwPrinter(PrinterObj* sink, uint32_t flags)
    : sink_(sink), flags_(flags), lock_(std::make_unique<Semaphore>(1, 0, 0)) {}

QwPrinter::~QwPrinter() = default;

int QwPrinter::get_ref() {
    lock_->p();
    int n = ++count_;
    lock_->v();
    return n;
}

int QwPrinter::rel_ref() {
    lock_->p();
    int n = --count_;
    lock_->v();
    // More releases than references is the program's own fault.
    if (n < 0) abort();
    if (n == 0) delete this;
    return n;
}

int QwPrinter::display_ref() const {
    return count_;
}

void QwPrinter::catalog(const char* /*catalogue*/, const char* program, int /*unused*/) {
    // The catalogue is the process's one message catalogue; binding names the
    // program that catalogued messages show first.
    program_ = program ? program : "";
    qw_set_program_name(program_);
    MessageCatalog::instance();
}

void QwPrinter::print(std::string_view text, uint64_t mask) {
    if (sink_) sink_->writeMasked(text, mask);
}

void QwPrinter::setDefPrinter(QwPrinter* printer) {
    if (printer == g_default) return;
    if (printer) printer->get_ref();
    QwPrinter* old = g_default;
    g_default = printer;
    Printer& p = Printer::defPrinter();
    if (printer) {
        p.disablePrint();
        p.setSink([printer](uint64_t mask, std::string_view line) { printer->print(line, mask); });
    } else {
        // Nothing is written while no printer is the default.
        p.setSink({});
        p.disablePrint();
    }
    if (old) old->rel_ref();
}

QwPrinter* QwPrinter::defPrinter() {
    return g_default;
}
