/*
 * Turns the command line into one modification, a code with an int or a text value, and sends it
 * through qw_modify for a single job step. qwmodify_main scans the options twice: first only to
 * serve -H and -v, before any configuration is needed, then to fill a ModifyRequest, which
 * keyword() builds for -k. A value that fails its check ends the process through usageExit() or
 * invalid() before a request goes out. The target cluster is not an argument of the call: it
 * travels in the environment variable QW_CLUSTER_LIST, set before each request and overwritten
 * after it.
 */
#include "commands/lib/jobcontrol/Qwmodify.h"

#include <strings.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "api/ApiProcess.h"
#include "api/QwApi.h"
#include "commands/lib/frame/ArgumentLists.h"
#include "commands/lib/frame/CommandFrame.h"
#include "commands/lib/jobcontrol/ApiCommand.h"
#include "commands/lib/jobcontrol/JobControl.h"
#include "config/ExprContext.h"
#include "config/QwCluster.h"
#include "config/QwConfig.h"
#include "log/Log.h"
#include "util/SimpleVector.h"

namespace {

// What the command line asks: the modification's code and its value (an
// int or a text, as the code wants).
struct ModifyRequest {
    // An option and its -k keyword share a number: 3 for -W and wclimit_add, 4 for -C and class, 5
    // for -a and account_no, 6 for -p and preemptable, 7 for -s and sysprio. Change both places
    // together.
    int code = 0;
    // Tells qwmodify_main which member to pass on: the address of an int when true, the characters
    // of text when false.
    bool isInt = false;
    int intValue = 0;
    // Owns the characters that the request points at, so the ModifyRequest must outlive the
    // qw_modify calls.
    std::string text;
};

// The option lines of the usage (catalogue set 38).
void modPiece(int number, const char* text) {
    dprintfx(0x83, 38, number, text);
}

void usage() {
    api_usage_start();
    api_piece(42, " [");
    api_piece(65, " -q");
    api_piece(43, " ]");
    api_piece(42, " [");
    modPiece(30, " -X cluster_name");
    api_piece(43, " ]");
    api_piece(44, " {");
    modPiece(14, " -c consumable_cpus");
    api_piece(47, " |");
    modPiece(15, " -m consumable_real_memory");
    api_piece(47, " |");
    modPiece(20, " -W wclimit_add_min");
    api_piece(47, " |");
    modPiece(21, " -C job_class");
    api_piece(47, " |");
    modPiece(22, " -a account_no");
    api_piece(47, " |");
    modPiece(28, " -s q_sysprio");
    api_piece(47, " |");
    modPiece(26, " -p {preempt|nopreempt}");
    api_piece(47, " |");
    modPiece(32, " -k keyword=value");
    api_piece(45, " }");
    dprintfx(3, " jobstep");
    api_piece(45, " }");
    api_newline();
}

// The set is a parameter because the option lines of -p and -k come from set 202, while the
// explanation is taken from set 38 through modPiece().
void item(int set, int optNumber, const char* option, int textNumber, const char* text) {
    dprintfx(0x83, set, optNumber, option);
    api_blank();
    modPiece(textNumber, text);
}

// Only help() reads this list. keyword() compares against names of its own, so an entry added here
// changes the printed text and not what -k accepts.
const char* const kKeywordNames[] = {
    "account_no", "ks_connection", "ks_partition", "ks_rotate", "ks_shape", "ks_size",
    "ks_requirements", "class", "cluster_option", "consumableCpus", "consumableMemory",
    "node_resources", "preemptable", "resources", "sysprio", "wclimit_add", "dstg_resources",
    "wall_clock_limit", "startdate"};

void help() {
    api_help_start(usage);
    item(38, 30, " -X cluster_name", 31,
         "     Indicates that the job step specified by jobstep should be modified\n"
         "     in the remote cluster specified by cluster_name.\n\n");
    item(38, 14, " -c consumable_cpus", 17,
         "     Specifies the consumable cpu value.\n\n"
         "\t        Allows the CPU resource requirement to be reset to the specified value.\n"
         "\t        This value can be any integer equal or greater than zero (0) and should\n"
         "\t        follow the rules for the resources keyword in the job command file.\n\n");
    item(38, 15, " -m consumable_real_memory", 18,
         "     Specifies the consumable real memory value.\n\n"
         "\t        Allows the real memory requirement to be reset to the specified value.\n"
         "\t        No units should be specified, as megabytes (MB) is assumed.\n"
         "\t        This value can be any integer greater than zero (0) and should\n"
         "\t        follow the rules for the resources keyword in the job command file.\n\n");
    item(38, 20, " -W wclimit_add_min", 23,
         "     Specifies the additional time in minutes to add to the wall clock limits.\n\n"
         "\t        Both the hard and soft limits will be increased by the specified value.\n"
         "\t        This value can be any integer greater than 0.\n\n"
         "\t        The increase will only be effective if a limit is originally set and\n"
         "\t        not already exceeded. Please avoid making this modification right before\n"
         "\t        a limit is going to expire. Due to the inter-daemon communication delays,\n"
         "\t        a last minute modification may not succeed, even when it appears to be "
         "successful.\n\n");
    item(38, 21, " -C job_class", 24,
         "     Specifies the job class name.\n\n"
         "\t        Allows the job class name to be reset to the specified value.\n\n");
    item(38, 22, " -a account_no", 25,
         "     Specifies the account number.\n\n"
         "\t        Allows the account number to be reset to the specified value.\n\n");
    item(38, 28, " -s q_sysprio", 29,
         "     For Backfill scheduling only, specifies the system priority.\n\n"
         "Allows the system priority of the step to be modified.\n\n");
    // The usage's lines of -p and -k read otherwise: the help's have numbers of their own.
    item(202, 130, " -p preempt|nopreempt", 27,
         "     For Backfill scheduling only, specifies if the job step is preemptable.\n\n"
         "Allows the job step to be marked as preemptable or non preemptable.\n\n");
    item(202, 131, " -k keyword=value ..", 50,
         "     Allows an arbitrary JCF keyword to be changed.\n\n"
         "     Valid values for 'keyword' are:\n");
    for (const char* k : kKeywordNames) dprintfx(3, "          %s\n", k);
    api_newline();
    modPiece(19,
             " jobstep\n\n"
             "Is the name of a job step to be modified using the form host.jobid.stepid\n"
             "host   : the name of machine to which the job was submitted.\n"
             "The default is the local machine.\n"
             "jobid  : the job ID assigned to the job when it was submitted\n"
             "using the qwsubmit command. jobid is required.\n"
             "stepid : the step ID assigned to the job when it was submitted\n"
             "using the qwsubmit command. stepid is required.\n");
}

// Both passes of qwmodify_main use this string, so they split the words alike: in "-C -H" the -H
// is the value of -C in each pass and does not bring up the help.
constexpr const char* kOptions = "qv?Hc:m:W:C:a:s:X:p:k:";

// Being noreturn, it lets callers such as keyword() and the option switch go on without a value or
// a break after it.
[[noreturn]] void usageExit() {
    usage();
    command_exit(1);
}

// The attribute is the name shown to the user, either the option's own wording or the keyword as
// typed after -k.
[[noreturn]] void invalid(const char* value, const char* attribute) {
    dprintfx(0x83, 1, 32, "%1$s: 7430-040 Invalid input specified: \"%2$s\" is not valid for \"%3$s\".\n",
             MyName, value, attribute);
    api_request_not_sent();
    command_exit(1);
}

// An empty string is refused, and so is a sign. The cast keeps a char with a negative value from
// reaching isdigit, which is undefined for it.
bool digitsOnly(const char* s) {
    if (!*s) return false;
    for (; *s; ++s)
        if (!isdigit(static_cast<unsigned char>(*s))) return false;
    return true;
}

// -s: an optional "-", then digits.
bool positiveMinutes(const char* s) {
    // Nine digits at most, so the largest value is 999999999 and atoi cannot overflow a 32-bit
    // int. Leading zeros count towards the length.
    if (!digitsOnly(s) || strlen(s) > 9) return false;
    // Digits alone still allow "0" or "000", which are refused here.
    return atoi(s) > 0;
}

// Takes "5" and "-5" but not "+5". A lone "-" fails because nothing is left for digitsOnly().
bool sysprioOption(const char* s) {
    return digitsOnly(*s == '-' ? s + 1 : s);
}

// sysprio=: leading white space, one sign, then digits.
bool sysprioKeyword(const char* s) {
    while (isspace(static_cast<unsigned char>(*s))) ++s;
    // Only one sign is skipped: "+5" passes, "+-5" fails in digitsOnly().
    if (*s == '+' || *s == '-') ++s;
    return digitsOnly(s);
}

// A shape of XxYxZ: how many dimensions of positive numbers (0 when not one).
int parseDimension(const char* s) {
    // For "4x4X8" the loop reads 4, 4 and 8, steps over either form of the separator, and returns
    // 3 at the end of the string.
    int dims = 0;
    const char* p = s;
    for (;;) {
        const char* start = p;
        while (isdigit(static_cast<unsigned char>(*p))) ++p;
        // No digits where a number must start catches "x4", "4xx4" and a trailing separator as in
        // "4x". A zero, as in "4x0x4", makes the whole shape invalid too.
        if (p == start || atoi(start) <= 0) return 0;
        ++dims;
        if (*p == '\0') return dims;
        if (*p != 'x' && *p != 'X') return 0;
        ++p;
    }
}

// Splits "keyword=value"; false for a word that is no assignment.
bool get_keyword_value_pair(const char* word, std::string* keyword, std::string* value) {
    // The split is at the first "=", so a value may hold more of them: "a=b=c" gives the keyword
    // "a" and the value "b=c".
    const char* eq = strchr(word, '=');
    // An empty keyword is refused, but an empty value is not: "class=" yields an empty text. The
    // two results are written only on success.
    if (!eq || eq == word) return false;
    *keyword = std::string(word, eq);
    *value = eq + 1;
    return true;
}

// Returns the position of the match, ignoring case, or -1. Callers turn the position into the
// value to send, so the order of the names matters.
int choice(const std::string& v, std::initializer_list<const char*> names) {
    int i = 0;
    for (const char* n : names) {
        if (strcasecmp(v.c_str(), n) == 0) return i;
        ++i;
    }
    return -1;
}

// The Kestrane requirements: an expression about Memory that is a truth value.
bool ksRequirements(const std::string& v) {
    if (strcasestr(v.c_str(), "Memory") == nullptr) return false;
    ExprContext context;
    // Memory gets a value so that an expression naming it can be evaluated at all.
    if (!context.store("Memory = 0")) return false;
    if (!context.store("DUMMY = " + v)) return false;
    // Only the type counts, not the result: "Memory > 512" is false with Memory at 0 and is still
    // accepted, while "Memory + 1" is a number and is refused.
    return context.evaluate("DUMMY").type() == ExprValue::BOOLEAN;
}

// One -k assignment as a request, or the end of the command.
ModifyRequest keyword(const char* word) {
    std::string k, v;
    if (!get_keyword_value_pair(word, &k, &v)) {
        dprintfx(FRAME_ERROR, 1, 145, "%1$s: %2$s is not a valid keyword assignment.\n", MyName, word);
        usageExit();
    }
    ModifyRequest r;
    // Ignores case. The names compared with == below do not go through it and must be typed in
    // lower case.
    auto is = [&k](const char* name) { return strcasecmp(k.c_str(), name) == 0; };
    auto text = [&](int code) {
        r.code = code;
        r.text = v;
    };
    auto number = [&](int code, int value) {
        r.code = code;
        r.isInt = true;
        r.intValue = value;
    };
    if (is("account_no")) {
        text(5);
    } else if (is("class")) {
        text(4);
    } else if (k == "cluster_option") {
        text(16);
    } else if (is("consumableCpus") || is("consumableMemory")) {
        invalid(v.c_str(), k.c_str());
    } else if (is("dstg_resources")) {
        text(17);
    } else if (is("ks_connection")) {
        int c = choice(v, {"torus", "mesh", "prefer_torus"});
        if (c < 0) invalid(v.c_str(), k.c_str());
        // The values differ from the list positions: torus gives 1, mesh 0 and prefer_torus 3.
        number(10, c == 0 ? 1 : c == 1 ? 0 : 3);
    } else if (is("ks_partition")) {
        text(11);
    } else if (is("ks_partition_type")) {
        int c = choice(v, {"HPC", "HTC_SMP", "HTC_DUAL", "HTC_VN", "HTC_LINUX_SMP"});
        if (c < 0) invalid(v.c_str(), k.c_str());
        // Here the list position itself is sent, from 0 for HPC to 4 for HTC_LINUX_SMP, so
        // reordering the names would change the request.
        number(18, c);
    } else if (is("ks_requirements")) {
        if (!ksRequirements(v)) invalid(v.c_str(), k.c_str());
        text(13);
    } else if (is("ks_rotate")) {
        int c = choice(v, {"true", "false"});
        if (c < 0) invalid(v.c_str(), k.c_str());
        number(12, c == 0 ? 1 : 0);
    } else if (is("ks_shape")) {
        // Exactly three dimensions: "4x4" counts 2 and is refused. The shape is only checked here
        // and goes out as the text that was typed.
        if (parseDimension(v.c_str()) != 3) invalid(v.c_str(), k.c_str());
        text(9);
    } else if (is("ks_size")) {
        if (!digitsOnly(v.c_str())) invalid(v.c_str(), k.c_str());
        number(8, atoi(v.c_str()));
    } else if (is("ks_user_list")) {
        text(19);
    } else if (k == "node_resources") {
        text(15);
    } else if (is("preemptable")) {
        int c = choice(v, {"yes", "no"});
        if (c < 0) invalid(v.c_str(), k.c_str());
        number(6, c == 0 ? 1 : 0);
    } else if (k == "resources") {
        text(14);
    } else if (is("startdate")) {
        text(20);
    } else if (is("sysprio")) {
        if (!sysprioKeyword(v.c_str())) invalid(v.c_str(), k.c_str());
        // atoi skips the same leading white space and sign that sysprioKeyword() allows, so " +5"
        // gives 5.
        number(7, atoi(v.c_str()));
    } else if (is("wall_clock_limit")) {
        text(21);
    } else if (is("wclimit_add")) {
        if (!digitsOnly(v.c_str())) invalid(v.c_str(), k.c_str());
        number(3, atoi(v.c_str()));
    } else {
        // An unknown keyword ends without the usage text, unlike a word that has no "=" in it.
        dprintfx(FRAME_ERROR, 1, 145, "%1$s: %2$s is not a valid keyword assignment.\n", MyName, word);
        api_request_not_sent();
        command_exit(1);
    }
    return r;
}

}  // namespace

