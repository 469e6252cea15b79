/*
 * Takes messages from the dprintfx functions to the process's one Printer. Each dprintfx first
 * tests its mask against an atomic flag word, so a message that is not shown is neither looked up
 * nor formatted. Formatting happens before Printer::write takes the mutex, which guards the
 * printer's state; methods ending in Locked expect it to be held. In buffered mode lines gather in
 * kept_, and a thread started with the first line that has to wait writes them out.
 */
#include "log/Log.h"

#include <pthread.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include "log/Catalog.h"

namespace {
// Read on every dprintfx without a lock, so a disabled category costs one load.
std::atomic<uint64_t> g_flags{dbg::SHOWN_ALWAYS};
std::atomic<const char*> g_program{"quern"};
}  // namespace

Printer& Printer::defPrinter() {
    static Printer printer;
    return printer;
}

namespace {
// Bigger than this, what is kept is written without waiting for the timer.
constexpr size_t kKeepBytes = 64 * 1024;
}  // namespace

Printer::Printer() : out_(stderr) {
    // The printer's lock is never held across fork(), and the child forgets
    // the parent's kept lines (its parent writes them).
    pthread_atfork(&Printer::forkPrepare, &Printer::forkParent, &Printer::forkChild);
}

Printer::~Printer() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopFlusher_ = true;
    }
    // The mutex is released before the join, because flushLoop needs it to wake and see
    // stopFlusher_; joining with it held would deadlock.
    flushCv_.notify_all();
    if (flusher_.joinable()) flusher_.join();
    std::lock_guard<std::mutex> lock(mutex_);
    flushLocked();
    if (ownsOut_ && out_) fclose(out_);
}

// With the mutex taken before the fork, no other thread is halfway through a change when the
// memory is copied; parent and child each release it afterwards.
void Printer::forkPrepare() { defPrinter().mutex_.lock(); }

void Printer::forkParent() { defPrinter().mutex_.unlock(); }

void Printer::forkChild() {
    // Detaching below leaves flusher_ not joinable, so the child's destructor does not try to join
    // a thread that fork() did not copy.
    Printer& p = defPrinter();
    p.kept_.clear();
    // The flusher is the parent's; the child has none and writes each line.
    if (p.flusher_.joinable()) p.flusher_.detach();
    p.buffered_ = false;
    p.mutex_.unlock();
}

void Printer::setBuffered(bool on) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Kept lines go out first, or lines written directly from now on would overtake them.
    if (!on) flushLocked();
    buffered_ = on;
}

void Printer::flush() {
    std::lock_guard<std::mutex> lock(mutex_);
    flushLocked();
}

void Printer::flushLocked() {
    if (kept_.empty()) return;
    if (out_ && !disabled_) {
        fwrite(kept_.data(), 1, kept_.size(), out_);
        fflush(out_);
    }
    kept_.clear();
}

void Printer::flushLoop() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopFlusher_) {
        // The wait gives up the mutex, so writers can add lines meanwhile. A spurious wake-up only
        // flushes early.
        flushCv_.wait_for(lock, std::chrono::milliseconds(FLUSH_INTERVAL_MS));
        flushLocked();
    }
}

size_t Printer::stampLocked(char* stamp, size_t room) {
    const auto now = std::chrono::system_clock::now();
    const time_t secs = std::chrono::system_clock::to_time_t(now);
    const int ms = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() %
        1000);
    // Local time is worked out once per second; later lines in the same second reuse stampText_
    // and add only their own milliseconds.
    if (secs != stampSecond_) {
        struct tm tmv;
        localtime_r(&secs, &tmv);
        stampLength_ = strftime(stampText_, sizeof stampText_, "%m/%d %H:%M:%S", &tmv);
        stampSecond_ = secs;
    }
    // The date and time take 14 characters and the rest 5 (".047 " for 47 ms), 19 in all. No
    // terminating null is written, so callers must use the returned length.
    if (stampLength_ + 6 > room) return 0;
    memcpy(stamp, stampText_, stampLength_);
    char* p = stamp + stampLength_;
    p[0] = '.';
    p[1] = static_cast<char>('0' + ms / 100);
    p[2] = static_cast<char>('0' + ms / 10 % 10);
    p[3] = static_cast<char>('0' + ms % 10);
    p[4] = ' ';
    return stampLength_ + 5;
}

