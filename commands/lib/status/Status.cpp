/*
 * Runs the qwstatus command: the command line is read once into an Options value, then each target
 * cluster is queried and reported in turn. qwstatus_main loads the configuration and takes the
 * central manager names from it before the options are read, since the -X handling needs the local
 * cluster. On each ordinary turn runTarget fetches the cluster record, refreshes the shared
 * globals from it and picks one report; machineReport comes last in that choice and sends a second
 * query, for the machines. A query that comes back with an error sets the return code and lets the
 * next cluster run, but a malformed cluster answer ends the loop.
 */
#include "commands/lib/status/Status.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "api/ApiProcess.h"
#include "api/ApiTargets.h"
#include "api/QwGetOpt.h"
#include "api/QwQuery.h"
#include "commands/lib/frame/ArgumentLists.h"
#include "commands/lib/frame/ClusterLoop.h"
#include "commands/lib/frame/CommandFrame.h"
#include "commands/lib/status/StatusClusters.h"
#include "commands/lib/status/StatusCustom.h"
#include "commands/lib/status/StatusFloating.h"
#include "commands/lib/status/StatusKestrane.h"
#include "commands/lib/status/StatusListing.h"
#include "commands/lib/status/StatusRecords.h"
#include "commands/lib/status/StatusSummary.h"
#include "config/QwCluster.h"
#include "config/QwConfig.h"
#include "log/Log.h"
#include "model/QwClusterRecord.h"
#include "model/QwMCluster.h"
#include "model/QwMachine.h"

