#include "commands/lib/control/Qwctl.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <strings.h>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "api/CtlParms.h"
#include "api/QwConfigDb.h"
#include "commands/lib/control/CtlClient.h"
#include "commands/lib/control/CtlPrograms.h"
#include "commands/lib/frame/CommandFrame.h"
#include "config/QwMasterConfig.h"
#include "log/Log.h"

namespace {

// The master's answer to an order for a local daemon that does not run.
constexpr int kNoDaemon = -4;

const char* const kConfigurator = "/usr/bin/Quern_configurator";
const char* const kResmgrCtl = "/opt/dezed/Quern/resmgr/full/bin/qwrctl";
const char* const kDefaultRsh = "/usr/bin/rsh";

bool g_quiet = false;

void shortUsage() {
    dprintfx(0x83, 8, 7, "%1$s: Usage: qwctl [-?] [-H] [-v] [-q] [-g | -h <hostname>] <keyword>\n",
             MyName);
}

void fullUsage() {
    if (g_quiet) return;
    dprintfx(0x83, 8, 15,
             "%1$s: Usage: qwctl [-?] [-H] [-v] [-q] [-g | -h <hostname>] <keyword>\n"
             "  -H  display usage\n"
             "  -v  display command version\n"
             "  -q  display error messages only\n"
             "  -g  send command to all machines in the cluster\n"
             "  -h  send command to <hostname>\n"
             "Where <keyword> is one of\n"
             "\t\tversion\n"
             "\t\tstart [drained]\n"
             "\t\tstop\n"
             "\t\trecycle\n"
             "\t\treconfig\n"
             "\t\tdumplogs\n"
             "\t\tflush\n"
             "\t\tsuspend\n"
             "\t\tdrain [schedd | startd [<classlist> | allclasses]]\n"
             "\t\tresume [schedd | startd [<classlist> | allclasses]]\n"
             "\t\tpurge <machinelist>\n"
             "\t\tcapture <eventname>\n"
             "\t\tckconfig\n"
             "\t\trmshm\n",
             MyName);
}

// 7430-039 for the later of -g and -h, then the short usage; status 1.
[[noreturn]] void incompatible(const char* later, const char* earlier) {
    dprintfx(0x83, 1, 31,
             "%1$s: 7430-039 The %2$s option is not compatible with any of the following "
             "options: %3$s.\n",
             MyName, later, earlier);
    shortUsage();
    command_exit(1);
}

void sigint_handler(int) {}

void pauseBriefly() {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

void sent(const std::string& keyword, const std::string& host) {
    if (!g_quiet)
        dprintfx(0x83, 8, 3, "%1$s: Sent %2$s command to host %3$s\n", MyName, keyword.c_str(),
                 host.c_str());
}

void notStarting(const std::string& host) {
    dprintfx(0x83, 8, 6, "%s: Not starting Quernwright on %s.\n", MyName, host.c_str());
}

// The exit status of a program that did not end well, as a word for the
// message: its status, or the signal that ended it.
std::string endText(int waitStatus) {
    if (waitStatus >= 0 && WIFEXITED(waitStatus))
        return "with status " + std::to_string(WEXITSTATUS(waitStatus));
    if (waitStatus >= 0 && WIFSIGNALED(waitStatus))
        return "by signal " + std::to_string(WTERMSIG(waitStatus));
    return "abnormally";
}

// A start whose program ended badly: the master (or the remote shell) said
// why on the terminal; the command says that nothing started.
void startFailed(const std::string& program, const std::string& host, int waitStatus) {
    dprintfx(0x83, 8, 41, "%1$s: 7430-627 %2$s ended %3$s: Quernwright was not started on %4$s.\n",
             MyName, program.c_str(), endText(waitStatus).c_str(), host.c_str());
}

// rmshm here: the configurator, when one is installed. False (said why)
// when none is or it ended badly.
bool runLocalConfigurator(const std::string& host) {
    if (::access(kConfigurator, X_OK) != 0) {
        dprintfx(0x83, 8, 42,
                 "%1$s: 7430-628 No configurator is installed (%2$s does not exist): the shared "
                 "configuration of %3$s was not removed.\n",
                 MyName, kConfigurator, host.c_str());
        return false;
    }
    const int st = qwctl::runAndWait(kConfigurator, {kConfigurator, "-d"});
    if (!qwctl::endedWell(st)) {
        dprintfx(0x83, 8, 43, "%1$s: 7430-630 %2$s -d ended %3$s on %4$s.\n", MyName, kConfigurator,
                 endText(st).c_str(), host.c_str());
        return false;
    }
    return true;
}

struct Run {
    qwctl::ControlCommand* ctl = nullptr;
    std::string keyword;
    std::string rsh = kDefaultRsh;
    std::string localHost;
    // The configuration comes from a configuration database.
    bool fromDatabase = false;
    int errors = 0;

    // Runs a command on host: here by its argument vector, elsewhere through
    // the remote shell. 0 when it was started (and, remotely, ended well).
    int execCommand(const std::string& host, const std::vector<std::string>& local,
                    const std::string& remote, bool dashN) {
        if (host == localHost) {
            qwctl::runAndWait(local.front(), local);
            sent(keyword, host);
            return 0;
        }
        dprintfx(0x80000, "Sending %s command to node %s\n", keyword.c_str(), host.c_str());
        std::vector<std::string> argv = {rsh, host};
        if (dashN) argv.push_back("-n");
        argv.push_back(remote);
        int st = qwctl::runAndWait(rsh, argv);
        if (!qwctl::endedWell(st)) {
            dprintfx(0x83, 202, 241, "%s: Unable to reach host %s.\n", MyName, host.c_str());
            return st < 0 ? -1 : 1;
        }
        sent(keyword, host);
        return 0;
    }

    // The remote shell reaches only machines of the cluster: a name that is
    // not one (a typing slip, or a word the remote shell would take for an
    // option) is refused.
    bool remoteAllowed(const std::string& host) {
        if (host == localHost || ctl->isClusterMachine(host)) return true;
        dprintfx(FRAME_ERROR, 8, 5, "%s: Host name %s not in machine list.\n", MyName, host.c_str());
        ++errors;
        return false;
    }
};


// The options before the keyword: -g (every machine) or -h (one).
struct Options {
    bool all = false;
    bool haveHost = false;
    std::string host;
};

Options readOptions(int argc, char** argv) {
    for (int i = 1; i < argc; ++i)
        if (std::strncmp(argv[i], "-?", 2) == 0) {
            fullUsage();
            command_exit(0);
        }

    Options o;
    opterr = 0;
    // The options end at the keyword ("+"): a word after it that begins
    // with "-" is a usage error, not an option.
    for (int c; (c = getopt(argc, argv, "+h:avgqs?H")) != -1;) {
        switch (c) {
            case 'H':
                fullUsage();
                command_exit(0);
            case 'v':
                print_version_line(MyName);
                command_exit(0);
            case 'q':
                g_quiet = true;
                break;
            case 'g':
                if (o.haveHost) incompatible("-g", "-h");
                o.all = true;
                break;
            case 'h':
                if (o.all) incompatible("-h", "-g");
                o.haveHost = true;
                o.host = optarg;
                break;
            case 'a':
            case 's':
                fullUsage();
                command_exit(1);
            default:
                shortUsage();
                command_exit(1);
        }
    }
    bool bad = optind >= argc;
    for (int i = optind; i < argc; ++i)
        if (argv[i][0] == '-') bad = true;
    if (bad) {
        fullUsage();
        command_exit(1);
    }
    return o;
}

// The keyword and its words; a refused one ends the command.
void readKeyword(CtlParms& parms, const std::string& keyword, int argc, char** argv) {
    switch (parms.setCtlParms(argc, argv, optind)) {
        case 0:
            return;
        case -1:
            dprintfx(0x83, 8, 8, "%1$s: 7430-181 No machinelist specified for purge. Command was "
                                 "not sent.\n", MyName);
            break;
        case -2:
            dprintfx(0x83, 8, 9, "%1$s: 7430-182 The keyword %2$s is not valid.\n", MyName,
                     keyword.c_str());
            break;
        case -3:
            dprintfx(0x83, 8, 12, "%1$s: 7430-185 No event name specified for capture. Command "
                                  "was not sent.\n", MyName);
            break;
        default:
            dprintfx(0x83, 1, 32, "%1$s: 7430-040 Invalid input specified: \"%2$s\" is not valid "
                                  "for \"%3$s\".\n",
                     MyName, optind + 1 < argc ? argv[optind + 1] : "", "dumplogs");
            break;
    }
    fullUsage();
    command_exit(1);
}

// The configuration must name who may give the command; a caller who may
// not ends it (start excepted: the master checks its own starter).
void verifyAdministrator(qwctl::ControlCommand& ctl, bool vqnzsec, const std::string& keyword) {
    if (ctl.config() && vqnzsec) {
        for (const char* kw : {"SEC_ADMIN_GROUP", "SEC_SERVICES_GROUP"}) {
            if (!ctl.setting(kw).empty()) continue;
            dprintfx(0x83, 8, 34,
                     "%1$s: 7430-191 %2$s is enabled for this Quernwright cluster. The %3$s "
                     "keyword of the configuration file must be assigned a value.\n",
                     MyName, "VQNZSEC", kw);
            command_exit(1);
        }
    }
    switch (ctl.verifyConfig()) {
        case 0:
            break;
        case -1:
            dprintfx(0x83, 1, 16, "%1$s: 7430-023 Could not obtain configuration data.\n", MyName);
            command_exit(1);
        case -2:
            dprintfx(0x83, 1, 8, "%1$s: 7430-007 QUERN_ADMIN not specified in configuration "
                                 "file!\nNo administrator commands are permitted.\n", MyName);
            command_exit(1);
        case -3:
            if (keyword == "start") break;
            dprintfx(0x83, 1, 18, "%1$s: 7430-025 Only the Quernwright administrator is "
                                  "permitted to issue this command.\n", MyName);
            command_exit(1);
        default:
            command_exit(1);
    }
}

// The remote shell the configuration names, which must exist.
void chooseRemoteShell(qwctl::ControlCommand& ctl, Run& run) {
    const std::string rshSetting = ctl.setting("QW_RSH_COMMAND");
    if (rshSetting.empty() || rshSetting == "default") return;
    struct stat st;
    if (::stat(rshSetting.c_str(), &st) != 0) {
        dprintfx(0x83, 26, 181,
                 "%1$s: 7430-629 The configuration keyword %2$s is set to \"%3$s\".  However, "
                 "\"%4$s\" is not found on the system.  Please verify that the full path name "
                 "of the executable is specified.\n",
                 MyName, "QW_RSH_COMMAND", rshSetting.c_str(), rshSetting.c_str());
        command_exit(1);
    }
    run.rsh = rshSetting;
}

std::vector<std::string> targetMachines(qwctl::ControlCommand& ctl, int code, bool all,
                                        const std::string& target) {
    std::vector<std::string> targets;
    if (!all) {
        targets.push_back(target);
    } else if (code == CtlParms::START || code == CtlParms::START_DRAINED) {
        targets = ctl.getClusterMachineNames(0);
    } else {
        targets = ctl.getClusterMachineNames(1);
        if (targets.empty()) targets = ctl.getClusterMachineNames(0);
    }
    return targets;
}

void ignoreInterrupts() {
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = sigint_handler;
    sigfillset(&sa.sa_mask);
    ::sigaction(SIGINT, &sa, nullptr);
}

// Drain and resume of the whole machine or its schedd go to the resource
// manager's control command too.
void orderResourceManager(int code, const Options& o) {
    const char* word = code == CtlParms::DRAIN || code == CtlParms::DRAINSCHEDD ? "drain" : "resume";
    std::vector<std::string> a = {kResmgrCtl};
    if (o.all) {
        a.push_back("-g");
    } else if (o.haveHost) {
        a.push_back("-h");
        a.push_back(o.host);
    }
    a.push_back(word);
    qwctl::runAndWait(kResmgrCtl, a);
}

// start: the master here, through the remote shell elsewhere.
void startOn(Run& run, const std::string& name, int code, bool machineAuth, int argc,
             char** argv) {
    qwctl::ControlCommand& ctl = *run.ctl;
    if (machineAuth && !ctl.isClusterMachine(name)) {
        dprintfx(FRAME_ERROR, 8, 5, "%s: Host name %s not in machine list.\n", MyName, name.c_str());
        notStarting(name);
        return;
    }
    if (name == run.localHost) {
        if (!g_quiet)
            dprintfx(0x83, 8, 2, "%1$s: Attempting to start Quernwright on host %2$s\n", MyName,
                     name.c_str());
        const std::string master = ctl.masterProgram();
        std::vector<std::string> a = {master};
        if (g_quiet) a.push_back("-q");
        if (code == CtlParms::START_DRAINED) a.push_back("-d");
        // The master that started ends its parent with SIGKILL once it
        // reported its start; a parent that ends otherwise ends with the
        // child's status, when the child could not start (not root, a master
        // already running, no credential service).
        const int st = qwctl::runAndWait(master, a);
        const bool started =
            qwctl::endedWell(st) || (st >= 0 && WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL);
        if (st < 0) {
            notStarting(name);
            ++run.errors;
        } else if (!started) {
            startFailed(master, name, st);
            ++run.errors;
        }
        return;
    }
    if (!run.remoteAllowed(name)) {
        notStarting(name);
        return;
    }
    const std::string remote = qwctl::remoteStartCommand(ctl.binDirectory(), argc, argv);
    const int st = qwctl::runAndWait(run.rsh, {run.rsh, name, "-n", remote});
    if (st < 0) {
        notStarting(name);
        ++run.errors;
    } else if (!qwctl::endedWell(st)) {
        startFailed(run.rsh, name, st);
        ++run.errors;
    }
    pauseBriefly();
}

void errorSending(Run& run, const std::string& name) {
    dprintfx(0x83, 8, 10, "%1$s: 7430-183 Error occurred sending %2$s command to %3$s\n", MyName,
             run.keyword.c_str(), name.c_str());
    ++run.errors;
}

void purgeOn(Run& run, CtlParms& parms, const std::string& name) {
    qwctl::SendResult r = run.ctl->sendTransaction(parms, qwctl::SCHEDD, name);
    if (r.result == 0 || r.status != 0)
        errorSending(run, name);
    else
        sent(run.keyword, name);
}

// The other keywords: an order to the machine's master.
void orderMaster(Run& run, CtlParms& parms, const std::string& name, int code, bool vqnzsec) {
    qwctl::ControlCommand& ctl = *run.ctl;
    // A name that is no machine of the cluster has no master to ask.
    if (name != run.localHost && !ctl.isClusterMachine(name)) {
        dprintfx(FRAME_ERROR, 8, 5, "%s: Host name %s not in machine list.\n", MyName, name.c_str());
        ++run.errors;
        return;
    }
    qwctl::SendResult r = ctl.sendTransaction(parms, qwctl::MASTER, name);
    if (r.result != 0 && r.status == -3) {
        if (vqnzsec)
            dprintfx(0x83, 8, 35,
                     "%1$s: 7430-193 %2$s is enabled for this Quernwright cluster. "
                     "Only members of the %3$s group %4$s are permitted to issue "
                     "this command.\n",
                     MyName, "VQNZSEC", "UNIX", ctl.setting("SEC_ADMIN_GROUP").c_str());
        else
            dprintfx(0x83, 1, 18, "%1$s: 7430-025 Only the Quernwright administrator "
                                  "is permitted to issue this command.\n", MyName);
        ++run.errors;
    } else if (r.result != 0 && r.status == kNoDaemon) {
        dprintfx(0x83, 8, 40,
                 "%1$s: 7430-607 The %2$s command was not sent: the daemon it is for "
                 "does not run on %3$s.\n",
                 MyName, run.keyword.c_str(), name.c_str());
        ++run.errors;
    } else if (r.result == 0 || r.status != 0) {
        errorSending(run, name);
        if (!r.error.empty()) dprintfx(FRAME_ERROR, 1, 176, "%1$s: %2$s.\n", MyName, r.error.c_str());
    } else {
        sent(run.keyword, name);
    }
    if (code == CtlParms::RECYCLE || code == CtlParms::RECONFIG) pauseBriefly();
}

// The keyword's action on each target machine in turn.
void actOnMachines(Run& run, CtlParms& parms, const std::vector<std::string>& targets,
                   bool vqnzsec, int argc, char** argv) {
    qwctl::ControlCommand& ctl = *run.ctl;
    const int code = parms.code();
    const bool machineAuth = ctl.setting("MACHINE_AUTHENTICATE") == "true" ||
                             ctl.setting("MACHINE_AUTHENTICATE") == "1";
    const char* langEnv = getenv("LANG");
    const std::string lang = langEnv ? langEnv : "";
    for (const std::string& name : targets) {
        switch (code) {
            case CtlParms::START:
            case CtlParms::START_DRAINED:
                startOn(run, name, code, machineAuth, argc, argv);
                break;
            case CtlParms::DRAINSCHEDD:
            case CtlParms::RESUMESCHEDD:
                break;
            case CtlParms::PURGE:
                purgeOn(run, parms, name);
                break;
            case CtlParms::VERSION:
            case CtlParms::CKCONFIG: {
                const char* option = code == CtlParms::VERSION ? "-V" : "-c";
                const std::string master = ctl.masterProgram();
                if (name != run.localHost && !run.remoteAllowed(name)) break;
                run.execCommand(name, {master, option},
                                qwctl::remoteMasterCommand(master, lang, option), true);
                break;
            }
            case CtlParms::SHUTDOWN:
            case CtlParms::RECYCLE:
            case CtlParms::RECONFIG:
                if (!run.fromDatabase) {
                    orderMaster(run, parms, name, code, vqnzsec);
                    break;
                }
                // The configurator signals the master of its machine.
                if (name != run.localHost && !run.remoteAllowed(name)) break;
                run.execCommand(name, {kConfigurator, "-u", run.keyword},
                                qwctl::shellCommand({kConfigurator, "-u", run.keyword}), false);
                if (code != CtlParms::SHUTDOWN) pauseBriefly();
                break;
            case CtlParms::RMSHM:
                if (name == run.localHost) {
                    if (runLocalConfigurator(name))
                        sent(run.keyword, name);
                    else
                        ++run.errors;
                    break;
                }
                if (!run.remoteAllowed(name)) break;
                if (run.execCommand(name, {kConfigurator, "-d"},
                                    qwctl::shellCommand({kConfigurator, "-d"}), false) != 0)
                    ++run.errors;
                break;
            default:
                orderMaster(run, parms, name, code, vqnzsec);
                break;
        }
    }
}

}  // namespace

namespace qwctl {

std::string remoteStartCommand(const std::string& bin, int argc, char** argv) {
    std::vector<std::string> words = {bin + "/qwrctl"};
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "-g") continue;
        if (a == "-h") {
            ++i;
            continue;
        }
        if (a.rfind("-h", 0) == 0 && a.size() > 2) continue;  // -hNAME
        words.push_back(a);
    }
    return shellCommand(words);
}