uint64_t Printer::debugFlags() const { return g_flags.load(std::memory_order_relaxed); }

void Printer::setDebugFlags(uint64_t flags) {
    // Categories 1 and 2 are put back whatever the caller passes, so errors cannot be switched off
    // here.
    g_flags.store(flags | dbg::SHOWN_ALWAYS, std::memory_order_relaxed);
}

bool Printer::shows(uint64_t mask) const {
    // CATALOG is taken out because it only marks a message: mask 0x81 is shown through its bit
    // 0x1, while 0x80 alone never is.
    return (mask & ~dbg::CATALOG & g_flags.load(std::memory_order_relaxed)) != 0;
}

bool Printer::openFile(const std::string& path, bool truncate) {
    // Opened before anything is changed, so a failure leaves the current destination in use.
    FILE* f = fopen(path.c_str(), truncate ? "w" : "a");
    if (!f) return false;
    setvbuf(f, nullptr, _IOLBF, 0);
    struct stat st {};
    // When appending, the bytes already in the file count towards the limit.
    const int64_t size = fstat(fileno(f), &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
    std::lock_guard<std::mutex> lock(mutex_);
    flushLocked();
    if (ownsOut_ && out_) fclose(out_);
    out_ = f;
    ownsOut_ = true;
    path_ = path;
    size_ = size;
    return true;
}

void Printer::useStream(FILE* stream) {
    std::lock_guard<std::mutex> lock(mutex_);
    flushLocked();
    if (ownsOut_ && out_) fclose(out_);
    out_ = stream;
    ownsOut_ = false;
    path_.clear();
    size_ = 0;
}

void Printer::setLimit(int64_t maxBytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    limit_ = maxBytes > 0 ? maxBytes : 0;
}

int64_t Printer::limit() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return limit_;
}

void Printer::rotateLocked(size_t incoming) {
    // An empty file is never moved, so a single line longer than the limit is still written, to a
    // file of its own.
    if (!ownsOut_ || path_.empty() || limit_ <= 0 || size_ == 0) return;
    // With a limit of 1000 and 950 bytes in the file, a line of 50 still fits; one of 51 moves the
    // file first.
    if (size_ + static_cast<int64_t>(incoming) <= limit_) return;
    // What is kept belongs to the file being moved.
    flushLocked();
    fclose(out_);
    out_ = nullptr;
    const std::string old = path_ + ".old";
    // When the move fails the file is started afresh all the same: the
    // bound holds before the history does.
    std::rename(path_.c_str(), old.c_str());
    out_ = fopen(path_.c_str(), "w");
    if (out_) {
        setvbuf(out_, nullptr, _IOLBF, 0);
    } else {
        // Logging goes on to standard error, and the cleared path_ and ownsOut_ stop further
        // rotation and buffering.
        out_ = stderr;
        ownsOut_ = false;
        path_.clear();
    }
    size_ = 0;
}

void Printer::disablePrint() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Must come before disabled_ is set, since flushLocked drops the kept lines once output is
    // disabled.
    flushLocked();
    disabled_ = true;
}

void Printer::enablePrint() {
    std::lock_guard<std::mutex> lock(mutex_);
    disabled_ = false;
}

void Printer::setSink(Sink sink) {
    std::lock_guard<std::mutex> lock(mutex_);
    sink_ = std::move(sink);
}

void Printer::setTimestamps(bool on) {
    std::lock_guard<std::mutex> lock(mutex_);
    timestamps_ = on;
}

