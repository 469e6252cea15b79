/*
 * Prints the two help texts of the qwq command, a one-line synopsis and a long option guide. Both
 * are put together from numbered message pieces by small helpers that add brackets or blank lines,
 * so one message can serve in both texts. The long guide begins by calling the synopsis with a
 * zero flag, which makes it come back instead of ending the process. When the synopsis is asked to
 * exit it leaves with status 1, while the long guide leaves with status 0.
 */
#include "commands/lib/queue/Queue.h"

#include "commands/lib/frame/CommandFrame.h"
#include "log/Log.h"

namespace {
// The text reaches dprintfx as the format itself, with no arguments behind it, so a literal
// percent sign has to be doubled. No newline is added; the helpers and their callers place those.
void piece(int set, int number, const char* text) {
    dprintfx(0x83, set, number, text);
}

// Works for set 1 only and relies on a leading blank in the text: " [" then " -?" then " ]" gives
// " [ -? ]". An option with a piece from another set, or with another option nested in it, has to
// be written out by hand.
void item(int number, const char* text) {
    piece(1, 42, " [");
    piece(1, number, text);
    piece(1, 43, " ]");
}

void entry(int set, int number, const char* text) {
    piece(set, number, text);
    dprintfx(3, "\n\n");
}

// Heading and body have separate set numbers because the headings are shared with the synopsis in
// set 1, while the bodies sit in set 14. Neither text should end in a newline of its own, or the
// gap grows.
void headed(int hset, int hnumber, const char* heading, int set, int number, const char* text) {
    piece(hset, hnumber, heading);
    dprintfx(3, "\n\n");
    piece(set, number, text);
    dprintfx(3, "\n\n");
}
}  // namespace

// A nonzero exitFlag ends the command after the text; zero returns to the caller, which
// extended_usage needs in order to go on.
void usage(int exitFlag) {
    dprintfx(0x83, 1, 41, "Usage: %1$s", "qwq");
    item(48, " -?");
    item(46, " -H");
    item(49, " -v");
    item(67, " -W");
    // The guide allows -d only along with -x, so its bracket sits inside the other: these four
    // calls print " [ -x [ -d ] ]".
    piece(1, 42, " [");
    piece(1, 50, " -x");
    item(82, " -d");
    piece(1, 43, " ]");
    item(51, " -s");
    item(52, " -p");
    item(54, " -l");
    item(53, " -w");
    item(190, " -X {cluster_list | all}");
    item(55, " -j joblist | joblist");
    item(56, " -u userlist");
    item(57, " -h hostlist");
    item(58, " -c classlist");
    // The option letter comes from set 1 and its argument name from set 42, which item cannot mix.
    piece(1, 42, " [");
    piece(1, 97, " -R");
    piece(42, 5, " reservationlist");
    piece(1, 43, " ]");
    item(59, " -f category_list");
    item(60, " -r category_list");
    item(81, " -b");
    dprintfx(3, "\n");
    if (exitFlag) command_exit(1);
}

