/*
 * Turns the command line into a set of filters, date bounds and report masks, then hands them to
 * qwsummary once for each history file. Short-form results build up across those calls, so
 * display_lists runs once, after the last file; in long form it is not called. Dates pass through
 * takeRange, dateBound and summary_date, and a bound of 0 means that the side is open. A bad word
 * ends the command with status 1 while the options are still being read, before a history file is
 * opened.
 */
#include "commands/lib/submit/Qwsummary.h"

#include <strings.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "commands/lib/frame/CommandFrame.h"
#include "commands/lib/submit/SummaryReport.h"
#include "log/Log.h"

namespace {

void usageLine() {
    dprintfx(0x83, 16, 8,
             "%1$s: Usage: qwsummary [-?] [-H] [-v] [-x] [-l] [-s <MM/DD/YYYY> to <MM/DD/YYYY>] "
             "[-e <MM/DD/YYYY> to <MM/DD/YYYY>] [-g <group>] [-G <unixgroup>] [-a <allocated>] "
             "[-r <report>] [-j <jobname>] [-d <section>] [-c <class>] [-u <user>] "
             "[<filelist>]\n",
             MyName);
    dprintfx(0x83, 16, 10, "Date can be specified as MM/DD/YYYY or as MM/DD/YY.\n");
}

// Does not return, so callers need no return or break after it. The status is 0 when help was
// asked for and 1 when the command line is refused.
[[noreturn]] void usage(int status) {
    usageLine();
    command_exit(status);
}

const char* const kHelp =
    "Options:\n\n -?  Provides a short usage message.\n\n -H  Provides extended help "
    "information.\n\n -v  Outputs the name of the command, release number, service level,\n     "
    "service level date, and operating system used to build the command.\n\n -x  Provides "
    "extended information. This option is meaningful only when used\n     with the -l option. You "
    "must enable the recording of accounting data\n     in order to collect information with the "
    "-x flag. To do this, specify\n     ACCT = A_ON A_DETAIL in your Quern_config file.\n\n -l  "
    "Specifies that the long form of output is displayed.\n\n -s  Specifies the range of start "
    "date (queue date) for accounting data to be\n     included in this report. The report will "
    "contain information about every\n     job that contains at least one step that falls within "
    "the specified range.\n     The format for entering date is either MM/DD/YYYY (where MM is "
    "month,\n     DD is day, YYYY is year), or is a string of digits representing the number\n   "
    "  of seconds since 1970. The default is to report all the data in the report.\n\n -e  "
    "Specifies the range of end date (completion date) for accounting data\n     to be included in "
    "this report. The report will contain information about every\n     job that contains at "
    "least one step that falls within the specified range.\n     The format for entering date is "
    "either MM/DD/YYYY (where MM is month,\n     DD is day, YYYY is year), or is a string of "
    "digits representing the number \n     of seconds since 1970. The default is to report all "
    "the data in the report.\n\n -u user\n\n     Specifies the user ID for whom accounting data is "
    "reported.\n\n -c class\n\n     Specifies the class for which the accounting data is "
    "reported.\n\n -g group\n\n     Specifies the Quernwright group for which the accounting data "
    "is \n     reported.\n\n -G unixgroup\n\n     Specifies the UNIX group for which the "
    "accounting data is reported.\n\n -a allocated\n\n     Specifies the hostname that was "
    "allocated to run the job(s). You can\n     specify host in short or long form.\n\n -r "
    "report\n\n     Specifies the report type. You can choose one or more of the following:\n\n "
    "       resource       : Provides CPU usage for all submitted jobs, including\n              "
    "           those that did not run. This is the default.\n        avgthroughput  : Provides "
    "average queue time, run time, and CPU time\n                         for jobs that ran for "
    "at least some period of time.\n        maxthroughput  : Provides maximum queue time, run "
    "time, and CPU time\n                         for jobs that ran for at least some period of "
    "time.\n        minthroughput  : Provides minimum queue time, run time, and CPU time\n       "
    "                  for jobs that ran for at least some period of time.\n        throughput   "
    "  : Selects all throughput reports.\n        numeric        : Reports CPU times in seconds "
    "rather than hours,\n                         minutes and seconds.\n\n -d section\n\n     "
    "Specifies the category (data section) for which you want to generate a\n     report. You can "
    "specify one or more of the following : user, group,\n     unixgroup, class, account, day, "
    "week, month, jobid, jobname, allocated, all.\n\n -j host.jobid\n\n     Specifies the job for "
    "which accounting data is reported. host is the\n     name of the machine to which the job "
    "was submitted. The default is the\n     local machine. jobid is the job ID assigned to the "
    "job when it was\n     submitted using the qwsubmit command. The entire host.jobid string "
    "is\n     required.\n\n filelist\n\n     Is a blank-delimited list of files containing the "
    "accounting data. \n     If not specified, the default is the local history file on the "
    "machine \n     from which the command was issued. \n     The command qwacctmrg can be used "
    "to combine history files \n     on different schedd machines into a single history file.\n\n";

struct Keyword {
    const char* word;
    int value;
};

// Each section is one bit, so repeated -d options can be OR-ed together. The value for all is the
// sum of the eleven bits, 1 + 2 + 4 and so on up to 1024, which is 2047; a new section needs a new
// bit and a larger sum here.
const Keyword kSectionWords[] = {
    {"all", 2047},     {"user", 1},    {"group", 2},   {"class", 4},
    {"account", 8},    {"unixgroup", 16}, {"day", 32}, {"week", 64},
    {"month", 128},    {"jobid", 256}, {"jobname", 512}, {"allocated", 1024},
};

// These are bits too: throughput is avg, max and min together, 4 + 8 + 16 = 28. The value for all
// is 1 + 2 + 28 = 31, so it includes the numeric bit.
const Keyword kReportWords[] = {
    {"all", 31},           {"numeric", 1},        {"resource", 2},  {"avgthroughput", 4},
    {"maxthroughput", 8},  {"minthroughput", 16}, {"throughput", 28},
};

// The keyword's value; -1 for a word not in the table.
template <size_t N>
int keywordValue(const Keyword (&table)[N], const char* word) {
    // Words match in full but without regard to case, so "User" is accepted and "us" is not. The
    // table values are all positive, which leaves -1 free to mean an unknown word.
    for (const Keyword& k : table)
        if (strcasecmp(k.word, word) == 0) return k.value;
    return -1;
}

// The bound of a date word ("all": none), or the command ends with the
// message of a word that is no date.
int64_t dateBound(const char* word, bool endOfDay) {
    // This test must come first, since summary_date would refuse the word. The digit string "0"
    // also yields 0 and so also means no bound.
    if (strcmp(word, "all") == 0) return 0;
    int64_t t = summary_date(word, endOfDay);
    if (t < 0) {
        dprintfx(0x83, 16, 81,
                 "%1$s: 7430-125 Unable to convert \"%2$s = %3$s\" to a valid date/time format.\n",
                 MyName, "date", word);
        usage(1);
    }
    return t;
}

// -s or -e: the lower bound from the option's word, then, after "to", the upper one.
void takeRange(int argc, char** argv, const char* first, int64_t* bounds) {
    // The lower bound is the first second of its day. If no "to" follows, the upper bound is left
    // as it was, which is 0 (open) unless an earlier range set it.
    bounds[0] = dateBound(first, false);
    if (optind >= argc || strcmp(argv[optind], "to") != 0) return;
    // Moving optind past "to" and the second date hides both from getopt. With "-s 01/01/2024 to
    // 01/31/2024 hist", optarg holds the first date and optind points at "to"; after this function
    // optind points at hist, where getopt resumes.
    ++optind;
    if (optind >= argc || argv[optind][0] == '\0') {
        dprintfx(0x83, 16, 5, "%1$s: 7430-312 Missing date for -s or -e flag\n", MyName);
        usage(1);
    }
    const char* word = argv[optind++];
    // The end of the day is used so that the last day named is wholly inside the range.
    bounds[1] = dateBound(word, true);
    // An open upper bound is 0 and would compare as earlier than a real lower bound, so "to all"
    // is let through before the comparison. Equal bounds are accepted.
    if (bounds[1] != 0 && bounds[1] < bounds[0]) {
        dprintfx(0x83, 16, 6, "%1$s: 7430-313 The date range specified is not valid.\n", MyName);
        usage(1);
    }
}

bool allDigits(const std::string& w) {
    // An empty word is not a number. This is what makes summary_date refuse a date with an empty
    // part, such as "/12/2024".
    if (w.empty()) return false;
    for (char c : w)
        if (c < '0' || c > '9') return false;
    return true;
}

}  // namespace

