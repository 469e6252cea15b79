/*
 * Builds a mail from recipients, subject and body, and hands it either to a mailer program or to a
 * spool directory. The object holds one message at a time: initialize() resets it, append() adds
 * to the body, and send() renders it with message() and picks the route, the program winning when
 * both are set. The route and the timeout are shared by the whole process, so a change affects the
 * mailers that already exist. Both routes write through one helper that works against a deadline.
 */
#include "mail/LocalMailer.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <mutex>
#include <vector>

#include "log/Log.h"
#include "thread/Clock.h"
#include "thread/Event.h"
#include "thread/Process.h"

namespace {

// Guards g_program and g_spool, which the accessors hand out as copies so that no caller reads
// them outside the lock. The timeout is atomic and needs no lock.
std::mutex g_settingsMutex;
std::string g_program;
std::string g_spool;
std::atomic<int64_t> g_timeoutMs{60000};

// Names separated by blanks or commas.
std::vector<std::string> words(const std::string& text) {
    std::vector<std::string> out;
    std::string cur;
    for (char c : text) {
        if (c == ' ' || c == ',' || c == '\t' || c == '\r' || c == '\n') {
            if (!cur.empty()) out.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    // The last name has no separator after it. In "root, ops" the comma stores "root", the blank
    // finds nothing collected, and "ops" is stored here.
    if (!cur.empty()) out.push_back(cur);
    return out;
}

std::string joinAddresses(const std::string& text) {
    std::string out;
    for (const std::string& w : words(text)) {
        if (!out.empty()) out += ", ";
        out += w;
    }
    return out;
}

// Writes all n bytes or answers false on an error or once the deadline has passed. Partial writes
// move p and shrink n, so each round goes on where the last one stopped.
bool writeAll(int fd, const char* p, size_t n, int64_t deadlineMs) {
    while (n > 0) {
        int64_t left = deadlineMs - Clock::nowMillis();
        if (left <= 0) return false;
        pollfd pf{fd, POLLOUT, 0};
        // One wait lasts at most a second, then the deadline is looked at again: with 2500 ms left
        // and no room to write, the waits are 1000, 1000 and about 500 ms.
        int r = ::poll(&pf, 1, static_cast<int>(left > 1000 ? 1000 : left));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return false;
        if (r == 0) continue;
        ssize_t w = ::write(fd, p, n);
        // On a non-blocking descriptor EAGAIN only means that there is no room now, so the loop
        // goes back to poll.
        if (w < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

}  // namespace

LocalMailer::LocalMailer() = default;
LocalMailer::~LocalMailer() = default;

void LocalMailer::setDelivery(const std::string& program, const std::string& spoolDir) {
    std::lock_guard<std::mutex> g(g_settingsMutex);
    g_program = program;
    g_spool = spoolDir;
}

std::string LocalMailer::mailerProgram() {
    std::lock_guard<std::mutex> g(g_settingsMutex);
    return g_program;
}

std::string LocalMailer::spoolDirectory() {
    std::lock_guard<std::mutex> g(g_settingsMutex);
    return g_spool;
}

void LocalMailer::setMailerTimeout(int64_t millis) {
    // Zero and negative values become 1 ms, so the stored timeout is always positive.
    g_timeoutMs.store(millis > 0 ? millis : 1);
}

std::string LocalMailer::headerValue(const std::string& value) {
    std::string out;
    out.reserve(value.size());
    for (char c : value) {
        // Dropping the carriage return and turning the line feed into a blank makes "a\r\nb" into
        // "a b", with one blank and not two.
        if (c == '\r') continue;
        out += c == '\n' ? ' ' : c;
    }
    while (!out.empty() && (out.back() == ' ' || out.back() == '\t')) out.pop_back();
    return out;
}

int LocalMailer::initialize(const std::string& to, const std::string& cc,
                            const std::string& subject) {
    to_ = to;
    cc_ = cc;
    subject_ = subject;
    body_.clear();
    sent_ = false;
    // Text made of separators only, such as " , ", holds no name; started_ then stays false and
    // send() refuses the message.
    started_ = !words(to).empty();
    if (!started_) {
        dprintfx(dbg::ALWAYS, "LocalMailer: a mail without recipients is not sent.\n");
        return -1;
    }
    return 0;
}

void LocalMailer::append(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    body_ += qw_vformat(format, ap);
    va_end(ap);
}

std::string LocalMailer::message() const {
    std::string m = "To: " + headerValue(joinAddresses(to_)) + "\n";
    // The Cc header is left out when cc_ holds no name, so no empty header is written.
    if (!words(cc_).empty()) m += "Cc: " + headerValue(joinAddresses(cc_)) + "\n";
    m += "Subject: " + headerValue(subject_) + "\n\n";
    m += body_;
    if (!body_.empty() && body_.back() != '\n') m += "\n";
    return m;
}

int LocalMailer::send() {
    if (!started_) return -1;
    if (sent_) return 0;
    // Set before the delivery is tried, so a further call does not deliver again; initialize()
    // clears it for the next message.
    sent_ = true;
    std::string text = message();
    std::string program = mailerProgram();
    if (!program.empty()) return sendByProgram(program, text);
    std::string dir = spoolDirectory();
    if (!dir.empty()) return sendToSpool(dir, text);
    dprintfx(dbg::ALWAYS,
             "LocalMailer: no mailer program and no mail spool directory are set; the mail to %s "
             "(\"%s\") is not sent.\n",
             to_.c_str(), headerValue(subject_).c_str());
    return -1;
}

int LocalMailer::sendByProgram(const std::string& program, const std::string& text) {
    // The event outlives the process object, whose end forgets the child.
    Event ended;
    Process p;
    int pipes[3] = {0, -2, -2};
    std::vector<std::string> argv = {program, "-oi", "-t"};
    if (p.open(&ended, pipes, program, argv) < 0) {
        dprintfx(dbg::ALWAYS, "LocalMailer: cannot start the mailer %s: %s\n", program.c_str(),
                 strerror(errno));
        return -1;
    }
    // One deadline covers both the writing and the wait for the end: with 60000 ms set and 15000
    // spent writing, at most 45000 remain for the wait.
    int64_t deadline = Clock::nowMillis() + g_timeoutMs.load();
    ::fcntl(pipes[0], F_SETFL, ::fcntl(pipes[0], F_GETFL) | O_NONBLOCK);
    // A mailer that ends without reading must not end this process with
    // SIGPIPE: the signal is blocked in this thread while it writes, and one
    // that the write raised is taken before the mask goes back.
    sigset_t pipeSet, old;
    sigemptyset(&pipeSet);
    sigaddset(&pipeSet, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
    bool written = writeAll(pipes[0], text.data(), text.size(), deadline);
    if (!written && errno == EPIPE) {
        // A zero timeout makes the call return at once when no signal is pending.
        timespec zero{0, 0};
        ::sigtimedwait(&pipeSet, nullptr, &zero);
    }
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    ::close(pipes[0]);
    if (!p.waitEnded(std::max<int64_t>(0, deadline - Clock::nowMillis()))) {
        dprintfx(dbg::ALWAYS, "LocalMailer: the mailer %s did not end in time; it is killed.\n",
                 program.c_str());
        p.kill(SIGKILL);
        // The killed child gets up to ten seconds to be seen as ended before p and then the event
        // are destroyed.
        p.waitEnded(10000);
        return -1;
    }
    int st = p.wait_status();
    // Success needs the whole text written as well as exit status 0, so a mailer that exits with 0
    // before taking all of it still counts as failed.
    if (!written || !WIFEXITED(st) || WEXITSTATUS(st) != 0) {
        dprintfx(dbg::ALWAYS, "LocalMailer: the mailer %s failed (%s %d); the mail to %s is lost.\n",
                 program.c_str(), WIFSIGNALED(st) ? "signal" : "status",
                 WIFSIGNALED(st) ? WTERMSIG(st) : WEXITSTATUS(st), to_.c_str());
        return -1;
    }
    return 0;
}

int LocalMailer::sendToSpool(const std::string& dir, const std::string& text) {
    // The directories above the spool are made as needed, the spool itself private.
    for (size_t slash = dir.find('/', 1); slash != std::string::npos; slash = dir.find('/', slash + 1))
        ::mkdir(dir.substr(0, slash).c_str(), 0755);
    // Results for the parent directories are ignored, since a missing parent makes this call fail.
    // A directory that already exists is accepted and keeps its mode.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        dprintfx(dbg::ALWAYS, "LocalMailer: cannot make the mail spool directory %s: %s\n",
                 dir.c_str(), strerror(errno));
        return -1;
    }
    std::string tmp = dir + "/.mail.XXXXXX";
    // mkstemp overwrites the six X characters in place, so it needs a writable, null-terminated
    // buffer.
    std::vector<char> name(tmp.begin(), tmp.end());
    name.push_back('\0');
    int fd = ::mkstemp(name.data());
    if (fd < 0) {
        dprintfx(dbg::ALWAYS, "LocalMailer: cannot make a file in the mail spool directory %s: %s\n",
                 dir.c_str(), strerror(errno));
        return -1;
    }
    std::string made(name.data());
    bool ok = writeAll(fd, text.data(), text.size(), Clock::nowMillis() + g_timeoutMs.load());
    // The call stands before "&& ok" so that it runs even after a failed write; the same order
    // below makes sure the descriptor is closed. Syncing before the rename keeps unsaved data from
    // appearing under the final name.
    ok = ::fsync(fd) == 0 && ok;
    ok = ::close(fd) == 0 && ok;
    // The six characters chosen by mkstemp are kept: ".mail.a1B2c3" becomes "mail.a1B2c3". Both
    // names lie in the same directory, so the rename shows readers a complete file in one step.
    std::string final = dir + "/mail." + made.substr(made.size() - 6);
    if (!ok || ::rename(made.c_str(), final.c_str()) != 0) {
        dprintfx(dbg::ALWAYS, "LocalMailer: cannot write the mail file %s: %s\n", final.c_str(),
                 strerror(errno));
        ::unlink(made.c_str());
        return -1;
    }
    return 0;
}
