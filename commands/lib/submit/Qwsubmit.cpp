/*
 * Submits a job command file and, with -s, waits until its steps have reported. Help words are
 * handled first, then qwsubmit_parse fills the options, which reach the submission partly through
 * environment variables and partly as arguments. For -s the listener and its token are made before
 * the job is submitted, and their address travels with the job as the monitor program's argument.
 * waitForSteps then counts the connections that open with that token. One result value runs
 * through all the stages: -1 skips those that follow, and the last value becomes the exit status.
 */
#include "commands/lib/submit/Qwsubmit.h"

#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "api/ApiProcess.h"
#include "api/JobDump.h"
#include "api/QwApi.h"
#include "api/QwPrinter.h"
#include "commands/lib/frame/CommandFrame.h"
#include "config/QwCluster.h"
#include "log/Log.h"
#include "model/Job.h"
#include "stream/Socket.h"

namespace {

constexpr const char* kDefaultNotifier = "/opt/dezed/Quern/scheduler/full/bin/qwstepnotify";
// How long one notification may take to arrive once its connection is made.
constexpr int kNoticeTimeoutMs = 10000;
// The token's random bytes (sent as twice as many hex digits).
constexpr int kTokenBytes = 16;

void usage() {
    dprintfx(0x83, 2, 19,
             "%1$s: Usage: qwsubmit [-H] [-?] [-v] [-q] [-S] [-s] [-X {cluster_list | any}] "
             "[<cmdfile> | -]\n",
             MyName);
}

void extendedUsage() {
    dprintfx(0x83, 2, 144,
             "%1$s: Usage: qwsubmit [-H] [-?] [-v] [-q] [-S] [-s] [-X {cluster_list | any}] "
             "[<cmdfile> | -]\n"
             "\n"
             "Options:\n"
             "\t        -H  Provides extended help information.\n"
             "\n"
             "\t        -?  Provides a short usage message.\n"
             "\n"
             "\t        -v  Outputs the name of the command, release number, service level,\n"
             "\t        service level date, and operating system used to build the command.\n"
             "\n"
             "\t        -q  Specifies quiet mode: print no messages other than error messages.\n"
             "\n"
             "\t        -S  Specifies that the job is a scale-across job and should be "
             "scheduled to \n"
             "\t        run on a set of resources from multiple clusters.\n"
             "\n"
             "\t        -s  Specifies that the qwsubmit command will not exit until all steps "
             "of the \n"
             "\t        job have completed.\n"
             "\n"
             "\t        -X  Specifies a blank-delimited list of cluster names or \n"
             "\t        the reserved word, any.\n"
             "\t        where:\n"
             "\t        - a single cluster name indicates that the job is \n"
             "\t        to be submitted to that cluster.\n"
             "\t        - a list of multiple cluster names indicates that the\n"
             "\t        job is be submitted to one of the clusters specified\n"
             "\t        with the installation exit CLUSTER_METRIC\n"
             "\t        choosing from the list.\n"
             "\t        - the reserved word, any, indicates that the job\n"
             "\t        is to be submitted to any cluster defined by the\n"
             "\t        installation exit CLUSTER_METRIC.\n"
             "\n"
             "\t        cmdfile\n"
             "\t        Is the name of the job command file containing Quernwright commands.\n"
             "\n"
             "\t        -   Specifies that Quernwright commands that would normally be in the\n"
             "\t        job command file are read from stdin. When entry is complete, press\n"
             "\t        Ctrl-D to end the input.\n"
             "\n"
             "\t        qwsubmit submits a job to Quernwright to be dispatched based upon job\n"
             "\t        requirements in the job command file.\n"
             "\n"
             "\t        You can submit both Quernwright jobs and NQS jobs. To submit NQS jobs,\n"
             "\t        the job command file must contain the shell script to be submitted to\n"
             "\t        the NQS node.\n",
             MyName);
}

// A blank or newline after the dash still counts as the plain "-", while "-q" does not.
bool isStdinWord(const char* w) {
    return w[0] == '-' && (w[1] == '\0' || w[1] == ' ' || w[1] == '\n');
}

// The words after -X: cluster names, then the job command file (or "-").
// "-q" and "-P" among them take effect wherever they stand.
int clusterWords(int argc, char** argv, int at, SubmitOptions* o) {
    std::vector<std::string> names;
    for (int i = at; i < argc; ++i) {
        const char* w = argv[i];
        if (isStdinWord(w)) {
            // Standard input ends the command line.
            if (i + 1 != argc) return 1;
            o->fromStdin = true;
            break;
        }
        if (w[0] == '-') {
            // Only the letter after the dash is compared. Any option other than these two is
            // refused here, so -s and -S have to stand before -X.
            if (w[1] == 'q') {
                o->quiet = true;
            } else if (w[1] == 'P') {
                o->dump = true;
            } else {
                return 1;
            }
            continue;
        }
        names.push_back(w);
    }
    if (!o->fromStdin) {
        // The last name is the job command file; at least one cluster stands before it.
        if (names.size() < 2) return 1;
        // For "-X east west job.cmd" the names collected are east, west and job.cmd; the last
        // becomes the file and the clusters are east and west.
        o->file = names.back();
        names.pop_back();
    }
    // Reached with no names by "-X -", which gives standard input but no cluster.
    if (names.empty()) return 1;
    o->clusterNames = names;
    return 0;
}

// Returns 32 hex digits, or an empty text when the system gives no random bytes; the caller then
// makes no listener and reports the failure.
std::string randomToken() {
    unsigned char bytes[kTokenBytes];
    size_t got = 0;
    // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop goes
    // on from what it has until all 16 are there.
    while (got < sizeof bytes) {
        ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::string();
        got += static_cast<size_t>(n);
    }
    static const char hex[] = "0123456789abcdef";
    std::string t;
    for (unsigned char b : bytes) {
        // High half first: the byte 0x3f becomes "3f".
        t += hex[b >> 4];
        t += hex[b & 0xf];
    }
    return t;
}

// Reads one notification: true when the connection's first bytes are the token.
bool readNotice(FileDesc& c, const std::string& token, bool* failed) {
    char buf[257];
    memset(buf, 0, sizeof buf);
    size_t have = 0;
    c.setTimeout(kNoticeTimeoutMs);
    // TCP may split the notice over several reads, so reading goes on until as many bytes as the
    // token has are in. At most 256 are taken, which leaves room for the token's 32 and keeps the
    // last byte of the buffer zero.
    while (have < token.size()) {
        int n = c.read(buf + have, static_cast<int>(256 - have));
        if (n > 0) {
            have += static_cast<size_t>(n);
            continue;
        }
        // A peer that closes early or falls silent is no notifier of this run.
        if (n < 0 && errno != ETIMEDOUT && errno != ECONNRESET) *failed = true;
        break;
    }
    // Only the token's length is compared, so the step and code that follow it are not looked at.
    return have >= token.size() && memcmp(buf, token.data(), token.size()) == 0;
}

// Waits for the steps' notifications on the listener (made listening with a
// backlog of 5); 0, or -1 after a receive error or when the time limit
// (seconds, 0 none) ran out first.
int waitForSteps(FileDesc& listener, const std::string& token, int steps, int limitSeconds) {
    using Clock = std::chrono::steady_clock;
    // Fixed once before the loop, so connections that do not count cannot extend the limit. With a
    // limit of 0 it is not used.
    const auto deadline = Clock::now() + std::chrono::seconds(limitSeconds);
    int remaining = steps;
    while (remaining > 0) {
        // -1 lets poll block without limit, the case when no time limit is set.
        int waitMs = -1;
        if (limitSeconds > 0) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now())
                    .count();
            // A deadline already passed gives 0, not a negative number, which poll would take as
            // "wait forever". A connection already pending is still accepted then.
            waitMs = left > 0 ? static_cast<int>(left) : 0;
        }
        pollfd p{listener.fd(), POLLIN, 0};
        int ready = ::poll(&p, 1, waitMs);
        // After a signal the remaining time is worked out again from the deadline.
        if (ready < 0 && errno == EINTR) continue;
        if (ready == 0) {
            dprintfx(0x83, 202, 1,
                     "%1$s: No notification of job step completion came within %2$d seconds; "
                     "%3$d job step(s) did not report.\n",
                     MyName, limitSeconds, remaining);
            return -1;
        }
        // A poll error other than an interruption leaves c null as well and so ends in the same
        // message as a failed accept.
        std::unique_ptr<FileDesc> c = ready > 0 ? listener.accept() : nullptr;
        if (!c) {
            // These accept errors concern one connection or a signal, not the listener, so the
            // wait goes on.
            if (ready > 0 && (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN)) continue;
            dprintfx(0x83, 2, 106,
                     "%1s: 7430-096 Error receiving notification of job step completion.\n",
                     MyName);
            return -1;
        }
        bool failed = false;
        // Only a connection that sent the token lowers the count. With two steps and three
        // connections, one of them with a wrong token, the other two end the wait.
        if (readNotice(*c, token, &failed)) --remaining;
        ::shutdown(c->fd(), SHUT_RDWR);
        c->close();
        if (failed) {
            dprintfx(0x83, 2, 106,
                     "%1s: 7430-096 Error receiving notification of job step completion.\n",
                     MyName);
            return -1;
        }
    }
    return 0;
}

}  // namespace

