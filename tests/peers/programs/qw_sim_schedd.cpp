// qw_sim_schedd: a simulated schedd as a program of its own, for the local
// cluster and the end-to-end tests.
//
//   qw_sim_schedd --cm HOST:PORT [options] [command ...]
//
// Options:
//   --name NAME      the schedd's machine name (default schedd1)
//   --version N      the protocol version it announces (default 212)
//   --listen [ADDRESS:]PORT  take the central manager's orders on PORT of
//                    loopback (of ADDRESS, one of loopback's, when given)
//                    (0: a free port); prints "listening PORT"
//   --ack N          answer every order with N (default 1; without it a
//                    DistributeJob is accepted with 0 and played)
//   --cluster NAME   the cluster it belongs to (a multi-cluster), named in
//                    the copies of the scale-across jobs it distributes
//   --cluster-cm CLUSTER=HOST:PORT
//                    the central manager of another cluster, which is told
//                    of the copies made for it (any number of these)
//   --cluster-startd CLUSTER=HOST:PORT
//                    the simulated startd that plays another cluster's
//                    machines: the parts of scale-across steps placed there
//                    are handed to it (any number of these)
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
//   --munge-socket P the MUNGE service whose credentials its conversations
//                    carry (default: QW_MUNGE_SOCKET, else the service's
//                    own default socket)
//   --submissions    take the jobs users submit (qwsubmit), number them and
//                    hand them to the central manager; each is printed as
//                    "submitted JOBID steps N"
//   --first-job N    the number of the first submitted job (default 1)
//   --queue-date T   the queue date of its jobs, submitted or sent with
//                    jobnew, jobfile and mix (default: now, as a schedd
//                    dates each job it queues)
//   --fair-share     report the fair-share use of its users and groups (the
//                    run time of each step it plays to its end) with each
//                    ScheddInfo and each step that completes, and take the
//                    central manager's fair-share orders (reset, restore)
//   --spool DIR      keep the job queue and the reservations in DIR (the
//                    file DIR/job_queue), as a schedd keeps them in its
//                    spool: started again on the same DIR, the schedd sends
//                    the central manager every job and reservation it held,
//                    numbers on from where it was, and jobnew, jobfile and
//                    mix send no job it held before (a step that ran when
//                    it ended waits again)
//   --refuse CODE:REASON  refuse every submission with that code
//   --config FILE    the cluster's configuration: a submitted job of a class
//                    that no class stanza of it names is refused; with
//                    ACCOUNTING on, each step that ends is recorded in its
//                    HISTORY file, as a schedd does; a multi-cluster query
//                    (qwstatus -C) is answered with its cluster stanzas
//   --info-interval MS
//                    send ScheddInfo, the schedd's state, at start and every
//                    MS milliseconds (default 30000; 0: never), as a schedd
//                    does; a refusal is printed at once
//   --batch N        jobs per JobNew conversation of jobfile and mix
//                    (default 200)
//   --quiet          print no "order" lines (the orders are still counted)
//   --shared-stamp   send every job with one submit stamp (by default each
//                    job is stamped after the one sent before it)
//   --cm-host NAME=HOST  a CMnotify (67) naming NAME sends the schedd to
//                    HOST (on the --cm port), which gets ScheddReset before
//                    the schedd's next report; a name no --cm-host gives is
//                    not followed
//   --own-master HOST:PORT  the master of the schedd's machine: a central manager
//                    the schedd cannot reach is named to it (CMtimeout, 66),
//                    as a schedd does, and the schedd follows the CMnotify
//                    it answers with (under a master, the commands wait for
//                    the central manager it follows)
// Under a master it also takes the daemons' command line (-f, -d, -c DIR,
// -C DIR; its own options and commands then come from DIR/options, see
// peers/DaemonCommandLine.h).
//
// Commands, run in order; each prints "reply NAME v1 v2 ..." or
// "reply NAME none" when the central manager did not answer:
//   jobnew JOB[;JOB...]   JOB = number[,steps=N][,owner=U][,class=C]
//                         [,group=G][,wall=SECONDS][,state=S][,run=MS]
//                         [,instances=N][,tasks=N][,res=NAME:AMOUNT]...
//                         [,clusters=NAME:NAME...]  a scale-across job for
//                         those clusters ("any": every local cluster)
//   jobfile FILE          the jobs of FILE, one JOB a line ('#' starts a
//                         comment), in JobNew conversations of --batch jobs
//   mix COUNT SEED [WAVES SPACING_MS]
//                         a generated mix (peers/SimMix.h) of COUNT jobs from
//                         SEED, in WAVES waves SPACING_MS apart (the command
//                         ends after the last wave is sent); prints "mix"
//                         with the jobs, tasks and run time it holds
//   wait SECONDS          wait (decimals allowed)
//   waitfile PATH SECONDS wait until the file PATH exists
//   reset                 ScheddReset: the schedd (re)starts; the central
//                         manager takes it for up and asks for its jobs,
//                         which it answers with the jobs it holds
//   waitruns N SECONDS    wait until N started steps have completed
//   waitforwarded N SECONDS  (with --submissions) wait until the central
//                         manager acknowledged N submitted jobs; the reply's
//                         values are the jobs acknowledged, the JobNew
//                         conversations and their milliseconds in all
//   stats                 print "stats" lines: the orders received by
//                         number (in all, steps, most about one step), the
//                         runs done and the reports sent again
//   starting STEP | started STEP TIME | completed STEP TIME CODE
//   removed STEP TIME | rejected STEP TIME MACHINE | vacated STEP TIME FLAG
//   preempted STEP | resumed STEP
//   hand HOST:PORT JOB    hands the job to the running schedd whose orders
//                         come on HOST:PORT, as a user submits to it: that
//                         schedd holds it and sends it to its central manager
//                         (the reply is its central manager's answer)
// Every order received is printed, once its conversation has ended, as
// "order NUMBER from SENDER to TARGET records N"; every step played to its
// end as "run STEP dispatched TIME on MACHINE,... acks A B C" (the answers
// to StartingJob, JobStarted and JobCompleted). A ScheddReset sent because
// the central manager came back after it could not be reached is printed
// as "reset sent again".
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "config/ConfigStanza.h"
#include "config/QwCluster.h"
#include "config/ConfigTypes.h"
#include "config/QwConfig.h"
#include "peers/DaemonCommandLine.h"
#include "peers/PeerConversation.h"
#include "peers/PeerSignals.h"
#include "peers/PrivateMunge.h"
#include "peers/RawRecord.h"
#include "peers/SimMix.h"
#include "peers/SimSchedd.h"
#include "peers/SimSubmissions.h"
#include "stream/Socket.h"

