/*
 * Runs the qwclass command: the main function at the end reads the options, builds the class
 * selection and the cluster list, then makes one query per cluster and hands it to
 * DisplayClassInformation. That function walks the returned classes and either prints each as a
 * long block at once or keeps it as a row until the table can be printed. Flags seen on the walk
 * fill three name lists, from which the slot-limit notes are printed after the listing. Options,
 * selection, column records and name lists are module-level variables, so the records are set up
 * afresh for each cluster and the lists emptied after its notes.
 */
#include "commands/lib/status/Class.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "api/ApiProcess.h"
#include "api/QwApi.h"
#include "api/QwGetOpt.h"
#include "api/TextFormats.h"
#include "commands/lib/frame/ArgumentLists.h"
#include "commands/lib/frame/ClusterLoop.h"
#include "commands/lib/frame/CommandFrame.h"
#include "config/ConfigStanza.h"
#include "config/ConfigTypes.h"
#include "config/QwCluster.h"
#include "config/QwConfig.h"
#include "log/Log.h"
#include "model/QwMCluster.h"

namespace qwclass {

int Verbose = 0;
int W_option = 0;
int Cmd_Debug = 0;
char** Selected_Classes = nullptr;
Vector<string> classes_with_freevalue_limited_by_max_starters(0, 5);
Vector<string> classes_with_maxvalue_limited_by_max_starters(0, 5);
Vector<string> classes_with_freevalue_limited_by_max_jobs(0, 5);
DISPLAY_RECORD dispRecs[13];

namespace {

constexpr const char* kUsage =
    "%1$s: Usage: qwclass [-?] [-H] [-v] [-W] [-l] [-X {cluster_list | all}] [-c classlist | "
    "classlist]\n";

constexpr const char* kHelp =
    "%1$s: Usage: qwclass [-?] [-H] [-v] [-W] [-l] [-X {cluster_list | all}] [-c classlist | "
    "classlist]\n\n\t        Options:\n\n\t        -?  Provides a short usage message.\n\n\t      "
    "  -H  Provides extended help information.\n\n\t        -v  Outputs the name of the command, "
    "release number, service level,\n\t        service level date, and operating system used to "
    "build the command.\n\n\t        -W  Specifies that the width of columns in tabular output "
    "will be\n\t        increased to fit widest entry.\n\n\t        -l  Specifies that a long "
    "listing be generated for each class for\n\t        which status is requested. If -l is not "
    "specified, then the standard\n\t        listing is generated.\n\n\t        -X  {cluster_list "
    "| all}\n\n\t        List of clusters (or all) where qwclass is to be executed.\n\n\t        "
    "-c  classlist | classlist\n\n\t        Is a blank-delimited list of classes for which you "
    "are requesting\n\t        status. If no classlist is specified, all classes are "
    "queried.\n\n\t        The -c classlist flag is used to distinguish a classlist when\n\t     "
    "   specified in combination with the -X flag.\n\n";

constexpr const char* kDashes =
    "--------------------------------------------------------------------------------\n";

// One row of the standard listing, kept until the table is printed.
struct CLASS_STD_RECORD {
    // name, comment and restart come from textOf, may be null and belong to the row: whoever drops
    // the row frees the three texts first, then deletes the record.
    char* name;
    int64_t job_cpu;
    int64_t proc_cpu;
    int free;
    int max;
    char* comment;
    char* restart;
};

// Never returns, so callers need no break or return after it. Status 0 serves -?, status 1 a wrong
// command line.
[[noreturn]] void usage(int status) {
    dprintfx(0x83, 7, 1, kUsage, MyName);
    command_exit(status);
}

void printRow(const std::string& line) {
    dprintfx(0x83, 7, 11, "%1$s\n", line.c_str());
}

// Negative limits are undefined and anything from 2147483647 up is unlimited; 2147483646 is the
// largest value still formatted as a time.
std::string cpuText(int64_t limit) {
    if (limit < 0) return "undefined";
    if (limit > 2147483646) return "unlimited";
    string out;
    return AbbreviatedTimeFormat(out, limit).str();
}

// A negative count shows as 0. Without -W, 10000 becomes "9999+", which just fills the default
// slot column of 5 characters; with -W the full number is given, since the column can grow.
std::string slotText(int count) {
    if (count < 0) return "0";
    if (count > 9999 && !W_option) return "9999+";
    return std::to_string(count);
}

// The unqualified string is the project's own text type, which the formatting calls fill; str()
// turns it into the std::string used for building rows. A nonzero right asks for right alignment.
std::string column(DISPLAY_RECORD* rec, const std::string& value, int right) {
    string out;
    print_with_width(out, rec, value.c_str(), right);
    return out.str();
}

void printHeading() {
    // Mode 8 of FormatClassShortRecord may have widened columns 0-5. The second heading line
    // (records 7-12) takes over those widths first, so that it stays in line with the rows.
    for (int i = 0; i < 6; ++i) dispRecs[7 + i].width = dispRecs[i].width;
    auto line = [](int first) {
        std::string out;
        for (int i = 0; i < 6; ++i) {
            DISPLAY_RECORD* rec = &dispRecs[first + i];
            // The heading comes from the message catalogue, with rec->heading as the fallback, so
            // its length can differ from the built-in text; the record is resized to it before the
            // text is laid out.
            const char* text = qw_catgets(rec->set, rec->number, rec->heading);
            resize_disp_rec(rec, text);
            // Columns 1 to 4, the two CPU limits and the two slot counts, are right-aligned like
            // their values in the rows; name and description are left to the other alignment.
            out += (i ? " " : "") + column(rec, text, i >= 1 && i <= 4 ? 1 : 0);
        }
        printRow(out);
    };
    line(0);
    line(7);
    const char* unit = qw_catgets(7, 75, "-");
    std::string dashes;
    // The separators are built last, from records 0-5, after line(0) has resized them to their
    // headings.
    for (int i = 0; i < 6; ++i) {
        string part;
        print_separator(part, &dispRecs[i], unit);
        dashes += (i ? " " : "") + part.str();
    }
    printRow(dashes);
}

// "\"a\", \"b\"" of the names.
std::string quotedList(const std::vector<std::string>& names) {
    std::string out;
    for (const std::string& n : names) out += (out.empty() ? "\"" : ", \"") + n + "\"";
    return out;
}

// One kind of note: the list of class names it is about, and the message number and fallback text
// for exactly one name and for several.
struct NoteKind {
    Vector<string>* names;
    int one;
    const char* oneText;
    int several;
    const char* severalText;
};

// The order here is the order in which the notes are printed. Both DisplayConstrained functions
// build their lists by walking this table, and printNotes pairs lists[k] with kinds[k], so a new
// kind needs adding only here.
std::vector<NoteKind> noteKinds() {
    return {
        {&classes_with_maxvalue_limited_by_max_starters, 56,
         "\"Maximum Slots\" value of the class %1$s is constrained by the MAX_STARTERS limit(s).\n",
         55,
         "\"Maximum Slots\" values of the classes %1$s are constrained by the MAX_STARTERS "
         "limit(s).\n"},
        {&classes_with_freevalue_limited_by_max_starters, 58,
         "\"Free Slots\" value of the class %1$s is constrained by the MAX_STARTERS limit(s).\n", 57,
         "\"Free Slots\" values of the classes %1$s are constrained by the MAX_STARTERS "
         "limit(s).\n"},
        {&classes_with_freevalue_limited_by_max_jobs, 60,
         "\"Free Slots\" value of the class %1$s is constrained by the MAXJOBS limit.\n", 59,
         "\"Free Slots\" values of the classes %1$s are constrained by the MAXJOBS limit(s).\n"},
    };
}

// Expects one list per entry of noteKinds, in the same order. Kinds with an empty list are
// skipped, and the dashed line is printed once, before the first note, so a listing without
// constrained classes ends without it.
void printNotes(const std::vector<std::vector<std::string>>& lists) {
    bool first = true;
    std::vector<NoteKind> kinds = noteKinds();
    for (size_t k = 0; k < kinds.size(); ++k) {
        const std::vector<std::string>& names = lists[k];
        if (names.empty()) continue;
        if (first) dprintfx(0x83, 14, 366, kDashes);
        first = false;
        const NoteKind& kind = kinds[k];
        if (names.size() == 1)
            dprintfx(0x83, 7, kind.one, kind.oneText, quotedList(names).c_str());
        else
            dprintfx(0x83, 7, kind.several, kind.severalText, quotedList(names).c_str());
    }
}

// Answers null when the class has no such text or the call fails. The caller owns the text and
// releases it with free().
char* textOf(Element* c, int spec) {
    char* text = nullptr;
    if (qw_get_data(c, spec, &text) != 0) return nullptr;
    return text;
}

// The classes asked for that the answer did not list: each said, and the
// command ends with 1.
void reportUnlisted(const std::set<std::string>& listed) {
    // Without a selection Selected_Classes is null and the loop does nothing. Names are compared
    // exactly, including case.
    for (char** p = Selected_Classes; p && *p; ++p) {
        if (listed.count(*p)) continue;
        // A class of the configuration that no machine offers is listed by
        // no central manager: the user is told which of the two it is.
        ConfigStanza* st = ApiProcess::theConfig && strcmp(*p, "default") != 0
                               ? ApiProcess::theConfig->stanza(*p, config_type::CLASS)
                               : nullptr;
        // Only the existence of the stanza matters, so the reference is given back at once. The
        // name "default" is not looked up and therefore gets the second message.
        if (st) {
            st->rel_ref("qwclass");
            dprintfx(0x83, 7, 92,
                     "%1$s: 7430-632 No machine of the cluster offers the class %2$s: it is a "
                     "class of the configuration, but its steps cannot run until a machine's "
                     "startd names it among its classes.\n",
                     MyName, *p);
        } else {
            dprintfx(0x83, 7, 91, "%1$s: 7430-631 The central manager has no class named %2$s.\n",
                     MyName, *p);
        }
        set_rc(1);
    }
}

// Runs the query of the current target, prints the listing and the notes.
void DisplayClassInformation(QwQuery* query) {
    int count = 0;
    int code = 0;
    Element* first = qw_get_objs(query, QW_CM, nullptr, &count, &code);
    // A null first object has two meanings: with the code NOTHING the query was answered but holds
    // no class, which is handled further down; any other code is a failure.
    if (!first && code != query_code::NOTHING) {
        const char* list = getenv("QW_CLUSTER_LIST");
        if (code == -17) {
            dprintfx(0x83, 1, 158,
                     "%1$s: 7430-716 You are not authorized to issue the %2$s command.\n", MyName,
                     MyName);
            command_exit(1);
        }
        // With a cluster list in the environment, a cluster that cannot be reached only sets the
        // exit code and returns, so the loop in qwclass_main can go on to the next one. Without a
        // list the command ends here.
        if (list && *list) {
            if (!query->error().empty()) dprintfx(3, "%s\n", query->error().c_str());
            dprintfx(3, "%1$s: Failed to connect to Quernwright in %2$s.\n", "qwclass", list);
            set_rc(1);
            return;
        }
        if (!query->error().empty()) dprintfx(3, "%s\n", query->error().c_str());
        dprintfx(0x83, 1, 33, "%1$s: 7430-041 Failed to connect to Quernwright.\n", MyName);
        command_exit(1);
    }
    // No class: the command ends here, also in the middle of a -X run.
    if (!first) {
        // With an empty set each class asked for counts as unlisted, so a selection ends with 1,
        // while a query for all classes keeps the code that earlier clusters left.
        reportUnlisted({});
        command_exit(get_rc());
    }
    // Holds its own copies of the names, because it is still read after the texts and the query's
    // objects have been released.
    std::set<std::string> listed;
    std::vector<CLASS_STD_RECORD*> rows;
    for (Element* c = first; c; c = qw_next_obj(query)) {
        char* name = textOf(c, 3700);
        // The numbers start at 0 because the results of the calls below are not checked: a value
        // that is not delivered prints as 0, and missing flags put the class in no note.
        int flags = 0, freeSlots = 0, max = 0;
        int64_t jobCpu = 0, procCpu = 0;
        qw_get_data(c, 3737, &flags);
        qw_get_data(c, 3720, &jobCpu);
        qw_get_data(c, 3722, &procCpu);
        qw_get_data(c, 3735, &freeSlots);
        qw_get_data(c, 3736, &max);
        char* comment = textOf(c, 3714);
        char* restart = textOf(c, 3769);
        string className(name ? name : "");
        listed.insert(className.str());
        // The bits are independent: flags of 5 (0x1 and 0x4) put the class into both free-slot
        // lists. This comes before the Verbose branch because the notes follow the long listing
        // too.
        if (flags & 0x1) classes_with_freevalue_limited_by_max_starters.insert(className);
        if (flags & 0x2) classes_with_maxvalue_limited_by_max_starters.insert(className);
        if (flags & 0x4) classes_with_freevalue_limited_by_max_jobs.insert(className);
        // The long block reads its data from the element again, so the three texts fetched here
        // are freed unused and no row is kept.
        if (Verbose) {
            DisplayClassLong(c);
            free(name);
            free(comment);
            free(restart);
            continue;
        }
        rows.push_back(new CLASS_STD_RECORD{name, jobCpu, procCpu, freeSlots, max, comment, restart});
        // Under -W this first pass only measures: mode 8 widens the columns to the row's texts and
        // its empty answer is dropped. The rows wait in the vector because the heading can be
        // printed only when the widest entry is known.
        if (W_option)
            FormatClassShortRecord(8, name, jobCpu, procCpu, freeSlots, max, RemoveQuotes(comment),
                                   restart);
    }
    if (!rows.empty()) {
        printHeading();
        for (CLASS_STD_RECORD* r : rows) {
            // Any mode other than 8 lays out the row. The texts are freed only after the finished
            // line has been printed.
            printRow(FormatClassShortRecord(4, r->name, r->job_cpu, r->proc_cpu, r->free, r->max,
                                            RemoveQuotes(r->comment), r->restart));
            free(r->name);
            free(r->comment);
            free(r->restart);
            delete r;
        }
    }
    if (Selected_Classes)
        DisplayConstrainedClassListInfo();
    else
        DisplayConstrainedGlobalInfo();
    // Emptied for each cluster; otherwise the classes constrained in one cluster would be named
    // again in the notes of the next.
    classes_with_freevalue_limited_by_max_starters.clear();
    classes_with_maxvalue_limited_by_max_starters.clear();
    classes_with_freevalue_limited_by_max_jobs.clear();
    qw_free_objs(query);
    reportUnlisted(listed);
}

// Only reports the problem and lets the command go on, so code after it must still check theConfig
// for null.
void noConfiguration() {
    if (!ApiProcess::theConfig)
        dprintfx(0x83, 1, 16, "%1$s: 7430-023 Could not obtain configuration data.\n", MyName);
}

}  // namespace

// Must run before each listing: it brings widths that an earlier cluster widened back to their
// defaults. The numbers are the message set, the message number and the width. Record 6 holds the
// restart text, which has no heading and starts at width 0.
void init_default_disp_recs() {
    set_disp_rec(&dispRecs[0], "Name", 7, 64, 15);
    set_disp_rec(&dispRecs[1], "MaxJobCPU", 7, 65, 14);
    set_disp_rec(&dispRecs[2], "MaxProcCPU", 7, 67, 14);
    set_disp_rec(&dispRecs[3], "Free", 7, 69, 5);
    set_disp_rec(&dispRecs[4], "Max", 7, 71, 5);
    set_disp_rec(&dispRecs[5], "Description", 7, 73, -21);
    set_disp_rec(&dispRecs[6], nullptr, 0, 0, 0);
    set_disp_rec(&dispRecs[7], " ", 7, 74, 15);
    set_disp_rec(&dispRecs[8], "d+hh:mm:ss", 7, 66, 14);
    set_disp_rec(&dispRecs[9], "d+hh:mm:ss", 7, 68, 14);
    set_disp_rec(&dispRecs[10], "Slots", 7, 70, 5);
    set_disp_rec(&dispRecs[11], "Slots", 7, 72, 5);
    set_disp_rec(&dispRecs[12], " ", 7, 74, -21);
}

std::string FormatClassShortRecord(int mode, const char* name, int64_t job_cpu, int64_t proc_cpu,
                                   int free, int max, const char* description,
                                   const char* restart) {
    // Null texts are treated as empty, so rows of classes without a name, comment or restart text
    // can be laid out as well.
    std::string shown = name ? name : "";
    // The star is added before the cut, so it counts toward the 15 characters of the name column.
    if (shown == "data_stage") shown = "*" + shown;
    // A name of 16 characters or more keeps its first 14 and ends in "-", which makes exactly 15;
    // one of 15 stays whole. The description below follows the same pattern with a limit of 256.
    // With -W nothing is cut.
    if (!W_option && shown.size() > 15) shown = shown.substr(0, 14) + "-";
    std::string text = description ? description : "";
    if (!W_option && text.size() > 256) text = text.substr(0, 255) + "-";
    const std::string freeText = slotText(free);
    const std::string maxText = slotText(max);
    const std::string restartText = restart ? restart : "";
    // Measures the same shortened and starred texts that the print pass will show, so the widths
    // match. The two CPU columns, records 1 and 2, are not resized here.
    if (mode == 8) {
        resize_disp_rec(&dispRecs[0], shown.c_str());
        resize_disp_rec(&dispRecs[3], freeText.c_str());
        resize_disp_rec(&dispRecs[4], maxText.c_str());
        resize_disp_rec(&dispRecs[5], text.c_str());
        resize_disp_rec(&dispRecs[6], restartText.c_str());
        return "";
    }
    return column(&dispRecs[0], shown, 0) + " " + column(&dispRecs[1], cpuText(job_cpu), 1) + " " +
           column(&dispRecs[2], cpuText(proc_cpu), 1) + " " + column(&dispRecs[3], freeText, 1) +
           " " + column(&dispRecs[4], maxText, 1) + " " + column(&dispRecs[5], text, 0) + " " +
           column(&dispRecs[6], restartText, 0);
}

const char* RemoveQuotes(const char* text) {
    // One buffer serves all calls, so a result from it holds only until the next call and has to
    // be used or copied before then.
    static std::string buffer;
    buffer.clear();
    if (!text) return buffer.c_str();
    buffer = text;
    // Text without a leading quote is returned as the caller's own pointer, not from the buffer,
    // and lives only as long as the argument. A trailing quote is removed only when there was a
    // leading one: "a" in quotes gives a, while a" stays as it is.
    if (buffer.empty() || buffer[0] != '"') return text;
    buffer.erase(0, 1);
    if (!buffer.empty() && buffer.back() == '"') buffer.pop_back();
    return buffer.c_str();
}

const char* strings_to_string(char** list) {
    // Shared by all calls like the buffer in RemoveQuotes; the list "a", "b" gives "a b " with the
    // final blank, and the next call overwrites it.
    static std::string buffer;
    buffer.clear();
    for (char** p = list; p && *p; ++p) buffer += std::string(*p) + " ";
    return buffer.c_str();
}

char* pad_class_user_name(const char* user, int width) {
    std::string text = std::string("User ") + (user ? user : "");
    // With width 24, the user bob gives "User bob", 8 characters, behind 16 blanks. A longer text
    // loses its end, so the result is exactly width characters for any width from 0 up.
    if (static_cast<int>(text.size()) < width)
        text = std::string(static_cast<size_t>(width) - text.size(), ' ') + text;
    else
        text.resize(static_cast<size_t>(width));
    // The copy is made with strdup, so it is released with free(), not delete.
    char* copy = strdup(text.c_str());
    if (!copy) OutOfMemory();
    return copy;
}

void DisplayConstrainedGlobalInfo() {
    std::vector<std::vector<std::string>> lists;
    for (const NoteKind& k : noteKinds()) {
        std::vector<std::string> names;
        // Names appear in the order the lists hold them, without regard to a selection.
        for (int i = 0; i < k.names->size(); ++i) names.push_back((*k.names)[i].str());
        lists.push_back(names);
    }
    printNotes(lists);
}

void DisplayConstrainedClassListInfo() {
    std::vector<std::vector<std::string>> lists;
    for (const NoteKind& k : noteKinds()) {
        std::vector<std::string> names;
        // Walks the selection on the outside, so the notes name the classes in the order they were
        // asked for; the break keeps each word from adding more than one name.
        for (char** p = Selected_Classes; p && *p; ++p)
            for (int i = 0; i < k.names->size(); ++i)
                if ((*k.names)[i] == *p) {
                    names.push_back(*p);
                    break;
                }
        lists.push_back(names);
    }
    printNotes(lists);
}

}  // namespace qwclass

