// Debug logging by 64-bit category mask, catalogued user messages, and the
// printer that carries both to a file, a terminal or a test's capture.
#pragma once

#include <condition_variable>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

// Debug categories. A message is shown when its mask shares a bit with the
// printer's flags; categories 1 and 2 are always on.
namespace dbg {
constexpr uint64_t ALWAYS = 0x1;
constexpr uint64_t ERROR = 0x2;
constexpr uint64_t THREAD = 0x10;
constexpr uint64_t LOCKING = 0x20;
constexpr uint64_t STREAM = 0x40;
constexpr uint64_t CATALOG = 0x80;  // not a category: the message is catalogued
constexpr uint64_t FULLDEBUG = 0x400;
constexpr uint64_t PARAMS = 0x20000;
constexpr uint64_t DISPATCH = 0x100000;
constexpr uint64_t TXCOUNT = 0x20000000;
constexpr uint64_t RESERVATION = 0x100000000ULL;
constexpr uint64_t REFCOUNT = 0x200000000ULL;
constexpr uint64_t FAIRSHARE = 0x2000000000ULL;
constexpr uint64_t BRIDGE_VERBOSE = 0x10000000000ULL;
constexpr uint64_t TIMER = 0x20000000000ULL;
constexpr uint64_t SHOWN_ALWAYS = ALWAYS | ERROR;
}  // namespace dbg

// The process's printer. Daemons point it at their log file; commands keep
// standard error. Tests install a sink to read what was logged.
class Printer {
public:
    using Sink = std::function<void(uint64_t mask, std::string_view line)>;

    static Printer& defPrinter();

    uint64_t debugFlags() const;
    void setDebugFlags(uint64_t flags);
    bool shows(uint64_t mask) const;

    // Writes to the named file from now on (appending unless truncate).
    // Answers false, and keeps the current destination, when it cannot open it.
    bool openFile(const std::string& path, bool truncate);
    // Writes to an open stream the printer does not own (stderr by default).
    void useStream(FILE* stream);
    // Stops all output (a daemon's child before exec, or a quiet command).
    void disablePrint();
    void enablePrint();
    // Lines also go to the sink while one is set; an empty sink removes it.
    void setSink(Sink sink);
    // Whether each line written to a file or stream starts with the time
    // ("MM/DD hh:mm:ss.mmm ", local time).
    void setTimestamps(bool on);
    // The most bytes the log file may hold (0 or less: no bound). A line
    // that would take the file past it first moves the file to the same
    // name with ".old" appended (replacing an older one) and starts a new,
    // empty file, so the log takes at most twice the bound on disk. Lines
    // going to a stream or a sink are never bounded.
    void setLimit(int64_t maxBytes);
    int64_t limit() const;

    // Buffered (a daemon that logs much): the lines for the log file the
    // printer opened are kept and written together, within
    // FLUSH_INTERVAL_MS by a thread of the printer's, at once for a line of
    // category 2 (an error), on flush(), on an abort through qwexcept and
    // when the printer goes. Unbuffered (the default), every line is
    // written and flushed as it comes. A stream (stderr) is never buffered.
    // A child made by fork() never writes what its parent had kept.
    static constexpr int FLUSH_INTERVAL_MS = 100;
    void setBuffered(bool on);
    // Writes what is kept now.
    void flush();

    void write(uint64_t mask, std::string_view text);

    ~Printer();

private:
    Printer();
    void rotateLocked(size_t incoming);
    void flushLocked();
    // The "MM/DD hh:mm:ss.mmm " of now into stamp; answers its length. The
    // date and time of a second are formatted once.
    size_t stampLocked(char* stamp, size_t room);
    void flushLoop();
    static void forkPrepare();
    static void forkParent();
    static void forkChild();
    mutable std::mutex mutex_;
    FILE* out_;
    bool ownsOut_ = false;
    std::string path_;    // of the file out_ writes, when it owns one
    int64_t size_ = 0;    // bytes in that file
    int64_t limit_ = 0;
    bool disabled_ = false;
    bool timestamps_ = false;
    Sink sink_;
    bool buffered_ = false;
    std::string kept_;  // lines not yet written to out_
    std::thread flusher_;
    std::condition_variable flushCv_;
    bool stopFlusher_ = false;
    time_t stampSecond_ = -1;
    char stampText_[32] = {};
    size_t stampLength_ = 0;
};

// The program name that is the first argument of every catalogued message.
void qw_set_program_name(const char* name);
const char* qw_program_name();

bool dprintf_flag_is_set(uint64_t mask);

void dprintfx(uint64_t mask, const char* format, ...) __attribute__((format(printf, 2, 3)));
// A catalogued message: the catalogue's text for (set, number) when the
// catalogue has one with the same conversions, else the default text.
void dprintfx(uint64_t mask, int set, int number, const char* defaultText, ...);
void vdprintfx(uint64_t mask, const char* format, va_list args);

// Builds a catalogued message into out instead of printing it; answers its length.
int dprintfToBuf(std::string& out, uint64_t mask, int set, int number, const char* defaultText,
                 ...);

// printf into a std::string.
std::string qw_format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string qw_vformat(const char* format, va_list args);
