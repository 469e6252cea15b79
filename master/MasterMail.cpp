// Mail to the administrators: the obituary of a daemon that died, the notice
// of a daemon that passed the restart limit, and the master's other problems,
// each through the one LocalMailer layer.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "log/Log.h"
#include "mail/LocalMailer.h"
#include "master/Master.h"
#include "thread/Process.h"

namespace {

constexpr uint64_t kParams = dbg::PARAMS;
constexpr size_t kMaxExcerpt = 4 << 20;  // what a mail takes of a log's tail

// The tail program, found on PATH.
std::string tailProgram() {
    const char* path = getenv("PATH");
    std::string dirs = path && *path ? path : "/bin:/usr/bin";
    size_t start = 0;
    while (start <= dirs.size()) {
        size_t colon = dirs.find(':', start);
        std::string dir = dirs.substr(start, colon == std::string::npos ? std::string::npos
                                                                       : colon - start);
        if (!dir.empty() && dir[0] == '/') {
            std::string p = dir + "/tail";
            if (::access(p.c_str(), X_OK) == 0) return p;
        }
        if (colon == std::string::npos) break;
        start = colon + 1;
    }
    return "/usr/bin/tail";
}

std::string recipientsOf(const std::vector<std::string>& admins) {
    std::string r;
    for (const std::string& a : admins) r += a + " ";
    return r;
}

bool haveAdministrators(const std::vector<std::string>& admins) {
    return !admins.empty() && !admins.front().empty();
}

}  // namespace

std::string Master::logTail(const std::string& file, int lines, bool* ok) {
    *ok = false;
    // A file of its own for every call, made exclusively beside the log, so
    // that concurrent calls never share one and no link planted under a known
    // name is followed; it is removed by unlink, not by a program.
    std::string pattern = file + ".temp.XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    int fd = ::mkstemp(name.data());
    if (fd < 0) {
        dprintfx(dbg::ALWAYS, "Can't open %s\n", pattern.c_str());
        return "";
    }
    std::string temp(name.data());
    std::string lineCount = std::to_string(lines);
    dprintfx(kParams, "tail_cmd = %s\n",
             qw_format("tail -%d  %s > %s", lines, file.c_str(), temp.c_str()).c_str());
    {
        Process tail;
        int fds[3] = {-1, fd, -1};
        std::string program = tailProgram();
        if (tail.spawnv(nullptr, 3, fds, program, {"tail", "-n", lineCount, "--", file}) >= 0) {
            if (!tail.waitEnded(30000)) {
                tail.kill(SIGKILL);
                tail.waitEnded(5000);
            }
        }
    }
    std::string out;
    if (::lseek(fd, 0, SEEK_SET) == 0) {
        char buf[8192];
        ssize_t n;
        while (out.size() < kMaxExcerpt && (n = ::read(fd, buf, sizeof buf)) > 0)
            out.append(buf, static_cast<size_t>(n));
        *ok = true;
    }
    ::close(fd);
    dprintfx(kParams, "removing %s\n", temp.c_str());
    ::unlink(temp.c_str());
    return out;
}

void Master::obituary(int status, const std::string& name, const std::string& path,
                      const std::string& logFile) {
    dprintfx(kParams, "Entering Master::obituary\n");
    int lines = obituaryLines();
    bool ok = false;
    std::string excerpt = logTail(logFile, lines, &ok);
    std::vector<std::string> admins = administrators();
    if (!publishObituaries() || !haveAdministrators(admins)) {
        dprintfx(kParams, "Leaving Master::obituary\n");
        return;
    }
    std::string to = recipientsOf(admins);
    dprintfx(kParams, "Sending obituary to %s\n", to.c_str());
    LocalMailer mail;
    std::string subject;
    dprintfToBuf(subject, dbg::ALWAYS | dbg::CATALOG, 20, 32, "Quernwright Problem\n");
    mail.initialize(to, "", subject);
    std::string text;
    if (WIFSIGNALED(status))
        dprintfToBuf(text, dbg::ALWAYS | dbg::CATALOG, 20, 33,
                     "\"%s\" on \"%s\" died due to signal %d\n\n", name.c_str(),
                     ownMachine_.c_str(), WTERMSIG(status));
    else
        dprintfToBuf(text, dbg::ALWAYS | dbg::CATALOG, 20, 34,
                     "\"%s (configured as %s)\" on \"%s\" exited with status %d.\n\n", name.c_str(),
                     path.c_str(), ownMachine_.c_str(), WEXITSTATUS(status));
    mail.append("%s", text.c_str());
    dprintfToBuf(text, dbg::ALWAYS | dbg::CATALOG, 20, 35,
                 "***** The last %d lines of the \"%s\" logfile follow: *****\n\n", lines,
                 name.c_str());
    mail.append("%s", text.c_str());
    if (ok) {
        mail.appendText(excerpt);
    } else {
        std::string cant = qw_format("Can't open %s.temp\n", logFile.c_str());
        dprintfx(dbg::ALWAYS, "%s", cant.c_str());
        mail.appendText(cant);
    }
    dprintfToBuf(text, dbg::ALWAYS | dbg::CATALOG, 20, 36,
                 "\n ***** End of the last %d lines of the \"%s\" logfile *****\n\n", lines,
                 name.c_str());
    mail.append("%s", text.c_str());
    mail.send();
    dprintfx(kParams, "Leaving Master::obituary\n");
}

