/*
 * Sends one request that favors, or with -u unfavors, the jobs of the users named on the command
 * line. It follows the same course as qwfavorjob: checks first, then the options, then one send
 * whose answer becomes a message and an exit status. The words are user names and are not checked
 * here, so a name the central manager does not know shows up only in its answer, which is handled
 * before jobcontrol_finish.
 */
#include "commands/lib/jobcontrol/Qwfavoruser.h"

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
    dprintfx(0x83, 11, 1, "%1$s: Usage: qwfavoruser [-?] [-H] [-v] [-q] [-u] <userlist>\n",
             MyName);
}

void help() {
    dprintfx(0x83, 11, 2,
             "%1$s: Usage: qwfavoruser [-?] [-H] [-v] [-q] [-u] <userlist>\n"
             "\n"
             JOBCONTROL_HELP_OPTIONS
             "\n"
             " -q  Specifies quiet mode: print no messages other than error messages.\n"
             "\n"
             " -u  Unfavors previously favored users, reordering their jobs(s)\n"
             "     according to their original priority level(s). If -u is not\n"
             "     specified, the user's job(s) are favored.\n"
             "\n"
             " userlist\n"
             "\n"
             "     Is a blank-delimited list of users whose jobs are given the\n"
             "     highest priority. If -u is specified, userlist jobs are unfavored.\n"
             "\n",
             MyName);
}

void sent() {
    dprintfx(0x83, 11, 3, "%1$s: Favoruser command has been sent to the central manager.\n",
             MyName);
}

void notSent() {
    dprintfx(0x83, 11, 4,
             "%1$s: 7430-225 Favoruser command has not been sent to the central manager.\n",
             MyName);
}

void alreadyFavored() {
    dprintfx(0x83, 1, 183, "%1$s: 7430-623 Every user named is favored already.\n", MyName);
}

void notFavored() {
    dprintfx(0x83, 1, 184, "%1$s: 7430-624 No user named is favored.\n", MyName);
}

}  // namespace

int qwfavoruser_main(int argc, char** argv) {
    jobcontrol_start("qwfavoruser", argc, argv, usage, help);
    QwFavoruserCommand cmd(MyName);
    jobcontrol_favor_checks(cmd);

    bool quiet = false;
    int type = QwFavorParms::FAVOR;
    WordArray users;
    // Tells a name that continues a group from one that starts a new group. For "ann bob -q cy"
    // the list grows to ann and bob, -q clears the flag, and cy then starts afresh, so only cy is
    // sent.
    bool inWords = false;  // the word before was one of no option too
    QwGetOpt opt(argc, argv, "qu");
    char c = 0;
    while (opt.next(&c) == 0) {
        if (c == '@') {
            // A later group of names replaces an earlier one.
            if (!inWords) users = WordArray();
            users.add(opt.value());
            inWords = true;
            continue;
        }
        // Any option closes the group, also one that takes no value; "-u ann bob" keeps both names
        // because nothing stands between them.
        inWords = false;
        if (c == 'q') {
            quiet = true;
        } else if (c == 'u') {
            type = QwFavorParms::UNFAVOR;
        } else {
            jobcontrol_usage_exit(usage, 1);
        }
    }
    QwFavoruserParms parms;
    // Without any name the list is passed as null, and a refusal by the setter ends in the usage.
    if (parms.setQwFavoruserParms(type, users.orNull()) != 0) jobcontrol_usage_exit(usage, 1);
    const int rc = cmd.sendTransaction(&parms, QW_CM);
    // Taken out here because jobcontrol_finish words this answer for job steps, while this request
    // named users. Like its answers that nothing changed, it is printed under -q too and gives
    // status 1.
    if (rc == jobcontrol_result::NO_SUCH_STEP) {
        // The central manager has no record of any user named.
        std::string named;
        for (const std::string& w : users.words()) named += (named.empty() ? "" : " ") + w;
        dprintfx(0x83, 1, 182, "%1$s: 7430-622 The central manager knows no user named %2$s.\n",
                 MyName, named.c_str());
        command_exit(1);
    }
    // The selection can stay empty: it serves only the answer that was handled just above.
    jobcontrol_finish(rc, quiet,
                      {sent, notSent, print_admin_group_text,
                       type == QwFavorParms::FAVOR ? alreadyFavored : notFavored},
                      "", cmd.error());
}
