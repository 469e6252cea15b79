/*
 * Turns the qwcancel command line into one request that cancels jobs, sent to the central manager
 * or, with -X, to another cluster. The option loop only gathers words and flags; the lists are
 * cleaned and given their defaults after it, because which default applies depends on options that
 * may come in any order. With -f the command leaves this path before the job ids are split and
 * ends in the purge instead. Both ways close with jobcontrol_finish, which picks among the message
 * functions here, sets the exit status and does not return.
 */
#include "commands/lib/jobcontrol/Qwcancel.h"

#include <cstring>

#include "api/ApiProcess.h"
#include "api/JobControlCommand.h"
#include "api/JobControlParms.h"
#include "api/QwGetOpt.h"
#include "api/QwQuery.h"
#include "commands/lib/frame/CommandFrame.h"
#include "commands/lib/jobcontrol/JobControl.h"
#include "commands/lib/jobcontrol/JobControlHelp.h"
#include "log/Log.h"

namespace {

void usage() {
    dprintfx(0x83, 5, 1,
             "%1$s: Usage: qwcancel { -? | -H | -v | -f <hostlist> | [-q] [-X <cluster_name>] "
             "[-u <userlist>] [-h <hostlist>] [<joblist>] }\n",
             MyName);
}

void help() {
    dprintfx(0x83, 5, 2,
             "%1$s: Usage: qwcancel { -? | -H | -v | -f <hostlist> | [-q] [-X <cluster_name>] "
             "[-u <userlist>] [-h <hostlist>] [<joblist>] }\n"
             "\n"
             JOBCONTROL_HELP_OPTIONS
             "\n"
             " -f hostlist\n"
             "\n"
             "     Forces all jobs that are running on the machines in the hostlist\n"
             "     to be vacated.  Those machines in the hostlist are then marked as\n"
             "     \"Down\" in the Quernwright cluster.  The hostlist for the -f\n"
             "     option should only specify machines that have gone down and should\n"
             "     only be used for those machines that still have jobs displayed in\n"
             "     the Quernwright queue.\n"
             "\n"
             "     The -f option is intended to be used by administrators for cleanup\n"
             "     and recovery after a machine has permanently crashed or was\n"
             "     inadvertently removed from the cluster before all activity has\n"
             "     quiesced.  If you need to return the machine to the cluster later,\n"
             "     you must clear all files from the spool and execute directory of\n"
             "     the machines in the hostlist.\n"
             "\n"
             " -q  Specifies quiet mode: print no messages other than error messages.\n"
             "\n"
             " -X cluster_name\n"
             "\n"
             "     Indicates that the jobs will be canceled in the \n"
             "     remote cluster specified by cluster_name.\n"
             "\n"
             " -u userlist\n"
             "\n"
             "     Is a blank-delimited list of users. When used with\n"
             "     the -h option, only the user's jobs monitored on the\n"
             "     machines in the hostlist are canceled. When used alone, only\n"
             "     the user's jobs monitored by the machine issuing the command\n"
             "     are canceled.\n"
             "\n"
             " -h hostlist\n"
             "\n"
             "     Is a blank-delimited list of machine names. All jobs\n"
             "     monitored on machines in this list are canceled. When issued\n"
             "     with the -u option, the user list is used to further select jobs\n"
             "     for cancellation.\n"
             "\n"
             JOBCONTROL_HELP_JOBLIST
             "\n"
             "     NOTE: When the -h flag is specified by a Quernwright\n"
             "     administrator, all jobs submitted by this administrator are\n"
             "     canceled, unless the -u option is also specified, in which case\n"
             "     all jobs both submitted by users in user list and monitored on\n"
             "     machines in host list are canceled.\n"
             "\n",
             MyName);
}

void sent() {
    dprintfx(0x83, 5, 3, "%1$s: Cancel command has been sent to the central manager.\n", MyName);
}

void notSent() {
    dprintfx(0x83, 5, 5,
             "%1$s: 7430-283 Cancel command has not been sent to the central manager.\n", MyName);
}

// The text for the answer -4. It appears even under -q, since the request was received but changed
// nothing and the status is 1.
void alreadyEnding() {
    dprintfx(0x83, 1, 171,
             "%1$s: 7430-601 Every job step that matches the request is completed or being "
             "removed already.\n",
             MyName);
}

// The purge: the machines' names to the central manager, by an administrator.
[[noreturn]] void purge(QwCancelCommand& cmd, WordArray& hosts, bool quiet) {
    // From here on the messages that print MyName, the not-sent text among them, name the command
    // as "qwcancel -f".
    MyName = "qwcancel -f";
    // Tested before any name is copied or sent, so other users get 7430-025 and status 1 with no
    // request made.
    if (!user_is_qw_administrator(ApiProcess::theApiProcess)) {
        print_administrator_only();
        command_exit(1);
    }
    Vector<string> names(0, 5);
    for (const std::string& h : hosts.words()) names.insert(string(h.c_str()));
    int rc = cmd.sendTransaction(&names);
    // No job was named, so the selection is empty. There is no fourth text either: it stays null,
    // and an answer of -4 would print the not-sent text.
    jobcontrol_finish(rc, quiet, {sent, notSent, print_administrator_only}, "", cmd.error());
}

}  // namespace