void Master::mail_exceeded_restarts_per_hour(const char* name) {
    dprintfx(kParams, "Entering Master::mail_exceeded_restarts_per_hour\n");
    std::vector<std::string> admins = administrators();
    if (!haveAdministrators(admins)) return;
    std::string to = recipientsOf(admins);
    dprintfx(kParams, "Sending mail to %s\n", to.c_str());
    LocalMailer mail;
    std::string text;
    dprintfToBuf(text, dbg::ALWAYS | dbg::CATALOG, 20, 32, "Quernwright Problem\n");
    mail.initialize(to, "", text);
    dprintfToBuf(text, dbg::ALWAYS | dbg::CATALOG, 20, 37, "HELP!\n\n");
    mail.append("%s", text.c_str());
    dprintfToBuf(text, dbg::ALWAYS | dbg::CATALOG, 20, 38,
                 "The Quern_master Daemon on [%s] has exceeded %d restarts/hour for [%s]\n",
                 ownMachine_.c_str(), restartsPerHour(), name);
    mail.append("%s", text.c_str());
    dprintfToBuf(text, dbg::ALWAYS | dbg::CATALOG, 20, 39, "Quernwright will be terminated.\n");
    mail.append("%s", text.c_str());
    mail.send();
    dprintfx(dbg::ALWAYS, "%s daemon exceeded Restarts_Per_Hour\n", name);
    dprintfx(dbg::ALWAYS, "Quernwright will be terminated.\n");
    dprintfx(kParams, "Leaving Master::mail_exceeded_restarts_per_hour\n");
}

void Master::mail_to_admin(const std::string& subject, const std::string& body, int lines) {
    dprintfx(kParams, "Entering Master::mail_to_admin\n");
    std::string excerpt;
    bool ok = false;
    if (lines > 0) excerpt = logTail(masterLog_, lines, &ok);
    std::vector<std::string> admins = administrators();
    if (!haveAdministrators(admins)) return;
    std::string to = recipientsOf(admins);
    dprintfx(kParams, "Sending mail to %s\n", to.c_str());
    LocalMailer mail;
    mail.initialize(to, "", subject);
    mail.append("%s\n\n", body.c_str());
    if (lines > 0) {
        std::string text;
        dprintfToBuf(text, dbg::ALWAYS | dbg::CATALOG, 20, 35,
                     "***** The last %d lines of the \"%s\" logfile follow: *****\n\n", lines,
                     masterLog_.c_str());
        mail.append("%s", text.c_str());
        if (ok) {
            mail.appendText(excerpt);
        } else {
            std::string cant = qw_format("Can't open %s.temp1\n", masterLog_.c_str());
            dprintfx(dbg::ALWAYS, "%s", cant.c_str());
            mail.appendText(cant);
        }
        dprintfToBuf(text, dbg::ALWAYS | dbg::CATALOG, 20, 36,
                     "\n ***** End of the last %d lines of the \"%s\"  *****\n\n", lines,
                     masterLog_.c_str());
        mail.append("%s", text.c_str());
    }
    mail.send();
    dprintfx(kParams, "Leaving Master::mail_to_admin\n");
}
