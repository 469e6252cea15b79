// The reservation commands' refusals of their command lines, before any
// request is sent: the message, the usage line and the exit status of each.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "peers/RunProgram.h"

namespace {

qwpeers::ProgramResult run(const std::string& program, const std::vector<std::string>& args) {
    qwpeers::ProgramRun::Options o;
    o.program = std::string(QW_BIN_DIR) + "/" + program;
    o.args = args;
    o.env = {"QW_CONFIG=/nonexistent/quern.cfg", "QW_CATALOG=" QW_BUILD_DIR "/share/quern.cat",
             "TZ=UTC"};
    return qwpeers::runProgram(o);
}

const std::string kBindUsage =
    "Usage: qwbind { -? | -H | -v | [ -q ] [ -m binding_method ] { -r | -R reservation_id } "
    "jobsteplist }\n";
const std::string kRmUsage =
    "Usage: qwrmres { -? | -H | -v | [ -q ] [ -b begin_time ] [ -e end_time  ] { [ -u userlist "
    "] [ -g grouplist ] [ -h all | -h hostlist ] [ -B all | -B base_partition_list ] | -R { all "
    "| reservationlist ] } }\n";
const std::string k885 =
    "7430-885 The ID of an existing reservation to which job steps are bound must be in the "
    "format [host.]rid[r[.oid]].\n";
const std::string k891 =
    "qwrmres: 7430-891  The time must be specified using the format:  [mm/dd[/[cc]yy] "
    "]HH:MM.\n";

struct Row {
    const char* program;
    std::vector<std::string> args;
    int status;
    std::string out;
};

TEST(ReservationCommandLine, RefusalsNameTheProblemAndEndWithOne) {
    const std::vector<Row> rows = {
        {"qwbind", {}, 1, kBindUsage},
        {"qwbind", {"-?"}, 0, kBindUsage},
        {"qwbind", {"node01.3"}, 1, kBindUsage},
        {"qwbind", {"-r", "-R", "12", "node01.3"}, 1, kBindUsage},
        {"qwbind", {"-R", "12"}, 1,
         "qwbind: 7430-880 A list of job steps must be specified when binding to or unbinding "
         "from a reservation.\n" + kBindUsage},
        {"qwbind", {"node01.3", "-R"}, 1,
         "qwbind: 7430-881 The ID of an existing reservation must be provided when binding job "
         "steps to a reservation.\n" + kBindUsage},
        {"qwbind", {"-R", "hostA.12.x", "node01.3"}, 1,
         "qwbind: \"hostA.12.x\" is not valid for the -R option.\nqwbind: " + k885 + kBindUsage},
        {"qwbind", {"-m", "none", "-R", "12", "node01.3"}, 1,
         "qwbind: 7430-895 The binding method must be soft or firm.\n" + kBindUsage},
        {"qwbind", {"-x", "-R", "12", "node01.3"}, 1, kBindUsage},
        {"qwrmres", {"-q"}, 1, kRmUsage},
        {"qwrmres", {"-R", "all", "other"}, 1, kRmUsage},
        {"qwrmres", {"-R", "12", "-R", "13"}, 1, kRmUsage},
        {"qwrmres", {"-R"}, 1,
         "qwrmres: 7430-848 No reservationlist was specified. reservationlist is required with "
         "the -R option.\n" + kRmUsage},
        {"qwrmres", {"-R", "12.q"}, 1,
         "qwrmres: \"12.q\" is not valid for the -R option.\nqwrmres: " + k885 + kRmUsage},
        {"qwrmres", {"-b", "10:00", "-e", "11:00", "-R", "12.r.3"}, 1,
         "qwrmres: \"12.r.3\" is not valid for the -R option.\nqwrmres: " + k885 + kRmUsage},
        {"qwrmres", {"-b", "10:00"}, 1, k891 + kRmUsage},
        {"qwrmres", {"-b", "11:00", "-e", "10:00"}, 1, k891 + kRmUsage},
        {"qwrmres", {"-b", "1000", "-e", "11:00"}, 1,
         "qwrmres: \"1000\" is not valid for the -b option.\n" + k891 + kRmUsage},
        {"qwrmres", {"-e", "02/30 10:00"}, 1,
         "qwrmres: \"02/30 10:00\" is not valid for the -e option.\n" + k891 + kRmUsage},
        {"qwrmres", {"-e", "01/02", "10:00", "x"}, 1,
         "qwrmres: \"01/02 10:00 x\" is not valid for the -e option.\n" + k891 + kRmUsage},
        {"qwrmres", {"-u"}, 1,
         "qwrmres: 7430-848 No userlist was specified. userlist is required with the -u "
         "option.\n" + kRmUsage},
        {"qwrmres", {"-h"}, 1,
         "qwrmres: 7430-250 No hostlist was specified. A hostlist is required with the -h "
         "option.\n" + kRmUsage},
        {"qwrmres", {"-h", "all", "-B", "all"}, 1,
         "qwrmres: 7430-039 The -B option is not compatible with any of the following options: "
         "-h.\n" + kRmUsage},
        {"qwrmres", {"stray", "-R", "12"}, 1, kRmUsage},
    };
    for (const Row& row : rows) {
        std::string line = row.program;
        for (const std::string& a : row.args) line += " " + a;
        SCOPED_TRACE(line);
        qwpeers::ProgramResult r = run(row.program, row.args);
        ASSERT_TRUE(r.ended);
        EXPECT_EQ(r.status, row.status) << r.err;
        EXPECT_EQ(r.out, row.out);
    }
}

}  // namespace
