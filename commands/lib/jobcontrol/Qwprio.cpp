/*
 * Changes the user priority of jobs and steps, either to an absolute value (-p) or by a signed
 * amount (+N or -N). readLine() walks argv by hand, because a word such as -5 is a value and not
 * an option letter, and gathers the result in a PrioLine. qwprio_main splits the ids into a step
 * list and a job list, packs them with the priority into QwPrioParms, and sends that to the
 * central manager or to the cluster of -X. jobcontrol_finish gets the result together with the
 * message functions defined here.
 */
#include "commands/lib/jobcontrol/Qwprio.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>

#include "api/JobControlCommand.h"
#include "api/JobControlParms.h"
#include "api/QwQuery.h"
#include "base/CString.h"
#include "commands/lib/frame/ArgumentLists.h"
#include "commands/lib/frame/CommandFrame.h"
#include "commands/lib/jobcontrol/JobControl.h"
#include "commands/lib/jobcontrol/JobControlHelp.h"
#include "log/Log.h"

namespace {

void usage() {
    dprintfx(0x83, 13, 1,
             "%1$s: Usage: qwprio { -? | -H | -v | [-q] [-X <cluster_name>] [+<integer> | "
             "-<integer> | -p <priority>] <joblist> }\n",
             MyName);
}

void help() {
    dprintfx(0x83, 13, 2,
             "%1$s: Usage: qwprio { -? | -H | -v | [-q] [-X <cluster_name>] [+<integer> | "
             "-<integer> | -p <priority>] <joblist> }\n"
             "\n"
             JOBCONTROL_HELP_OPTIONS
             "\n"
             " -q  Specifies quiet mode: print no messages other than error\n"
             "     messages.\n"
             "\n"
             " -X cluster_name\n"
             "\n"
             "     Indicates that the user priority of the job steps should be changed\n"
             "     in the remote cluster specified by cluster_name.\n"
             "\n"
             " +/- integer\n"
             "\n"
             "     Operates on the current priority of the job step, making it\n"
             "     higher(closer to execution) or lower (further from execution)\n"
             "     by adding or subtracting the value of integer.\n"
             "\n"
             " -p  priority\n"
             "\n"
             "     Is the new absolute value for priority. The valid range is\n"
             "     0-100 (inclusive) where 0 is the lowest possible priority and\n"
             "     100 is highest.\n"
             "\n"
             JOBCONTROL_HELP_JOBLIST
             "\n",
             MyName);
}

// Handed to jobcontrol_finish as a function, like notSent() and ending(); their places in that
// list must be kept.
void sent() {
    dprintfx(0x83, 13, 3, "%1$s: Priority command has been sent to the central manager.\n",
             MyName);
}

void notSent() {
    dprintfx(0x83, 13, 4,
             "%1$s: 7430-243 Priority command has not been sent to the central manager.\n",
             MyName);
}

// The highest user priority; 0 is the lowest.
constexpr int kHighestPriority = 100;

void ending() {
    dprintfx(0x83, 1, 177,
             "%1$s: 7430-606 Every job step that matches the request is completed or removed, "
             "or has that priority already.\n",
             MyName);
}

bool allDigits(const char* s) {
    if (!*s) return false;
    for (; *s; ++s)
        if (!isdigit(static_cast<unsigned char>(*s))) return false;
    return true;
}

// What the words gave.
struct PrioLine {
    bool quiet = false;
    // Also the guard against a second priority: "+5 -p 50" ends with the usage.
    bool present = false;  // a priority, relative or absolute, came
    int type = QwPrioParms::ABSOLUTE;
    int value = 0;
    const char* cluster = nullptr;
    // Filled by GetProcs and released with free() in qwprio_main; it stays null when no job id was
    // typed.
    PROC_ID* ids = nullptr;
    std::string idWords;  // the job ids as typed, for messages
};

// A signed adjustment "+N" or "-N": the value, or the end of the command.
int adjustment(const char* word) {
    // A lone sign, as in "+ 5", gets a message of its own before the usage.
    if (word[1] == '\0') {
        dprintfx(0x83, 13, 5,
                 "%1$s: 7430-244 Blank space is not allowed between + or - sign and priority "
                 "adjustment value.\n",
                 MyName);
        jobcontrol_usage_exit(usage, 1);
    }
    // The test starts after the sign, so "+-5" and "-5x" are refused.
    if (!allDigits(word + 1)) jobcontrol_usage_exit(usage, 1);
    int error = 0;
    // The whole word is converted, sign included, so "-5" gives -5. Digits alone may still be too
    // large, which the error flag reports.
    int v = atoi32x(word, &error);
    if (error) jobcontrol_usage_exit(usage, 1);
    return v;
}

PrioLine readLine(int argc, char** argv) {
    PrioLine l;
    for (int i = 1; i < argc; ++i) {
        char* w = argv[i];
        // A word with "-" is an adjustment unless its second character is a known option letter,
        // so "-5" goes here and "-q" does not. The lone "-" is tested first because strchr also
        // finds the terminating null and would take it for an option.
        if (w[0] == '+' || (w[0] == '-' && (w[1] == '\0' || !strchr("?HvqpXo", w[1])))) {
            if (l.present) jobcontrol_usage_exit(usage, 1);
            l.value = adjustment(w);
            l.type = QwPrioParms::RELATIVE;
            l.present = true;
            continue;
        }
        if (w[0] != '-') {
            // The job ids, and every word after them.
            char** cursor = argv + i;
            // Everything from the first plain word on is read as ids, so options must come before
            // the job list.
            if (!GetProcs(&cursor, &l.ids)) command_exit(1);
            for (int j = i; j < argc; ++j) l.idWords += (j > i ? " " : "") + std::string(argv[j]);
            break;
        }
        // Returns for letters that ask for no help, and the switch then handles them.
        jobcontrol_help(w[1], usage, help);
        switch (w[1]) {
            case 'q':
                l.quiet = true;
                break;
            case 'p': {
                if (l.present || i + 1 >= argc) jobcontrol_usage_exit(usage, 1);
                const char* v = argv[++i];
                // A sign is refused, so the value cannot be negative and only the upper bound
                // needs a test below: 100 passes, 101 does not.
                if (!allDigits(v)) jobcontrol_usage_exit(usage, 1);
                int error = 0;
                l.value = atoi32x(v, &error);
                if (error) jobcontrol_usage_exit(usage, 1);
                if (l.value > kHighestPriority) {
                    dprintfx(0x83, 1, 175,
                             "%1$s: 7430-605 The priority %2$s is not in the range 0 to 100.\n",
                             MyName, v);
                    command_exit(1);
                }
                l.type = QwPrioParms::ABSOLUTE;
                l.present = true;
                break;
            }
            case 'X': {
                // A following word that starts with "-" is not consumed as the cluster name; the
                // name stays null and jobcontrol_cluster_ok decides about it.
                const char* v = i + 1 < argc && argv[i + 1][0] != '-' ? argv[++i] : nullptr;
                if (!jobcontrol_cluster_ok(v, usage)) command_exit(1);
                l.cluster = v;
                break;
            }
            default:  // -o takes no value here
                jobcontrol_usage_exit(usage, 1);
        }
    }
    return l;
}

}  // namespace

