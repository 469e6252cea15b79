/*
 * Checkpoints a single job step: it reads the options with plain getopt, fills a parameter record,
 * calls qw_ckpt and turns the outcome into a message and an exit status. The options only set
 * flags and record fields, so nothing is requested until the whole line is read and exactly one
 * step word is left. The record points at an error structure on the same stack frame, and the
 * failure messages take their reason from it after the call. The messages and statuses are chosen
 * here and not by jobcontrol_finish, and errors end with -1 where qwcancel and qwhold use 1.
 */
#include "commands/lib/jobcontrol/Qwckpt.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "api/ApiProcess.h"
#include "api/QwApi.h"
#include "commands/lib/frame/CommandFrame.h"
#include "commands/lib/jobcontrol/ApiCommand.h"
#include "commands/lib/jobcontrol/JobControl.h"
#include "commands/lib/jobcontrol/JobControlHelp.h"
#include "config/QwCluster.h"
#include "config/QwConfig.h"
#include "log/Log.h"

namespace {

void usage() {
    dprintfx(0x83, 6, 23, "Usage: qwckpt { -? | -H | -v | [-k|-u] [-r] [-q] <jobstep> }\n");
}

void help() {
    dprintfx(0x83, 6, 24,
             "Usage: qwckpt { -? | -H | -v | [-k|-u] [-r] [-q] <jobstep> }\n"
             "\n"
             JOBCONTROL_HELP_OPTIONS_INDENTED
             "\n"
             "\t        -k  Specifies that the job step is to be terminated after a successful\n"
             "\t        checkpoint.\n"
             "\n"
             "\t        -u  Specifies that the job step is to be put on user hold after a\n"
             "\t        successful checkpoint.\n"
             "\n"
             "\t        -r  Used to specify that the command is to return without waiting for\n"
             "\t        the checkpoint to complete. When using this flag no success/failure\n"
             "\t        information will be available to the command.\n"
             "\n"
             "\t        -q  Specifies quiet mode: print no messages other than error messages.\n"
             "\n"
             "\t        jobstep\n"
             "\n"
             "\t        Is the name of a job step to be checkpointed using the\n"
             "\t        form host.jobid.stepid\n"
             "\t        host   : the name of machine to which the job was submitted.\n"
             "\t        The default is the local machine.\n"
             "\t        jobid  : the job ID assigned to the job when it was submitted\n"
             "\t        using the qwsubmit command. jobid is required.\n"
             "\t        stepid : the step ID assigned to the job when it was submitted\n"
             "\t        using the qwsubmit command. stepid is required.\n");
}

// Does not return, so callers need nothing after it to stop the parsing.
[[noreturn]] void usageExit() {
    usage();
    command_exit(-1);
}

// a is the option just met and b the one seen earlier; the command then ends with the usage and
// status -1.
void incompatible(const char* a, const char* b) {
    dprintfx(0x83, 1, 30, "%1$s: 7430-038 The %2$s option and the %3$s option are not compatible.\n",
             MyName, a, b);
    usageExit();
}

}  // namespace

