/*
 * Prints the short usage line or the long help of qwstatus and then ends the command. Both texts
 * are constant format strings whose one argument is the command's name, so nothing here depends on
 * the options given or on any data fetched before. The two functions differ in the text they print
 * and in the exit status: usage takes it from its caller, extended_usage always passes 0.
 */
#include "commands/lib/status/Status.h"

#include "commands/lib/frame/CommandFrame.h"
#include "log/Log.h"

namespace qwstatus {

namespace {
// The pieces are joined by the compiler into one line, which is why some end in a blank: without
// the one after "[-B", the option and its list would run together. The same synopsis opens the
// help text below, so an option added or changed here has to be changed there too. The text is a
// format: "%1$s" takes the command's name, and a literal percent sign would have to be doubled.
constexpr const char* kUsage =
    "%1$s: Usage: qwstatus [-?] [-H] [-v] [-W] [-R] [-F] [-M] [-l] [-a] [-C] [-b] [-B "
    "{base_partition_list | all}] [-P {partition_list | all}] [-X {cluster_list | all}] [-f "
    "category_list] [-r category_list] [-h hostlist | hostlist]\n";

// The usage line and the paragraphs of the help, as one message.
constexpr const char* kHelp =
    "%1$s: Usage: qwstatus [-?] [-H] [-v] [-W] [-R] [-F] [-M] [-l] [-a] [-C] [-b] [-B {base_partition_list | all}] [-P {partition_list | all}] [-X {cluster_list | all}] [-f category_list] [-r category_list] [-h hostlist | hostlist]\n"
             "\n"
             "                Options:\n"
             "\n"
             "                -?  Provides a short usage message.\n"
             "\n"
             "                -H  Provides extended help information.\n"
             "\n"
             "                -v  Outputs the name of the command, release number, service level,\n"
             "                service level date, and operating system used to build the command.\n"
             "\n"
             "                -W  Specifies that the width of columns in tabular output will be\n"
             "                increased to fit widest entry.\n"
             "\n"
             "                -R  Displays status of consumable resources associated with\n"
             "                selected machines.\n"
             "\n"
             "                -F  Displays status of floating consumable resources associated with\n"
             "                the Quernwright cluster.\n"
             "\n"
             "                -M  Displays status of MCMs associated with the selected machines.\n"
             "                -l  Specifies that a long listing be generated for each machine for\n"
             "                which status is requested.\n"
             "\n"
             "                -a  Displays status of the the actual physical adapters on each machine.\n"
             "\n"
             "                -C  Displays cluster information defined in the administration file.\n"
             "\n"
             "                -b  Displays status information for the Kestrane system.\n"
             "\n"
             "                -B  Displays status information for the specified base partitions in the Kestrane system.\n"
             "\n"
             "                -P  Displays status information for the specified partitions in the Kestrane system.\n"
             "\n"
             "                -X  List of clusters (or all) where qwstatus is to be executed.\n"
             "\n"
             "                -f category_list\n"
             "\n"
             "                Specifies that a short listing consisting of fields specified in\n"
             "                category list be generated for each machine for which status is\n"
             "                requested. Each category that you specify must be preceded by\n"
             "                a percent sign. This flag allows you to create a customized\n"
             "                version of the standard qwstatus listing. The category list is a\n"
             "                blank delimited list and can be any combinations and permutations\n"
             "                of the following categories:\n"
             "\n"
             "                %%n     Machine Name\n"
             "                %%sca   Schedd Availability\n"
             "                %%sta   Startd Availability\n"
             "                %%scs   State of the schedd daemon\n"
             "                %%sts   State of the startd daemon\n"
             "                %%inq   Number of jobs in the queue that are\n"
             "                scheduled from this machine\n"
             "                %%act   Number of jobs that the schedd has dispatched\n"
             "                %%r     Number of jobs running on this machine\n"
             "                %%l     Berkeley one-minute load average\n"
             "                %%i     Number of seconds since keyboard or mouse\n"
             "                activity was detected\n"
             "                %%o     OpSys. Operating System\n"
             "                %%a     Arch. Hardware Architecture\n"
             "                %%v     Free virtual memory. Available swap space\n"
             "                %%d     Available disk space in Quernwright execute directory\n"
             "                %%m     Physical memory\n"
             "                %%mt    Maximum number of Quernwright tasks allowed\n"
             "                %%cpu   Number of CPUs on this machine\n"
             "                %%cm    CustomMetric\n"
             "\n"
             "                %%X     ClusterName\n"
             "\n"
             "                -r category_list\n"
             "\n"
             "                Specifies that a short raw listing consisting of fields\n"
             "                specified in category list be generated for each machine for which\n"
             "                status is requested. The supported categories of -r option are the\n"
             "                same as those associated with the -f option.\n"
             "\n"
             "                hostlist\n"
             "\n"
             "                Is a blank-delimited list of machine names.\n"
             "\n"
             "                NOTE: -C is mutually exclusive from -l, -f, -r, -F, -R, -M, -a options.\n"
             "\n"
             "                NOTE: -l, -f, -r, -F, -R, -M options are mutually exclusive.\n"
             "\n";
}  // namespace

// The status is the caller's choice, so the same line can answer a request for help with 0 or a
// wrong command line with another value. Control passes on to command_exit, so whatever the caller
// still has to print must be printed before this call.
void usage(int status) {
    // MyName is the only argument and the format refers to it by position, so a further "%2$s" in
    // the text would need a further argument here.
    dprintfx(0x83, 15, 104, kUsage, MyName);
    command_exit(status);
}

// Takes no status, unlike usage, since help that was asked for is not an error.
void extended_usage() {
    // The help goes through the formatter like the usage line, so the category names are written
    // there with a doubled percent sign: "%%sca" in the text is printed as "%sca", the form a user
    // types after -f or -r. A single sign would be read as a conversion with no argument behind
    // it. The exclusions named in the notes at its end are text only; nothing here checks them.
    dprintfx(0x83, 15, 105, kHelp, MyName);
    command_exit(0);
}

}  // namespace qwstatus