namespace {

using qwpeers::SimJob;
using qwpeers::SimSchedd;

void usage() {
    std::fputs(
        "usage: qw_sim_schedd --cm HOST:PORT [--name NAME] [--version N] [--listen PORT]\n"
        "                     [--ack N | --no-answer] [--serve] [--stay] [--log FILE]\n"
        "                     [--startd HOST:PORT] [--run-ms MS] [--no-play]\n"
        "                     [--info-interval MS] [--batch N] [--quiet]\n"
        "                     [--shared-stamp] [--cm-host NAME=HOST]...\n"
        "                     [--own-master HOST:PORT]\n"
        "                     [--cluster NAME] [--cluster-cm CLUSTER=HOST:PORT]...\n"
        "                     [--cluster-startd CLUSTER=HOST:PORT]...\n"
        "                     [--submissions [--first-job N] [--queue-date T]\n"
        "                      [--refuse CODE:REASON] [--config FILE]] [--spool DIR]\n"
        "                     [--fair-share]\n"
        "                     [command ...]\n"
        "commands: jobnew JOB[;JOB...] | jobfile FILE | mix COUNT SEED [WAVES SPACING_MS]\n"
        "          | wait SECONDS | starting STEP | started STEP TIME\n"
        "          | completed STEP TIME CODE | removed STEP TIME\n"
        "          | rejected STEP TIME MACHINE | vacated STEP TIME FLAG\n"
        "          | preempted STEP | resumed STEP\n"
        "          | reset | waitruns N SECONDS | waitforwarded N SECONDS | stats\n"
        "          | waitfile PATH SECONDS | hand HOST:PORT JOB\n"
        "JOB: number[,steps=N][,owner=U][,class=C][,group=G][,wall=SECONDS][,state=S]\n"
        "     [,run=MS][,instances=N][,tasks=N][,res=NAME:AMOUNT]...[,clusters=NAME:NAME...]\n",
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
        } else if (key == "clusters") {
            // A scale-across job: "any" (or nothing) asks for every local cluster.
            job->scaleAcross = true;
            job->clusters.clear();
            for (const std::string& c : split(value, ':'))
                if (c != "any") job->clusters.push_back(c);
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

std::mutex g_out;

void say(const std::string& line) {
    std::lock_guard<std::mutex> g(g_out);
    std::cout << qwpeers::logStamp() << line << std::endl;
}

std::string runLine(const qwpeers::SimRun& run) {
    std::string machines;
    for (auto& [m, use] : run.order.machines) machines += (machines.empty() ? "" : ",") + m;
    // A run a JobTerminate ended did not run to its end.
    const char* word = run.terminated < 0 ? "run " : run.terminated == 0 ? "removed " : "vacated ";
    return word + run.order.step + " dispatched " + std::to_string(run.order.dispatchTime) +
           " on " + (machines.empty() ? "-" : machines) + " acks " +
           std::to_string(run.startingAck) + " " + std::to_string(run.startedAck) + " " +
           std::to_string(run.completedAck);
}

// The jobs of a job file; false with the reason.
bool readJobFile(const std::string& path, const std::string& schedd, std::vector<SimJob>* jobs,
                 std::string* why) {
    std::ifstream in(path);
    if (!in) {
        *why = "cannot read " + path;
        return false;
    }
    std::string line;
    for (int n = 1; std::getline(in, line); ++n) {
        const size_t hash = line.find('#');
        if (hash != std::string::npos) line.erase(hash);
        line.erase(0, line.find_first_not_of(" \t\r"));
        line.erase(line.find_last_not_of(" \t\r") + 1);
        if (line.empty()) continue;
        SimJob job;
        if (!parseJob(line, schedd, &job)) {
            *why = path + ":" + std::to_string(n) + ": bad job \"" + line + "\"";
            return false;
        }
        jobs->push_back(job);
    }
    return true;
}

// The classes the configuration's class stanzas name ("default" is none),
// and its HISTORY file when ACCOUNTING is on (else ""); false with the
// reason when the files do not read.
bool clusterClasses(const std::string& file, std::vector<std::string>* out, std::string* history,
                    std::string* why) {
    QwConfig cfg;
    if (!cfg.readFiles(file)) {
        *why = cfg.lastError().text();
        return false;
    }
    for (ConfigStanza* s : cfg.stanzas(config_type::CLASS))
        if (!s->isDefault()) out->push_back(s->name().str());
    QwCluster* c = cfg.cluster();
    *history = c && c->getBool("ACCOUNTING") ? c->history_file() : std::string();
    return true;
}

// The cluster stanzas of the configuration, which the multi-cluster query
// (qwstatus -C) is answered with; the files read already.
void clusterStanzas(const std::string& file, SimSchedd& schedd) {
    QwConfig cfg;
    if (cfg.readFiles(file)) schedd.setMultiClusterConfiguration(cfg);
}

void printSubmissions(const qwpeers::SimSubmissions* s, size_t* shown) {
    if (!s) return;
    std::vector<qwpeers::SimSubmission> all = s->submissions();
    for (; *shown < all.size(); ++*shown)
        say("submitted " + all[*shown].jobId + " steps " + std::to_string(all[*shown].steps));
}

void printStats(const SimSchedd& s) {
    for (const auto& [number, t] : s.orderTally())
        say("stats orders " + std::to_string(number_of(number)) + " total " +
            std::to_string(t.total) + " steps " + std::to_string(t.steps) + " most " +
            std::to_string(t.mostPerStep));
    size_t resends = 0;
    std::vector<qwpeers::SimRun> runs = s.runs();
    for (const auto& r : runs) resends += static_cast<size_t>(r.resends);
    say("stats runs " + std::to_string(runs.size()) + " done " + std::to_string(s.runsDone()) +
        " resent " + std::to_string(resends) + " resets " + std::to_string(s.resetsOnReturn()) +
        " held " + std::to_string(s.heldJobs().size()));
}

// The options of the command line, before its commands.
struct Options {
    std::string name = "schedd1", cm;
    long long version = 212, listenPort = -1, ack = 1, runMs = 50, infoMs = 30000, batch = 200;
    std::string listenAddress = "127.0.0.1";
    bool answer = true, serve = false, play = true, stay = false, quiet = false;
    bool sharedStamp = false;
    bool submissions = false;
    bool fairShare = false;
    long long firstJob = 1, queueDate = 0, refuseCode = 0;
    std::map<std::string, std::string> cmHosts;
    bool ackGiven = false;
    std::string clusterName;
    std::vector<std::pair<std::string, std::pair<std::string, int>>> clusterCMs;
    std::vector<std::pair<std::string, std::pair<std::string, int>>> clusterStartds;
    std::string startd, refuseReason, configFile, spool,
        mungeSocket = qwpeers::mungeSocketFromEnvironment();
    std::string cmHost;
    long long cmPort = 0;
    std::string master;
    long long masterPort = 0;
};

// Reads the options, up to the first command (*next): 0 when they read,
// else the status the program ends with (the usage said).
int parseOptions(const std::vector<std::string>& args, size_t* next, Options& o) {
    size_t i = 0;
    auto value = [&](std::string* out) {
        if (i + 1 >= args.size()) return false;
        *out = args[++i];
        return true;
    };
    for (; i < args.size() && args[i].rfind("--", 0) == 0; ++i) {
        std::string v;
        const std::string& a = args[i];
        if (a == "--name" && value(&o.name)) continue;
        if (a == "--cm" && value(&o.cm)) continue;
        if (a == "--version" && value(&v) && toInt(v, &o.version)) continue;
        if (a == "--listen" && value(&v)) {
            if (size_t colon = v.rfind(':'); colon != std::string::npos) {
                o.listenAddress = v.substr(0, colon);
                v = v.substr(colon + 1);
            }
            if (toInt(v, &o.listenPort)) continue;
        }
        if (a == "--ack" && value(&v) && toInt(v, &o.ack)) {
            o.ackGiven = true;
            continue;
        }
        if (a == "--cluster" && value(&o.clusterName)) continue;
        if (a == "--cluster-cm" && value(&v)) {
            const size_t eq = v.find('='), at = v.rfind(':');
            long long port = 0;
            if (eq != std::string::npos && eq > 0 && at != std::string::npos && at > eq + 1 &&
                toInt(v.substr(at + 1), &port) && port > 0 && port < 65536) {
                o.clusterCMs.push_back(
                    {v.substr(0, eq), {v.substr(eq + 1, at - eq - 1), static_cast<int>(port)}});
                continue;
            }
        }
        if (a == "--cluster-startd" && value(&v)) {
            const size_t eq = v.find('='), at = v.rfind(':');
            long long port = 0;
            if (eq != std::string::npos && eq > 0 && at != std::string::npos && at > eq + 1 &&
                toInt(v.substr(at + 1), &port) && port > 0 && port < 65536) {
                o.clusterStartds.push_back(
                    {v.substr(0, eq), {v.substr(eq + 1, at - eq - 1), static_cast<int>(port)}});
                continue;
            }
        }
        if (a == "--startd" && value(&o.startd)) continue;
        if (a == "--cm-host" && value(&v) && v.find('=') != std::string::npos &&
            v.find('=') > 0) {
            o.cmHosts[v.substr(0, v.find('='))] = v.substr(v.find('=') + 1);
            continue;
        }
        if (a == "--own-master" && value(&o.master)) continue;
        if (a == "--munge-socket" && value(&o.mungeSocket)) continue;
        if (a == "--spool" && value(&o.spool)) continue;
        if (a == "--fair-share") {
            o.fairShare = true;
            continue;
        }
        if (a == "--run-ms" && value(&v) && toInt(v, &o.runMs) && o.runMs >= 0) continue;
        if (a == "--info-interval" && value(&v) && toInt(v, &o.infoMs) && o.infoMs >= 0) continue;
        if (a == "--batch" && value(&v) && toInt(v, &o.batch) && o.batch > 0 && o.batch <= 100000)
            continue;
        if (a == "--no-play") {
            o.play = false;
            continue;
        }
        if (a == "--submissions") {
            o.submissions = true;
            continue;
        }
        if (a == "--first-job" && value(&v) && toInt(v, &o.firstJob) && o.firstJob > 0) continue;
        if (a == "--queue-date" && value(&v) && toInt(v, &o.queueDate) && o.queueDate >= 0)
            continue;
        if (a == "--config" && value(&o.configFile)) continue;
        if (a == "--refuse" && value(&v) && v.find(':') != std::string::npos &&
            toInt(v.substr(0, v.find(':')), &o.refuseCode) && o.refuseCode != 0) {
            o.refuseReason = v.substr(v.find(':') + 1);
            continue;
        }
        if (a == "--no-answer") {
            o.answer = false;
            continue;
        }
        if (a == "--serve") {
            o.serve = true;
            continue;
        }
        if (a == "--stay") {
            o.stay = true;
            continue;
        }
        if (a == "--quiet") {
            o.quiet = true;
            continue;
        }
        if (a == "--shared-stamp") {
            o.sharedStamp = true;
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
    size_t colon = o.cm.rfind(':');
    long long cmPort = 0;
    if (colon == std::string::npos || !toInt(o.cm.substr(colon + 1), &cmPort)) {
        usage();
        return 2;
    }

    o.cmHost = o.cm.substr(0, colon);
    o.cmPort = cmPort;
    if (!o.master.empty() &&
        (o.master.rfind(':') == std::string::npos ||
         !toInt(o.master.substr(o.master.rfind(':') + 1), &o.masterPort) || o.masterPort <= 0 ||
         o.masterPort > 65535)) {
        usage();
        return 2;
    }
    *next = i;
    return 0;
}

// The schedd as the options make it: its central manager and peers, what it
// plays, how it answers orders and what it says of them. false for a --startd
// that is not HOST:PORT. The script reads the options as long as it runs.
bool setUpSchedd(SimSchedd& schedd, const Options& o) {
    schedd.setCentralManager(o.cmHost, static_cast<int>(o.cmPort));
    schedd.setFairShare(o.fairShare);
    schedd.setCentralManagerHosts(o.cmHosts);
    schedd.setVersion(static_cast<int>(o.version));
    schedd.setPlayRuns(o.play);
    // As a schedd does, it suspends and resumes the steps the central
    // manager preempts and resumes.
    schedd.setPlaySuspend(o.play);
    schedd.setDefaultRunMs(static_cast<int>(o.runMs));
    // A program may take orders for hours: they are counted, not kept.
    schedd.setRecordOrders(false);
    if (!o.startd.empty()) {
        size_t at = o.startd.rfind(':');
        long long port = 0;
        if (at == std::string::npos || !toInt(o.startd.substr(at + 1), &port) || port <= 0)
            return false;
        schedd.setStartdAddress(o.startd.substr(0, at), static_cast<int>(port));
    }
    schedd.setSharedStamp(o.sharedStamp);
    schedd.setClusterName(o.clusterName);
    for (const auto& [cluster, at] : o.clusterCMs)
        schedd.setClusterCentralManager(cluster, at.first, at.second);
    for (const auto& [cluster, at] : o.clusterStartds)
        schedd.setClusterStartdAddress(cluster, at.first, at.second);
    schedd.setScript([&schedd, &o](const qwpeers::ReceivedConversation& c) {
        qwpeers::SimMaster::Answer a;
        // A job handed to this schedd goes to its central manager as a
        // submission does; the o.answer is the central manager's.
        if (c.headerOk && c.number() == SimSchedd::kHandJobs) {
            a.ack = -1;
            SimJob job;
            string text;
            if (c.records.empty()) return a;
            qwpeers::MemoryReader r(qwpeers::frame(c.records.front()));
            if (!r.stream().route(text) || !parseJob(text.str(), o.name, &job)) return a;
            a.ack = schedd.jobNew({job}).ack();
            say("handed job " + job.id() + ": reply " + std::to_string(*a.ack));
            return a;
        }
        if (o.answer && (c.number() == AllCommands::SendAllJobs ||
                         c.number() == AllCommands::RemoteSendAllJobs ||
                         (c.number() == AllCommands::DistributeJob && !o.ackGiven)))
            return schedd.defaultAnswer(c);
        if (o.answer)
            a.ack = static_cast<int>(o.ack);
        else
            a.ack.reset();
        return a;
    });
    if (!o.quiet)
        schedd.setOrderObserver([](const qwpeers::ReceivedConversation& c) {
            say("order " + std::to_string(number_of(c.number())) + " from " + c.header.sender +
                " to " + c.header.target + " records " + std::to_string(c.records.size()));
        });
    schedd.setRunObserver([](const qwpeers::SimRun& run) { say(runLine(run)); });
    return true;
}

// What the commands of the command line work on.
struct Session {
    const std::vector<std::string>& args;
    size_t i;  // the command being run
    const Options& o;
    SimSchedd& schedd;
    qwpeers::PeerSignals& signals;
    std::unique_ptr<qwpeers::SimSubmissions>& taken;
    std::function<void()> showResets;
    int failures = 0;

    bool need(size_t n) const { return i + n < args.size(); }
    // Jobs are dated as the schedd queues them; a job it held before (a
    // schedd started again on its spool) is not sent again.
    std::vector<SimJob> queueable(std::vector<SimJob> jobs, bool dated = true) {
        const int64_t date = o.queueDate > 0 ? o.queueDate : static_cast<int64_t>(::time(nullptr));
        std::vector<SimJob> out;
        size_t before = 0;
        for (SimJob& j : jobs) {
            if (schedd.everHeld(j.id())) {
                ++before;
                continue;
            }
            if (dated) j.queueDate = date;
            out.push_back(std::move(j));
        }
        if (before > 0)
            say("held before: " + std::to_string(before) + " jobs, not sent again");
        return out;
    }
};

// hand HOST:PORT JOB: the job handed to the schedd listening there, as
// another schedd's command hands it; its reply said. -1, else the status the
// program ends with (a bad target or job).
int handCommand(Session& s) {
    const std::vector<std::string>& args = s.args;
    size_t& i = s.i;
    const Options& o = s.o;
    const std::string target = args[++i], text = args[++i];
    const size_t at = target.rfind(':');
    long long port = 0;
    SimJob check;
    if (at == std::string::npos || !toInt(target.substr(at + 1), &port) || port <= 0 ||
        !parseJob(text, o.name, &check)) {
        std::cerr << "qw_sim_schedd: bad hand \"" << target << " " << text << "\"" << std::endl;
        return 2;
    }
    auto conv = qwpeers::PeerConversation::connectTcp(target.substr(0, at), static_cast<int>(port));
    std::optional<int> handed;
    if (conv && conv->sendHeader(SimSchedd::kHandJobs, o.name, "", static_cast<int>(o.version)) &&
        conv->sendRecord(qwpeers::xdrString(text)))
        handed = conv->readAck(30);
    say(handed ? "reply hand " + std::to_string(*handed) : std::string("reply hand none"));
    if (!handed || *handed != 1) ++s.failures;
    return -1;
}

// mix N SEED [WAVES SPACING]: a generated mix of n jobs, in waves spacing
// milliseconds apart; r tells how many were taken when all were. -1, else the
// status the program ends with (bad waves).
int mixCommand(Session& s, long long n, long long t, SimSchedd::Reply& r) {
    const std::vector<std::string>& args = s.args;
    size_t& i = s.i;
    const Options& o = s.o;
    auto need = [&](size_t k) { return s.need(k); };
    qwpeers::SimMixOptions mo;
    mo.jobs = static_cast<int>(n);
    mo.seed = static_cast<uint64_t>(t);
    mo.schedd = o.name;
    mo.sharedStamp = o.sharedStamp;
    i += 2;
    long long waves = 1, spacing = 0;
    if (need(2) && toInt(args[i + 1], &waves) && toInt(args[i + 2], &spacing)) {
        if (waves < 1 || waves > 100000 || spacing < 0) {
            std::cerr << "qw_sim_schedd: bad waves " << args[i + 1] << " " << args[i + 2]
                      << std::endl;
            return 2;
        }
        i += 2;
    }
    mo.waves = static_cast<int>(waves);
    mo.waveSpacingMs = static_cast<int>(spacing);
    std::vector<qwpeers::SimMixJob> mix = qwpeers::makeSimMix(mo);
    int64_t tasks = 0, work = 0;
    for (const auto& m : mix) {
        tasks += m.tasks;
        work += static_cast<int64_t>(m.tasks) * m.runMs;
    }
    say("mix " + std::to_string(mix.size()) + " jobs " + std::to_string(tasks) + " tasks " +
        std::to_string(work) + " task-ms");
    const auto t0 = std::chrono::steady_clock::now();
    size_t taken = 0;
    for (int w = 0; w < mo.waves; ++w) {
        std::vector<SimJob> wave;
        for (const auto& m : mix)
            if (m.wave == w) wave.push_back(m.job);
        // A generated mix keeps its own queue dates.
        wave = s.queueable(std::move(wave), false);
        std::this_thread::sleep_until(
            t0 + std::chrono::milliseconds(static_cast<int64_t>(w) * mo.waveSpacingMs));
        taken += s.schedd.submit(wave, static_cast<size_t>(o.batch));
        say("wave " + std::to_string(w + 1) + " of " + std::to_string(mo.waves) + ": " +
            std::to_string(wave.size()) + " jobs");
    }
    if (taken == mix.size()) r.values = {static_cast<int>(taken)};
    return -1;
}

// Runs the commands that follow the options in order, each saying its reply
// (a command without an answer counts as a failure): -1 when all ran, else the
// status the program ends with.
int runCommands(Session& s) {
    const std::vector<std::string>& args = s.args;
    size_t& i = s.i;
    const Options& o = s.o;
    SimSchedd& schedd = s.schedd;
    std::unique_ptr<qwpeers::SimSubmissions>& taken = s.taken;
    auto need = [&](size_t n) { return s.need(n); };
    auto queueable = [&](std::vector<SimJob> jobs, bool dated = true) {
        return s.queueable(std::move(jobs), dated);
    };
    for (; i < args.size(); ++i) {
        const std::string& c = args[i];
        long long t = 0, n = 0;
        SimSchedd::Reply r;
        if (c == "hand" && need(2)) {
            if (const int status = handCommand(s); status >= 0) return status;
            continue;
        }
        if (c == "jobnew" && need(1)) {
            std::vector<SimJob> jobs;
            for (const std::string& j : split(args[++i], ';')) {
                SimJob job;
                if (!parseJob(j, o.name, &job)) {
                    std::cerr << "qw_sim_schedd: bad job \"" << j << "\"" << std::endl;
                    return 2;
                }
                jobs.push_back(job);
            }
            jobs = queueable(std::move(jobs));
            if (jobs.empty())
                r.values = {0};
            else
                r = schedd.jobNew(jobs);
        } else if (c == "jobfile" && need(1)) {
            std::vector<SimJob> jobs;
            std::string why;
            if (!readJobFile(args[++i], o.name, &jobs, &why)) {
                std::cerr << "qw_sim_schedd: " << why << std::endl;
                return 2;
            }
            jobs = queueable(std::move(jobs));
            const size_t taken = schedd.submit(jobs, static_cast<size_t>(o.batch));
            if (taken == jobs.size()) r.values = {static_cast<int>(taken)};
        } else if (c == "mix" && need(2) && toInt(args[i + 1], &n) && n >= 0 && n <= 1000000 &&
                   toInt(args[i + 2], &t)) {
            if (const int status = mixCommand(s, n, t, r); status >= 0) return status;
        } else if (c == "wait" && need(1)) {
            char* end = nullptr;
            const double seconds = std::strtod(args[++i].c_str(), &end);
            if (*end != '\0' || seconds < 0 || seconds > 86400) {
                std::cerr << "qw_sim_schedd: bad wait \"" << args[i] << "\"" << std::endl;
                return 2;
            }
            std::this_thread::sleep_for(
                std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000)));
            r.values = {1};
        } else if (c == "waitfile" && need(2) && toInt(args[i + 2], &t)) {
            const std::string path = args[i + 1];
            i += 2;
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(t);
            while (::access(path.c_str(), F_OK) != 0 && std::chrono::steady_clock::now() < until &&
                   !s.signals.stopRequested())
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            if (::access(path.c_str(), F_OK) == 0) r.values = {1};
        } else if (c == "stats") {
            printStats(schedd);
            r.values = {1};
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
            if (schedd.waitRunsDone(static_cast<size_t>(n), t * 1000))
                r.values = {static_cast<int>(schedd.runsDone())};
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
        std::string line = "reply " + c;
        if (!r.answered()) line += " none";
        for (int v : r.values) line += " " + std::to_string(v);
        say(line);
        if (!r.answered()) ++s.failures;
        s.showResets();
    }
    return -1;
}

}  // namespace

int main(int argc, char** argv) {
    // Before any thread starts: each inherits the blocked signals.
    qwpeers::PeerSignals signals;
    // Started by a master, the program takes its command line (see
    // DaemonCommandLine.h); its own options may come from -C DIR/options.
    qwpeers::DaemonCommandLine daemon = qwpeers::daemonCommandLine(argc, argv);
    if (!daemon.ok()) {
        std::cerr << "qw_sim_schedd: " << daemon.error << std::endl;
        return 2;
    }
    if (daemon.versionWanted) {
        std::cout << qwpeers::versionLine("qw_sim_schedd");
        return 0;
    }
    std::vector<std::string> args = daemon.args;
    Options o;
    size_t i = 0;
    if (const int status = parseOptions(args, &i, o)) return status;

    if (std::string why; !qwpeers::authenticateProgram(o.mungeSocket, &why)) {
        std::cerr << "qw_sim_schedd: cannot authenticate: " << why << "\n";
        return 1;
    }

    SimSchedd schedd(o.name);
    if (std::string why; !o.spool.empty() && !schedd.setSpool(o.spool, &why)) {
        std::cerr << "qw_sim_schedd: " << why << std::endl;
        return 2;
    }
    if (!o.spool.empty())
        say("spool " + o.spool + ": " + std::to_string(schedd.heldRecordIds().size()) + " jobs, " +
            std::to_string(schedd.heldReservations().size()) + " reservations held");
    if (!setUpSchedd(schedd, o)) {
        usage();
        return 2;
    }
    int resetsShown = 0;
    std::atomic<bool> refusalShown{false};
    schedd.setInfoObserver([&](bool, bool refused) {
        // Said at once and plainly: nothing this schedd sends is taken.
        if (refused && !refusalShown.exchange(true))
            say("qw_sim_schedd: the central manager refused ScheddInfo from " + o.name + ": " +
                o.name + " is not a machine of its cluster; add a machine stanza for " + o.name +
                " to its administration file");
        if (!refused && refusalShown.load()) refusalShown.store(false);
    });
    std::vector<std::string> classes;
    if (!o.configFile.empty()) {
        std::string why, history;
        if (!clusterClasses(o.configFile, &classes, &history, &why)) {
            std::cerr << "qw_sim_schedd: " << why << std::endl;
            return 2;
        }
        if (!history.empty()) schedd.setHistoryFile(history);
        clusterStanzas(o.configFile, schedd);
    }
    std::unique_ptr<qwpeers::SimSubmissions> taken;
    if (o.submissions) {
        taken = std::make_unique<qwpeers::SimSubmissions>(schedd);
        taken->setNextJobNumber(static_cast<int>(o.firstJob));
        taken->continueNumbers();
        taken->setQueueDate(o.queueDate);
        if (o.refuseCode != 0) taken->setRefusal(static_cast<int>(o.refuseCode), o.refuseReason);
        if (!o.configFile.empty()) taken->setClasses(classes);
    }
    // A reconfiguration (SIGHUP, as a master sends it on `qwctl reconfig`)
    // reads the cluster's classes again; the jobs, runs and orders go on.
    signals.setReread([&signals, &taken, &schedd, configFile = o.configFile] {
        std::string what = "nothing to read again";
        if (!configFile.empty()) clusterStanzas(configFile, schedd);
        if (taken && !configFile.empty()) {
            std::vector<std::string> classes;
            std::string why, history;
            if (clusterClasses(configFile, &classes, &history, &why)) {
                taken->setClasses(classes);
                what = std::to_string(classes.size()) + " classes read from " + configFile;
            } else {
                what = "the classes stay as they were: " + why;
            }
        }
        say("reconfiguration " + std::to_string(signals.reconfigurations()) + ": " + what);
    });
    // Whichever way main ends, no reconfiguration reads into what it ends.
    struct RereadOff {
        qwpeers::PeerSignals& s;
        ~RereadOff() { s.setReread({}); }
    } rereadOff{signals};
    size_t submissionsShown = 0;
    auto showResets = [&] {
        printSubmissions(taken.get(), &submissionsShown);
        for (; resetsShown < schedd.resetsOnReturn(); ++resetsShown) say("reset sent again");
    };
    if (o.listenPort >= 0) {
        if (!schedd.listen(static_cast<int>(o.listenPort), o.listenAddress)) {
            std::cerr << "qw_sim_schedd: cannot listen on port " << o.listenPort << std::endl;
            return 1;
        }
        say("listening " + std::to_string(schedd.port()));
    }
    // Its conversations leave from the address it listens on: set first.
    if (!o.master.empty())
        schedd.setMaster(o.master.substr(0, o.master.rfind(':')), static_cast<int>(o.masterPort));
    // A master starts its daemons side by side: under one, the commands
    // wait (30 seconds at most) until the central manager listens (the one
    // its master names, once it has told it of one it cannot reach).
    if (!daemon.commDirectory.empty()) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!schedd.centralManagerListens(1000) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (o.infoMs > 0) schedd.startScheddInfo(static_cast<int>(o.infoMs));

    Session session{args, i, o, schedd, signals, taken, showResets};
    if (const int status = runCommands(session); status >= 0) return status;
    const int failures = session.failures;
    if (o.serve) {
        // Orders are printed as they end, until standard input ends.
        char buf[256];
        for (;;) {
            pollfd p{0, POLLIN, 0};
            int ready = ::poll(&p, 1, 200);
            showResets();
            if (ready < 0) break;
            if (ready > 0 && ::read(0, buf, sizeof buf) <= 0) break;
        }
    }
    if (o.stay) {
        // As a daemon under a master: orders go on being taken until SIGTERM
        // or SIGINT.
        signals.takeStops();
        while (!signals.stopRequested()) {
            ::usleep(100000);
            showResets();
        }
    }
    printSubmissions(taken.get(), &submissionsShown);
    taken.reset();
    schedd.stop();
    showResets();
    return failures == 0 ? 0 : 1;
}
