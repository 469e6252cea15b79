// The job-control commands without a daemon: the version line, the usage
// and the extended help of each, the refusal of words that are not ASCII,
// and what each does with no configuration.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/ApiVersion.h"
#include "log/Log.h"
#include "peers/RunProgram.h"

namespace {

using qwpeers::ProgramResult;

// The configuration path names a file that does not exist, which is what puts each command of
// these tests in its unconfigured state. The message catalog is the one of the build tree, so the
// texts compared below come from there and change with it.
ProgramResult run(const std::string& program, const std::vector<std::string>& args) {
    qwpeers::ProgramRun::Options o;
    o.program = std::string(QW_BIN_DIR) + "/" + program;
    o.args = args;
    o.env = {"QW_CONFIG=/nonexistent/quern.cfg", "QW_CATALOG=" QW_BUILD_DIR "/share/quern.cat"};
    return qwpeers::runProgram(o);
}

// The name is padded to 16 columns and followed by one blank, so "qwhold" is followed by eleven
// blanks. The release, level, date and system come from the build's own macros, which keeps the
// expected line in step with the binaries.
std::string versionLine(const std::string& name) {
    return qw_format("%-16s %s  %s  %s  %s  212\n", name.c_str(), QW_RELEASE, QW_SERVICE_LEVEL,
                     QW_SERVICE_LEVEL_DATE, QW_BUILD_OS);
}

// The rows of commands() fill this by position, so the order of the fields matters. The usage is
// kept whole because some commands start it with their name and a colon and others with "Usage:"
// at once.
struct Command {
    const char* name;
    std::string usage;      // the usage as -? prints it
    int usageStatus;        // of -?
    std::string helpStart;  // the start of the extended help after the usage
    // The exit status after a word that is not ASCII. A command that ends with -1 shows 255 here,
    // since a process hands on only the low eight bits of its status.
    int asciiStatus;
};

// The closing lines shared by the help of qwprio and qwfavorjob. The indentation and the final
// empty line are part of the comparison.
const std::string kIdsHelpEnd =
    "     stepid : the step ID assigned to the job when it was submitted\n"
    "              using the qwsubmit command. The default is to include\n"
    "              all the steps of the job.\n\n";

std::vector<Command> commands() {
    return {
        {"qwcancel",
         "qwcancel: Usage: qwcancel { -? | -H | -v | -f <hostlist> | [-q] [-X <cluster_name>] "
         "[-u <userlist>] [-h <hostlist>] [<joblist>] }\n",
         0, "\nOptions:\n\n -?  Provides a short usage message.\n", 1},
        {"qwhold",
         "qwhold: Usage: qwhold { -? | -H | -v | [-q] [-s] [-r] [-X <cluster_name>] [-u "
         "<userlist>] [-h <hostlist>] [<joblist>] }\n",
         0, "\nOptions:\n\n -?   Provides a short usage message.\n", 1},
        {"qwprio",
         "qwprio: Usage: qwprio { -? | -H | -v | [-q] [-X <cluster_name>] [+<integer> | "
         "-<integer> | -p <priority>] <joblist> }\n",
         0, "\nOptions:\n\n -?  Provides a short usage message.\n", 1},
        {"qwfavorjob", "qwfavorjob: Usage: qwfavorjob [-?] [-H] [-v] [-q] [-u] <joblist>\n", 0,
         "\nOptions:\n\n -?  Provides a short usage message.\n", 1},
        {"qwfavoruser", "qwfavoruser: Usage: qwfavoruser [-?] [-H] [-v] [-q] [-u] <userlist>\n", 0,
         "\nOptions:\n\n -?  Provides a short usage message.\n", 1},
        // -? alone of qwpreempt ends with 1; its refusals end with -1.
        {"qwpreempt",
         "Usage: qwpreempt -? | -H | -v | [-q] [-r | -m method]\n"
         "        { [-u userlist] [-h hostlist] | [joblist] }\n",
         1, "\n\t        Options:\n\n\t        -?  Provides a short usage message.\n", 255},
        {"qwmovejob", "Usage: qwmovejob { -? | -H | -v | -C cluster_name -j job_id }\n", 0,
         "\nOptions:\n\n -?  Provides a short usage message.\n", 1},
        {"qwckpt", "Usage: qwckpt { -? | -H | -v | [-k|-u] [-r] [-q] <jobstep> }\n", 0,
         "\n\t        Options:\n\n\t        -?  Provides a short usage message.\n", 255},
        {"qwrunscheduler", "Usage: qwrunscheduler { -? | -H | -v | [-q ] }\n", 0,
         "\nOptions:\n\n -?  Provides a short usage message.\n", 1},
        {"qwmodify",
         "Usage: qwmodify { -? | -H | -v | [ -q ] [ -X cluster_name ] { -c consumable_cpus | -m "
         "consumable_real_memory | -W wclimit_add_min | -C job_class | -a account_no | -s "
         "q_sysprio | -p {preempt|nopreempt} | -k keyword=value } jobstep }\n",
         0, "\nOptions:\n\n -?  Provides a short usage message.\n", 1},
    };
}

// Four runs of each command, none of which needs a configuration. The version and the usage must
// match to the last byte, so any additional line on the output fails the test.
TEST(JobControlCommandLine, EveryCommandAnswersTheHelpOptions) {
    for (const Command& c : commands()) {
        SCOPED_TRACE(c.name);
        ProgramResult r = run(c.name, {"-v"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, versionLine(c.name));
        r = run(c.name, {"-?"});
        EXPECT_EQ(r.status, c.usageStatus);
        EXPECT_EQ(r.out, c.usage);
        r = run(c.name, {"-H"});
        EXPECT_EQ(r.status, 0);
        // The extended help opens with the same usage text as -?, and only that and the start of
        // the options are compared here. On an output that is too short, substr returns what there
        // is, and the comparison fails without an exception.
        EXPECT_EQ(r.out.substr(0, c.usage.size() + c.helpStart.size()), c.usage + c.helpStart);
        // The word holds the two UTF-8 bytes of an o with a diaeresis. The literal is split after
        // \xb6 because a hex escape takes in every hex digit that follows, and the "d" and "e" of
        // "de" are hex digits.
        r = run(c.name, {"n\xc3\xb6" "de.1"});
        EXPECT_EQ(r.status, c.asciiStatus);
        // An error, on standard error.
        EXPECT_EQ(r.err, std::string(c.name) +
                             ": 7430-297 The arguments of this command contain characters not "
                             "in the ASCII character set. Exiting.\n");
        EXPECT_EQ(r.out, "");
    }
}

// Complements the check of the beginning: a help text that broke off halfway would still pass that
// one. Only the tail is compared, so each entry has to be the very last text the command prints,
// blank lines included.
TEST(JobControlCommandLine, TheExtendedHelpIsWhole) {
    const struct {
        const char* program;
        std::string end;
    } cases[] = {
        {"qwcancel", "     all jobs both submitted by users in user list and monitored on\n"
                     "     machines in host list are canceled.\n\n"},
        {"qwprio", kIdsHelpEnd},
        {"qwfavorjob", kIdsHelpEnd},
        {"qwfavoruser", "     highest priority. If -u is specified, userlist jobs are unfavored.\n\n"},
        {"qwhold", "               all the steps of the job.\n\n"},
        {"qwpreempt", "\t        are preempted or resumed.\n"},
        {"qwmovejob", " -j job_id\n\n     Specifies a job id to be moved.\n.\n\n"},
        {"qwckpt", "\t        using the qwsubmit command. stepid is required.\n"},
        {"qwrunscheduler",
         " -q  Specifies quiet mode: print no messages other than error messages.\n\n"},
        {"qwmodify", "          startdate\n\n jobstep\n\nIs the name of a job step to be modified "
                     "using the form host.jobid.stepid\nhost   : the name of machine to which the "
                     "job was submitted.\nThe default is the local machine.\njobid  : the job ID "
                     "assigned to the job when it was submitted\nusing the qwsubmit command. "
                     "jobid is required.\nstepid : the step ID assigned to the job when it was "
                     "submitted\nusing the qwsubmit command. stepid is required.\n"},
    };
    for (const auto& c : cases) {
        ProgramResult r = run(c.program, {"-H"});
        // This has to end the test when it fails. The sizes are unsigned, so the subtraction on
        // the next line would wrap round for a shorter output and substr would throw.
        ASSERT_GE(r.out.size(), c.end.size()) << c.program;
        EXPECT_EQ(r.out.substr(r.out.size() - c.end.size()), c.end) << c.program;
    }
}

// Fixes the order in which each command looks at its words, which differs between them. With "+1
// -v" qwprio fails on the missing configuration, while "-v +1 node01.5" prints the version. For
// qwmodify, -v is found after "-a acct" but not after the unknown -z, which leads on to the
// configuration error.
TEST(JobControlCommandLine, WhereTheHelpOptionsAreLookedFor) {
    struct Case {
        const char* program;
        std::vector<std::string> args;
        int status;
        // The text the stream has to end with. What comes before it is not compared, so for
        // "qwpreempt -H -?" the last line of the long help is enough to tell it from the usage.
        std::string out;
    } cases[] = {
        {"qwfavorjob", {"node01.5.0", "-v"}, 0, versionLine("qwfavorjob")},
        {"qwcancel", {"-q", "-u", "alice", "-v"}, 0, versionLine("qwcancel")},
        // qwprio looks at its first word only, and at the others once the
        // configuration is read.
        {"qwprio", {"-v", "+1", "node01.5"}, 0, versionLine("qwprio")},
        {"qwprio", {"+1", "-v"}, 1, "qwprio: 7430-023 Could not obtain configuration data.\n"},
        // No word at all is a usage error.
        {"qwhold", {}, 1,
         "qwhold: Usage: qwhold { -? | -H | -v | [-q] [-s] [-r] [-X <cluster_name>] [-u "
         "<userlist>] [-h <hostlist>] [<joblist>] }\n"},
        {"qwprio", {}, 1,
         "qwprio: Usage: qwprio { -? | -H | -v | [-q] [-X <cluster_name>] [+<integer> | "
         "-<integer> | -p <priority>] <joblist> }\n"},
        // The first of -?, -H and -v counts for qwpreempt; qwmovejob, qwckpt and
        // qwmodify look for -? among every word first.
        {"qwpreempt", {"-H", "-?"}, 0, "\t        are preempted or resumed.\n"},
        {"qwmovejob", {"-C", "c2", "-v", "-?"}, 0,
         "Usage: qwmovejob { -? | -H | -v | -C cluster_name -j job_id }\n"},
        {"qwckpt", {"-v", "step", "-?"}, 0,
         "Usage: qwckpt { -? | -H | -v | [-k|-u] [-r] [-q] <jobstep> }\n"},
        {"qwmodify", {"-a", "acct", "-v"}, 0, versionLine("qwmodify")},
        {"qwmodify", {"-z", "-v"}, 1, "qwmodify: 7430-023 Could not obtain configuration data.\n"},
        {"qwpreempt", {"node01.5.0"}, 255, "qwpreempt: 7430-023 Could not obtain configuration data.\n"},
        {"qwckpt", {"node01.5.0"}, 255, "qwckpt: 7430-023 Could not obtain configuration data.\n"},
    };
    for (const Case& c : cases) {
        ProgramResult r = run(c.program, c.args);
        SCOPED_TRACE(std::string(c.program) + " " + testing::PrintToString(c.args));
        EXPECT_EQ(r.status, c.status);
        // The configuration's own complaint comes first when there is none;
        // errors go to standard error, the version and usage to the output.
        const std::string& got = c.out.find(": 7430-") != std::string::npos ? r.err : r.out;
        // The expected text is located first and then compared with everything from there to the
        // end. Text before it is tolerated, such as the complaint about the configuration, but
        // nothing may follow it. When it is not found at all, both streams are printed and the
        // second comparison is skipped, because substr would throw on npos.
        const size_t at = got.find(c.out);
        EXPECT_NE(at, std::string::npos) << r.out << r.err;
        if (at != std::string::npos) {
            EXPECT_EQ(got.substr(at), c.out);
        }
    }
}

// Each command has well-formed arguments here, so the failure is due to the configuration alone.
// They give up at different points: qwcancel gets as far as reporting that its command was not
// sent, the other three end with the configuration message.
TEST(JobControlCommandLine, WithoutAConfigurationNothingIsSent) {
    struct Case {
        const char* program;
        std::vector<std::string> args;
        std::string last;  // the last line
    } cases[] = {
        {"qwcancel", {"node01.5.0"},
         "qwcancel: 7430-283 Cancel command has not been sent to the central manager.\n"},
        // The security settings need it: qwhold ends at once.
        {"qwhold", {"node01.5.0"}, "qwhold: 7430-023 Could not obtain configuration data.\n"},
        // Neither the security settings nor the administrators can be read.
        {"qwfavorjob", {"node01.5.0"}, "qwfavorjob: 7430-023 Could not obtain configuration data.\n"},
        {"qwfavoruser", {"alice"}, "qwfavoruser: 7430-023 Could not obtain configuration data.\n"},
    };
    for (const Case& c : cases) {
        ProgramResult r = run(c.program, c.args);
        SCOPED_TRACE(c.program);
        EXPECT_EQ(r.status, 1);
        // Only the last line is compared, as the complaint about the configuration file may
        // precede it. The size is checked first because the unsigned subtraction below would wrap
        // on a shorter text.
        ASSERT_GE(r.err.size(), c.last.size()) << r.out << r.err;
        EXPECT_EQ(r.err.substr(r.err.size() - c.last.size()), c.last);
    }
}

}  // namespace