namespace qwstatus {

// These globals are shared with the listing code. W_option and Cmd_Debug are set while the options
// are read; the rest can change with each target, so a listing must read them during its own turn
// and not keep them.
int W_option = 0;
int Cmd_Debug = 0;
string CentralManager;
string activeCM;
int negotiatorIntervalDisabled = 0;
int cluster_is_remote = 0;

namespace {

// Display modes.
enum Mode : int {
    STANDARD = 0,
    LONG = 1,
    CUSTOM = 2,
    RAW = 3,
    ADAPTERS = 4,
    RESOURCES = 5,
    MCMS = 6,
    FLOATING = 7,
};

// The options met so far.
struct Seen {
    // Indexed by the option letter, so a letter must be below 128. readOptions turns away letters
    // outside its own set before it looks up or records one.
    bool flags[128] = {};
    bool operator[](char c) const { return flags[static_cast<unsigned char>(c)]; }
    void set(char c) { flags[static_cast<unsigned char>(c)] = true; }
};

// Filled by readOptions and then handed to every turn of the cluster loop. It has no destructor
// for canonicalHosts, so qwstatus_main frees that list by hand after the last turn.
struct Options {
    Seen seen;
    int mode = STANDARD;
    // Zero means no Kestrane report. -b stores 1, -B 0x4000 and -P 0x8000; a nonzero value makes
    // runTarget skip the machine report.
    int kestraneFlag = 0;
    bool hostOption = false;
    bool hostWords = false;
    std::vector<std::string> hosts;  // as typed
    char** canonicalHosts = nullptr;
    std::vector<std::string> partitions;
    SimpleVector<string> clusters;
    std::vector<int> categories;  // the -f or -r category bits, in order
};

// Each option's refusals of the options met before it; "" for none.
const char* refusedAfter(char option) {
    // The text has two uses: it is printed as it stands in the message, and checkIncompatibility
    // scans it for letters. Each entry must therefore keep the form of a dash directly followed by
    // one letter. No list names its own option, so repeating an option is not refused here.
    switch (option) {
        case 'l':
            return "-B, -C, -F, -M, -P, -R, -f, -r, -a";
        case 'a':
            return "-l, -B, -C, -F, -M, -P, -R, -b, -f, -r";
        case 'R':
            return "-B, -C, -F, -M, -P, -a, -b, -f, -l, -r";
        case 'M':
            return "-B, -C, -F, -P, -a, -b, -f, -l, -r";
        case 'F':
            return "-B, -C, -M, -P, -R, -a, -b, -f, -l, -r";
        case 'f':
            return "-B, -C, -F, -M, -P, -R, -a, -b, -l, -r";
        case 'r':
            return "-B, -C, -F, -M, -P, -R, -b, -f, -l, -a";
        case 'C':
            return "-B, -F, -M, -P, -R, -b, -f, -l";
        case 'b':
            return "-B, -C, -F, -M, -P, -R, -a, -f, -h, -r";
        case 'B':
            return "-C, -F, -M, -P, -R, -a, -b, -f, -h, -l, -r";
        case 'P':
            return "-B, -C, -F, -M, -R, -a, -b, -f, -h, -l, -r";
        case 'h':
            return "-b, -B, -P";
        default:
            return "";
    }
}

[[noreturn]] void flagIncompatibility(char option, const char* list) {
    std::string name = std::string("-") + option;
    dprintfx(0x83, 1, 31,
             "%1$s: 7430-039 The %2$s option is not compatible with any of the following options: "
             "%3$s.\n",
             MyName, name.c_str(), list);
    usage(1);
}

void checkIncompatibility(const Seen& seen, char option) {
    const char* list = refusedAfter(option);
    // Only the character after a dash is looked up, which steps over the commas and blanks. With
    // -l already seen and -R now read, the scan of R's list reaches "-l", finds the flag set and
    // ends the command with the usage line.
    for (const char* p = list; *p; ++p)
        if (p[0] == '-' && seen[p[1]]) flagIncompatibility(option, list);
}

std::vector<std::string> words(char** list) {
    std::vector<std::string> out;
    for (char** p = list; p && *p; ++p) out.push_back(*p);
    return out;
}

void setHosts(Options& o, const std::vector<std::string>& typed) {
    // The typed names are stored first because the pointers built below point into the strings of
    // o.hosts. They are also kept for qwstatus_main, which builds the canonical list again from
    // them when -X is given.
    o.hosts = typed;
    // -h may be given more than once, so the list of an earlier call is released before its
    // pointer is replaced; the last host list wins.
    free_word_list(o.canonicalHosts);
    std::vector<char*> list;
    for (std::string& h : o.hosts) list.push_back(h.data());
    list.push_back(nullptr);
    // GetHosts takes the address of a pointer, so it gets a variable of its own instead of the
    // vector's data pointer. The null pushed last ends the array.
    char** cursor = list.data();
    o.canonicalHosts = GetHosts(&cursor, 1);
}

// The configuration's view of the local cluster (null without one).
QwCluster* localCluster() {
    return ApiProcess::theConfig ? ApiProcess::theConfig->cluster() : nullptr;
}

// Machines sort by architecture, operating system and name.
bool nameLess(const MACH_STATUS_SHORT* a, const MACH_STATUS_SHORT* b) {
    auto cmp = [](const char* x, const char* y) { return x && y ? strcmp(x, y) : 0; };
    if (int c = cmp(a->arch, b->arch)) return c < 0;
    if (int c = cmp(a->opsys, b->opsys)) return c < 0;
    return cmp(a->name, b->name) < 0;
}

void receiveError(QwQuery& query, const string& target) {
    // The message uses cluster_is_remote and activeCM as they are at this moment. If the cluster
    // query itself fails, activeCM has not yet been refreshed for this target.
    print_receive_error(query.error(), cluster_is_remote, target.c_str(), activeCM.c_str());
    set_rc(1);
}

void notAuthorised() {
    dprintfx(0x83, 1, 158, "%1$s: 7430-716 You are not authorized to issue the %2$s command.\n",
             MyName, MyName);
    set_rc(1);
}

void notConfigured(const char* what) {
    // Unlike the authorisation and reception errors, this leaves the return code alone: a cluster
    // without such machines is a valid answer.
    dprintfx(0x83, 15, 207,
             "%1$s: No machine in the list of specified machine(s) is configured to use %2$s.\n",
             MyName, what);
}

// The machine report of one target.
void machineReport(Options& o, QwClusterRecord* cluster, const string& target) {
    // machineReport can run once per target, so the resource marks and the list of scheduled
    // resources start empty each time; otherwise one cluster's marks would show up in the next
    // cluster's listing.
    schedule_by_resources_flag1 = resources_from_startd = resource_generated = some_startd_is_down = 0;
    schedule_by_resources_list.clear();
    // The listings that show the machines' resources mark those the cluster
    // does not schedule by.
    if (cluster && (o.mode == LONG || o.mode == ADAPTERS || o.mode == RESOURCES))
        for (const string& name : cluster->scheduleByResources)
            schedule_by_resources_list.insert(name);
    QwQueryMachines query;
    // True for both ways of naming hosts, -h and bare words. It narrows the query and also
    // suppresses the summary, which is meant for a whole cluster.
    const bool byHosts = o.seen['h'] || o.hostWords;
    int rc = byHosts ? query.setRequest(QueryParms::BY_HOSTS, o.canonicalHosts, nullptr, 0)
                     : query.setRequest(QueryParms::ALL, nullptr, nullptr, 0);
    if (rc < 0) {
        if (Cmd_Debug) dprintfx(3, "QwQueryMachines::setRequest() failed. error code = %d\n", rc);
        InternalErrors();
    }
    int count = 0;
    int code = 0;
    Element* first = query.getObjs(QW_CM, nullptr, &count, &code);
    if (!first) {
        // An empty result is not always an error. A code of zero or more, or NOTHING, means there
        // are no machines, so a notice is printed and the return code stays unchanged; the other
        // two branches set it to 1.
        if (code >= 0 || code == query_code::NOTHING) {
            dprintfx(0x83, 15, 5, "%1$s: There is currently no machine status to report.\n", MyName);
        } else if (code == -17) {
            notAuthorised();
        } else {
            receiveError(query, target);
        }
        return;
    }
    const char* clusterName = cluster_is_remote ? target.c_str() : cluster ? cluster->name.c_str() : "";
    // The summary follows the standard and custom listings of a whole cluster.
    const bool summarise = (o.mode == STANDARD || o.mode == CUSTOM) && !byHosts;
    MachineSummary summary;
    // The local configuration does not describe another cluster, so a remote target passes null
    // here.
    if (summarise) summary.CreateMachStatusSummary(cluster_is_remote ? nullptr : ApiProcess::theConfig);
    std::vector<MACH_STATUS_SHORT*> records;
    for (Element* e = first; e; e = query.nextObj()) {
        auto* m = dynamic_cast<QwMachine*>(e);
        if (!m) continue;
        // The long and adapter listings print each machine as it arrives, in the order of the
        // query, and free the stack record at once. The other modes collect heap records, because
        // they must be sorted and some modes need to look at all of them before the first line is
        // printed.
        if (o.mode == LONG) {
            MACH_STATUS_LONG r{};
            CreateMachStatusLong(m, &r, clusterName, cluster);
            DisplayLongFormat(nullptr);
            DisplayLongFormat(&r);
            Free_MACH_STATUS_LONG(&r);
        } else if (o.mode == ADAPTERS) {
            ADAPTER_STATUS_LONG r{};
            CreateAdapterStatusLong(m, &r);
            DisplayAdapterLongFormat(nullptr);
            DisplayAdapterLongFormat(&r);
            Free_ADAPTER_STATUS_LONG(&r);
        } else {
            auto* r = new MACH_STATUS_SHORT{};
            CreateMachStatusShort(m, r, clusterName, W_option);
            records.push_back(r);
            if (summarise) {
                // The totals are taken from the machine and its finished short record, so this has
                // to follow CreateMachStatusShort. Sorting happens later and does not affect them.
                summary.UpdateMachStatusSummary(*m, *r);
                summary.AppendToArchOpsysSummary(*r);
            }
        }
    }
    if (o.mode != LONG && o.mode != ADAPTERS) {
        // The sort is stable, so machines that compare equal keep the order in which the query
        // returned them.
        std::stable_sort(records.begin(), records.end(), nameLess);
        if (o.mode == STANDARD) {
            // The flags are worked out from the full set of records, and then the display records
            // are initialised, before any display call is made.
            Set_ShortFormat_Flags(records.data(), static_cast<int>(records.size()));
            init_default_disp_recs();
            // With -W every record goes through an extra pass before the call without a record. A
            // column's widest value is known only after all the machines have been seen, so this
            // pass cannot be merged into the listing loop below.
            if (W_option)
                for (MACH_STATUS_SHORT* r : records) DisplayShortFormat(8, r);
            DisplayShortFormat(1, nullptr);
            for (MACH_STATUS_SHORT* r : records) DisplayShortFormat(4, r);
        } else if (o.mode == CUSTOM) {
            Set_F_FORMAT_Flags(records.data(), static_cast<int>(records.size()));
            init_default_disp_recs();
            if (W_option)
                for (MACH_STATUS_SHORT* r : records) DisplayUser_F_Format(8, o.categories, r);
            DisplayUser_F_Format(1, o.categories, nullptr);
            for (MACH_STATUS_SHORT* r : records) DisplayUser_F_Format(4, o.categories, r);
        } else if (o.mode == RAW) {
            for (MACH_STATUS_SHORT* r : records) DisplayUser_R_Format(o.categories, r);
        } else if (o.mode == RESOURCES) {
            init_default_disp_recs();
            bool any = false;
            // One machine with a non-empty resource text is enough for the listing. Then all the
            // records are displayed, including those without resources; if there is none, a single
            // message replaces the headings and rows.
            for (MACH_STATUS_SHORT* r : records) any = any || (r->resources && *r->resources);
            if (!any) {
                notConfigured("consumable resources");
            } else {
                if (W_option)
                    for (MACH_STATUS_SHORT* r : records) DisplayMachineResourceFormat(8, r);
                DisplayMachineResourceFormat(1, nullptr);
                DisplayMachineResourceFormat(2, nullptr);
                for (MACH_STATUS_SHORT* r : records) DisplayMachineResourceFormat(4, r);
                DisplayResourceFootnotes();
            }
        } else if (o.mode == MCMS) {
            bool any = false;
            for (MACH_STATUS_SHORT* r : records) any = any || (r->mcm && *r->mcm);
            if (!any) {
                notConfigured("MCMs");
            } else {
                DisplayMCMFormat(nullptr);
                for (MACH_STATUS_SHORT* r : records) DisplayMCMFormat(r);
            }
        }
    }
    // Runs after the listing and before the records are freed. In the modes without a summary, the
    // summary object stays unused.
    if (summarise) {
        dprintfx(0x83, 15, 6, "%1$s\n", "");
        // Another cluster's machine list is not in this machine's files.
        summary.DisplaySummary(cluster, clusterName, !cluster_is_remote);
    }
    // Free_MACH_STATUS_SHORT is given the contents and delete the structure itself, so both calls
    // are needed, in this order. After -l or -a the vector is empty and the loop does nothing.
    for (MACH_STATUS_SHORT* r : records) {
        Free_MACH_STATUS_SHORT(r);
        delete r;
    }
    query.freeObjs();
}

// One target: the cluster query, then the report. False when the program
// must end (a malformed cluster answer).
bool runTarget(Options& o, const string& target) {
    // Stays in scope until the function returns, because the cluster record used by the reports
    // below came from this query.
    QwQueryClusters clusters;
    if (clusters.setRequest(QueryParms::ALL, nullptr, nullptr, 0) != 0) InternalErrors();
    int count = 0;
    int code = 0;
    Element* first = clusters.getObjs(QW_CM, nullptr, &count, &code);
    if (!first) {
        if (code == -17)
            notAuthorised();
        else
            receiveError(clusters, target);
        // Returning true after a failed query means "go on with the next cluster"; the failure is
        // remembered only through the return code.
        return true;
    }
    auto* cluster = dynamic_cast<QwClusterRecord*>(first);
    // Exactly one record of the expected type is accepted. Two records, or one of another type,
    // count as a malformed answer.
    if (count != 1 || !cluster) {
        dprintfx(0x83, 15, 109,
                 "%1$s: 7430-300 Program encountered an error while processing data received from "
                 "the central manager.\n",
                 MyName);
        set_rc(1);
        return false;
    }
    // Turns the interval into a flag: an interval of 0 or less gives 1, while 30 gives 0.
    negotiatorIntervalDisabled = cluster->negotiatorInterval < 1 ? 1 : 0;
    // Without a serving central manager in the record, both names keep the values they had. With
    // one, CentralManager changes only if the record also lists central managers.
    if (!cluster->servingCm.empty()) {
        if (!cluster->centralManagers.empty()) CentralManager = cluster->centralManagers.front();
        activeCM = cluster->servingCm;
    }
    // The order of the choices matters: the floating and Kestrane reports return early, so the
    // machine query is sent only when neither was asked for.
    if (o.mode == FLOATING) {
        ProcessClusterResourceInfo(cluster);
        return true;
    }
    if (o.kestraneFlag) {
        if (!cluster->kestraneSupport)
            dprintfx(0x83, 15, 155, "%1$s: 7430-305 Support for Kestrane is not enabled.\n", MyName);
        else if (!cluster->kestranePresent)
            dprintfx(0x83, 15, 156, "%1$s: 7430-306 The Kestrane system is not active.\n", MyName);
        else
            ProcessKestraneResourceInfo(o.partitions, o.kestraneFlag, o.mode == LONG);
        return true;
    }
    machineReport(o, cluster, target);
    return true;
}

void readPartitions(Options& o, QwGetOpt& opts, bool base) {
    o.partitions = opts.check_valid_optlist() ? words(opts.list()) : std::vector<std::string>();
    // A missing list and an empty one are treated alike. usage does not return, so kestraneFlag is
    // set below only when there is at least one partition.
    if (o.partitions.empty()) {
        dprintfx(0x83, 43, 3,
                 "%1$s: 7430-848 No %2$s was specified. %3$s is required with the %4$s option.\n",
                 MyName, base ? "base partition list" : "partition list",
                 base ? "A base partition list" : "A partition list", base ? "-B" : "-P");
        usage(1);
    }
    o.kestraneFlag = base ? 0x4000 : 0x8000;
}

// The command line into o: each option, then the bare words as the host
// list unless -h gave one.
void readOptions(int argc, char** argv, QwCluster* local, Options& o) {
    QwGetOpt opts(argc, argv, "DlaRMFr!%f!%h^X^CbB^P^W");
    std::vector<std::string> bare;
    int bareLists = 0;
    bool inBare = false;
    char letter = 0;
    while (opts.next(&letter) == 0) {
        if (letter == '@') {
            // Words of no option in a row are one host list.
            if (!inBare && ++bareLists > 1) usage(1);
            inBare = true;
            bare.push_back(opts.value() ? opts.value() : "");
            continue;
        }
        inBare = false;
        if (strchr("DWlaRMFfrCbBPhX", letter) == nullptr) usage(1);
        // The check runs before the letter is recorded, so it compares an option only with those
        // to its left. What the switch does below happens only for options that passed.
        checkIncompatibility(o.seen, letter);
        switch (letter) {
            case 'D':
                Cmd_Debug = 1;
                break;
            case 'W':
                W_option = 1;
                break;
            case 'l':
                o.mode = LONG;
                break;
            case 'a':
                o.mode = ADAPTERS;
                break;
            case 'R':
                o.mode = RESOURCES;
                break;
            case 'M':
                o.mode = MCMS;
                break;
            case 'F':
                o.mode = FLOATING;
                break;
            case 'f':
            case 'r': {
                std::vector<std::string> categories =
                    opts.check_valid_optlist() ? words(opts.list()) : std::vector<std::string>();
                if (!ReadUserFormatList(categories, o.categories)) usage(1);
                o.mode = letter == 'f' ? CUSTOM : RAW;
                break;
            }
            // Leaves the mode alone. The request is carried by the seen flag, which qwstatus_main
            // tests on each turn before it calls runTarget.
            case 'C':
                break;
            case 'b':
                o.kestraneFlag = 1;
                break;
            case 'B':
            case 'P':
                readPartitions(o, opts, letter == 'B');
                break;
            case 'h':
                // An empty host list would ask for no machine at all.
                if (!opts.check_valid_optlist()) {
                    dprintfx(0x83, 14, 317,
                             "%1$s: 7430-250 No hostlist was specified. A hostlist is required "
                             "with the -h option.\n",
                             MyName);
                    usage(1);
                }
                setHosts(o, words(opts.list()));
                o.hostOption = true;
                break;
            case 'X': {
                char** cursor = opts.list();
                if (opts.check_valid_optlist()) GetClusters(&cursor, local, o.clusters);
                RequireMultiCluster(local);
                break;
            }
            default:
                break;
        }
        o.seen.set(letter);
    }
    // The bare words are the host list unless -h gave one.
    if (!o.hostOption && !bare.empty()) {
        setHosts(o, bare);
        o.hostWords = true;
    }
}

}  // namespace

}  // namespace qwstatus

