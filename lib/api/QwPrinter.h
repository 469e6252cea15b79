// The printers of the command programs: a sink (standard output, standard
// error or a file) held by a reference-counted printer that is bound to the
// message catalogue under the program's name. While a printer is the
// default printer, dprintfx writes through it, exactly as given (no line
// feed is added).
//
// A printer starts with no reference; its creator takes one. The release
// that brings the count to 0 deletes the printer and its sink; a release
// below 0 aborts the program.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "base/String.h"
#include "thread/Semaphore.h"

// Where a printer's text goes.
class PrinterObj {
  public:
    PrinterObj();
    virtual ~PrinterObj();
    PrinterObj(const PrinterObj&) = delete;
    PrinterObj& operator=(const PrinterObj&) = delete;

    virtual void write(std::string_view text) = 0;
    // The same with the mask the text was printed with (a sink that sends
    // errors elsewhere looks at it).
    virtual void writeMasked(std::string_view text, uint64_t /*mask*/) { write(text); }

  protected:
    // Serialises writes of printers that share the sink.
    std::unique_ptr<Semaphore> lock_;
};

// A file opened with fopen's mode ("a" appends).
class PrinterToFile : public PrinterObj {
  public:
    PrinterToFile(const char* path, const char* mode);
    ~PrinterToFile() override;
    bool isOpen() const { return file_ != nullptr; }
    void write(std::string_view text) override;

  protected:
    // A sink on a stream the process already has (standard output or error).
    PrinterToFile(FILE* stream, const char* name);

    FILE* file_ = nullptr;
    bool owned_ = false;
    string name_;
    string mode_;
};

class PrinterToStdout : public PrinterToFile {
  public:
    explicit PrinterToStdout(const char* name = "stdout") : PrinterToFile(stdout, name) {}
};

class PrinterToStderr : public PrinterToFile {
  public:
    explicit PrinterToStderr(const char* name = "stderr") : PrinterToFile(stderr, name) {}
};

class QwPrinter {
  public:
    // Takes over the sink.
    QwPrinter(PrinterObj* sink, uint32_t flags);
    virtual ~QwPrinter();
    QwPrinter(const QwPrinter&) = delete;
    QwPrinter& operator=(const QwPrinter&) = delete;

    int get_ref();
    // At 0 the printer deletes itself; below 0 the program aborts.
    int rel_ref();
    int display_ref() const;

    // Binds the printer to the catalogue under the program's name, which
    // becomes the name catalogued messages show; the name must outlive the
    // program (a literal, or argv).
    void catalog(const char* catalogue, const char* program, int unused);
    const char* programName() const { return program_; }
    uint32_t flags() const { return flags_; }

    void print(std::string_view text, uint64_t mask = 0);

    // Where dprintfx writes: this printer from now on (it is held with a
    // reference of its own meanwhile); null: nowhere.
    static void setDefPrinter(QwPrinter* printer);
    static QwPrinter* defPrinter();

  private:
    std::unique_ptr<PrinterObj> sink_;
    uint32_t flags_;
    const char* program_ = "";
    std::unique_ptr<Semaphore> lock_;
    int count_ = 0;
};
