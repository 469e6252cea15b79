/*
 * Builds one QW_PREEMPT_PARAM from the options and sends it with qw_preempt_jobs, either to
 * preempt job steps or, with -r, to resume them. Help letters are dealt with first, before the
 * process is set up for a request. QwGetOpt then delivers options and plain words in one loop,
 * which fills three word arrays, and the parameter block borrows its lists from them. The result
 * of the call is also what the command exits with.
 */
#include "commands/lib/jobcontrol/Qwpreempt.h"

#include "api/ApiProcess.h"
#include "api/QwApi.h"
#include "api/QwGetOpt.h"
#include "commands/lib/frame/CommandFrame.h"
#include "commands/lib/jobcontrol/ApiCommand.h"
#include "commands/lib/jobcontrol/JobControl.h"
#include "commands/lib/jobcontrol/JobControlHelp.h"
#include "log/Log.h"

namespace {

void usage() {
    dprintfx(0x83, 39, 2,
             "Usage: qwpreempt -? | -H | -v | [-q] [-r | -m method]\n"
             "        { [-u userlist] [-h hostlist] | [joblist] }\n");
}

void help() {
    // The shared option text is a macro joined to its neighbours at compile time, so it must
    // expand to a plain string literal.
    dprintfx(0x83, 39, 3,
             "Usage: qwpreempt -? | -H | -v | [-q] [-r | -m method]\n"
             "        { [-u userlist] [-h hostlist] | [joblist] }\n"
             "\n"
             JOBCONTROL_HELP_OPTIONS_INDENTED
             "\n"
             "\t        -q  Specifies quiet mode: print no messages other than error messages.\n"
             "\n"
             "\t        -r  Resume the specified preempted job steps. This option is valid\n"
             "\t        only for job steps that were preempted with the suspend method.\n"
             "\n"
             "\t        -m  Specifies one of the following  preempt methods:\n"
             "\t        su - suspend (default)\n"
             "\t        vc - vacate\n"
             "\t        rm - remove\n"
             "\t        sh - system hold\n"
             "\t        uh - user hold\n"
             "\t        -u  userlist\n"
             "\n"
             "\t        Is a blank-delimited list of users. When used with\n"
             "\t        the -h option, only the user's jobs monitored on the\n"
             "\t        machines in the hostlist are preempted or resumed. When\n"
             "\t        used alone, only the user's jobs monitored by the machine\n"
             "\t        issuing the command are preempted or resumed.\n"
             "\n"
             "\t        -h  hostlist\n"
             "\n"
             "\t        Is a blank-delimited list of machine names. All jobs\n"
             "\t        monitored on machines in this list are preempted or resumed.\n"
             "\t        When issued with the -u option, the user list is used to\n"
             "\t        further select jobs to be preempted or resumed.\n"
             "\n"
             "\t        joblist\n"
             "\n"
             "\t        Is a blank-delimited list of jobs of the form host.jobid.stepid .\n"
             "\n"
             "\t        host   : the name of machine to which the job was submitted.\n"
             "\t        The default is the local machine.\n"
             "\t        jobid  : the job ID assigned to the job when it was submitted\n"
             "\t        using the qwsubmit command. jobid is required.\n"
             "\t        stepid : the step ID assigned to the job when it was submitted\n"
             "\t        using the qwsubmit command. The default is to include\n"
             "\t        all the steps of the job.\n"
             "\n"
             "\t        NOTE: When the -h flag is specified, all jobs submitted by\n"
             "\t        this user are preempted or resumed, unless the -u option is\n"
             "\t        also specified, in which case all jobs both submitted by\n"
             "\t        users in user list and monitored on machines in host list are\n"
             "\t        are preempted or resumed.\n");
}

// Ends with -1, whose low byte is 255, for every usage error found after the help letters.
[[noreturn]] void usageExit() {
    usage();
    command_exit(-1);
}

}  // namespace

int qwpreempt_main(int argc, char** argv) {
    frame_start("qwpreempt", FRAME_NULL_PRINTER);
    if (NLS_CommandLineCheck(argc, argv, MyName)) frame_not_ascii(-1);
    // Its -? alone ends with 1.
    const char first = frame_help_pass(argc, argv);
    // Tested before jobcontrol_help so that this letter gets its own exit status.
    if (first == '?') {
        usage();
        command_exit(1);
    }
    // Called with whatever the pass found; the command goes on from here when that was no help
    // letter.
    jobcontrol_help(first, usage, help);
    api_process_for_request(-1);

    bool quiet = false, selected = false;
    // Type 0 preempts and -r makes it 1. A method of -1 means that no -m was given: a negative
    // result for -m ends the command, so it cannot be confused with this default.
    QW_PREEMPT_PARAM parms{0, -1, nullptr, nullptr, nullptr};
    // The parameter block points into these arrays, so they must live until qw_preempt_jobs has
    // returned.
    WordArray users, hosts, jobs;
    // The value of m is read with opt.value(), while h and u, marked with ^, take several words
    // and are read with opt.list().
    QwGetOpt opt(argc, argv, "qrm:h^u^");
    char c = 0;
    while (opt.next(&c) == 0) {
        switch (c) {
            case 'q':
                quiet = true;
                break;
            case 'r':
                parms.type = 1;
                selected = true;
                break;
            case 'm':
                parms.method = preemptMethodEnum(opt.value());
                if (parms.method < 0) usageExit();
                selected = true;
                break;
            case 'u':
            case 'h':
                // The list is checked before it is read. A second -u or -h replaces the first
                // one's list, because the array is assigned, whereas job words add up.
                if (!opt.check_valid_optlist()) usageExit();
                (c == 'u' ? users : hosts) = WordArray(opt.list());
                selected = true;
                break;
            // Stands for a word that belongs to no option, taken as a job or step id.
            case '@':
                jobs.add(opt.value());
                selected = true;
                break;
            default:
                usageExit();
        }
    }
    // -q alone selects nothing, so it ends here with the usage just as an empty command line does.
    if (!selected) usageExit();
    // The pointers are taken only after the loop, since adding or assigning words could still
    // change what the arrays hold.
    parms.user_list = users.orNull();
    parms.host_list = hosts.orNull();
    parms.job_list = jobs.orNull();
    QW_PREEMPT_PARAM* list[] = {&parms, nullptr};
    QwError* error = nullptr;
    int rc = qw_preempt_jobs(410, &error, list);
    if (rc != 0) {
        // The error is reported even with -q, which only silences the closing line about the
        // request.
        qw_error(&error, 1);
        if (!quiet) api_request_failed();
    } else if (!quiet) {
        api_request_sent();
    }
    delete error;
    // A result whose low byte is 0 still reaches the shell as a failure.
    command_exit(rc);
}
