// qw_sim_schedd: a simulated schedd as a program of its own, for the local
// cluster and the end-to-end tests.
//
//   qw_sim_schedd --cm HOST:PORT [options] [command ...]
//
// Options:
//   --name NAME      the schedd's machine name (default schedd1)
//   --version N      the protocol version it announces (default 212)
//   --listen PORT    take the central manager's orders on PORT of loopback
//                    (0: a free port); prints "listening PORT"
//   --ack N          answer every order with N (default 1)
//   --no-answer      answer no order
//   --serve          after the commands, keep taking orders until standard
//                    input ends
//   --startd H:P     hand the machines of started steps to the simulated
//                    startd whose order port is H:P
//   --run-ms MS      how long a started step runs when its job gives no
//                    run time (default 50)
//   --no-play        answer JobStart orders without playing the runs
//   --stay           after the commands, keep taking orders until SIGTERM
//                    or SIGINT (as a daemon under a master)
//   --log FILE       write the output to FILE
// Under a master it also takes the daemons' command line (-f, -d, -c DIR,
// -C DIR; its own options and commands then come from DIR/options, see
// peers/DaemonCommandLine.h).
//   --munge-socket P the MUNGE service whose credentials its conversations
//                    carry (default: QW_MUNGE_SOCKET, else the service's
//                    own default socket)
//   --submissions    take the jobs users submit (qwsubmit), number them and
//                    hand them to the central manager; each is printed as
//                    "submitted JOBID steps N"
//   --first-job N    the number of the first submitted job (default 1)
//   --queue-date T   the queue date of submitted jobs (default: now)
//   --refuse CODE:REASON  refuse every submission with that code
//
// Commands, run in order; each prints "reply NAME v1 v2 ..." or
// "reply NAME none" when the central manager did not answer:
//   jobnew JOB[;JOB...]   JOB = number[,steps=N][,owner=U][,class=C]
//                         [,group=G][,wall=SECONDS][,state=S][,run=MS]
//                         [,instances=N][,tasks=N][,res=NAME:AMOUNT]...
//   reset                 ScheddReset: the schedd (re)starts; the central
//                         manager takes it for up and asks for its jobs,
//                         which it answers with an empty list
//   waitruns N SECONDS    wait until N started steps have completed
//   waitforwarded N SECONDS  (with --submissions) wait until the central
//                         manager acknowledged N submitted jobs; the reply's
//                         values are the jobs acknowledged, the JobNew
//                         conversations and their milliseconds in all
//   starting STEP | started STEP TIME | completed STEP TIME CODE
//   removed STEP TIME | rejected STEP TIME MACHINE | vacated STEP TIME FLAG
//   preempted STEP | resumed STEP
// Every order received is printed, once its conversation has ended, as
// "order NUMBER from SENDER to TARGET records N"; every step played to its
// end as "run STEP dispatched TIME on MACHINE,... acks A B C" (the answers
// to StartingJob, JobStarted and JobCompleted).
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "peers/DaemonCommandLine.h"
#include "peers/PrivateMunge.h"
#include "peers/RawRecord.h"
#include "peers/SimSchedd.h"
#include "peers/SimSubmissions.h"
#include "stream/Socket.h"