using namespace qwclass;

int qwclass_main(int argc, char** argv) {
    frame_start("qwclass", 0);
    if (NLS_CommandLineCheck(argc, argv, MyName)) frame_not_ascii(1);
    QwGetOpt opts(argc, argv, "?HvlDc^X^W");
    bool cGiven = false;
    bool xGiven = false;
    int wordGroups = 0;
    bool inWords = false;
    std::vector<std::string> words;
    SimpleVector<string> clusters;
    char letter = 0;
    while (opts.next(&letter) == 0) {
        // '@' marks a plain word. Words in a row form one group, and a second group is a usage
        // error: "a b -l" is accepted, "a -l b" is not. Words that follow -c do not join the
        // selection.
        if (letter == '@') {
            if (!inWords && ++wordGroups > 1) usage(1);
            inWords = true;
            if (!cGiven) words.push_back(opts.value() ? opts.value() : "");
            continue;
        }
        inWords = false;
        switch (letter) {
            case '?':
                // No break is needed after usage, which does not return; -H and -v likewise rely
                // on command_exit ending the process.
                usage(0);
            case 'H':
                dprintfx(0x83, 7, 2, kHelp, MyName);
                command_exit(0);
            case 'v':
                print_version_line(MyName);
                command_exit(0);
            case 'W':
                W_option = 1;
                break;
            case 'l':
                Verbose = 1;
                break;
            case 'D':
                Cmd_Debug = 1;
                break;
            case 'c':
                if (opts.check_valid_optlist()) {
                    // A valid list given with -c replaces plain words collected earlier instead of
                    // adding to them.
                    words.clear();
                    for (char** p = opts.list(); p && *p; ++p) words.push_back(*p);
                }
                cGiven = true;
                break;
            case 'X': {
                xGiven = true;
                // The configuration is needed right here to resolve the cluster names, so the API
                // process is created during option reading; the later creation is skipped when -X
                // was given.
                ApiProcess::create(1);
                noConfiguration();
                QwCluster* local = ApiProcess::theConfig ? ApiProcess::theConfig->cluster() : nullptr;
                if (ApiProcess::theConfig) QwMCluster::configure(*ApiProcess::theConfig);
                char** cursor = opts.list();
                if (opts.check_valid_optlist()) GetClusters(&cursor, local, clusters);
                RequireMultiCluster(local);
                break;
            }
            default:
                usage(1);
        }
    }
    std::vector<char*> selected;
    if (!words.empty()) {
        // selected points into the strings of words, and Selected_Classes into selected. Neither
        // vector may change or go out of scope while the queries run. The closing null ends each
        // loop over the selection.
        for (std::string& w : words) selected.push_back(w.data());
        selected.push_back(nullptr);
        Selected_Classes = selected.data();
    }
    if (!xGiven) {
        ApiProcess::create(1);
        noConfiguration();
    }
    // A run of -X with no cluster named reports the local cluster under its name.
    string localName;
    if (xGiven && clusters.size() == 0) {
        if (QwMCluster* own = QwMCluster::getMCluster()) {
            // The name is taken before the reference is given back.
            localName = own->name();
            own->rel_ref(nullptr);
        }
        clusters.insert(localName);
    }
    ClusterLoop loop(clusters);
    while (loop.next()) {
        if (loop.named())
            dprintfx(0x83, 202, 3,
                     "=================== Cluster %1$s ====================================\n\n",
                     loop.cluster().c_str());
        std::unique_ptr<QwQuery> query(qw_query(QW_QUERY_CLASSES));
        if (!query) InternalErrors();
        // A selection is passed on with the query, so the answer is already limited to it; without
        // one all classes are requested.
        int rc = Selected_Classes ? qw_set_request(query.get(), QueryParms::BY_CLASSES, Selected_Classes, 0)
                                  : qw_set_request(query.get(), QueryParms::ALL, nullptr, 0);
        if (rc != 0) InternalErrors();
        // Has to come before DisplayClassInformation, which widens these records while it works.
        init_default_disp_recs();
        DisplayClassInformation(query.get());
        if (loop.more()) dprintfx(3, "\n\n");
    }
    // The exit code gathers what the clusters reported through set_rc, so one unreachable cluster
    // or unlisted class is still seen after later clusters succeed.
    command_exit(get_rc());
}