int qwckpt_main(int argc, char** argv) {
    frame_start("qwckpt", FRAME_NULL_PRINTER);
    if (NLS_CommandLineCheck(argc, argv, MyName)) frame_not_ascii(-1);
    // Declared before the record, which keeps its address. The null error_text is what later marks
    // "no reason given", and freeing it is then harmless.
    QW_CKPT_ERROR errorData{nullptr, {0, 0, 0, 0}};
    QW_CKPT_PARAM record{410, nullptr, 0, 1, 2, &errorData, 0, {0, 0}};
    // Has to precede the loop: getopt returns '?' both for a typed -? and for an unknown letter,
    // and the loop treats '?' as an error.
    api_question_word(argc, argv, usage);
    bool quiet = false, terminate = false, hold = false;
    // Silences getopt's own complaint, so that an unknown letter shows only the usage.
    opterr = 0;
    for (int c; (c = getopt(argc, argv, "kurvq?H")) != -1;) {
        switch (c) {
            case 'k':
                // Each of the two cases looks at the other's flag, so the pair is refused in
                // either order. Without the flags the later letter would silently overwrite
                // ckpt_type. Repeating the same letter is harmless.
                if (hold) incompatible("-k", "-u");
                terminate = true;
                record.ckpt_type = 1;
                break;
            case 'u':
                if (terminate) incompatible("-u", "-k");
                hold = true;
                record.ckpt_type = 2;
                break;
            case 'r':
                record.wait = 0;
                break;
            case 'q':
                quiet = true;
                break;
            case 'v':
            case 'H':
                // Ends the command with status 0 for both letters. It acts when the loop gets
                // there, so "-k -u -H" is refused for the pair before the help is reached.
                jobcontrol_help(static_cast<char>(c), usage, help);
                break;
            default:
                usageExit();
        }
    }
    // optind is the index of the first word that is no option. For "qwckpt -k host.12.0" argc is 3
    // and optind 2, which leaves 1; no step, or two of them, gives the usage.
    if (argc - optind != 1) usageExit();
    char* step = argv[optind];

    api_process_for_request(-1);
    // The keyword is consulted only when qw_is_UVR() is false. The message is printed under -q
    // too, being an error.
    if (!qw_is_UVR() && !ApiProcess::theConfig->cluster()->corvane_enablement()) {
        dprintfx(3,
                 "This command is not available since the value of the CORVANE_ENABLEMENT "
                 "configuration keyword is FALSE.\n");
        command_exit(-1);
    }
    // Announced before qw_ckpt because the waiting happens inside that call, and the user should
    // know beforehand whether the command will block.
    if (!quiet) {
        if (record.wait)
            dprintfx(0x83, 6, 26,
                     "%1$s: The %2$s command will wait for the results of the checkpoint "
                     "operation on job step %3$s before returning.\n",
                     MyName, MyName, step);
        else
            dprintfx(0x83, 6, 25,
                     "%1$s: The %2$s command will not wait for the checkpoint of job step %3$s "
                     "to complete before returning.\n",
                     MyName, MyName, step);
    }
    // A heap copy, because step_id is freed at the end and an argv word must not be. The messages
    // go on using step.
    record.step_id = strdup(step);
    int rc = qw_ckpt(&record);
    setenv("QW_CLUSTER_LIST", "", 1);
    // Never null, so it can be printed with %s. It may point into error_text, which therefore must
    // not be freed before the last message.
    const char* why = errorData.error_text ? errorData.error_text : "";
    int status = 0;
    if (record.wait) {
        // Success needs both values to be 0. An rc of 1 means the outcome is unknown and gives
        // status 1; anything else, such as rc 0 with a nonzero result, is a failure with status
        // -1.
        if (rc == 0 && record.result == 0) {
            if (!quiet)
                dprintfx(0x83, 6, 28, "%1$s: Checkpoint of job step %2$s completed successfully.\n",
                         MyName, step);
        } else if (rc == 1) {
            if (!quiet)
                dprintfx(0x83, 6, 29,
                         "Checkpoint of job step %2$s completed. No status information is "
                         "available.\n",
                         MyName, step);
            status = 1;
        } else {
            dprintfx(0x83, 6, 31,
                     "%1$s: 7430-754 Checkpoint FAILED for job step %2$s, with the following "
                     "error:\n%3$s\n",
                     MyName, step, why);
            status = -1;
        }
    } else if (rc == 0) {
        // Without waiting, rc 0 says only that the request went out, so record.result is not
        // consulted and the status stays 0. Here an rc of 1 counts as a failure like any other
        // nonzero value.
        if (!quiet)
            dprintfx(0x83, 6, 27,
                     "%1$s: Sending request for checkpoint of job step %2$s to the schedd "
                     "machine.\n",
                     MyName, step);
    } else {
        dprintfx(0x83, 6, 19,
                 "%1$s: 7430-844 Initialization of checkpoint for job step %2$s has been "
                 "unsuccessful. \n %3$s \n",
                 MyName, step, why);
        status = -1;
    }
    free(record.step_id);
    free(errorData.error_text);
    command_exit(status);
}
