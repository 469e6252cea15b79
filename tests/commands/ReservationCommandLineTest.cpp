// The reservation commands' refusals of their command lines, before any
// request is sent: the message, the usage line and the exit status of each.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "peers/RunProgram.h"

namespace {

// Runs the reservation commands with faulty command lines and compares their messages, usage text
// and exit status with tables of expected rows. Each command has a function that builds its rows
// from the shared text constants; the test walks through the tables and hands each row to
// expectRow, which starts the program through run(). The expected text of a row joins both
// streams, and expectRow splits it again by recognising the usage at its end. The configuration
// path given to the programs does not exist, so a command line that passes the checks fails at
// that point with messages of its own.
qwpeers::ProgramResult run(const std::string& program, const std::vector<std::string>& args) {
    qwpeers::ProgramRun::Options o;
    o.program = std::string(QW_BIN_DIR) + "/" + program;
    o.args = args;
    o.env = {"QW_CONFIG=/nonexistent/quern.cfg", "QW_CATALOG=" QW_BUILD_DIR "/share/quern.cat",
             "TZ=UTC"};
    return qwpeers::runProgram(o);
}

// Rows place a usage text last, and expectRow finds it by comparing the end of the row with the
// usage constants. A usage text for a further command must be added to the list there too, or it
// would be expected on standard error.
const std::string kBindUsage =
    "Usage: qwbind { -? | -H | -v | [ -q ] [ -m binding_method ] { -r | -R reservation_id } "
    "jobsteplist }\n";
// The texts are compared character by character, so the two blanks after end_time count.
const std::string kRmUsage =
    "Usage: qwrmres { -? | -H | -v | [ -q ] [ -b begin_time ] [ -e end_time  ] { [ -u userlist "
    "] [ -g grouplist ] [ -h all | -h hostlist ] [ -B all | -B base_partition_list ] | -R { all "
    "| reservationlist ] } }\n";
// Has no program name in front, because the rows of qwbind, qwrmres and qwchres share it and put
// their own name before it.
const std::string k885 =
    "7430-885 The ID of an existing reservation to which job steps are bound must be in the "
    "format [host.]rid[r[.oid]].\n";
// Starts with the name qwrmres and so fits the rows of that command alone; the qwqres rows spell
// out the same message under their own name.
const std::string k891 =
    "qwrmres: 7430-891  The time must be specified using the format:  [mm/dd[/[cc]yy] "
    "]HH:MM.\n";

const std::string kMkUsage =
    "Usage: qwmkres { -? | -H | -v | [ -q ] -t start_time -d duration { -n number_of_nodes | -h "
    "free | -h hostlist | -j jobstep | -f job_command_file | -c number_of_ks_cnodes | -F "
    "host_file } [ -U userlist ] [ -G grouplist ] [ -s { yes | no } ] [ -i { yes | no } ] [ -g "
    "group ] [ -m binding_method ] [ -e expiration ] }\n";
// The leading "qwmkres: " is nine characters long. The qwchres rows cut it off with substr(9) and
// put their own name there, so a change to this prefix must be carried over to them.
const std::string k846 =
    "qwmkres: 7430-846 Either the start time was not specified or the time format is not "
    "valid.\n     For a one-time reservation, the start time must be specified using the "
    "format:\n     [mm/dd[/[cc]yy] ]HH:MM.\n\n     For a recurring reservation, the start time "
    "must be specified\n     using the crontab format of 'minute hour day_of_month month "
    "day_of_week'.\n";

const std::string kChUsage =
    "Usage: qwchres { -? | -H | -v | [ -q ] [ -t [ + | - ] start_time ] [ -d [ + | - ] duration "
    "] [ -n [ + | - ] number_of_nodes | -h free | -h [ + | - ] hostlist | -j jobstep | -f "
    "job_command_file | -c number_of_ks_cnodes | -F host_file ] [ -U [ + | - ] userlist ] [ -G "
    "[ + | - ] grouplist ] [ -s { yes | no } ] [ -i { yes | no } ] [ -u user ] [ -g group ] [ -m "
    "binding_method ] [ -o ] [ -e expiration ] -R reservation }\n";

// Gives 256 changes, one more than the 255 a request may hold, which shows that repeated options
// count separately. The reservation is named as well, so that its absence is not what gets
// refused.
std::vector<std::string> manyChanges() {
    std::vector<std::string> args;
    for (int i = 0; i < 256; ++i) args.push_back("-o");
    args.push_back("-R");
    args.push_back("1");
    return args;
}

const std::string kQUsage =
    "Usage: qwqres { -? | -H | -v | -W | [ -l | -r ] [ -s ] [ [ -u userlist ] [ -g grouplist ] "
    "[ -h all | -h hostlist ] [ -B all | -B base_partition_list ] [ -b begin_time ] [ -e "
    "end_time ] | -R reservationlist ] }\n";

struct Row {
    const char* program;
    // Each element reaches the program as one argument, with no shell to split it or expand its
    // stars. The time rows depend on this: "0 10 * * *" is a single argument, while "06/01",
    // "10:00" are two.
    std::vector<std::string> args;
    // 0 where the usage was asked for with -?, and for a qwchres line that names a reservation but
    // no change; the other rows end with 1.
    int status;
    // The messages first and then at most one usage text. A row without a usage text expects
    // nothing on the output.
    std::string out;
};

// The refusals of qwbind.
std::vector<Row> bindRows() {
    // The rows differ in how much is said: -r together with -R, or an unknown option, brings the
    // usage alone, while a missing step list or reservation gets a message first. In "hostA.12.x"
    // the host and the number 12 are well formed, but only an r may follow the number, so the ID
    // is refused. The binding method is checked even though the rest of that line is sound.
    return {
        {"qwbind", {}, 1, kBindUsage},
        {"qwbind", {"-?"}, 0, kBindUsage},
        {"qwbind", {"node01.3"}, 1, kBindUsage},
        {"qwbind", {"-r", "-R", "12", "node01.3"}, 1, kBindUsage},
        {"qwbind",
         {"-R", "12"},
         1,
         "qwbind: 7430-880 A list of job steps must be specified when binding to or unbinding "
         "from a reservation.\n" +
             kBindUsage},
        {"qwbind",
         {"node01.3", "-R"},
         1,
         "qwbind: 7430-881 The ID of an existing reservation must be provided when binding job "
         "steps to a reservation.\n" +
             kBindUsage},
        {"qwbind",
         {"-R", "hostA.12.x", "node01.3"},
         1,
         "qwbind: \"hostA.12.x\" is not valid for the -R option.\nqwbind: " + k885 + kBindUsage},
        {"qwbind",
         {"-m", "none", "-R", "12", "node01.3"},
         1,
         "qwbind: 7430-895 The binding method must be soft or firm.\n" + kBindUsage},
        {"qwbind", {"-x", "-R", "12", "node01.3"}, 1, kBindUsage},
    };
}

// The refusals of qwrmres.
std::vector<Row> rmresRows() {
    // The words after a time option are joined with blanks before they are checked, so "01/02",
    // "10:00", "x" is refused as "01/02 10:00 x". A time must also exist: 02/30 has the right form
    // but is no day, and 1000 lacks the colon. A window needs both ends in rising order, so 11:00
    // to 10:00 is refused. With a window, -R may not name a single occurrence such as 12.r.3. The
    // word all has to stand alone after -R.
    return {
        {"qwrmres", {"-q"}, 1, kRmUsage},
        {"qwrmres", {"-R", "all", "other"}, 1, kRmUsage},
        {"qwrmres", {"-R", "12", "-R", "13"}, 1, kRmUsage},
        {"qwrmres",
         {"-R"},
         1,
         "qwrmres: 7430-848 No reservationlist was specified. reservationlist is required with "
         "the -R option.\n" +
             kRmUsage},
        {"qwrmres",
         {"-R", "12.q"},
         1,
         "qwrmres: \"12.q\" is not valid for the -R option.\nqwrmres: " + k885 + kRmUsage},
        {"qwrmres",
         {"-b", "10:00", "-e", "11:00", "-R", "12.r.3"},
         1,
         "qwrmres: \"12.r.3\" is not valid for the -R option.\nqwrmres: " + k885 + kRmUsage},
        // What is wrong with the window is said before the format.
        {"qwrmres",
         {"-b", "10:00"},
         1,
         "qwrmres: -b 10:00 needs -e: a window of occurrences to remove has a begin time and an "
         "end time.\n" +
             k891 + kRmUsage},
        {"qwrmres",
         {"-b", "11:00", "-e", "10:00"},
         1,
         "qwrmres: the begin time -b 11:00 is not earlier than the end time -e 10:00.\n" + k891 +
             kRmUsage},
        {"qwrmres",
         {"-b", "1000", "-e", "11:00"},
         1,
         "qwrmres: \"1000\" is not valid for the -b option.\n" + k891 + kRmUsage},
        {"qwrmres",
         {"-e", "02/30 10:00"},
         1,
         "qwrmres: \"02/30 10:00\" is not valid for the -e option.\n" + k891 + kRmUsage},
        {"qwrmres",
         {"-e", "01/02", "10:00", "x"},
         1,
         "qwrmres: \"01/02 10:00 x\" is not valid for the -e option.\n" + k891 + kRmUsage},
        {"qwrmres",
         {"-u"},
         1,
         "qwrmres: 7430-848 No userlist was specified. userlist is required with the -u "
         "option.\n" +
             kRmUsage},
        {"qwrmres",
         {"-h"},
         1,
         "qwrmres: 7430-250 No hostlist was specified. A hostlist is required with the -h "
         "option.\n" +
             kRmUsage},
        {"qwrmres",
         {"-h", "all", "-B", "all"},
         1,
         "qwrmres: 7430-039 The -B option is not compatible with any of the following options: "
         "-h.\n" +
             kRmUsage},
        {"qwrmres", {"stray", "-R", "12"}, 1, kRmUsage},
    };
}

// The refusals of qwmkres.
std::vector<Row> mkresRows() {
    // How the start time is split into arguments decides the message. "0 10 * * *" and "11:00" as
    // two arguments are refused as one wrong time. As a single argument, 11:00 is read as the
    // first occurrence, and refused because the schedule means 10:00 each day. An expiration is
    // refused for a one-time reservation before its value matters, and for a recurring one month
    // 13 is refused as a wrong time. Not every refusal ends with the usage: a duration of 0 and a
    // node count of 0 give the message alone, while the duration "sixty" gives the usage alone.
    return {
        {"qwmkres", {"-d", "60", "-n", "1"}, 1, k846 + kMkUsage},
        {"qwmkres",
         {"-t", "25:00", "-d", "60", "-n", "1"},
         1,
         "qwmkres: \"25:00\" is not valid for the -t option.\n" + k846 + kMkUsage},
        {"qwmkres",
         {"-t", "06/01", "10:00", "x", "-d", "60", "-n", "1"},
         1,
         "qwmkres: \"06/01 10:00 x\" is not valid for the -t option.\n" + k846 + kMkUsage},
        {"qwmkres",
         {"-t", "0 10 * * *", "11:00", "-d", "60", "-n", "1"},
         1,
         "qwmkres: \"0 10 * * * 11:00\" is not valid for the -t option.\n" + k846 + kMkUsage},
        {"qwmkres",
         {"-t", "0 10 * * * 11:00", "-d", "60", "-n", "1"},
         1,
         "qwmkres: \"11:00\" is not valid for the -t option.\nqwmkres: 7430-778 The start time "
         "specified for the first occurrence of a reservation does not correspond to a time that "
         "the reservation is to occur.\n" +
             kMkUsage},
        {"qwmkres",
         {"-t", "0 25 * * *", "-d", "60", "-n", "1"},
         1,
         "qwmkres: \"0 25 * * *\" is not valid for the -t option.\n" + k846 + kMkUsage},
        {"qwmkres",
         {"-t", "10:00", "-n", "1"},
         1,
         "qwmkres: 7430-847 Duration of at least 1 minutes must be specified.\n" + kMkUsage},
        {"qwmkres",
         {"-t", "10:00", "-d", "0", "-n", "1"},
         1,
         "qwmkres: 7430-847 Duration of at least 1 minutes must be specified.\n"},
        {"qwmkres", {"-t", "10:00", "-d", "sixty", "-n", "1"}, 1, kMkUsage},
        {"qwmkres",
         {"-t", "10:00", "-d", "60"},
         1,
         "qwmkres: 7430-875 The method for reserving nodes and the associated data must be "
         "specified using one of the following options: -j, -n, -h, -f, -c, -F.\n" +
             kMkUsage},
        {"qwmkres",
         {"-t", "10:00", "-d", "60", "-n", "2", "-n", "3"},
         1,
         "qwmkres: 7430-039 The -n option is not compatible with any of the following options: "
         "-h, -j, -f -c, -F.\n" +
             kMkUsage},
        {"qwmkres",
         {"-t", "10:00", "-d", "60", "-n", "0"},
         1,
         "qwmkres: 7430-852 The minimum number of nodes that may be reserved is 1.\n"},
        {"qwmkres",
         {"-t", "10:00", "-d", "60", "-h"},
         1,
         "qwmkres: 7430-250 No hostlist was specified. A hostlist is required with the -h "
         "option.\n" +
             kMkUsage},
        {"qwmkres",
         {"-t", "10:00", "-d", "60", "-n", "1", "-U"},
         1,
         "qwmkres: 7430-848 No userlist was specified. A userlist is required with the -U "
         "option.\n" +
             kMkUsage},
        {"qwmkres",
         {"-t", "10:00", "-d", "60", "-n", "1", "-G"},
         1,
         "qwmkres: 7430-848 No grouplist was specified. grouplist is required with the -G "
         "option.\n" +
             kMkUsage},
        {"qwmkres", {"-t", "10:00", "-d", "60", "-n", "1", "-s", "maybe"}, 1, kMkUsage},
        {"qwmkres",
         {"-t", "10:00", "-d", "60", "-n", "1", "-m", "loose"},
         1,
         "qwmkres: 7430-895 The binding method must be soft or firm.\n" + kMkUsage},
        {"qwmkres",
         {"-t", "10:00", "-d", "60", "-n", "1", "-e", "12/01/2031", "10:00"},
         1,
         "qwmkres: 7430-777 The expiration time cannot be set for a one-time reservation.\n" +
             kMkUsage},
        {"qwmkres",
         {"-t", "0 10 * * *", "-d", "60", "-n", "1", "-e", "13/01/2031", "10:00"},
         1,
         "qwmkres: \"13/01/2031 10:00\" is not valid for the -e option.\nqwmkres: 7430-776 "
         "Either the expiration time was not specified or the time format is not valid.\n     The "
         "time should be specified using the format:  [mm/dd[/[cc]yy] ]HH:MM.\n" +
             kMkUsage},
        {"qwmkres",
         {"-t", "10:00", "-d", "60", "-n", "1", "-T", "big"},
         1,
         "qwmkres: 7430-416 The -T option must be specified with the -P option.\n" + kMkUsage},
        {"qwmkres",
         {"-t", "10:00", "-d", "60", "-j", "node01.3.0", "-P"},
         1,
         "qwmkres: 7430-038 The -P option and the -f or -j option are not compatible.\n" +
             kMkUsage},
        {"qwmkres",
         {"-t", "0 10 * * *", "-d", "60", "-n", "1", "-P"},
         1,
         "qwmkres: 7430-038 The -P option and the recurring option are not compatible.\n" +
             kMkUsage},
    };
}

// The refusals of qwchres.
std::vector<Row> chresRows() {
    // An option followed directly by another has no value: in "-d", "-R", "1" the -R is not taken
    // as the duration. A lone + before -R is different, since it does count as a value for -U and
    // fails later as an empty list of users, without the usage. The rejected time is shown with a
    // blank after it, "25:00 ", when it was read as a one-time start. In "0 10 * * * 10" the five
    // schedule fields are sound, so only the sixth, which is no HH:MM, is named. An ID with an
    // occurrence, such as 1.r.2, is refused here.
    return {
        {"qwchres", {"-R", "12"}, 0, kChUsage},
        {"qwchres",
         {"-d", "30"},
         1,
         "qwchres: 7430-869 7430-869 Reservation ID is required.\n" + kChUsage},
        {"qwchres", {"-d", "30", "x", "-R", "1"}, 1, kChUsage},
        {"qwchres", {"-d", "+", "x", "-R", "1"}, 1, kChUsage},
        {"qwchres",
         {"-d", "-R", "1"},
         1,
         "qwchres: 7430-872 The argument for the -d option is missing or missing a blank.\n" +
             kChUsage},
        {"qwchres",
         {"-n", "2", "-h", "+hostA", "-R", "1"},
         1,
         "qwchres: 7430-039 The -h option is not compatible with any of the following options: "
         "-n, -j, -f, -c, -F.\n" +
             kChUsage},
        {"qwchres", {"-s", "maybe", "-R", "1"}, 1, kChUsage},
        {"qwchres",
         {"-m", "loose", "-R", "1"},
         1,
         "qwchres: 7430-895 The binding method must be soft or firm..\n" + kChUsage},
        {"qwchres",
         {"-U", "+", "-R", "1"},
         1,
         "qwchres: 7430-263 Encountered one or more errors while processing the list of user "
         "names.\n"},
        {"qwchres",
         {"-t", "25:00", "-R", "1"},
         1,
         "qwchres: \"25:00 \" is not valid for the -t option.\nqwchres: " + k846.substr(9) +
             kChUsage},
        {"qwchres",
         {"-t", "0 10 * * * 10", "-R", "1"},
         1,
         "qwchres: \"10\" is not valid for the -t option.\nqwchres: " + k846.substr(9) + kChUsage},
        {"qwchres",
         {"-d", "30", "-R", "1.r.2"},
         1,
         "qwchres: \"1.r.2\" is not valid for the -R option.\nqwchres: " + k885 + kChUsage},
        {"qwchres", manyChanges(), 1,
         "qwchres: At most 255 changes may be asked in one request.\n" + kChUsage},
        // A warning, then the request, which finds no central manager.
        {"qwchres",
         {"-o", "-e", "12/31", "10:00", "-R", "1"},
         1,
         "qwchres: 7430-868 Incompatible options specified.\nqwchres: the configuration was "
         "not read: /nonexistent/quern.cfg: cannot open the file: No such file or "
         "directory\nqwchres: Cannot reach the central manager: no configuration.\nqwchres: "
         "7430-874 qw_change_reservation() returns RESERVATION_API_CANT_CONNECT. Please use "
         "qwqres to check whether the request has been granted.\n"},
    };
}

// The refusals of qwqres.
std::vector<Row> qresRows() {
    // A window with one end is refused with the message about the time format, although 10:00
    // itself is well formed. With both ends given, the check goes on to the ID, and 12.r.3 is
    // refused because it names one occurrence; that refusal comes without the usage. A list of
    // reservations also excludes the filters, so -R with -u is refused whatever the user's name
    // is.
    return {
        {"qwqres", {"-?"}, 0, kQUsage},
        {"qwqres",
         {"-r", "-l"},
         1,
         "qwqres: 7430-038 The -l option and the -r option are not compatible.\n" + kQUsage},
        {"qwqres",
         {"-h", "all", "-B", "all"},
         1,
         "qwqres: 7430-039 The -B option is not compatible with any of the following options: "
         "-h.\n" +
             kQUsage},
        {"qwqres",
         {"-u"},
         1,
         "qwqres: 7430-251 No userlist was specified. A userlist is required with the -u "
         "option.\n" +
             kQUsage},
        {"qwqres",
         {"-b", "25:00"},
         1,
         "qwqres: \"25:00\" is not valid for the -b option.\nqwqres: 7430-891  The time must "
         "be specified using the format:  [mm/dd[/[cc]yy] ]HH:MM.\n" +
             kQUsage},
        {"qwqres",
         {"-R", "12", "-b", "10:00"},
         1,
         "qwqres: 7430-891  The time must be specified using the format:  [mm/dd[/[cc]yy] "
         "]HH:MM.\n" +
             kQUsage},
        {"qwqres",
         {"-R", "12.r.3", "-b", "10:00", "-e", "11:00"},
         1,
         "qwqres: \"12.r.3\" is not valid for the -R option.\nqwqres: 7430-252 Encountered one "
         "or more errors while processing the list of reservation IDs.\n"},
        {"qwqres",
         {"-R", "12", "-u", "bin"},
         1,
         "qwqres: 7430-039 The -R option is not compatible with any of the following options: "
         "-u, -g, -h, -B, -b, -e.\n" +
             kQUsage},
    };
}

// A sound command line on a machine without a configuration.
std::vector<Row> soundLineRows() {
    // The counterpart to the refusals: nothing is wrong with the line, so the program goes on to
    // read its configuration and fails there, with status 1 and no usage. The qwmkres rows above
    // expect no such message, which shows that their checks come before the configuration is read.
    return {
        {"qwmkres",
         {"-t", "10:00", "-d", "60", "-n", "1"},
         1,
         "qwmkres: the configuration was not read: /nonexistent/quern.cfg: cannot open the "
         "file: No such file or directory\nqwmkres: 7430-023 Could not obtain configuration "
         "data.\n"},
    };
}

// Runs the row's command line: its status, its refusals on standard error
// and its usage on the output.
void expectRow(const Row& row) {
    std::string line = row.program;
    for (const std::string& a : row.args) line += " " + a;
    // The rows have no label, so the command line is attached to each failure reported until this
    // function returns.
    SCOPED_TRACE(line);
    qwpeers::ProgramResult r = run(row.program, row.args);
    // A failed ASSERT leaves this function only; the test then goes on with the next row.
    ASSERT_TRUE(r.ended);
    EXPECT_EQ(r.status, row.status) << r.err;
    // The row's text is what the user sees: the refusals, on standard
    // error, then the usage, on the output.
    std::string usage;
    // The usage texts start with different program names, so at most one of them can end a row. If
    // none does, usage stays empty, the whole row is expected on standard error and the output
    // must be empty.
    for (const std::string* u : {&kBindUsage, &kRmUsage, &kMkUsage, &kChUsage, &kQUsage})
        if (row.out.ends_with(*u)) usage = *u;
    // Cuts the usage off the end. For qwbind with -? the row is the usage and nothing else, so the
    // cut leaves an empty text and standard error must be silent.
    EXPECT_EQ(r.err, row.out.substr(0, row.out.size() - usage.size()));
    EXPECT_EQ(r.out, usage);
}

TEST(ReservationCommandLine, RefusalsNameTheProblemAndEndWithOne) {
    // The braced list of tables lives until the loop ends, so the references to it and to its rows
    // stay valid while the programs run one after another.
    for (const std::vector<Row>& rows :
         {bindRows(), rmresRows(), mkresRows(), chresRows(), qresRows(), soundLineRows()})
        for (const Row& row : rows) expectRow(row);
}

}  // namespace