int qwcancel_main(int argc, char** argv) {
    jobcontrol_start("qwcancel", argc, argv, usage, help);
    QwCancelCommand cmd(MyName);
    // Without a configuration the command goes on: the send then fails.
    if (!ApiProcess::theConfig) print_no_configuration();
    // The local machine as the cluster names it, as job ids without a host do.
    const string officialHostname(ApiProcess::theApiProcess->machineName().c_str());

    JobSelection sel;
    bool quiet = false, purging = false;
    QwGetOpt opt(argc, argv, "qf^h^u^o:X:");
    char c = 0;
    while (opt.next(&c) == 0) {
        // take() goes first and uses up -u, -h, -X and the plain words, ending the command itself
        // on a bad one; only -q, -f and unknown letters reach the tests below.
        if (sel.take(c, opt, usage)) continue;
        if (c == 'q') {
            quiet = true;
        } else if (c == 'f') {
            // The names share the list that -h fills, which is where the purge reads them. The
            // purge itself waits for the end of the loop, so a -q typed after -f still counts.
            sel.takeHosts(opt);
            purging = true;
        } else {
            jobcontrol_usage_exit(usage, 1);
        }
    }

    WordArray& users = sel.users;
    WordArray& hosts = sel.hosts;
    // Another cluster resolves the hosts as they were typed.
    if (sel.cluster) hosts = sel.rawHosts;
    // A list whose first word is empty counts as not given. With -h "" the list holds one word, so
    // empty() is false but absent() is true; clearing it lets the tests below rely on empty()
    // alone.
    if (hosts.absent()) hosts = WordArray();
    if (users.absent()) users = WordArray();
    // Must come before the defaults, which would otherwise fill in this machine's name for a
    // cluster that is not the local one. For such a cluster, "-X east -u ann" stops here, while
    // "-X east -u ann -h n1" goes on.
    if (sel.cluster && !users.empty() && hosts.empty() && !isThisMyLocalCluster(sel.cluster)) {
        dprintfx(FRAME_ERROR,
                 "%s: The hostlist must be specified when the cluster name and the userlist "
                 "are specified.\n",
                 MyName);
        jobcontrol_usage_exit(usage, 1);
    }
    // Defaults apply only without job ids. "-h n1" becomes the caller's own jobs on n1, and "-u
    // ann" becomes ann's jobs on the local machine; with ids both lists stay as typed.
    if (sel.ids.empty()) {
        if (!sel.selection) jobcontrol_no_selection(usage);
        if (users.empty()) {
            // An option came but named nobody and no machine. Without this stop both defaults
            // would apply and cancel all the caller's jobs on this machine.
            if (hosts.empty()) jobcontrol_usage_exit(usage, 1);
            users.add(ApiProcess::theApiProcess->getProcessUidName().str());
        }
        if (hosts.empty()) hosts.add(officialHostname.str());
    }
    if (purging) purge(cmd, hosts, quiet);

    WordArray steps, jobs;
    sel.ids.split(steps, jobs);
    QwCancelParms parms;
    // users and hosts are passed as null when empty, while steps and jobs are always arrays,
    // holding no words when no ids were typed.
    if (parms.setQwCancelParms(users.orNull(), hosts.orNull(), steps.array(), jobs.array()) != 0)
        jobcontrol_usage_exit(usage, 1);
    int rc = sel.cluster ? cmd.sendRemoteCommand(&parms, sel.cluster)
                     : cmd.sendTransaction(&parms, QW_CM, nullptr);
    jobcontrol_finish(rc, quiet, {sent, notSent, print_owner_text, alreadyEnding},
                      sel.describe(), cmd.error());
}