namespace {

std::atomic<bool> g_stop{false};

void onStop(int) {
    g_stop.store(true);
}

using qwpeers::SimJob;
using qwpeers::SimSchedd;

void usage() {
    std::fputs(
        "usage: qw_sim_schedd --cm HOST:PORT [--name NAME] [--version N] [--listen PORT]\n"
        "                     [--ack N | --no-answer] [--serve] [command ...]\n"
        "commands: jobnew JOB[;JOB...] | starting STEP | started STEP TIME\n"
        "          | completed STEP TIME CODE | removed STEP TIME\n"
        "          | rejected STEP TIME MACHINE | vacated STEP TIME FLAG\n"
        "          | preempted STEP | resumed STEP\n"
        "          | reset | waitruns N SECONDS | waitforwarded N SECONDS\n"
        "     [--startd HOST:PORT] [--run-ms MS] [--no-play]\n"
        "     [--submissions [--first-job N] [--queue-date T] [--refuse CODE:REASON]]\n"
        "JOB: number[,steps=N][,owner=U][,class=C][,group=G][,wall=SECONDS][,state=S]\n"
        "     [,run=MS][,instances=N][,tasks=N][,res=NAME:AMOUNT]...\n",
        stderr);
}

bool toInt(const std::string& text, long long* out) {
    if (text.empty()) return false;
    char* end = nullptr;
    long long v = std::strtoll(text.c_str(), &end, 10);
    if (*end != '\0') return false;
    *out = v;
    return true;
}

std::vector<std::string> split(const std::string& text, char sep) {
    std::vector<std::string> out;
    std::stringstream in(text);
    std::string part;
    while (std::getline(in, part, sep))
        if (!part.empty()) out.push_back(part);
    return out;
}

bool parseJob(const std::string& text, const std::string& schedd, SimJob* job) {
    std::vector<std::string> fields = split(text, ',');
    long long v = 0;
    if (fields.empty() || !toInt(fields[0], &v)) return false;
    job->scheddHost = schedd;
    job->number = static_cast<int>(v);
    int steps = 1;
    qwpeers::SimStep step;
    for (size_t i = 1; i < fields.size(); ++i) {
        size_t eq = fields[i].find('=');
        if (eq == std::string::npos) return false;
        std::string key = fields[i].substr(0, eq), value = fields[i].substr(eq + 1);
        if (key == "owner") {
            job->owner = value;
        } else if (key == "class") {
            step.className = value;
        } else if (key == "group") {
            step.group = value;
        } else if (key == "steps" && toInt(value, &v) && v > 0 && v <= 1000) {
            steps = static_cast<int>(v);
        } else if (key == "wall" && toInt(value, &v)) {
            step.wallHard = v;
            step.wallSoft = v;
        } else if (key == "state" && toInt(value, &v)) {
            step.state = static_cast<int>(v);
        } else if (key == "run" && toInt(value, &v) && v >= 0 && v <= 86400000) {
            step.runMs = static_cast<int>(v);
        } else if (key == "instances" && toInt(value, &v) && v > 0 && v <= 100000) {
            step.nodes[0].minInstances = step.nodes[0].maxInstances = static_cast<int>(v);
        } else if (key == "tasks" && toInt(value, &v) && v > 0 && v <= 100000) {
            step.nodes[0].initiators = step.nodes[0].tasks = static_cast<int>(v);
        } else if (key == "res" && value.find(':') != std::string::npos &&
                   toInt(value.substr(value.find(':') + 1), &v) && v >= 0) {
            step.nodes[0].resources.emplace_back(value.substr(0, value.find(':')), v);
        } else {
            return false;
        }
    }
    job->steps.assign(static_cast<size_t>(steps), step);
    return true;
}

void printReply(const std::string& what, const SimSchedd::Reply& r) {
    std::cout << "reply " << what;
    if (!r.answered()) std::cout << " none";
    for (int v : r.values) std::cout << " " << v;
    std::cout << std::endl;
}

void printRuns(const SimSchedd& s, std::vector<bool>* shown) {
    std::vector<qwpeers::SimRun> runs = s.runs();
    shown->resize(runs.size(), false);
    for (size_t i = 0; i < runs.size(); ++i) {
        if ((*shown)[i] || !runs[i].done) continue;
        (*shown)[i] = true;
        std::string machines;
        for (auto& [m, use] : runs[i].order.machines) machines += (machines.empty() ? "" : ",") + m;
        std::cout << "run " << runs[i].order.step << " dispatched " << runs[i].order.dispatchTime
                  << " on " << (machines.empty() ? "-" : machines) << " acks "
                  << runs[i].startingAck << " " << runs[i].startedAck << " " << runs[i].completedAck
                  << std::endl;
    }
}

void printSubmissions(const qwpeers::SimSubmissions* s, size_t* shown) {
    if (!s) return;
    std::vector<qwpeers::SimSubmission> all = s->submissions();
    for (; *shown < all.size(); ++*shown)
        std::cout << "submitted " << all[*shown].jobId << " steps " << all[*shown].steps
                  << std::endl;
}

void printOrders(const SimSchedd& s, size_t* shown) {
    std::vector<qwpeers::ReceivedConversation> all = s.orders();
    for (; *shown < all.size(); ++*shown) {
        const auto& c = all[*shown];
        std::cout << "order " << number_of(c.number()) << " from " << c.header.sender << " to "
                  << c.header.target << " records " << c.records.size() << std::endl;
    }
}

}  // namespace