void Printer::write(uint64_t mask, std::string_view text) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Called with the mutex held, so a sink must not log or call the printer's locking methods:
    // the mutex is not recursive. It gets the bare text, without time or added newline, even while
    // output is disabled.
    if (sink_) sink_(mask, text);
    if (disabled_ || !out_) return;
    char stamp[40];
    const size_t n = timestamps_ ? stampLocked(stamp, sizeof stamp) : 0;
    const bool newline = text.empty() || text.back() != '\n';
    const size_t bytes = n + text.size() + (newline ? 1 : 0);
    rotateLocked(bytes);
    if (!out_) return;
    // Counted when the line is accepted, not when it is written, so kept lines already count
    // towards the limit.
    if (ownsOut_) size_ += static_cast<int64_t>(bytes);
    if (buffered_ && ownsOut_) {
        kept_.append(stamp, n);
        kept_.append(text.data(), text.size());
        if (newline) kept_.push_back('\n');
        // An error takes the lines kept before it along, so the order in the file holds.
        if ((mask & dbg::ERROR) || kept_.size() >= kKeepBytes) {
            flushLocked();
        } else if (!flusher_.joinable()) {
            flusher_ = std::thread([this] { flushLoop(); });
        }
        return;
    }
    if (n) fwrite(stamp, 1, n, out_);
    fwrite(text.data(), 1, text.size(), out_);
    if (newline) fputc('\n', out_);
    fflush(out_);
}

void qw_set_program_name(const char* name) {
    // Kept for the life of the process: callers pass argv[0] or a literal.
    g_program.store(name ? name : "quern");
}

const char* qw_program_name() { return g_program.load(); }

bool dprintf_flag_is_set(uint64_t mask) { return Printer::defPrinter().shows(mask); }

std::string qw_vformat(const char* format, va_list args) {
    char small[512];
    va_list copy;
    // vsnprintf uses up the list it is given, and a long text needs a second pass, so each pass
    // works on its own copy.
    va_copy(copy, args);
    int n = vsnprintf(small, sizeof small, format, copy);
    va_end(copy);
    if (n < 0) return std::string();
    // n leaves out the terminating null: 511 characters fit the 512-byte buffer, while 512 need
    // the second pass with a 513-byte string, which is then cut back to n.
    if (static_cast<size_t>(n) < sizeof small) return std::string(small, n);
    std::string out(static_cast<size_t>(n) + 1, '\0');
    va_copy(copy, args);
    vsnprintf(out.data(), out.size(), format, copy);
    va_end(copy);
    out.resize(n);
    return out;
}

std::string qw_format(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string out = qw_vformat(format, args);
    va_end(args);
    return out;
}

void vdprintfx(uint64_t mask, const char* format, va_list args) {
    Printer& p = Printer::defPrinter();
    if (!p.shows(mask)) return;
    p.write(mask, qw_vformat(format, args));
}

void dprintfx(uint64_t mask, const char* format, ...) {
    if (!Printer::defPrinter().shows(mask)) return;
    va_list args;
    va_start(args, format);
    vdprintfx(mask, format, args);
    va_end(args);
}

void dprintfx(uint64_t mask, int set, int number, const char* defaultText, ...) {
    if (!Printer::defPrinter().shows(mask)) return;
    // The compiler does not check this format; text() answers a catalogue text only if it reads
    // the same arguments as defaultText.
    const char* text = MessageCatalog::instance().text(set, number, defaultText);
    va_list args;
    va_start(args, defaultText);
    vdprintfx(mask, text, args);
    va_end(args);
}

// The mask is ignored: the text is built whether or not its category is shown, and replaces what
// out held.
int dprintfToBuf(std::string& out, uint64_t /*mask*/, int set, int number,
                 const char* defaultText, ...) {
    const char* text = MessageCatalog::instance().text(set, number, defaultText);
    va_list args;
    va_start(args, defaultText);
    out = qw_vformat(text, args);
    va_end(args);
    return static_cast<int>(out.size());
}