// Each name is followed by a blank, the last one too: east and west give "east west ".
std::string qwsubmit_cluster_list(const std::vector<std::string>& names) {
    std::string list;
    for (const std::string& n : names) list += n + " ";
    return list;
}

// Returns 0 for a usable command line and 1 for a wrong one. The options are reset first, so
// nothing of an earlier call remains, but after a 1 they may be partly filled.
int qwsubmit_parse(int argc, char** argv, SubmitOptions* o) {
    *o = SubmitOptions{};
    for (int i = 1; i < argc; ++i) {
        const char* w = argv[i];
        if (w[0] != '-') {
            if (!o->file.empty() || o->fromStdin) return 1;
            o->file = w;
            continue;
        }
        // Has to come before the switch, where a plain "-" would fall to the default and be
        // refused.
        if (isStdinWord(w)) {
            if (!o->file.empty() || o->fromStdin) return 1;
            o->fromStdin = true;
            continue;
        }
        // Only the first letter after the dash is looked at, so each option needs a word of its
        // own: "-qs" sets quiet alone.
        switch (w[1]) {
            case 'P':
                o->dump = true;
                break;
            case 'S':
                o->scaleAcross = true;
                break;
            case 'q':
                o->quiet = true;
                break;
            case 's':
                o->wait = true;
                break;
            case 'X':
                // Only before the job command file; its words end the line.
                if (!o->file.empty() || o->fromStdin || i + 1 >= argc) return 1;
                o->clusters = true;
                return clusterWords(argc, argv, i + 1, o);
            default:
                return 1;
        }
    }
    // Exactly one source of commands is needed, a file or standard input; a second one was refused
    // above.
    return o->file.empty() && !o->fromStdin ? 1 : 0;
}

