/*
 * Puts jobs on user hold or system hold, or releases them, by one request to the central manager
 * or, with -X, to another cluster. The configuration and security checks come first because -s is
 * judged against the administrators while the options are still being read. After the loop the
 * lists are cleaned and a missing host list is filled in, as in qwcancel, but the caller's name is
 * not added as a user. The local and the remote send each end in their own jobcontrol_finish call,
 * since their answers are read differently.
 */
#include "commands/lib/jobcontrol/Qwhold.h"

#include "api/ApiProcess.h"
#include "api/JobControlCommand.h"
#include "api/JobControlParms.h"
#include "api/QwGetOpt.h"
#include "api/QwQuery.h"
#include "commands/lib/frame/CommandFrame.h"
#include "commands/lib/jobcontrol/JobControl.h"
#include "log/Log.h"

namespace {

void usage() {
    dprintfx(0x83, 12, 1,
             "%1$s: Usage: qwhold { -? | -H | -v | [-q] [-s] [-r] [-X <cluster_name>] "
             "[-u <userlist>] [-h <hostlist>] [<joblist>] }\n",
             MyName);
}

void help() {
    dprintfx(0x83, 12, 2,
             "%1$s: Usage: qwhold { -? | -H | -v | [-q] [-s] [-r] [-X <cluster_name>] "
             "[-u <userlist>] [-h <hostlist>] [<joblist>] }\n"
             "\n"
             "Options:\n"
             "\n"
             " -?   Provides a short usage message.\n"
             "\n"
             " -H   Provides extended help information.\n"
             "\n"
             " -v   Outputs the name of the command, release number, service level,\n"
             "      service level date, and operating system used to build the command.\n"
             "\n"
             " -q   Specifies quiet mode: print no messages other than error messages.\n"
             "\n"
             " -s   Puts job(s) in system hold. Only a Quernwright administrator\n"
             "      can use this option.\n"
             "\n"
             " -r   Releases job(s) from hold. If a job is in both system and user\n"
             "      hold, the command has to be executed twice to release the job\n"
             "      from hold. Once to release the job from system hold, and once\n"
             "      to release the job from user hold. Only a Quernwright\n"
             "      administrator can release a job from system hold.\n"
             "\n"
             " -X cluster_name\n"
             "\n"
             "     Specifies a remote cluster that will perform the request for a remote "
             "command.\n"
             "\n"
             " -u userlist\n"
             "\n"
             "      Is a blank-delimited list of users. When used with the -h\n"
             "      option, only the user's jobs monitored on the machines in the\n"
             "      host list are held or released. When used alone, only\n"
             "      the user's jobs monitored by the machine issuing the command\n"
             "      are held or released.\n"
             "\n"
             " -h hostlist\n"
             "\n"
             "      Is a blank-delimited list of machine names. All jobs monitored\n"
             "      on machines in this list are held or released. When issued\n"
             "      with the -u option, the user list is used to further select jobs\n"
             "      for holding or releasing.\n"
             "\n"
             " joblist\n"
             "\n"
             "      Is a blank-delimited list of jobs of the form host.jobid.stepid .\n"
             "\n"
             "      host   : the name of machine to which the job was submitted.\n"
             "               The default is the local machine.\n"
             "      jobid  : the job ID assigned to the job when it was submitted\n"
             "               using the qwsubmit command. jobid is required.\n"
             "      stepid : the step ID assigned to the job when it was submitted\n"
             "               using the qwsubmit command. The default is to include\n"
             "               all the steps of the job.\n"
             "\n",
             MyName);
}

void sent() {
    dprintfx(0x83, 12, 3, "%1$s: Hold command has been sent to the central manager.\n", MyName);
}

void notSent() {
    dprintfx(0x83, 12, 6,
             "%1$s: 7430-231 Hold command has not been sent to the central manager.\n", MyName);
}

// The -4 text for both kinds of hold; "that hold" is the one asked for, user or system.
void alreadyHeld() {
    dprintfx(0x83, 1, 172,
             "%1$s: 7430-602 Every job step that matches the request is already on that hold, "
             "or is completed or removed.\n",
             MyName);
}

// The -4 text for -r. The answer depends on the requester as well as on the job steps, hence "that
// you may release".
void notReleasable() {
    dprintfx(0x83, 1, 173,
             "%1$s: 7430-603 No job step that matches the request is on a hold that you may "
             "release.\n",
             MyName);
}

}  // namespace

