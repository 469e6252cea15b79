#include "commands/lib/queue/Queue.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "api/ApiProcess.h"
#include "api/ApiTargets.h"
#include "api/ListingFields.h"
#include "api/ProcId.h"
#include "api/QwGetOpt.h"
#include "api/QwQuery.h"
#include "commands/lib/frame/ArgumentLists.h"
#include "commands/lib/frame/ClusterLoop.h"
#include "commands/lib/frame/CmFile.h"
#include "commands/lib/frame/CommandFrame.h"
#include "commands/lib/frame/ListingRecords.h"
#include "commands/lib/frame/StepStatus.h"
#include "commands/lib/queue/QueueAnalysis.h"
#include "commands/lib/queue/QueueFormat.h"
#include "commands/lib/queue/QueueHistory.h"
#include "commands/lib/queue/QueueListing.h"
#include "commands/lib/queue/QueueLong.h"
#include "commands/lib/queue/QueueSchedd.h"
#include "commands/lib/queue/QueueStatistics.h"
#include "config/QwCluster.h"
#include "config/QwConfig.h"
#include "log/Log.h"
#include "model/Job.h"
#include "model/QwMCluster.h"

int Cmd_Debug = 0;
int W_option = 0;
int X_option = 0;
int schedd_query = 0;
int query_main = 0;
int query_all_jobs = 1;
int first_trip = 1;
int query_mode = 0;
int listing_kind = 0;
char** Host_List = nullptr;
int Host_List_len = 0;
SimpleVector<string> cluster_list;
string cluster_name;
string local_cluster_name;
string activeCM;
string OfficialHostname;
int TotalJobSteps_qwqx = 0;
int WaitingJobSteps_qwqx = 0;
int PendingJobSteps_qwqx = 0;
int RunningJobSteps_qwqx = 0;
int HeldJobSteps_qwqx = 0;
int PreemptedJobSteps_qwqx = 0;

string cm_host_from_file(const char* record) {
    if (!record) return string();
    std::string text(record);
    // The file is written as a line: its line end is no part of the name.
    size_t end = text.find_last_not_of(" \t\r\n");
    text.resize(end == std::string::npos ? 0 : end + 1);
    return string(text);
}