int qwsubmit_main(int argc, char** argv) {
    frame_start("qwsubmit", FRAME_SEVERE_PRINTER);
    // Error messages are the normal case, so severe_printer is the default. The places that print
    // ordinary output switch to out_printer and, unless the command ends there, switch back.
    frame_default(severe_printer);

    // The first help word decides.
    for (int i = 1; i < argc; ++i) {
        const char* w = argv[i];
        if (strncmp(w, "-v", 2) == 0) {
            frame_default(out_printer);
            print_version_line(MyName);
            command_exit(0);
        }
        if (strncmp(w, "-H", 2) == 0) {
            extendedUsage();
            command_exit(0);
        }
        if (strncmp(w, "-?", 2) == 0) {
            usage();
            command_exit(0);
        }
    }
    // Nine words at most after the command's name. The help words were looked for before this, so
    // they work on a longer line too.
    if (argc - 1 > 9) {
        usage();
        command_exit(1);
    }
    // Nothing the caller set may reach the submission.
    setenv("QW_CLUSTER_LIST", "", 1);
    setenv("QW_CLUSTER_OPTION", "", 1);
    SubmitOptions o;
    if (argc < 2 || qwsubmit_parse(argc, argv, &o) != 0) {
        usage();
        command_exit(1);
    }

    int result = 0;
    char* stdinFile = nullptr;
    std::string file = o.file;
    if (o.fromStdin) {
        // The input is copied to a temporary file, so that the submission gets a file name in both
        // cases. The file and the name's memory are both released after the submission.
        stdinFile = write_stdin();
        if (!stdinFile) command_exit(-1);
        file = stdinFile;
        if (!o.quiet)
            dprintfx(0x83, 2, 2, "%1$s: Stdin job command file written to \"%2$s\".\n", MyName,
                     stdinFile);
    }
    if (o.clusters &&
        setenv("QW_CLUSTER_LIST", qwsubmit_cluster_list(o.clusterNames).c_str(), 1) != 0) {
        dprintfx(0x83, 2, 232, "%1$s: 7430-372 Cannot set the environment variable %2$s.\n", MyName,
                 "QW_CLUSTER_LIST");
        result = -1;
    }
    if (result == 0 && o.scaleAcross && setenv("QW_CLUSTER_OPTION", "scale_across", 1) != 0) {
        dprintfx(0x83, 2, 232, "%1$s: 7430-372 Cannot set the environment variable %2$s.\n", MyName,
                 "QW_CLUSTER_OPTION");
        result = -1;
    }

    // The notification listener: on the configured address only, with a
    // token of this run that the notifier must send first.
    ApiProcess::create(1);
    QwCluster* cluster = ApiProcess::theConfig ? ApiProcess::theConfig->cluster() : nullptr;
    std::string notifier = cluster ? cluster->step_notifier() : kDefaultNotifier;
    std::string address = cluster ? cluster->submit_notify_address() : "127.0.0.1";
    int waitLimit = cluster ? cluster->submit_notify_timeout() : 0;
    std::unique_ptr<FileDesc> listener;
    std::string token, monitorArgument;
    if (result == 0 && o.wait) {
        int port = 0;
        token = randomToken();
        // Port 0 lets the system choose a free port, which comes back in port. Listening starts
        // before the submission, so a step that ends at once still finds the listener.
        if (!token.empty()) listener = Socket::listenTcp(address.c_str(), 0, &port, 5);
        if (!listener) {
            dprintfx(0x83, 56, 35, "%s7446-860 %s cannot create a listen socket.\n", "",
                     "qwsubmit");
            result = -1;
        } else {
            monitorArgument = address + ":" + std::to_string(port) + ":" + token;
        }
    }

    JobManagement* jm = nullptr;
    Job* job = nullptr;
    QwError* error = nullptr;
    if (result != -1) {
        // Without -s both the monitor program and its argument are null, so the job is submitted
        // with no notifier.
        result = qw_submit_xtnd(file.c_str(), &jm, &job, o.wait ? notifier.c_str() : nullptr,
                                o.wait ? monitorArgument.c_str() : nullptr, 10, nullptr, &error, 1);
    }
    if (error) {
        // Quiet drops the informational messages only; the errors are explained in either case.
        if (!o.quiet) {
            frame_default(out_printer);
            error->explain(QwError::INFO, 1);
            frame_default(severe_printer);
        }
        error->explain(QwError::ERROR, 1);
        delete error;
    }
    int steps = 0;
    // job is used only after a successful submission, as it is still null when the submission was
    // skipped.
    if (result == 0) {
        if (o.dump) print_job(job);
        // Kept in a variable because jm is deleted before the wait, and job is not touched after
        // that.
        steps = job->stepCount();
        if (!o.quiet) {
            frame_default(out_printer);
            if (steps < 2)
                dprintfx(0x83, 2, 4, "%1$s: The job \"%2$s.%3$d\" has been submitted.\n", MyName,
                         job->scheddHost().c_str(), job->number());
            else
                dprintfx(0x83, 2, 3,
                         "%1$s: The job \"%2$s.%3$d\" with %4$d job steps has been submitted.\n",
                         MyName, job->scheddHost().c_str(), job->number(), steps);
            frame_default(severe_printer);
        }
    } else {
        dprintfx(0x83, 2, 20, "%1$s: 7430-051 This job has not been submitted to Quernwright.\n",
                 MyName);
    }
    delete jm;
    // Null unless the job came from standard input, so a file the user named is never removed.
    if (stdinFile) {
        rm_temp_file(stdinFile);
        free(stdinFile);
    }
    // A failed submission leaves steps at 0 and so never waits. The wait's own result replaces the
    // submission's, so a time limit that ran out gives exit status -1 although the job was
    // submitted.
    if (o.wait && result != -1 && listener && steps > 0)
        result = waitForSteps(*listener, token, steps, waitLimit);
    // Closed here rather than at the end of the scope, since command_exit comes first.
    listener.reset();
    command_exit(result);
}