void extended_usage() {
    usage(0);
    dprintfx(3, "\n");
    piece(1, 61, "Options:");
    dprintfx(3, "\n\n");
    entry(1, 63, " -?  Provides a short usage message.");
    entry(1, 62, " -H  Provides extended help information.");
    // The line breaks and the five-blank indent are part of the message, so a changed text has to
    // be wrapped by hand.
    entry(1, 119,
          " -v  Outputs the name of the command, release number, service level,\n     service "
          "level date, and operating system used to build the command.");
    entry(1, 68,
          " -W  Specifies that the width of columns in tabular output will be\n     increased to "
          "fit widest entry.");
    entry(14, 433, " -x  Provides extended information about a selected job.");
    entry(14, 660,
          " -d  Displays the user-specified unfiltered job command\n     file keyword statements. "
          "You can only specify the -d flag\n     in combination with the -x flag.");
    entry(14, 434,
          " -s  Provides information on why a selected list of jobs remain in\n     the Hold, "
          "NotQueued, Idle or Deferred state.");
    entry(14, 826, " -p  Provides information on the step's preemption history\n");
    entry(14, 435,
          " -l  Specifies that a long listing be generated for each job for\n     which status is "
          "requested.");
    entry(14, 809,
          " -w  Provides UVR RXQ CPU and memory statistics (real, virtual and large page)\n     "
          "for running jobs only. This option only accepts a single hostname\n     and a single "
          "step id when used in conjunction with the -h flag.");
    // Not passed to headed, because message 671 already ends in two newlines and headed would add
    // two more.
    piece(1, 190, " -X {cluster_list | all}");
    dprintfx(3, "\n\n");
    piece(14, 671,
          "     List of clusters (or all) where qwq is to be executed.\n     This option must come "
          "after the joblist if both are to be used.\n\n");
    // Message 55 is the one the synopsis shows between brackets, and the leading blank it needs
    // there indents the heading here. The same holds for headings 56, 57, 58 and 81 below.
    headed(1, 55, " -j joblist | joblist", 14, 436,
           "     Is a blank-delimited list of job steps of the form \n     host.jobid.stepid "
           "where:\n\n     host   - name of the machine to which the job was submitted\n          "
           "    (delimited by dot). Defaults to the local machine.\n     jobid  - job ID assigned "
           "to the job when it was submitted\n              using the qwsubmit command.\n     "
           "stepid - step ID assigned to the job step when it was submitted\n              using "
           "the qwsubmit command. Default is to include all\n              steps of the job.");
    headed(1, 56, " -u userlist", 14, 437,
           "     Is a blank-delimited list of users. When used with -h option,\n     only the "
           "user's jobs monitored on the machines in the hostlist\n     are queried. When used "
           "alone, only the user's jobs monitored \n     on the schedd host are queried.");
    headed(1, 57, " -h hostlist", 14, 438,
           "     Is a blank-delimited list of machines. If the -s flag is not\n     specified, all "
           "jobs monitored on the machines in the hostlist\n     are queried. If the -s flag is "
           "specified, the list of machines\n     is considered when determining why a job "
           "remains in Idle state.\n     When used with -u option, the userlist is used to "
           "further select\n     jobs for querying.");
    headed(1, 58, " -c classlist", 14, 439,
           "     Is a blank-delimited list of classes. If -s option is specified,\n     this option "
           "is ignored. When used with -h option, only the classes\n     specified on the "
           "machines in the hostlist are queried. When\n     used alone, only the classes "
           "specified on the schedd host\n     are queried.");
    // Heading and body are each made of two messages, so headed, which takes one for each, does
    // not fit. The blank lines are placed by hand after each part.
    piece(1, 97, " -R");
    piece(42, 5, " reservationlist");
    dprintfx(3, "\n\n");
    piece(14, 623,
          "     Specifies a blank-delimited list of reservation IDs.\n     Input for the "
          "reservation IDs take the form [host.]rid[.r] where:");
    dprintfx(3, "\n\n");
    piece(42, 19,
          "     host - Is the name of the schedd machine to which the reservation\n            was "
          "submitted. The default is the local machine.\n     rid  - Is the ID assigned to the "
          "reservation when it was created.\n            A reservation ID is required.\n     r  "
          "  - Indicates that this is a reservation ID. Optional.");
    dprintfx(3, "\n\n");
    piece(1, 59, " -f category_list");
    dprintfx(3, "\n\n");
    // Each %% prints one percent sign, so %%id is shown as %id.
    piece(14, 440,
          "     Specifies that a listing consisting of fields specified in\n     category_list be "
          "generated for each job for which status is\n     requested. The category_list is a "
          "blank delimited list and can be\n     any combinations and permutations of the "
          "following categories:\n\n     %%jn    Job Name\n     %%sn    Step Name\n     %%id    "
          "Step ID\n     %%o     Owner\n     %%st    Status\n     %%dq    Queue Date\n     %%dd  "
          "  Dispatch Date\n     %%dc    Completion Date\n     %%dh    Hold Date\n     %%cc    "
          "Completion Code\n     %%p     User Priority\n     %%is    Virtual Image Size\n     "
          "%%jt    Job Type (serial/parallel/pvm)\n     %%nh    Number of hosts allocated to "
          "job\n     %%c     Class\n     %%gl    Quernwright Group\n     %%gu    Unix Group\n     "
          "%%a     Account Number\n     %%h     Host (First hostname if more than one host "
          "allocated to job)");
    // Message 440 stops without a newline, so this one ends the %h line and %R follows with no
    // gap. Message 624 needs the same; from 674 to 794 each text brings its own newline, and a
    // category added there must do so too.
    dprintfx(3, "\n");
    piece(14, 624, "     %%R     Reservation ID");
    dprintfx(3, "\n");
    piece(14, 674, "     %%X     Scheduling Cluster\n");
    piece(14, 675, "     %%Xs    Submitting Cluster\n");
    piece(14, 687, "     %%Xf    Sending Cluster\n");
    piece(14, 676, "     %%Xk    Requested Cluster\n");
    piece(14, 679, "     %%Xu    Submitting User\n");
    piece(14, 771, "     %%fj    Favored Job\n");
    piece(14, 791, "     %%KS    KS Job State\n");
    piece(14, 792, "     %%PT    KS Partition State\n");
    piece(14, 793, "     %%KB    KS Partition Name\n");
    piece(14, 794, "     %%KN    Number of KS Compute Nodes\n");
    // Gives a blank line, since message 794 has already ended its own line.
    dprintfx(3, "\n");
    piece(1, 60, " -r category_list");
    dprintfx(3, "\n\n");
    piece(14, 441,
          "     Specifies that a raw listing consisting of fields\n     specified in category_list "
          "be generated for each machine for which\n     status is requested. The supported "
          "categories of -r option are the\n     same as those associated with the -f "
          "option.\n\n     NOTE: -f, -r, -l options are mutually exclusive.");
    dprintfx(3, "\n");
    headed(1, 81, " -b", 14, 710,
           "     Displays a summary listing of jobs with jobtype=kestrane that includes Kestrane "
           "information\n\n     NOTE: -f, -r, -w, -d and -l options are mutually exclusive with "
           "-b.");
    command_exit(0);
}