int64_t summary_date(const std::string& word, bool endOfDay) {
    if (allDigits(word)) {
        // Eighteen digits give at most 999999999999999999, which fits in 64 bits, so strtoll
        // cannot overflow. Leading zeros count towards the length.
        if (word.size() > 18) return -1;
        return strtoll(word.c_str(), nullptr, 10);
    }
    // MM/DD/YYYY or MM/DD/YY.
    size_t a = word.find('/');
    // A missing first slash is passed on as npos, so the one test below covers both slashes. A
    // third slash ends up in the year part and fails allDigits there.
    size_t b = a == std::string::npos ? a : word.find('/', a + 1);
    if (b == std::string::npos) return -1;
    const std::string m = word.substr(0, a), d = word.substr(a + 1, b - a - 1),
                      y = word.substr(b + 1);
    // The lengths are checked before the conversion, which keeps the numbers small enough for
    // atoi. Signs and blanks are refused because they are not digits.
    if (!allDigits(m) || !allDigits(d) || !allDigits(y) || m.size() > 2 || d.size() > 2 ||
        (y.size() != 2 && y.size() != 4))
        return -1;
    int month = atoi(m.c_str()), day = atoi(d.c_str()), year = atoi(y.c_str());
    // Two-digit years are split at 70: 69 becomes 2069 and 70 becomes 1970. A four-digit year is
    // taken as written, so 0024 is refused below for being before 1970.
    if (y.size() == 2) year += year < 70 ? 2000 : 1900;
    if (month < 1 || month > 12 || day < 1 || day > 31 || year < 1970) return -1;
    struct tm t {};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = endOfDay ? 23 : 0;
    t.tm_min = endOfDay ? 59 : 0;
    t.tm_sec = endOfDay ? 59 : 0;
    // A negative value lets mktime work out whether daylight saving time applies on that date; 0
    // would shift summer dates by an hour in zones that have it.
    t.tm_isdst = -1;
    time_t when = mktime(&t);
    // 02/31 is no date: mktime would carry it into March.
    if (when == static_cast<time_t>(-1) || t.tm_mday != day || t.tm_mon != month - 1) return -1;
    return static_cast<int64_t>(when);
}