namespace {

// The options met so far, by letter ('J' the job list).
struct Seen {
    bool flags[128] = {};
    bool operator[](char c) const { return flags[static_cast<unsigned char>(c)]; }
    void set(char c) { flags[static_cast<unsigned char>(c)] = true; }
};

// The lists of the command line.
struct Lists {
    char** jobs = nullptr;
    char** steps = nullptr;
    int job_count = 0;
    int step_count = 0;
    char** users = nullptr;
    int user_count = 0;
    char** classes = nullptr;
    int class_count = 0;
    char** reservations = nullptr;
    int reservation_count = 0;
    char** hosts = nullptr;
    int host_count = 0;
    int format_count = 0;
    int formats[64] = {};  // the categories of -f or -r, in order
    std::vector<std::string> typed_hosts;
    std::vector<std::string> words;  // a job list of words of no option
};

std::string dash(char c) {
    return c == 'J' ? std::string("a job list") : std::string("-") + c;
}

[[noreturn]] void refuse038(char a, const std::string& b) {
    dprintfx(0x83, 1, 30, "%1$s: 7430-038 The %2$s option and the %3$s option are not compatible.\n",
             MyName, dash(a).c_str(), b.c_str());
    usage(1);
    command_exit(1);
}

// The first option of order met before: 038 with it.
void refuseAny038(const Seen& seen, char option, const char* order) {
    for (const char* p = order; *p; ++p)
        if (seen[*p]) refuse038(option, dash(*p));
}

bool anyOf(const Seen& seen, const char* order) {
    for (const char* p = order; *p; ++p)
        if (seen[*p]) return true;
    return false;
}

[[noreturn]] void refuseWithUsage(int set, int number, const char* text) {
    dprintfx(0x83, set, number, text, MyName);
    usage(1);
    command_exit(1);
}

[[noreturn]] void refuseWithUsage(int set, int number, const char* text, const char* arg) {
    dprintfx(0x83, set, number, text, MyName, arg);
    usage(1);
    command_exit(1);
}

[[noreturn]] void refuse(int set, int number, const char* text) {
    dprintfx(0x83, set, number, text, MyName);
    command_exit(1);
}

const char* k254 = "%1$s: 7430-254 The %2$s option can not be used when a job list is also specified.\n";

// Each option's refusals of the options met before it, in their order.
void checkExclusions(const Seen& seen, char option) {
    switch (option) {
        case 'x':
            if (anyOf(seen, "frsp"))
                refuseWithUsage(14, 327,
                                "%1$s: 7430-267 The -x option is not compatible with the -s, -p, "
                                "-r, or -f options.\n");
            refuseAny038(seen, 'x', "w");
            break;
        case 'w':
            refuseAny038(seen, 'w', "lfspxrcRdb");
            break;
        case 'u':
            if (seen['s'])
                refuseWithUsage(14, 319,
                                "%1$s: 7430-253 The -u option and the -s option are incompatible.\n");
            refuseAny038(seen, 'u', "pw");
            if (seen['J'])
                refuseWithUsage(14, 321,
                                "%1$s: 7430-261 The -u option can not be used when a job list has "
                                "already been specified.\n");
            break;
        case 's':
            refuseAny038(seen, 's', "buxrfcwdRp");
            break;
        case 'r':
            refuseAny038(seen, 'r', "lspxfwdb");
            break;
        case 'p':
            refuseAny038(seen, 'p', "buxrfcwdRhs");
            break;
        case 'd':
            refuseAny038(seen, 'd', "b");
            if (anyOf(seen, "rlfsucwRp")) {
                dprintfx(0x83, 1, 31,
                         "%1$s: 7430-039 The %2$s option is not compatible with any of the "
                         "following options: %3$s.\n",
                         MyName, "-d", "-l, -s, -f, -c, -u, -w, -r, -p, -R or -b");
                usage(1);
            }
            break;
        case 'c':
            if (seen['s'])
                refuseWithUsage(14, 324,
                                "%1$s: 7430-264 The -c option and the -s option are incompatible.\n");
            refuseAny038(seen, 'c', "pwd");
            if (seen['J']) refuseWithUsage(14, 632, k254, "-c");
            break;
        case 'b':
            refuseAny038(seen, 'b', "sprfwdl");
            break;
        case 'l':
            refuseAny038(seen, 'l', "rfwdb");
            break;
        case 'f':
            refuseAny038(seen, 'f', "lspxrwd");
            break;
        case 'R':
            refuseAny038(seen, 'R', "bspwd");
            if (seen['J']) refuseWithUsage(14, 632, k254, "-R");
            break;
        case 'J':
            if (seen['J'])
                refuseWithUsage(14, 333, "%1$s: 7430-273 A job list can be specified only once.\n");
            if (seen['u'])
                refuse(14, 334,
                       "%1$s: 7430-274 A job list can not be specified when a user list has also "
                       "been specified.\n");
            if (seen['c']) refuseWithUsage(14, 632, k254, "-c");
            if (seen['R']) refuseWithUsage(14, 632, k254, "-R");
            break;
        default:
            break;
    }
}

// A reservation id [host.]rid[.r] completed to host.rid.r; -1 when rid is
// not a number.
int formFullRid(string& rid) {
    std::string text = rid.str();
    if (text.size() > 2 && text.compare(text.size() - 2, 2, ".r") == 0) text.resize(text.size() - 2);
    size_t dot = text.rfind('.');
    std::string host = dot == std::string::npos ? OfficialHostname.str() : text.substr(0, dot);
    std::string number = dot == std::string::npos ? text : text.substr(dot + 1);
    if (number.empty() || host.empty()) return -1;
    for (char c : number)
        if (c < '0' || c > '9') return -1;
    rid = string(host + "." + number + ".r");
    return 0;
}

void parseJobList(char** words, Lists& lists) {
    char** cursor = words;
    PROC_ID* ids = nullptr;
    int count = 0;
    int ok = GetProcs2(&cursor, &ids, &count);
    int built = ok && count >= 1
                    ? CreateSteplistJoblist2(&lists.steps, &lists.jobs, ids, &lists.step_count,
                                             &lists.job_count)
                    : 0;
    free(ids);
    if (!built || (lists.job_count < 1 && lists.step_count < 1))
        refuse(14, 335, "%1$s: 7430-275 An error was detected while processing the list of job names.\n");
}

// The configuration's view of the local cluster (null without one).
QwCluster* localCluster() {
    return ApiProcess::theConfig ? ApiProcess::theConfig->cluster() : nullptr;
}

void addSpecs(QwQuery& query, const std::vector<int>& specs) {
    for (int s : specs) query.parms().specifications().insert(s);
}

// The request of one cluster's turn, on a fresh query object.
void putRequest(QwQuery& query, const Seen& seen, Lists& lists) {
    if (query_mode != 1 && query_mode != 128 && query_mode != 256) InternalErrors();
    if (!seen['J']) {
        if (!anyOf(seen, "hucR")) {
            query.setRequest(QueryParms::ALL, nullptr, nullptr, 0);
        } else {
            if (seen['h']) query.setRequest(QueryParms::BY_HOSTS, lists.hosts, nullptr, 0);
            if (seen['u']) query.setRequest(QueryParms::BY_USERS, lists.users, nullptr, 0);
            if (seen['c']) query.setRequest(QueryParms::BY_CLASSES, lists.classes, nullptr, 0);
            if (seen['R'])
                query.setRequest(QueryParms::BY_RESERVATIONS, lists.reservations, nullptr, 0);
        }
    } else {
        if (seen['s'] && X_option) query.setRequest(QueryParms::ANALYSIS, nullptr, nullptr, 0);
        if (lists.job_count > 0) query.setRequest(QueryParms::BY_JOBS, lists.jobs, nullptr, 0);
        if (lists.step_count > 0) query.setRequest(QueryParms::BY_STEPS, lists.steps, nullptr, 0);
    }
    if (listing_kind != 2) return;
    addSpecs(query, listing_fields::kStandard);
    if (query_mode == 128) addSpecs(query, listing_fields::kKestrane);
    addSpecs(query, {listing_fields::kEnd});
    if (seen['p']) addSpecs(query, {40128});
}

// The reason the central manager gave for each listed step it will not
// run, to be shown under the rows: there the user looks, not in its log.
std::vector<std::string> whyNotRun(QWQ_JOB** records, int count) {
    std::vector<std::string> notes;
    for (int j = 0; j < count; ++j) {
        QWQ_JOB* rec = records[j];
        for (int i = 0; rec && i < rec->step_count; ++i) {
            QWQ_STEP* step = rec->steps[i];
            if (!step || step->state != 13 || !step->library_step) continue;
            std::string why = step->library_step->getMessages().str();
            while (!why.empty() && (why.back() == '\n' || why.back() == ' ')) why.pop_back();
            if (why.empty()) continue;
            std::replace(why.begin(), why.end(), '\n', ' ');
            std::string note;
            dprintfToBuf(note, 0x83, 202, 4, "%1$s.%2$d.%3$d was not run: %4$s\n",
                         step->schedd_host ? step->schedd_host : "", step->job_no, step->step_no,
                         why.c_str());
            notes.push_back(note);
        }
    }
    return notes;
}

// The summary line of the steps counted: those that have ended are listed
// but not counted.
void printSummary(int total, int waiting, int pending, int running, int held, int preempted) {
    if (query_all_jobs)
        dprintfx(0x83, 14, 511,
                 "%1$d job step(s) in queue, %2$d waiting, %3$d pending, %4$d running, %5$d "
                 "held, %6$d preempted\n",
                 total, waiting, pending, running, held, preempted);
    else
        dprintfx(0x83, 14, 595,
                 "%1$d job step(s) in query, %2$d waiting, %3$d pending, %4$d running, %5$d "
                 "held, %6$d preempted\n",
                 total, waiting, pending, running, held, preempted);
}

void DisplayJobInfo(QwQuery* query, Element* first, int count, const int* formats,
                    int formatCount) {
    std::unique_ptr<QWQ_JOB*[]> records(new QWQ_JOB*[static_cast<size_t>(count)]());
    StepCounts counts;  // this answer's
    int seen = 0;
    for (Element* e = first; e && seen < count; e = query->nextObj(), ++seen) {
        Job* job = dynamic_cast<Job*>(e);
        if (!job) continue;
        QWQ_JOB* rec = Create_QWQ_JOB(job);
        records[seen] = rec;
        for (int i = 0; i < rec->step_count; ++i) {
            QWQ_STEP* step = rec->steps[i];
            if (!step) continue;
            if (!counts.add(step->state, step->flags)) {
                if (Cmd_Debug)
                    dprintfx(3, "Status of job step %s.%d.%d can not be determined. Status = %d\n",
                             step->schedd_host ? step->schedd_host : "", step->job_no,
                             step->step_no, step->state);
                Free_QWQ_STEP(step);
                delete step;
                rec->steps[i] = nullptr;
                continue;
            }
            if (listing_kind == 4 && W_option) Display_F_Format(8, step, formats, formatCount);
            if (listing_kind == 8) Display_R_Format(step, formats, formatCount);
            if (listing_kind == 2 && W_option) DisplayStepStandard(8, step, query_mode);
        }
    }
    first_trip = 1;
    // The job command files, each job's as its user wrote it.
    for (int j = 0; listing_kind == 64 && j < seen; ++j)
        if (records[j]) DisplayUsersJCF(records[j]->library_job);
    // The long listing: every step's block in the order of the answer.
    for (int j = 0; listing_kind == 1 && j < seen; ++j) {
        QWQ_JOB* rec = records[j];
        for (int i = 0; rec && i < rec->step_count; ++i)
            if (rec->steps[i]) DisplayStepLong(4, rec->steps[i], query_mode, rec->library_job);
    }
    const bool table = listing_kind == 2 || listing_kind == 4;
    for (int j = 0; table && j < seen; ++j) {
        QWQ_JOB* rec = records[j];
        if (!rec) continue;
        for (int i = 0; i < rec->step_count; ++i) {
            QWQ_STEP* step = rec->steps[i];
            if (!step) continue;
            if (query_mode == 256) {
                // Every step under its own id line, header and separator.
                dprintfx(3, "%s:\n", CreateIdString(step, 24, 18, 5));
                DisplayStepPmpt(1, nullptr, 256);
                DisplayStepPmpt(2, nullptr, 256);
                DisplayStepPmpt(4, step, 256);
                continue;
            }
            if (listing_kind == 4) {
                if (first_trip) {
                    first_trip = 0;
                    Display_F_Format(1, nullptr, formats, formatCount);
                    Display_F_Format(2, nullptr, formats, formatCount);
                }
                Display_F_Format(4, step, formats, formatCount);
                continue;
            }
            if (first_trip) {
                first_trip = 0;
                DisplayStepStandard(1, nullptr, query_mode);
                DisplayStepStandard(2, nullptr, query_mode);
            }
            DisplayStepStandard(4, step, query_mode);
        }
    }
    // The reasons go under the standard listing's rows; the custom and raw
    // listings show what their categories ask for alone.
    const std::vector<std::string> notes =
        listing_kind == 2 ? whyNotRun(records.get(), seen) : std::vector<std::string>();
    for (int j = 0; j < seen; ++j) {
        if (!records[j]) continue;
        Free_QWQ_JOB(records[j]);
        delete records[j];
    }
    DisplayQueryStatusLines();
    if (!notes.empty()) NewLine();
    for (const std::string& note : notes) dprintfx(3, "%s", note.c_str());
    TotalJobSteps_qwqx += counts.total;
    WaitingJobSteps_qwqx += counts.waiting;
    PendingJobSteps_qwqx += counts.pending;
    RunningJobSteps_qwqx += counts.running;
    HeldJobSteps_qwqx += counts.held;
    PreemptedJobSteps_qwqx += counts.preempted;
    // The schedds' answers end with one summary of them all.
    if (listing_kind == 8 || query_mode == 2) return;
    NewLine();
    printSummary(counts.total, counts.waiting, counts.pending, counts.running, counts.held,
                 counts.preempted);
}

// The -x turn: one request for each schedd that holds what is asked, its
// answer listed on its own, then one summary of them all.
void askSchedds(const Seen& seen, Lists& lists) {
    SCHEDD_QUERY** records = nullptr;
    if (lists.job_count > 0 || lists.step_count > 0) {
        records = CreateScheddRecords(lists.jobs, lists.steps, nullptr, nullptr);
    } else if (!seen['h']) {
        Vector<string> names;
        const int n = getActiveScheddList(names);
        if (n <= 0) {
            dprintfx(0x83, 14, 3, "%1$s: There is currently no job status to report.\n", MyName);
            command_exit(0);
        }
        char** hosts = nullptr;
        for (int i = 0; i < names.size(); ++i) {
            if (!hosts)
                hosts = create_new_list(names[i].c_str());
            else
                add_string_to_list(&hosts, names[i].c_str());
        }
        records = CreateScheddRecords(nullptr, nullptr, hosts, nullptr);
        free_text_list(hosts);
    } else {
        records = CreateScheddRecords(nullptr, nullptr, lists.hosts, nullptr);
    }
    for (int i = 0; records && records[i]; ++i) {
        SCHEDD_QUERY* r = records[i];
        QwQueryJobs query;
        if (r->jobs) query.setRequest(QueryParms::BY_JOBS, r->jobs, nullptr, 0);
        if (r->steps) query.setRequest(QueryParms::BY_STEPS, r->steps, nullptr, 0);
        if (!r->jobs && !r->steps) {
            if (seen['u']) query.setRequest(QueryParms::BY_USERS, lists.users, nullptr, 0);
            if (seen['c']) query.setRequest(QueryParms::BY_CLASSES, lists.classes, nullptr, 0);
            if (seen['R'])
                query.setRequest(QueryParms::BY_RESERVATIONS, lists.reservations, nullptr, 0);
            if (!seen['u'] && !seen['c'] && !seen['R'])
                query.setRequest(QueryParms::ALL, nullptr, nullptr, 0);
        }
        int count = 0;
        int code = 0;
        // A schedd that cannot be asked or holds nothing asked shows nothing.
        Element* first = query.getObjs(QW_SCHEDD, r->host, &count, &code);
        if (Cmd_Debug && !first && !query.error().empty())
            dprintfx(3, "%s: %s\n", r->host, query.error().c_str());
        if (first && count > 0) DisplayJobInfo(&query, first, count, lists.formats, lists.format_count);
        query.freeObjs();
    }
    FreeScheddRecords(records);
    if (TotalJobSteps_qwqx < 1) {
        dprintfx(0x83, 14, 3, "%1$s: There is currently no job status to report.\n", MyName);
        return;
    }
    if (listing_kind == 64) return;
    NewLine();
    printSummary(TotalJobSteps_qwqx, WaitingJobSteps_qwqx, PendingJobSteps_qwqx,
                 RunningJobSteps_qwqx, HeldJobSteps_qwqx, PreemptedJobSteps_qwqx);
}

// One cluster's turn on the central manager path. False when the exchange
// failed: the turn then ends without the blank lines that part clusters.
bool askCentralManager(const Seen& seen, Lists& lists) {
    // Every turn asks with a query object of its own: a request left over
    // from a failed turn would add its selection to the next cluster's.
    QwQueryJobs query;
    putRequest(query, seen, lists);
    int count = 0;
    int code = 0;
    Element* first = query.getObjs(QW_CM, nullptr, &count,
                                   &code);
    if (!first && code < 0 && code != query_code::NOTHING) {
        print_receive_error(query.error(), X_option && cluster_name != local_cluster_name,
                            cluster_name.c_str(), activeCM.c_str());
        set_rc(1);
        return false;
    }
    if (seen['s']) {
        // -s with -X: the answer is not listed; only what the exchange said.
        if (!query.error().empty())
            dprintfx(FRAME_ERROR, 1, 176, "%1$s: %2$s.\n", MyName, query.error().c_str());
    } else if (first && count > 0) {
        DisplayJobInfo(&query, first, count, lists.formats, lists.format_count);
    } else {
        dprintfx(0x83, 14, 3, "%1$s: There is currently no job status to report.\n", MyName);
    }
    query.freeObjs();
    return true;
}

// The configuration's data, and the central manager to ask: the one its
// file in the log directory names, else the configured one.
void readConfiguration(QwCluster* local) {
    if (!ApiProcess::theConfig) {
        dprintfx(0x83, 1, 16, "%1$s: 7430-023 Could not obtain configuration data.\n", MyName);
        return;
    }
    QwMCluster::configure(*ApiProcess::theConfig);
    OfficialHostname = ApiProcess::theApiProcess->officialHostname();
    // The library asks the one that serves first, as every command does.
    (void)local;
    activeCM = string(ApiTargets::servingCentralManager(ApiProcess::theConfig));
}

// Words of no option in a row are one job list.
void endWords(Lists& lists) {
    if (lists.words.empty()) return;
    std::vector<char*> list;
    for (std::string& w : lists.words) list.push_back(w.data());
    list.push_back(nullptr);
    parseJobList(list.data(), lists);
    lists.words.clear();
}

// The options that only set or add to one of the query's settings.
struct SettingOption {
    char letter;
    int* setting;
    int amount;
    bool assign;  // set to amount rather than add it
};

const SettingOption kSettingOptions[] = {
    {'D', &Cmd_Debug, 1, true},       {'W', &W_option, 1, true},
    {'x', &query_mode, 2, false},     {'d', &listing_kind, 64, false},
    {'s', &query_mode, 4, false},     {'p', &query_mode, 256, false},
    {'b', &query_mode, 128, false},   {'l', &listing_kind, 1, false},
    {'w', &query_mode, 64, true},
};

bool takeSetting(char option) {
    for (const SettingOption& o : kSettingOptions) {
        if (o.letter != option) continue;
        *o.setting = o.assign ? o.amount : *o.setting + o.amount;
        return true;
    }
    return false;
}

struct Refusal {
    int number;
    const char* text;
};

// The list of names after -h, -u, -c or -R: refused with the usage when
// none follows the option.
char** optionList(QwGetOpt& opts, Refusal none) {
    if (!opts.check_valid_optlist()) refuseWithUsage(14, none.number, none.text);
    return opts.list();
}

char** takeStrings(QwGetOpt& opts, int& count, Refusal none, Refusal bad) {
    char** cursor = optionList(opts, none);
    char** list = GetStrings2(&cursor, &count);
    if (count < 1) refuse(14, bad.number, bad.text);
    return list;
}

void takeFormats(QwGetOpt& opts, char option, Lists& lists) {
    listing_kind += option == 'r' ? 8 : 4;
    char** cursor = opts.list();
    const int ok = GetUserFormatList(&cursor, lists.formats, 64, &lists.format_count);
    if (ok == -1 || lists.format_count < 1)
        refuse(14, 331,
               "%1$s: 7430-271 An error was detected while processing the parameters "
               "of the -r or -f option.\n");
}

void takeHosts(QwGetOpt& opts, Lists& lists) {
    char** words = optionList(opts, {317,
                                     "%1$s: 7430-250 No hostlist was specified. A hostlist is "
                                     "required with the -h option.\n"});
    // The names as typed too, for -X: each cluster canonicalises its own.
    lists.typed_hosts.clear();
    for (char** p = words; p && *p; ++p) lists.typed_hosts.push_back(*p);
    char** cursor = words;
    free_word_list(lists.hosts);
    lists.hosts = GetHosts2(&cursor, &lists.host_count);
    if (lists.host_count < 1)
        refuse(14, 322,
               "%1$s: 7430-262 Encountered one or more errors while processing the "
               "list of host names.\n");
}

const Refusal k631 = {631,
                      "%1$s: 7430-252 Encountered one or more errors while processing the "
                      "list of reservation IDs.\n"};

// Each reservation id completed to host.rid.r.
void takeReservations(QwGetOpt& opts, Lists& lists) {
    lists.reservations = takeStrings(opts, lists.reservation_count,
                                     {630,
                                      "%1$s: 7430-249 No reservation list was specified. A "
                                      "reservation list is required with the -R option.\n"},
                                     k631);
    for (int i = 0; i < lists.reservation_count; ++i) {
        if (Cmd_Debug) dprintfx(3, "relist[%d]=%s ", i, lists.reservations[i]);
        string rid(lists.reservations[i]);
        if (formFullRid(rid) < 0) refuse(14, k631.number, k631.text);
        free(lists.reservations[i]);
        lists.reservations[i] = strdup(rid.c_str());
        if (!lists.reservations[i]) OutOfMemory();
        if (Cmd_Debug) dprintfx(3, "%s\n", lists.reservations[i]);
    }
}

void takeClusters(QwGetOpt& opts, QwCluster* local) {
    X_option = 1;
    char** cursor = opts.list();
    if (opts.check_valid_optlist()) GetClusters(&cursor, local, cluster_list);
    QwMCluster* own = ApiProcess::theConfig ? QwMCluster::getMCluster() : nullptr;
    if (!local || !local->multicluster() || !own) {
        if (own) own->rel_ref(nullptr);
        dprintfx(0x83, 15, 137, "%1$s: No multicluster environment found.\n", MyName);
        command_exit(0);
    }
    own->rel_ref(nullptr);
}

// One option of the command line, once its refusals of those before it
// are past.
void takeOption(QwGetOpt& opts, char letter, char option, QwCluster* local, Lists& lists) {
    if (takeSetting(option)) return;
    switch (option) {
        case 'r':
        case 'f':
            takeFormats(opts, option, lists);
            break;
        case 'h':
            takeHosts(opts, lists);
            break;
        case 'u':
            lists.users = takeStrings(opts, lists.user_count,
                                      {318,
                                       "%1$s: 7430-251 No userlist was specified. A userlist is "
                                       "required with the -u option.\n"},
                                      {323,
                                       "%1$s: 7430-263 Encountered one or more errors while "
                                       "processing the list of user names.\n"});
            break;
        case 'c':
            lists.classes = takeStrings(opts, lists.class_count,
                                        {325,
                                         "%1$s: 7430-265 No class list was specified. A class list "
                                         "is required with the -c option.\n"},
                                        {326,
                                         "%1$s: 7430-266 Encountered one or more errors while "
                                         "processing the list of class names.\n"});
            break;
        case 'R':
            takeReservations(opts, lists);
            break;
        case 'J':
            if (letter == '@') {
                lists.words.push_back(opts.value() ? opts.value() : "");
            } else {
                parseJobList(opts.list(), lists);
            }
            break;
        case 'X':
            takeClusters(opts, local);
            break;
        default:
            break;
    }
}

void parseOptions(int argc, char** argv, QwCluster* local, Seen& seen, Lists& lists) {
    QwGetOpt opts(argc, argv, "DX^j^h^u^c^xdspblr!%f!%wR^W");
    char letter = 0;
    while (opts.next(&letter) == 0) {
        if (letter == '@' && !lists.words.empty()) {
            lists.words.push_back(opts.value() ? opts.value() : "");
            continue;
        }
        endWords(lists);
        char option = letter == '@' || letter == 'j' ? 'J' : letter;
        if (strchr("DWXJhucRxdspblrfw", option) == nullptr) usage(1);
        checkExclusions(seen, option);
        takeOption(opts, letter, option, local, lists);
        seen.set(option);
    }
    endWords(lists);
}

// The checks of the whole command line, and the query's settings it leaves.
void checkCommandLine(const Seen& seen, Lists& lists) {
    if (X_option && seen['h']) {
        free_word_list(lists.hosts);
        std::vector<char*> typed;
        for (std::string& h : lists.typed_hosts) typed.push_back(h.data());
        typed.push_back(nullptr);
        char** cursor = typed.data();
        lists.hosts = GetHosts(&cursor, 0);
    }
    if (X_option && (seen['x'] || seen['w'])) {
        dprintfx(0x83, 1, 30,
                 "%1$s: 7430-038 The %2$s option and the %3$s option are not compatible.\n", MyName,
                 "-X", "-x or -w");
        command_exit(1);
    }
    if (anyOf(seen, "hucRJ")) query_all_jobs = 0;
    if (seen['d'] && !seen['x']) {
        dprintfx(0x83, 14, 690, "%1$s: 7430-416 The %2$s option must be specified with the %3$s option.\n",
                 MyName, "-d", "-x");
        command_exit(1);
    }
    if (query_mode == 0) query_mode = 1;
    if (listing_kind == 0) listing_kind = query_mode == 4 ? 1 : 2;
    if (seen['h']) {
        Host_List = lists.hosts;
        Host_List_len = lists.host_count;
    }
    if (listing_kind != 1 && listing_kind != 2 && listing_kind != 4 && listing_kind != 8 &&
        listing_kind != 64)
        InternalErrors();
    if (query_mode != 1 && query_mode != 2 && query_mode != 4 && query_mode != 64 &&
        query_mode != 128 && query_mode != 256)
        InternalErrors();
    frame_default(out_printer);
    if (seen['s'] && !seen['J'])
        refuseWithUsage(14, 320, "%1$s: 7430-255 A job list must be specified if the -s option is used.\n");
    if (seen['p'] && !seen['J'])
        refuseWithUsage(14, 341,
                        "%1$s: 7430-276 A list of job names or step names must be specified when "
                        "the -p option is specified.\n");
    if (seen['J'] && seen['h'] && !seen['s'] && !seen['w'])
        refuseWithUsage(14, 337,
                        "%1$s: 7430-277 The -h option is compatible with a job list only when the "
                        "-s option is also specified.\n");
    if (seen['w'] && seen['h']) {
        const char* k278 =
            "%1$s: 7430-278 A step id must be specified when the -w and -h options are "
            "specified.\n";
        if (!seen['J']) refuseWithUsage(14, 451, k278);
        if (lists.host_count > 1)
            refuseWithUsage(14, 452, "%1$s: 7430-279 The -w option only supports a single hostname.\n");
        if (lists.job_count > 0) refuseWithUsage(14, 451, k278);
        if (lists.step_count > 1)
            refuseWithUsage(14, 453,
                            "%1$s: 7430-280 The combination of -w and -h only supports a single "
                            "step id.\n");
    }
}

// The listings of the central manager's answer and the report of -s are
// built; the others say so rather than print something else.
void refuseUnbuiltListing(const Seen& seen) {
    const bool built = seen['s'] || query_mode == 64 ||
                       (listing_kind == 1 && (query_mode == 1 || query_mode == 2)) ||
                       (listing_kind == 2 && query_mode == 2) ||
                       (listing_kind == 64 && query_mode == 2) ||
                       (listing_kind == 2 && (query_mode == 1 || query_mode == 128 ||
                                              query_mode == 256)) ||
                       ((listing_kind == 4 || listing_kind == 8) && query_mode == 1);
    if (!built) {
        dprintfx(0x83, 202, 2, "%1$s: This listing is not available in this release.\n", MyName);
        command_exit(1);
    }
}

// -s without -X: the report of why the listed steps wait. It ends the command.
[[noreturn]] void reportAnalysis(const Seen& seen, Lists& lists) {
    if (lists.job_count < 1 && lists.step_count < 1)
        refuseWithUsage(14, 581,
                        "%1$s: 7430-424 A list of job names or step names must be specified "
                        "when the -s option is specified.\n");
    if (seen['h'] && lists.host_count < 1)
        refuse(14, 322,
               "%1$s: 7430-262 Encountered one or more errors while processing the list of "
               "host names.\n");
    // Without a configuration there is no central manager to ask.
    if (!ApiProcess::theConfig) command_exit(1);
    Process_QWQDS_Query(lists.jobs, lists.job_count, lists.steps, lists.step_count,
                        seen['l'] ? 1 : 0);
    command_exit(0);
}

// -w: the workload manager's statistics of the running steps, from the
// startds of their machines; one host and one step with -h, else the steps
// of the jobs the central manager answers for the list (or all).
void reportStatistics(Lists& lists) {
    QwCluster* local = localCluster();
    if (!local || !local->enforce_resource_usage()) {
        dprintfx(3, "%s: Consumable resources are not being enforced for this cluster.\n",
                 MyName);
        return;
    }
    if ((lists.job_count > 0 || lists.step_count > 0) && Host_List_len > 0) {
        ProcessRxqStat(lists.hosts, lists.steps);
        return;
    }
    QwQueryJobs query;
    if (lists.job_count > 0 || lists.step_count > 0) {
        if (lists.step_count > 0) query.setRequest(QueryParms::BY_STEPS, lists.steps, nullptr, 0);
        if (lists.job_count > 0) query.setRequest(QueryParms::BY_JOBS, lists.jobs, nullptr, 0);
    } else {
        query.setRequest(QueryParms::ALL, nullptr, nullptr, 0);
    }
    ProcessJobsForRxqStat(&query);
}

// Each cluster's turn: its title line under -X, then its central manager's
// answer.
void queryClusters(const Seen& seen, Lists& lists) {
    ClusterLoop loop(cluster_list);
    while (loop.next()) {
        init_default_disp_recs();
        first_trip = 1;
        if (loop.named()) {
            cluster_name = loop.cluster();
            dprintfx(0x83, 1, 135, "===== Cluster %1$s =====\n\n", cluster_name.c_str());
            if (seen['s']) query_mode = 1;
        }
        // Whether the cluster asked is the scale-across main cluster: a
        // named one by its record, the own cluster (unnamed, or named) by
        // the own record.
        query_main = 0;
        if (QwMCluster* own = QwMCluster::getMCluster()) {
            if (!loop.named() || cluster_name == own->name()) {
                query_main = own->flagIsSet(QwMCluster::MAIN) ? 1 : 0;
            } else if (QwMCluster* remote = own->getRemoteCluster(cluster_name.c_str())) {
                query_main = remote->flagIsSet(QwMCluster::MAIN) ? 1 : 0;
                remote->rel_ref(nullptr);
            }
            own->rel_ref(nullptr);
        }
        if (query_mode == 2) {
            askSchedds(seen, lists);
            break;
        }
        if (query_mode == 64) {
            reportStatistics(lists);
            break;
        }
        bool answered = askCentralManager(seen, lists);
        ClearQueryStatusLines();
        if (answered && loop.more()) dprintfx(3, "\n\n");
    }
}

}  // namespace