int qwmodify_main(int argc, char** argv) {
    api_start("qwmodify", FRAME_NULL_PRINTER, argc, argv, usage);
    // -H and -v come before everything else, as in every command (and need no
    // configuration); the pass stops at a letter that is no option.
    opterr = 0;
    for (int c; (c = getopt(argc, argv, kOptions)) != -1 && c != '?';)
        if (c == 'v' || c == 'H') jobcontrol_help(static_cast<char>(c), usage, help);
    optind = 0;  // a full new start of getopt (glibc)
    ApiProcess::create(1);
    // The -X case reads the cluster through theConfig, so this test has to come before the option
    // loop.
    if (!ApiProcess::theConfig) {
        dprintfx(0x83, 1, 16, "%1$s: 7430-023 Could not obtain configuration data.\n", MyName);
        command_exit(1);
    }

    bool quiet = false;
    // Raised once for each accepted modification. another() stops a second one, and the test after
    // the loop stops a line with none.
    int modifications = 0;
    ModifyRequest request;
    SimpleVector<string> clusters;
    // Only one modification a request: a second one is refused where it stands.
    auto another = [&](char letter) {
        if (modifications == 0) return;
        dprintfx(0x83, 1, 31,
                 "%1$s: 7430-039 The -%2$c option is not compatible with any of the following "
                 "options: %3$s.\n",
                 MyName, letter, "-x, -c, -m, -W, -C, -a, -s, -p");
        usageExit();
    };
    opterr = 0;
    for (int c; (c = getopt(argc, argv, kOptions)) != -1;) {
        switch (c) {
            case 'q':
                quiet = true;
                break;
            case 'H':
            case 'v':
                jobcontrol_help(static_cast<char>(c), usage, help);
                break;
            case 'X': {
                // "any" is refused before the multicluster check, so that message comes first
                // whatever the configuration is.
                if (strcmp(optarg, "any") == 0) {
                    dprintfx(FRAME_ERROR, 1, 136,
                             "%1$s: The reserved word \"%2$s\" is not a valid value for -X for "
                             "this command.\n",
                             MyName, optarg);
                    usageExit();
                }
                QwCluster* local = ApiProcess::theConfig->cluster();
                api_multi_cluster_records();
                RequireMultiCluster(local, 1);
                if (strcmp(optarg, "all") == 0) {
                    // GetClusters takes a cursor over a null-terminated word list like argv, so
                    // the single word is wrapped in one.
                    char* words[] = {optarg, nullptr};
                    char** cursor = words;
                    GetClusters(&cursor, local, clusters);
                } else {
                    clusters.insert(string(optarg));
                }
                break;
            }
            case 'c':
            case 'm':
                // The conflict test precedes the value test here and in the other modification
                // cases, so a second modification is reported as a conflict even when its value is
                // bad too.
                another(static_cast<char>(c));
                // No break is needed, since invalid() does not return.
                invalid(optarg, c == 'c' ? "ConsumableCpus" : "ConsumableMemory");
            case 'W':
                another('W');
                // Minutes to add: a whole number above 0.
                if (!positiveMinutes(optarg)) invalid(optarg, "wclimit_add_min");
                // Braces fill the members in the order code, isInt, intValue, text; a member
                // inserted in ModifyRequest would shift them.
                request = ModifyRequest{3, true, atoi(optarg), ""};
                ++modifications;
                break;
            case 'C':
                another('C');
                request = ModifyRequest{4, false, 0, optarg};
                ++modifications;
                break;
            case 'a':
                another('a');
                request = ModifyRequest{5, false, 0, optarg};
                ++modifications;
                break;
            case 's':
                another('s');
                if (!sysprioOption(optarg)) invalid(optarg, "q_sysprio");
                request = ModifyRequest{7, true, atoi(optarg), ""};
                ++modifications;
                break;
            case 'p': {
                another('p');
                // The values match those of the preemptable keyword: preempt is 1 like yes,
                // nopreempt is 0 like no.
                int p = strcasecmp(optarg, "preempt") == 0     ? 1
                        : strcasecmp(optarg, "nopreempt") == 0 ? 0
                                                               : -1;
                if (p < 0) invalid(optarg, "Preemptable");
                request = ModifyRequest{6, true, p, ""};
                ++modifications;
                break;
            }
            case 'k':
                another('k');
                request = keyword(optarg);
                ++modifications;
                break;
            // getopt returns "?" for -? itself, for an unknown letter and for a missing value, so
            // all three end here with the usage.
            default:
                usageExit();
        }
    }
    // Exactly one word may remain after the options, the job step, along with exactly one
    // modification.
    if (argc - optind != 1 || modifications != 1) usageExit();

    // The request holds a pointer to this copy, which must stay in scope for every turn of the
    // loop below.
    int value = request.intValue;
    // The value goes as an untyped pointer, so isInt must agree with what the code stands for:
    // nothing after this point can tell an int from a text.
    QW_MODIFY_PARAM mod{request.code,
                        request.isInt ? static_cast<void*>(&value)
                                      : static_cast<void*>(const_cast<char*>(request.text.c_str()))};
    QW_MODIFY_PARAM* mods[] = {&mod, nullptr};
    char* steps[] = {argv[optind], nullptr};
    // One request, or one per named cluster in order; the first failure ends the run.
    const int turns = clusters.size() > 0 ? clusters.size() : 1;
    for (int i = 0; i < turns; ++i) {
        if (clusters.size() > 0)
            setenv("QW_CLUSTER_LIST", clusters[i].c_str(), 1);
        QwError* error = nullptr;
        int rc = qw_modify(410, &error, mods, steps);
        // Overwritten before the result is handled, so the cluster's name does not stay in the
        // environment on any path that follows.
        if (clusters.size() > 0) setenv("QW_CLUSTER_LIST", "", 1);
        if (rc == 0) {
            if (!quiet) api_request_sent();
        } else if (rc == -29) {
            // -29 counts as sent: the message and the error are both printed, even with -q, and
            // the loop goes on to the next cluster.
            api_request_sent();
            qw_error(&error, 1);
        } else {
            qw_error(&error, 1);
            // Deleted here because command_exit does not come back to the delete at the end of the
            // loop. Clusters served in earlier turns keep their modification.
            delete error;
            api_request_failed();
            command_exit(1);
        }
        delete error;
    }
    command_exit(0);
}