using namespace qwstatus;

int qwstatus_main(int argc, char** argv) {
    frame_start("qwstatus", FRAME_SEVERE_PRINTER);
    if (NLS_CommandLineCheck(argc, argv, MyName)) frame_not_ascii(1);
    frame_help_ends(argc, argv, usage, extended_usage);
    // Every message and listing of the program goes to standard output.
    frame_default(severe_printer);
    ApiProcess::create(1);
    frame_default(out_printer);
    // The configuration is dereferenced a few lines below, so the run has to end here when there
    // is none.
    if (!ApiProcess::theConfig) {
        dprintfx(0x83, 1, 16, "%1$s: 7430-023 Could not obtain configuration data.\n", MyName);
        command_exit(1);
    }
    QwMCluster::configure(*ApiProcess::theConfig);
    QwMachine::register_factories();
    QwCluster* local = localCluster();
    // Starting values from the local configuration. runTarget replaces them once a cluster record
    // names its serving central manager.
    CentralManager = local ? string(local->central_manager()) : string();
    // The one that serves now, as the machine's record names it.
    activeCM = string(ApiTargets::servingCentralManager(ApiProcess::theConfig));
    if (CentralManager.empty()) {
        dprintfx(0x83, 15, 86,
                 "%1$s: 7430-294 The central manager is not defined in the Quernwright "
                 "administration file.\n",
                 MyName);
        command_exit(1);
    }

    Options o;
    readOptions(argc, argv, local, o);
    // Done after the whole command line is read, since -X may come before or after the host list.
    // The list setHosts made with 1 as GetHosts' last argument is dropped and built again with 0
    // from the typed names.
    if (o.seen['X'] && !o.hosts.empty()) {
        // Each cluster canonicalises the names as typed.
        free_word_list(o.canonicalHosts);
        std::vector<char*> typed;
        for (std::string& h : o.hosts) typed.push_back(h.data());
        typed.push_back(nullptr);
        char** cursor = typed.data();
        o.canonicalHosts = GetHosts(&cursor, 0);
    }
    // This cannot be left to the option table, because hosts may also come as bare words, which
    // have no option letter.
    if (o.mode == FLOATING && !o.hosts.empty()) {
        dprintfx(0x83, 15, 108,
                 "%1$s: 7430-299 If -F option is specified then a host list can not be "
                 "specified.\n",
                 MyName);
        usage(1);
    }
    // Stays empty when the local cluster is not a multicluster member. The name is taken before
    // the reference from getMCluster is released.
    string localName;
    if (local && local->multicluster()) {
        if (QwMCluster* own = QwMCluster::getMCluster()) {
            localName = own->name();
            own->rel_ref(nullptr);
        }
    }

    ClusterLoop loop(o.clusters);
    while (loop.next()) {
        string target = loop.named() ? loop.cluster() : localName;
        // A cluster named with -X is remote only if it is not this one. With a local cluster
        // "east" and the targets "east" and "west", the flag is 0 on the first turn and 1 on the
        // second; without named clusters it is always 0.
        cluster_is_remote = loop.named() && target != localName ? 1 : 0;
        if (loop.named())
            dprintfx(0x83, 202, 3,
                     "=================== Cluster %1$s ====================================\n\n",
                     target.c_str());
        if (o.seen['C']) {
            // No target is passed: ProcessClusterInfo finds the cluster itself through
            // QW_CLUSTER_LIST. The continue keeps -C from sending the cluster and machine queries.
            ProcessClusterInfo(o.canonicalHosts);
            continue;
        }
        if (!runTarget(o, target)) break;
    }
    // Freed only after the loop, since every turn uses the same list.
    free_word_list(o.canonicalHosts);
    command_exit(get_rc());
}