std::string remoteMasterCommand(const std::string& master, const std::string& lang,
                                const char* option) {
    return "LANG=" + shellQuote(lang) + " " + shellCommand({master, option});
}

}  // namespace qwctl

int qwctl_main(int argc, char** argv) {
    frame_start("qwctl", FRAME_SEVERE_PRINTER);
    if (NLS_CommandLineCheck(argc, argv, MyName)) frame_not_ascii(1);
    Options o = readOptions(argc, argv);

    auto* parms = new CtlParms;
    parms->get_ref("qwctl");
    Run run;
    run.keyword = argv[optind];
    readKeyword(*parms, run.keyword, argc, argv);
    const int code = parms->code();

    if (code == CtlParms::RMSHM && !o.all && !o.haveHost)
        command_exit(runLocalConfigurator("this machine") ? 0 : 1);

    qwctl::ControlCommand ctl;
    run.ctl = &ctl;
    const std::string enablement = ctl.setting("SEC_ENABLEMENT");
    const bool vqnzsec = strcasecmp(enablement.c_str(), "VQNZSEC") == 0;
    verifyAdministrator(ctl, vqnzsec, run.keyword);

    run.localHost = ctl.localHostName();
    {
        QwMasterConfig mc;
        std::string master = get_quern_cfg();
        run.fromDatabase = !master.empty() && mc.read(master) &&
                           (mc.sources() & QwMasterConfig::FROM_DATABASE) && getenv("QW_CONFIG") == nullptr;
    }
    const std::string target = o.haveHost ? o.host : run.localHost;

    if (code == CtlParms::CKCONFIG && o.all) {
        dprintfx(0x83, 1, 32, "%1$s: 7430-040 Invalid input specified: \"%2$s\" is not valid for "
                              "\"%3$s\".\n", MyName, "ckconfig", "-g");
        o.all = false;
    }

    if ((code == CtlParms::DRAINCLASS || code == CtlParms::RESUMECLASS) &&
        !(parms->classes().size() > 0 && parms->classes()[0] == "allclasses")) {
        std::vector<std::string> hosts = {target};
        int mode = code == CtlParms::RESUMECLASS && o.haveHost ? 1 : 0;
        int rc = ctl.verifyClasses(*parms, mode, o.all ? nullptr : &hosts);
        if (rc == 0 || rc == -1 || rc == -2) command_exit(22);
    }

    chooseRemoteShell(ctl, run);
    std::vector<std::string> targets = targetMachines(ctl, code, o.all, target);
    if (run.fromDatabase && o.all &&
        (code == CtlParms::SHUTDOWN || code == CtlParms::RECYCLE || code == CtlParms::RECONFIG)) {
        // The hosts whose configurators registered in the database.
        std::string why;
        if (qw_registered_hosts(targets, &why) != 0) {
            dprintfx(0x83, "%s: %s\n", MyName, why.c_str());
            command_exit(1);
        }
    }

    if (code != CtlParms::PURGE && code != CtlParms::VERSION && code != CtlParms::START_DRAINED)
        ignoreInterrupts();

    if (code == CtlParms::DRAIN || code == CtlParms::DRAINSCHEDD || code == CtlParms::RESUME ||
        code == CtlParms::RESUMESCHEDD)
        orderResourceManager(code, o);

    if (targets.empty()) command_exit(0);
    actOnMachines(run, *parms, targets, vqnzsec, argc, argv);
    command_exit(run.errors != 0 ? 1 : 0);
}