int main(int argc, char** argv) {
    // Started by a master, the program takes its command line (see
    // DaemonCommandLine.h); its own options may come from -C DIR/options.
    qwpeers::DaemonCommandLine daemon = qwpeers::daemonCommandLine(argc, argv);
    if (!daemon.ok()) {
        std::cerr << "qw_sim_schedd: " << daemon.error << std::endl;
        return 2;
    }
    std::vector<std::string> args = daemon.args;
    std::string name = "schedd1", cm;
    long long version = 212, listenPort = -1, ack = 1, runMs = 50;
    bool answer = true, serve = false, play = true, stay = false, submissions = false;
    long long firstJob = 1, queueDate = 0, refuseCode = 0;
    std::string startd, refuseReason, mungeSocket = qwpeers::mungeSocketFromEnvironment();
    size_t i = 0;
    auto value = [&](std::string* out) {
        if (i + 1 >= args.size()) return false;
        *out = args[++i];
        return true;
    };
    for (; i < args.size() && args[i].rfind("--", 0) == 0; ++i) {
        std::string v;
        const std::string& a = args[i];
        if (a == "--name" && value(&name)) continue;
        if (a == "--cm" && value(&cm)) continue;
        if (a == "--version" && value(&v) && toInt(v, &version)) continue;
        if (a == "--listen" && value(&v) && toInt(v, &listenPort)) continue;
        if (a == "--ack" && value(&v) && toInt(v, &ack)) continue;
        if (a == "--startd" && value(&startd)) continue;
        if (a == "--munge-socket" && value(&mungeSocket)) continue;
        if (a == "--run-ms" && value(&v) && toInt(v, &runMs) && runMs >= 0) continue;
        if (a == "--no-play") {
            play = false;
            continue;
        }
        if (a == "--submissions") {
            submissions = true;
            continue;
        }
        if (a == "--first-job" && value(&v) && toInt(v, &firstJob) && firstJob > 0) continue;
        if (a == "--queue-date" && value(&v) && toInt(v, &queueDate) && queueDate >= 0) continue;
        if (a == "--refuse" && value(&v) && v.find(':') != std::string::npos &&
            toInt(v.substr(0, v.find(':')), &refuseCode) && refuseCode != 0) {
            refuseReason = v.substr(v.find(':') + 1);
            continue;
        }
        if (a == "--no-answer") {
            answer = false;
            continue;
        }
        if (a == "--serve") {
            serve = true;
            continue;
        }
        if (a == "--stay") {
            stay = true;
            continue;
        }
        if (a == "--log" && value(&v)) {
            if (qwpeers::redirectOutput(v)) continue;
            std::cerr << "qw_sim_schedd: cannot write " << v << std::endl;
            return 2;
        }
        usage();
        return 2;
    }
    size_t colon = cm.rfind(':');
    long long cmPort = 0;
    if (colon == std::string::npos || !toInt(cm.substr(colon + 1), &cmPort)) {
        usage();
        return 2;
    }

    if (std::string why; !qwpeers::authenticateProgram(mungeSocket, &why)) {
        std::cerr << "qw_sim_schedd: cannot authenticate: " << why << "\n";
        return 1;
    }
    // A master starts its daemons side by side: under one, the commands
    // wait (30 seconds at most) until the central manager listens.
    if (!daemon.commDirectory.empty()) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!Socket::connectTcp(cm.substr(0, colon).c_str(), static_cast<int>(cmPort), 1000) &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    SimSchedd schedd(name);
    schedd.setCentralManager(cm.substr(0, colon), static_cast<int>(cmPort));
    schedd.setVersion(static_cast<int>(version));
    schedd.setPlayRuns(play);
    schedd.setDefaultRunMs(static_cast<int>(runMs));
    if (!startd.empty()) {
        size_t at = startd.rfind(':');
        long long port = 0;
        if (at == std::string::npos || !toInt(startd.substr(at + 1), &port) || port <= 0) {
            usage();
            return 2;
        }
        schedd.setStartdAddress(startd.substr(0, at), static_cast<int>(port));
    }
    schedd.setScript([answer, ack](const qwpeers::ReceivedConversation& c) {
        qwpeers::SimMaster::Answer a;
        if (answer && (c.number() == AllCommands::SendAllJobs ||
                       c.number() == AllCommands::RemoteSendAllJobs)) {
            // Send-all-jobs: the schedd's jobs (none), then the end marker.
            a.raw = qwpeers::frame(qwpeers::xdrInt(29) + qwpeers::xdrInt(-1));
            return a;
        }
        if (answer)
            a.ack = static_cast<int>(ack);
        else
            a.ack.reset();
        return a;
    });
    std::unique_ptr<qwpeers::SimSubmissions> taken;
    if (submissions) {
        taken = std::make_unique<qwpeers::SimSubmissions>(schedd);
        taken->setNextJobNumber(static_cast<int>(firstJob));
        taken->setQueueDate(queueDate);
        if (refuseCode != 0) taken->setRefusal(static_cast<int>(refuseCode), refuseReason);
    }
    if (listenPort >= 0) {
        if (!schedd.listen(static_cast<int>(listenPort))) {
            std::cerr << "qw_sim_schedd: cannot listen on port " << listenPort << std::endl;
            return 1;
        }
        std::cout << "listening " << schedd.port() << std::endl;
    }

    size_t shown = 0, submissionsShown = 0;
    std::vector<bool> runsShown;
    int failures = 0;
    auto need = [&](size_t n) { return i + n < args.size(); };
    for (; i < args.size(); ++i) {
        const std::string& c = args[i];
        long long t = 0, n = 0;
        SimSchedd::Reply r;
        if (c == "jobnew" && need(1)) {
            std::vector<SimJob> jobs;
            for (const std::string& j : split(args[++i], ';')) {
                SimJob job;
                if (!parseJob(j, name, &job)) {
                    std::cerr << "qw_sim_schedd: bad job \"" << j << "\"" << std::endl;
                    return 2;
                }
                jobs.push_back(job);
            }
            r = schedd.jobNew(jobs);
        } else if ((c == "starting" || c == "preempted" || c == "resumed") && need(1)) {
            const std::string& step = args[++i];
            r = c == "starting"    ? schedd.startingJob(step)
                : c == "preempted" ? schedd.preemptedJob(step)
                                   : schedd.resumedJob(step);
        } else if ((c == "started" || c == "removed") && need(2) && toInt(args[i + 2], &t)) {
            const std::string& step = args[i + 1];
            r = c == "started" ? schedd.jobStarted(step, t) : schedd.jobRemoved(step, t);
            i += 2;
        } else if ((c == "completed" || c == "vacated") && need(3) && toInt(args[i + 2], &t) &&
                   toInt(args[i + 3], &n)) {
            const std::string& step = args[i + 1];
            r = c == "completed" ? schedd.jobCompleted(step, t, static_cast<int>(n))
                                 : schedd.jobVacated(step, t, static_cast<int>(n));
            i += 3;
        } else if (c == "rejected" && need(3) && toInt(args[i + 2], &t)) {
            r = schedd.jobRejected(args[i + 1], t, args[i + 3]);
            i += 3;
        } else if (c == "reset") {
            if (schedd.scheddReset()) r.values = {1};
        } else if (c == "waitruns" && need(2) && toInt(args[i + 1], &n) && toInt(args[i + 2], &t)) {
            i += 2;
            bool done = schedd.waitRunsDone(static_cast<size_t>(n), t * 1000);
            printSubmissions(taken.get(), &submissionsShown);
            printRuns(schedd, &runsShown);
            if (done) r.values = {static_cast<int>(schedd.runsDone())};
        } else if (c == "waitforwarded" && taken && need(2) && toInt(args[i + 1], &n) &&
                   toInt(args[i + 2], &t)) {
            i += 2;
            if (taken->waitForwarded(static_cast<size_t>(n), t * 1000))
                r.values = {static_cast<int>(taken->forwarded()),
                            static_cast<int>(taken->forwardBatches()),
                            static_cast<int>(taken->forwardSeconds() * 1000)};
        } else {
            std::cerr << "qw_sim_schedd: bad command \"" << c << "\"" << std::endl;
            usage();
            return 2;
        }
        printReply(c, r);
        if (!r.answered()) ++failures;
        printSubmissions(taken.get(), &submissionsShown);
        printOrders(schedd, &shown);
        printRuns(schedd, &runsShown);
    }
    if (serve) {
        // Orders are printed as they end, until standard input ends.
        char buf[256];
        for (;;) {
            pollfd p{0, POLLIN, 0};
            int ready = ::poll(&p, 1, 200);
            printSubmissions(taken.get(), &submissionsShown);
            printOrders(schedd, &shown);
            printRuns(schedd, &runsShown);
            if (ready < 0) break;
            if (ready > 0 && ::read(0, buf, sizeof buf) <= 0) break;
        }
    }
    if (stay) {
        // As a daemon under a master: orders go on being taken until SIGTERM
        // or SIGINT.
        struct sigaction sa {};
        sa.sa_handler = onStop;
        sigaction(SIGTERM, &sa, nullptr);
        sigaction(SIGINT, &sa, nullptr);
        while (!g_stop.load()) {
            ::usleep(100000);
            printSubmissions(taken.get(), &submissionsShown);
            printOrders(schedd, &shown);
            printRuns(schedd, &runsShown);
        }
    }
    printSubmissions(taken.get(), &submissionsShown);
    taken.reset();
    schedd.stop();
    printOrders(schedd, &shown);
    printRuns(schedd, &runsShown);
    return failures == 0 ? 0 : 1;
}