int qwsummary_main(int argc, char** argv) {
    frame_start("qwsummary", 0);
    if (NLS_CommandLineCheck(argc, argv, MyName)) frame_not_ascii(1);
    // This scan runs ahead of getopt, so "-?" gives the usage and status 0 wherever it stands,
    // even after an invalid option or among the file names.
    for (int i = 1; i < argc; ++i)
        if (strncmp(argv[i], "-?", 2) == 0) usage(0);

    // The detail mask starts at 2 and -x adds bit 1, making 3. The long form tests bit 1 for its
    // extra CPU lines.
    int detail = 2;
    int longForm = 0;
    const char* group = nullptr;
    const char* unixgroup = nullptr;
    const char* user = nullptr;
    const char* className = nullptr;
    const char* allocated = nullptr;
    const char* job = nullptr;
    int reports = 0;
    int sections = 0;
    // Two pairs of lower and upper bounds: the first two are for the queue date (-s), the last two
    // for the completion date (-e).
    int64_t bounds[4] = {0, 0, 0, 0};
    // Silences getopt's own messages; an unknown option or a missing argument reaches the default
    // case and gets the usage instead.
    opterr = 0;
    // The leading "+" stops getopt at the first word that is not an option and keeps it from
    // reordering argv. takeRange relies on this to find "to" right after the date.
    for (int c; (c = getopt(argc, argv, "+H?vxlg:G:u:c:a:j:r:d:e:s:")) != -1;) {
        switch (c) {
            case 'H':
                usageLine();
                dprintfx(0x83, 15, 6, "%1$s\n", "");
                dprintfx(0x83, 16, 13, "%1$s", kHelp);
                dprintfx(0x83, 16, 10, "Date can be specified as MM/DD/YYYY or as MM/DD/YY.\n");
                command_exit(0);
            case 'v':
                print_version_line(MyName);
                command_exit(0);
            case 'x': detail |= 1; break;
            case 'l': longForm = 1; break;
            case 'g': group = optarg; break;
            case 'G': unixgroup = optarg; break;
            case 'u': user = optarg; break;
            case 'c': className = optarg; break;
            case 'a': allocated = optarg; break;
            case 'j': job = optarg; break;
            case 'r': {
                int v = keywordValue(kReportWords, optarg);
                if (v < 0) {
                    dprintfx(0x83, 16, 4,
                             "%1$s: 7430-311 %2$s is not a valid option for the -r flag.\nValid "
                             "options are: all, resource, throughput, avgthroughput,\n "
                             "minthroughput, maxthroughput, numeric.\n",
                             MyName, optarg);
                    command_exit(1);
                }
                // Masks add up over repeated options: "-r numeric -r resource" gives 1 | 2 = 3.
                reports |= v;
                break;
            }
            case 'd': {
                int v = keywordValue(kSectionWords, optarg);
                if (v < 0) {
                    dprintfx(0x83, 16, 7,
                             "%1$s: 7430-318 %2$s is not a valid option for the -d flag.\nValid "
                             "options are: all, user, group, class, account, unixgroup, day, "
                             "week,\n month, jobid, jobname, allocated.\n",
                             MyName, optarg);
                    command_exit(1);
                }
                sections |= v;
                break;
            }
            case 's': takeRange(argc, argv, optarg, bounds); break;
            case 'e': takeRange(argc, argv, optarg, bounds + 2); break;
            default: usage(1);
        }
    }
    if (reports == 0) reports = 2;
    // 15 is 1 + 2 + 4 + 8: user, group, class and account.
    if (sections == 0) sections = 15;
    std::string qualified;
    if (allocated) {
        // The array is zero-filled and one byte is held back from the call, so the name is
        // terminated even when it fills the 64 bytes offered. Linux gives "(none)" when no domain
        // is set, and that must not become part of a host name.
        char domain[65] = "";
        if (getdomainname(domain, sizeof domain - 1) == 0 && domain[0] && strcmp(domain, "(none)") != 0)
            qualified = std::string(allocated) + "." + domain;
    }
    std::vector<const char*> files;
    for (int i = optind; i < argc; ++i) files.push_back(argv[i]);
    if (files.empty()) files.push_back("");
    for (const char* file : files) {
        // A file that cannot be read ends the command here, before display_lists, so short-form
        // results from earlier files are not printed. Long-form records of those files are already
        // out.
        if (qwsummary(file, detail, group, unixgroup, user, className, allocated,
                      qualified.c_str(), job, reports, sections, bounds, longForm) < 0)
            command_exit(1);
    }
    if (!longForm) display_lists();
    command_exit(0);
}