int qwq_main(int argc, char** argv) {
    frame_start("qwq", FRAME_SEVERE_PRINTER);
    if (NLS_CommandLineCheck(argc, argv, MyName)) frame_not_ascii(1);
    frame_help_ends(argc, argv, usage, extended_usage);
    ApiProcess::create(1);
    QwCluster* local = localCluster();
    readConfiguration(local);

    Seen seen;
    Lists lists;
    parseOptions(argc, argv, local, seen, lists);
    checkCommandLine(seen, lists);
    if (local && local->multicluster()) {
        if (QwMCluster* own = QwMCluster::getMCluster()) {
            local_cluster_name = own->name();
            cluster_name = own->name();
            own->rel_ref(nullptr);
        }
    }
    refuseUnbuiltListing(seen);
    if (seen['s'] && !X_option) reportAnalysis(seen, lists);
    if (seen['p'] && lists.job_count < 1 && lists.step_count < 1)
        refuseWithUsage(14, 341,
                        "%1$s: 7430-276 A list of job names or step names must be specified when "
                        "the -p option is specified.\n");
    if (seen['x']) schedd_query = 1;
    // Without a configuration there is no central manager to ask.
    if (!ApiProcess::theConfig) command_exit(1);

    queryClusters(seen, lists);
    free_word_list(lists.jobs);
    free_word_list(lists.steps);
    free_word_list(lists.users);
    free_word_list(lists.classes);
    free_word_list(lists.reservations);
    free_word_list(lists.hosts);
    command_exit(get_rc());
}
