/*
 * Sends one request that favors, or with -u unfavors, the job steps and jobs named on the command
 * line. The rights and the configuration are checked before the options are read, then the ids are
 * gathered, split into steps and whole jobs, and sent to the central manager. The answer goes to
 * jobcontrol_finish together with the texts that suit the direction of the request.
 */
#include "commands/lib/jobcontrol/Qwfavorjob.h"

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
    dprintfx(0x83, 10, 1, "%1$s: Usage: qwfavorjob [-?] [-H] [-v] [-q] [-u] <joblist>\n", MyName);
}

void help() {
    dprintfx(0x83, 10, 2,
             "%1$s: Usage: qwfavorjob [-?] [-H] [-v] [-q] [-u] <joblist>\n"
             "\n"
             JOBCONTROL_HELP_OPTIONS
             "\n"
             " -q  Specifies quiet mode: print no messages other than error messages.\n"
             "\n"
             " -u  Unfavors previously favored jobs, requeuing them according to\n"
             "     their original priority levels.\n"
             "\n"
             JOBCONTROL_HELP_JOBLIST
             "\n",
             MyName);
}

void sent() {
    dprintfx(0x83, 10, 3, "%1$s: Favorjob command has been sent to the central manager.\n",
             MyName);
}

void notSent() {
    dprintfx(0x83, 10, 4,
             "%1$s: 7430-220 Favorjob command has not been sent to the central manager.\n",
             MyName);
}

void alreadyFavored() {
    dprintfx(0x83, 1, 180,
             "%1$s: 7430-620 Every job step that matches the request is completed or removed, or "
             "favored already.\n",
             MyName);
}

void notFavored() {
    dprintfx(0x83, 1, 181, "%1$s: 7430-621 No job step that matches the request is favored.\n",
             MyName);
}

}  // namespace

int qwfavorjob_main(int argc, char** argv) {
    jobcontrol_start("qwfavorjob", argc, argv, usage, help);
    QwFavorjobCommand cmd(MyName);
    // Ends the command itself when a check fails, so a user without the rights learns that first,
    // even if the options are wrong too.
    jobcontrol_favor_checks(cmd);

    bool quiet = false;
    // One direction for the whole request: a -u anywhere on the line applies to the ids before it
    // as well.
    int type = QwFavorParms::FAVOR;
    JobIds ids;
    QwGetOpt opt(argc, argv, "qu");
    char c = 0;
    while (opt.next(&c) == 0) {
        if (c == 'q') {
            quiet = true;
        } else if (c == 'u') {
            type = QwFavorParms::UNFAVOR;
        } else if (c == '@') {
            // '@' marks a word of no option. add() has already printed 7430-232 for a bad id, so
            // one bad word ends the command before anything is sent.
            if (!ids.add(opt.value())) command_exit(1);
        } else {
            jobcontrol_usage_exit(usage, 1);
        }
    }
    WordArray steps, jobs;
    ids.split(steps, jobs);
    QwFavorjobParms parms;
    if (parms.setQwFavorjobParms(type, steps.array(), jobs.array()) != 0)
        jobcontrol_usage_exit(usage, 1);
    const int rc = cmd.sendTransaction(&parms, QW_CM);
    std::string named;
    // Joins the ids with single blanks for the message of the answer -2: "a.1" and "b.2.0" give
    // "a.1 b.2.0", with no blank in front.
    for (const std::string& w : ids.words()) named += (named.empty() ? "" : " ") + w;
    jobcontrol_finish(rc, quiet,
                      {sent, notSent, print_admin_group_text,
                       type == QwFavorParms::FAVOR ? alreadyFavored : notFavored},
                      named, cmd.error());
}
