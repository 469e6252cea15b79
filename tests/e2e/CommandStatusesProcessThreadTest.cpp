// What each command tells a user and the status it ends with, run as a
// user runs them against a real Quern_negotiator on loopback with its
// simulated schedd and machines: what a command did goes to standard
// output and ends with 0; what went wrong goes to standard error, with a
// status that is not 0; a request that would change nothing says why and
// fails; a refusal of the central manager says that the request was sent
// and refused; a selection that matches nothing is said and is no failure
// (qwq, qwstatus). docs/commands.md lists these statuses.
#include <gtest/gtest.h>

#include <ctime>
#include <regex>
#include <string>
#include <vector>

#include "e2e/support/Commands.h"
#include "e2e/support/CommandCluster.h"
#include "e2e/support/NegotiatorFixture.h"
#include "peers/RunProgram.h"
#include "peers/SimSubmissions.h"

using e2e::CommandCluster;

namespace {

struct Row {
    const char* what;
    std::vector<std::string> words;  // the program, then its arguments
    int status;
    std::string out;  // found in standard output ("" : it is empty)
    std::string err;  // found in standard error ("" : it is empty)
};

class Statuses {
  public:
    Statuses()
        : c("backfill", CommandCluster::rootReservingKeywords(), CommandCluster::kRootReserving) {}

    qwpeers::ProgramResult run(const std::vector<std::string>& words) {
        qwpeers::ProgramRun::Options o;
        o.program = std::string(QW_BIN_DIR) + "/" + words[0];
        o.args.assign(words.begin() + 1, words.end());
        o.env = e2e::commandEnv(c.road().n().configPath());
        return qwpeers::runProgram(o);
    }

    void expectRows(const std::vector<Row>& rows) {
        for (const Row& row : rows) {
            std::string line;
            for (const std::string& w : row.words) line += (line.empty() ? "" : " ") + w;
            SCOPED_TRACE(std::string(row.what) + ": " + line);
            const qwpeers::ProgramResult r = run(row.words);
            ASSERT_TRUE(r.ended);
            EXPECT_EQ(r.status, row.status) << r.out << r.err;
            if (row.out.empty())
                EXPECT_EQ(r.out, "");
            else
                EXPECT_NE(r.out.find(row.out), std::string::npos) << r.out;
            if (row.err.empty())
                EXPECT_EQ(r.err, "");
            else
                EXPECT_NE(r.err.find(row.err), std::string::npos) << r.err;
        }
    }

    CommandCluster c;
};

std::string utc(time_t at) {
    char text[32];
    tm u{};
    gmtime_r(&at, &u);
    strftime(text, sizeof text, "%m/%d/%Y %H:%M", &u);
    return text;
}

const std::string kRefused = ": request has been sent to Quernwright, which refused it.\n";

TEST(CommandStatuses, EachCommandSaysWhatWentWrongOnStandardErrorAndFails) {
    if (!e2e::runningAsRoot()) GTEST_SKIP() << "the schedd relays reservations for root";
    Statuses t;
    const std::string idle = e2e::stepOf(1), running = e2e::stepOf(2);
    ASSERT_TRUE(t.c.start({e2e::commandJob(1, e2e::STAYS_IDLE, "root"),
                           e2e::commandJob(2, e2e::RUNS_LONG, "root")}))
        << t.c.road().log();
    for (int i = 2; i <= 5; ++i)
        ASSERT_TRUE(t.c.road().n().waitLine("Adding machine " + e2e::machineName(i) +
                                            " to server list"))
            << t.c.road().log();
    qwpeers::SimSubmissions relay(t.c.road().schedd());
    relay.setNextReservationNumber(30);
    const std::string later = utc(::time(nullptr) + 3 * 3600);

    t.expectRows({
        // Requests that change nothing.
        {"a priority", {"qwprio", "-p", "90", idle}, 0,
         "qwprio: Priority command has been sent to the central manager.\n", ""},
        {"the same priority again", {"qwprio", "-p", "90", idle}, 1, "",
         "qwprio: 7430-606 Every job step that matches the request is completed or removed, or "
         "has that priority already.\n"},
        {"a class change to the step's own class", {"qwmodify", "-C", "No_Class", idle}, 1, "",
         "qwmodify: The job step " + idle + " was not changed: it has that value already.\n"
         "qwmodify" + kRefused},
        {"an unbind of a step that does not exist", {"qwbind", "-r", "node01.999.0"}, 1, "",
         "RESERVATION_JOBSTEP_NOT_EXIST"},
        {"an unbind of a step that is bound to nothing", {"qwbind", "-r", idle}, 1, "",
         "RESERVATION_NOTHING_TO_CHANGE"},
        {"a cancel of no such step", {"qwcancel", "node01.999.0"}, 1, "",
         "qwcancel: 7430-600 The central manager has no job step that matches node01.999.0.\n"},
        // The hold of a running step is set at once; it is held when it
        // next becomes idle.
        {"a hold of a running step", {"qwhold", running}, 0,
         "qwhold: Hold command has been sent to the central manager.\n", ""},
        // A refusal of the central manager: sent, and refused.
        {"a cycle while cycles are timed", {"qwrunscheduler"}, 1, "",
         "qwrunscheduler" + kRefused},
        // A selection that matches nothing is said; it is no failure.
        {"a job that does not exist", {"qwq", "node01.9999"}, 0,
         "qwq: There is currently no job status to report.\n", ""},
        {"a class that has no steps", {"qwq", "-c", "nosuch"}, 0,
         "qwq: There is currently no job status to report.\n", ""},
        {"a machine that is not in the cluster", {"qwstatus", "nosuchhost"}, 0,
         "qwstatus: There is currently no machine status to report.\n", ""},
        // A class of the configuration that no machine offers, and one it
        // does not have.
        {"a class no machine offers", {"qwclass", "urgent"}, 1, "",
         "qwclass: 7430-632 No machine of the cluster offers the class urgent"},
        {"a class the cluster does not have", {"qwclass", "nosuch"}, 1, "",
         "qwclass: 7430-631 The central manager has no class named nosuch.\n"},
        // Reservations.
        {"a recurring reservation without an expiration",
         {"qwmkres", "-t", "30 9 * * *", "-d", "30", "-n", "1"}, 0, "has been successfully made",
         ""},
        {"a reservation no longer than the step's wall clock",
         {"qwmkres", "-t", later, "-d", "60", "-j", idle}, 1, "", "RESERVATION_SHORTER_THAN_STEP"},
        {"a window without its end", {"qwrmres", "-b", "18:00"}, 1, "Usage: qwrmres",
         "qwrmres: -b 18:00 needs -e"},
    });

    // A reservation removed twice: the second removal changes nothing.
    const qwpeers::ProgramResult made = t.run({"qwmkres", "-t", later, "-d", "30", "-n", "1"});
    ASSERT_EQ(made.status, 0) << made.out << made.err << t.c.road().log();
    std::smatch m;
    ASSERT_TRUE(std::regex_search(made.out, m, std::regex(R"(reservation (\S+) has been)")))
        << made.out;
    const std::string rid = m[1];
    t.expectRows({
        {"a reservation removed", {"qwrmres", "-R", rid}, 0,
         "qwrmres: The request to remove reservations has been sent to the central manager.\n",
         ""},
        {"and removed again", {"qwrmres", "-R", rid}, 1, "", "qwrmres: 7430-867"},
    });
}

}  // namespace