int qwhold_main(int argc, char** argv) {
    jobcontrol_start("qwhold", argc, argv, usage, help);
    QwHoldCommand cmd(MyName);
    // The security settings and the administrators come from the configuration.
    if (cmd.verifyConfig() != 0) {
        // Unlike qwcancel, which goes on without a configuration and lets the send fail, this
        // command stops here.
        print_no_configuration();
        command_exit(1);
    }
    // Called for its exit when the administrator group is required but not set; the returned flag
    // is not needed. It reads the configuration, so it must follow verifyConfig.
    jobcontrol_security_checks();
    // The local machine as the cluster names it, as job ids without a host do.
    const string officialHostname(ApiProcess::theApiProcess->machineName().c_str());

    JobSelection sel;
    bool quiet = false;
    // Holds a single value, so the last of -s and -r decides: "-s -r" asks for a release and "-r
    // -s" for a system hold.
    int type = QwHoldParms::USER_HOLD;
    QwGetOpt opt(argc, argv, "qsrh^u^o:X:");
    char c = 0;
    while (opt.next(&c) == 0) {
        if (sel.take(c, opt, usage)) continue;
        if (c == 'q') {
            quiet = true;
        } else if (c == 's') {
            // Checked as soon as -s is met, so a user who is no administrator is stopped even when
            // a later -r would have replaced the type.
            if (!user_is_qw_administrator(ApiProcess::theApiProcess)) {
                dprintfx(0x83, 12, 4,
                         "%1$s: 7430-229 Only a Quernwright administrator is permitted to use "
                         "the -s option of this command.\n",
                         MyName);
                command_exit(1);
            }
            type = QwHoldParms::SYSTEM_HOLD;
        } else if (c == 'r') {
            type = QwHoldParms::RELEASE;
        } else {
            jobcontrol_usage_exit(usage, 1);
        }
    }

    WordArray& users = sel.users;
    WordArray& hosts = sel.hosts;
    const char* cluster = sel.cluster;
    if (cluster) {
        // Another cluster resolves the hosts as they were typed.
        hosts = sel.rawHosts;
        // Uses absent() because the lists are not cleaned until below. It has to run before the
        // local machine is filled in as the host, which would hide that no host was named for the
        // other cluster.
        if (!users.absent() && hosts.absent() && !isThisMyLocalCluster(cluster)) {
            dprintfx(FRAME_ERROR,
                     "%s: The hostlist is not specified when the cluster name and the userlist "
                     "are specified.\n",
                     MyName);
            jobcontrol_usage_exit(usage, 1);
        }
    }
    // Turns a list whose first word is empty into no list at all, so that orNull() passes null for
    // it and the default host can apply.
    if (hosts.absent()) hosts = WordArray();
    if (users.absent()) users = WordArray();
    // Job ids already say what to hold, so the local machine is added only without them. "-u ann"
    // becomes ann's jobs on this machine, while "-h n1" leaves the users null, where qwcancel
    // would put the caller's name.
    if (sel.ids.empty()) {
        if (!sel.selection) jobcontrol_no_selection(usage);
        if (hosts.empty()) hosts.add(officialHostname.str());
    }

    WordArray steps, jobs;
    sel.ids.split(steps, jobs);
    QwHoldParms parms;
    // A refused set of parameters ends in the usage with status 1, before either send.
    if (parms.setQwHoldParms(type, users.orNull(), hosts.orNull(), steps.array(), jobs.array()) !=
        0)
        jobcontrol_usage_exit(usage, 1);
    // Chosen from the final type, after the loop, because -r and -s may have replaced one another.
    void (*unchanged)() = type == QwHoldParms::RELEASE ? notReleasable : alreadyHeld;
    if (cluster) {
        // Every remote result but 1 and the answers that nothing changed is
        // a send that did not go through.
        int rc = cmd.sendRemoteCommand(&parms, cluster);
        const bool answered = rc == 1 || (rc <= jobcontrol_result::NO_SUCH_STEP &&
                                          rc >= jobcontrol_result::NOTHING_TO_CHANGE);
        // Folds the rest into "not sent". A remote -1, for example, becomes 0 and prints the
        // not-sent text alone, which is why the refusal text below can be null; -2 to -4 keep
        // their own messages.
        if (!answered) rc = 0;
        jobcontrol_finish(rc, quiet, {sent, notSent, nullptr, unchanged}, sel.describe(),
                          cmd.error());
    }
    int rc = cmd.sendTransaction(&parms, QW_CM, nullptr);
    // Here the result is passed on as it came, so a -1 prints the administrator group text before
    // the not-sent text.
    jobcontrol_finish(rc, quiet, {sent, notSent, print_admin_group_text, unchanged}, sel.describe(),
                      cmd.error());
}