int qwprio_main(int argc, char** argv) {
    jobcontrol_start("qwprio", argc, argv, usage, help, true);
    QwPrioCommand cmd(MyName);
    if (cmd.verifyConfig() != 0) {
        print_no_configuration();
        command_exit(1);
    }

    PrioLine l = readLine(argc, argv);
    // An entry with job number 0 in first place means that the list is empty.
    if (!l.ids || l.ids[0].job_number == 0 || !l.present) {
        // free() accepts the null pointer that is left when no ids were read.
        free(l.ids);
        jobcontrol_usage_exit(usage, 1);
    }
    char** s = nullptr;
    char** j = nullptr;
    CreateSteplistJoblist(&s, &j, l.ids);
    free(l.ids);
    // The word lists are freed right after this, while the arrays are used until the request is
    // sent, so the arrays must hold their own copies.
    WordArray steps(s), jobs(j);
    free_word_list(s);
    free_word_list(j);
    QwPrioParms parms;
    if (parms.setQwPrioParms(l.type, l.value, steps.array(), jobs.array()) != 0)
        jobcontrol_usage_exit(usage, 1);
    // The parameters are the same on both routes; only -X decides between them.
    int rc = l.cluster ? cmd.sendRemoteCommand(&parms, l.cluster)
                       : cmd.sendTransaction(&parms, QW_CM, nullptr);
    jobcontrol_finish(rc, l.quiet, {sent, notSent, print_owner_text, ending}, l.idWords,
                      cmd.error());
}
