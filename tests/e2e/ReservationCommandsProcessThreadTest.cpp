// The reservation commands as a user runs them, against a real
// Quern_negotiator with its simulated schedd: a table of command lines with
// what each prints, its exit status and the orders the schedd receives.
// This process's user (root, no administrator here) binds its job to its
// own reservation and removes it; on a reservation of bin both commands are
// refused or change nothing.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "api/ReservationParms.h"
#include "e2e/support/Commands.h"
#include "e2e/support/CommandCluster.h"
#include "e2e/support/NegotiatorFixture.h"
#include "model/Reservation.h"
#include "peers/RunProgram.h"
#include "peers/ShownText.h"
#include "peers/SimReservationRequests.h"
#include "peers/SimSchedd.h"
#include "peers/SimSubmissions.h"

namespace {

using e2e::CommandCluster;
using qwpeers::ReceivedConversation;
using qwpeers::SimSchedd;

// Seconds, the unit of the requests' start time and duration; orders() and the commands' own
// output count in minutes, so one kHour shows up as 60.
constexpr int64_t kHour = 3600;

// One command line and what it must cause. out holds the standard output and standard error text
// together, which expectRows takes apart before comparing. orders lists just what this row adds to
// the schedd's history; an empty list means the row must add nothing.
struct Row {
    const char* program;
    std::vector<std::string> args;
    int status;
    std::string out;
    std::vector<std::string> orders;  // the schedd's orders it makes
};

// Wraps one cluster per test and keeps the schedd's orders comparable as plain text. Start c
// before anything else, then make reservations, then hand the rows to expectRows. The rows of a
// table run against the same cluster, so a reservation made, changed or removed by one row is what
// the next row finds.
class Reservations {
  public:
    // The administrator is quern alone, which leaves root an ordinary user: the refusals on bin's
    // reservation depend on it. Both users get a stanza with max_reservations, since each makes
    // reservations in these tests. The two times of 0 leave no set-up period and no minimum
    // advance for a start.
    Reservations()
        : c("backfill",
            {{"RESERVATION_SETUP_TIME", "0"},
             {"RESERVATION_MIN_ADVANCE_TIME", "0"},
             {"QUERN_ADMIN", "quern"}},
            "bin: type = user\n    max_reservations = 20\n"
            "root: type = user\n    max_reservations = 20\n") {}

    // user's reservation of host for an hour from start (0: two hours from
    // now), as the schedd relays the make request.
    // Reservation 1 of root on node02 and 2 of bin on node03, of an hour
    // each; the schedd learns of both.
    static std::vector<std::string> rootsAndBins() {
        // Written exactly as orders() builds its lines: 3600 seconds give 60, followed by the one
        // reserved machine. The sequence matters too, because whole vectors are compared.
        return {"reservation node01.1.r 60 node02", "reservation node01.2.r 60 node03"};
    }
    // A failed ASSERT leaves only this method, so callers wrap it in ASSERT_NO_FATAL_FAILURE to
    // stop the test as well. It expects a schedd that has received no reservation order yet, since
    // the comparison covers the whole history.
    void makeRootsAndBins() {
        ASSERT_EQ(make(1, "root", "node02"), 0) << c.road().log();
        ASSERT_EQ(make(2, "bin", "node03"), 0) << c.road().log();
        const std::vector<std::string> want = rootsAndBins();
        // A good answer to make() does not mean that the schedd has its order already, so the
        // history is polled before it is compared.
        ASSERT_TRUE(e2e::pollFor([&] { return orders().size() >= want.size(); })) << c.road().log();
        ASSERT_EQ(orders(), want);
    }
    // Sends the request straight from the simulated schedd, without a command, under the uid and
    // gid looked up for the user. The caller picks the number, which becomes the N of node01.N.r.
    // Returns the central manager's answer, 0 when the reservation was made, or -99 when this
    // system has no such user and nothing was sent.
    int make(int number, const std::string& user, const char* host,
             const std::string& schedule = "", int64_t expiration = 0, int64_t start = 0) {
        qwpeers::SimRequester as;
        if (!qwpeers::SimRequester::lookup(user, as)) return -99;
        auto* p = new QwMakeReservationParms;
        // With start at 0 the clock is read here, so two calls can differ by a second or more. The
        // value used is kept in starts under the reservation's number, for a test that must print
        // the same time later.
        p->start_time = start ? start : ::time(nullptr) + 2 * kHour;
        starts[number] = p->start_time;
        p->duration = static_cast<int32_t>(kHour);
        p->request_type = QwMakeReservationParms::BY_HOSTLIST;
        p->host_list.insert(string(host));
        p->owner = user.c_str();
        p->group = "No_Group";
        p->schedd_host = "node01";
        p->submit_host = "node01";
        p->reservation_number = number;
        // An empty schedule with expiration 0 asks for a single reservation. The recurring one
        // passes a schedule of minute, hour and three stars, and the time after which no
        // occurrence follows.
        p->schedule = schedule;
        p->expiration = expiration;
        return c.road()
            .schedd()
            .send(AllCommands::MakeReservation,
                  qwpeers::relayedMakeRequest(as.uid, as.gid, as.name, p))
            .ack();
    }

    // Waits until the central manager has put every machine (node02 to
    // node05) in its server list; a failure carries the log.
    ::testing::AssertionResult machinesKnown() {
        for (int i = 2; i <= 5; ++i)
            if (!c.road().n().waitLine("Adding machine " + e2e::machineName(i) + " to server list"))
                return ::testing::AssertionFailure() << c.road().log();
        return ::testing::AssertionSuccess();
    }

    // Runs the program with the configuration of this test's negotiator, so that it reaches this
    // cluster and its schedd.
    qwpeers::ProgramResult run(const std::string& program, const std::vector<std::string>& args) {
        return e2e::runCommand(c.road().n().configPath(), program, args);
    }

    // The reservation orders of the schedd: "reservation id minutes
    // machines..." (a reservation made or changed), "bind step reservation" (an empty
    // reservation: unbound) and "remove id".
    std::vector<std::string> orders() {
        // Built anew from all that the schedd has received at each call, so the list grows during
        // a test and positions in it stay put. Other kinds of orders, and records that do not
        // parse, leave no line.
        std::vector<std::string> out;
        for (const ReceivedConversation& o : c.road().schedd().orders()) {
            if (o.records.empty()) continue;
            if (o.number() == AllCommands::JobBind) {
                qwpeers::SimJobBind b;
                // For an unbind the reservation is empty and the line ends in a blank, as in "bind
                // node01.5.0 ". Expected rows must carry that trailing blank.
                if (SimSchedd::parseJobBind(o.records.front(), &b))
                    out.push_back("bind " + b.step + " " + b.reservation);
            } else if (o.number() == AllCommands::ChangeReservation) {
                // The Reservation is counted by reference: the reference taken before the parse is
                // given back after it, whether or not the parse succeeded, so no path of this
                // branch keeps the object.
                auto* r = new Reservation;
                r->get_ref("test");
                if (SimSchedd::parseChangeReservation(o.records.front(), r)) {
                    // The order carries the whole reservation as it stands after the change, not
                    // the difference. A reservation of 60 minutes lengthened by 30 therefore reads
                    // 90 here, from 5400 / 60, with all of its machines behind it.
                    std::string line = "reservation " + r->id().str() + " " +
                                       std::to_string(r->duration / 60);
                    for (const string& m : r->reserved_nodes) line += " " + m.str();
                    out.push_back(line);
                }
                r->rel_ref("test");
            } else if (o.number() == AllCommands::RemoveReservation) {
                qwpeers::SimReservationRemove rm;
                if (SimSchedd::parseRemoveReservation(o.records.front(), &rm))
                    out.push_back("remove " + rm.id);
            }
        }
        return out;
    }

    // Runs each row's command line: its output, its status, and the
    // schedd's orders so far (want gains the row's).
    void expectRows(const std::vector<Row>& rows, std::vector<std::string>& want) {
        for (const Row& row : rows) {
            // The command line is put together only for the failure message: with many rows in a
            // loop, the trace tells which one failed.
            std::string line = row.program;
            for (const std::string& a : row.args) line += " " + a;
            SCOPED_TRACE(line);
            qwpeers::ProgramResult r = run(row.program, row.args);
            // A program that did not end has no exit status or complete output to compare. The
            // later rows build on this one's effect, so the whole table stops here.
            ASSERT_TRUE(r.ended);
            EXPECT_EQ(r.status, row.status) << r.out << r.err;
            // Results on the output, what went wrong on standard error.
            const auto [out, err] = qwpeers::splitShown(row.out);
            EXPECT_EQ(r.out, out) << r.err;
            EXPECT_EQ(r.err, err);
            want.insert(want.end(), row.orders.begin(), row.orders.end());
            // The wait is for at least the expected number, not for exactly that number: a surplus
            // order ends the wait at once and then shows in the comparison below instead of
            // running into the time limit.
            EXPECT_TRUE(e2e::pollFor([&] { return orders().size() >= want.size(); }))
                << c.road().log();
            EXPECT_EQ(orders(), want);
        }
    }

    CommandCluster c;
    // Filled by make() alone; reservations made through qwmkres have no entry here.
    std::map<int, int64_t> starts;  // of the reservations made, by number
};

// The job is number 5 and has one step, hence node01.5.0. It stays idle, so the step is still
// waiting when the bind and unbind rows reach it.
TEST(ReservationCommands, BindAndRemoveOwnReservationsAndNotAnothersUser) {
    if (!e2e::runningAsRoot()) GTEST_SKIP() << "bin's reservation needs root";
    Reservations t;
    ASSERT_TRUE(t.c.start({e2e::commandJob(5, e2e::STAYS_IDLE, "root")})) << t.c.road().log();
    ASSERT_NO_FATAL_FAILURE(t.makeRootsAndBins());
    std::vector<std::string> want = Reservations::rootsAndBins();
    const std::string bound = "node01.5.0";
    // The common beginning of the command's own failure text; each row adds the name of the code
    // returned and the closing message.
    const std::string notBound =
        "qwbind: 7430-867 Unable to complete the request. qw_bind() returns ";
    // Short and full ids are mixed on purpose of coverage: "1", "1.r" and "node01.1.r" all mean
    // the same reservation. The refusal names the completed id, node01.9.r, while the closing
    // message repeats the argument as typed, 9.r. For node01.x no refusal by the central manager
    // is printed, only the complaint about the argument. The unbind names the whole job node01.5
    // and yields an order for its one step. It comes before the removal, so reservation 1 has no
    // step left when it goes.
    const std::vector<Row> rows = {
        {"qwbind", {"-R", "1", bound}, 0,
         "qwbind: Request to bind job steps to reservation 1 has been sent to Quernwright.\n",
         {"bind " + bound + " node01.1.r"}},
        {"qwbind", {"-m", "SOFT", "-R", "node01.2.r", "node01.5"}, 1,
         "qwbind: The central manager refused the request for reservation node01.2.r: the user "
         "is not allowed to do this (RESERVATION_NO_PERMISSION).\n" +
             notBound +
             "RESERVATION_NO_PERMISSION.\nqwbind: 7430-882 Bind request failed. The job steps "
             "are not bound to reservation node01.2.r.\n",
         {}},
        {"qwbind", {"-R", "9.r", bound}, 1,
         "qwbind: The central manager refused the request for reservation node01.9.r: there is "
         "no such reservation, or its occurrence has passed (RESERVATION_NOT_EXIST).\n" +
             notBound +
             "RESERVATION_NOT_EXIST.\nqwbind: 7430-882 Bind request failed. The job steps are "
             "not bound to reservation 9.r.\n",
         {}},
        {"qwbind", {"-R", "1", "node01.x"}, 1,
         "qwbind: \"node01.x\" is not a job step [host.]jobid[.stepid].\n" + notBound +
             "RESERVATION_REQUEST_DATA_NOT_VALID.\nqwbind: 7430-882 Bind request failed. The job "
             "steps are not bound to reservation 1.\n",
         {}},
        {"qwbind", {"-q", "-r", "node01.5"}, 0, "", {"bind " + bound + " "}},
        // bin's reservation stays.
        {"qwrmres", {"-R", "2"}, 1,
         "qwrmres: The central manager refused the request for the reservations: the user is "
         "not allowed to do this (RESERVATION_NO_PERMISSION).\nqwrmres: 7430-867 Unable to "
         "complete the request. qw_remove_reservation() returns RESERVATION_NO_PERMISSION.\n",
         {}},
        {"qwrmres", {"-R", "8", "9"}, 1,
         "qwrmres: The central manager refused the request for the reservations: there is no "
         "such reservation, or its occurrence has passed (RESERVATION_NOT_EXIST).\nqwrmres: "
         "7430-867 Unable to complete the request. qw_remove_reservation() returns "
         "RESERVATION_NOT_EXIST.\n",
         {}},
        {"qwrmres", {"-R", "1.r"}, 0,
         "qwrmres: The request to remove reservations has been sent to the central manager.\n",
         {"remove node01.1.r"}},
    };
    t.expectRows(rows, want);
    // The command's text shows only that permission was lacking. The log line ties the refusal to
    // root and to node01.2.r, as decided in the central manager.
    EXPECT_TRUE(t.c.road().n().waitLine(
        "RES: RemoveReservationCmd: root has no permission to remove reservation node01.2.r."))
        << t.c.road().log();
}

// Here the users' own command makes the reservations, through the simulated schedd, which also
// hands out the numbers. The refusals come from both sides: some from the central manager, one
// from the command before it asks.
TEST(ReservationCommands, MakeReservationsThroughTheScheddAndSeeTheRefusals) {
    if (!e2e::runningAsRoot()) GTEST_SKIP() << "the schedd relays for root";
    Reservations t;
    ASSERT_TRUE(t.c.start({})) << t.c.road().log();
    ASSERT_TRUE(t.machinesKnown());
    Reservation::registerFactory();
    // The schedd takes the users' make requests.
    qwpeers::SimSubmissions relay(t.c.road().schedd());
    const int64_t now = ::time(nullptr);
    // The text has a date of ten characters, one separator and the time. The first row cuts it at
    // that place and passes two arguments; the other rows pass it as one, and both forms must be
    // read alike.
    const std::string later = e2e::when(now + 2 * kHour), past = e2e::when(now - kHour);
    const std::string hostFile = t.c.road().n().configPath() + ".hosts";
    {
        // The file holds a comment line and an empty line besides the machine. Since the order
        // must name node04 alone, both have to be skipped.
        FILE* f = fopen(hostFile.c_str(), "w");
        ASSERT_NE(f, nullptr);
        fputs("# the machines of the file\n\nnode04\n", f);
        fclose(f);
    }
    const std::string made = "qwmkres: The reservation ";
    // The second row asks for node02 in the hour that the first has just taken, so it is refused,
    // yet it uses up number 2: the next one made is node01.3.r. Nine machines are more than the
    // four there are, node02 to node05. A start an hour ago is too close even with a minimum
    // advance of 0. The missing host file is reported without any answer from the central manager.
    const std::vector<Row> rows = {
        {"qwmkres", {"-t", later.substr(0, 10), later.substr(11), "-d", "60", "-h", "node02"}, 0,
         made + "node01.1.r has been successfully made.\n", {"reservation node01.1.r 60 node02"}},
        {"qwmkres", {"-t", later, "-d", "60", "-h", "node02"}, 1,
         "qwmkres: The central manager refused the request for the reservation: not enough "
         "machines are free for that time (RESERVATION_NO_RESOURCE).\nqwmkres: 7430-876 The "
         "reservation has not been created. qw_make_reservation() returns "
         "RESERVATION_NO_RESOURCE.\n",
         {}},
        {"qwmkres", {"-q", "-t", later, "-d", "30", "-F", hostFile}, 0, "",
         {"reservation node01.3.r 30 node04"}},
        {"qwmkres", {"-t", past, "-d", "60", "-n", "1"}, 1,
         "qwmkres: The central manager refused the request for the reservation: the start time "
         "is past, or sooner than RESERVATION_MIN_ADVANCE_TIME allows (RESERVATION_TOO_CLOSE).\n"
         "qwmkres: 7430-876 The reservation has "
         "not been created. qw_make_reservation() returns RESERVATION_TOO_CLOSE.\n",
         {}},
        {"qwmkres", {"-t", later, "-d", "60", "-n", "9"}, 1,
         "qwmkres: The central manager refused the request for the reservation: not enough "
         "machines are free for that time (RESERVATION_NO_RESOURCE).\nqwmkres: 7430-876 The "
         "reservation has not been created. qw_make_reservation() returns "
         "RESERVATION_NO_RESOURCE.\n",
         {}},
        {"qwmkres", {"-t", later, "-d", "60", "-F", "/nonexistent/hosts"}, 1,
         "qwmkres: The host file \"/nonexistent/hosts\" cannot be used.\nqwmkres: 7430-876 The "
         "reservation has not been created. qw_make_reservation() returns "
         "RESERVATION_REQUEST_DATA_NOT_VALID.\n",
         {}},
        // Bound to and removed by its owner.
        {"qwrmres", {"-q", "-R", "node01.3"}, 0, "", {"remove node01.3.r"}},
    };
    // Empty, because no reservation exists before the first row.
    std::vector<std::string> want;
    t.expectRows(rows, want);
    ::unlink(hostFile.c_str());
}

// With -f the job of the file is submitted, its first step's needs are
// reserved and every one of its steps is bound; a file that is not
// submitted makes and changes nothing.
TEST(ReservationCommands, ReserveForAJobCommandFileAndBindItsSteps) {
    if (!e2e::runningAsRoot()) GTEST_SKIP() << "the schedd relays for root";
    Reservations t;
    ASSERT_TRUE(t.c.start({})) << t.c.road().log();
    ASSERT_TRUE(t.machinesKnown());
    Reservation::registerFactory();
    qwpeers::SimSubmissions relay(t.c.road().schedd());
    const std::string later = e2e::when(::time(nullptr) + 2 * kHour);
    const std::string jcf = t.c.road().n().configPath() + ".jcf";
    // The two step sections give the job the steps .0 and .1. Held by the file, they do not start
    // while the test looks at their bindings.
    e2e::spill(jcf, "executable = /bin/sleep\narguments = 1\nhold = user\n"
                    "wall_clock_limit = 00:10:00\n[step one]\n[step two]\n");

    qwpeers::ProgramResult made = t.run("qwmkres", {"-t", later, "-d", "60", "-f", jcf});
    ASSERT_TRUE(made.ended);
    ASSERT_EQ(made.status, 0) << made.out << made.err << t.c.road().log();
    std::smatch m;
    // The match must cover the entire output, so any further line of text fails it. The two groups
    // pick up ids that the test cannot know beforehand.
    ASSERT_TRUE(std::regex_match(made.out, m,
                                 std::regex("qwmkres: The reservation (node01\\.[0-9]+\\.r) has "
                                            "been successfully made\\.\n"
                                            "qwmkres: The job \"(node01\\.[0-9]+)\" has been "
                                            "submitted\\.\n")))
        << made.out;
    // Copied into strings, because m only points into made.out and is used again for the output of
    // qwchres below.
    const std::string rid = m[1], job = m[2];
    // Both steps end up bound to it: the first with the reservation, the
    // second by the bind that follows.
    auto bound = [&](const std::string& step) {
        for (const std::string& o : t.orders())
            if (o == "bind " + step + " " + rid) return true;
        return false;
    };
    EXPECT_TRUE(e2e::pollFor([&] { return bound(job + ".0") && bound(job + ".1"); }))
        << ::testing::PrintToString(t.orders()) << t.c.road().log();

    // A new job for the same reservation; the one that cannot be read
    // changes nothing.
    const std::string shortId = rid.substr(0, rid.size() - 2);
    qwpeers::ProgramResult changed = t.run("qwchres", {"-f", jcf, "-R", shortId});
    ASSERT_TRUE(changed.ended);
    EXPECT_EQ(changed.status, 0) << changed.out << changed.err << t.c.road().log();
    ASSERT_TRUE(std::regex_match(
        changed.out, m,
        std::regex("qwchres: The job \"(node01\\.[0-9]+)\" has been submitted\\.\n"
                   "qwchres: The request to change reservation " +
                   std::regex_replace(shortId, std::regex("\\."), "\\.") +
                   " has been sent to Quernwright\\.\n")))
        << changed.out;
    const std::string second = m[1];
    // The second file submission must create a job of its own; finding the first id again would
    // make the bind check below pass on the old orders.
    EXPECT_NE(second, job);
    EXPECT_TRUE(e2e::pollFor([&] { return bound(second + ".0") && bound(second + ".1"); }))
        << ::testing::PrintToString(t.orders()) << t.c.road().log();

    // Taken only after the binds of both jobs have been seen, so that a bind still on its way is
    // not counted against the refused commands.
    const size_t before = t.orders().size();
    const std::vector<std::pair<const char*, std::vector<std::string>>> refused = {
        {"qwmkres", {"-t", later, "-d", "60", "-f", "/nonexistent/job.cmd"}},
        {"qwchres", {"-f", "/nonexistent/job.cmd", "-R", shortId}},
    };
    for (const auto& [program, args] : refused) {
        SCOPED_TRACE(program);
        qwpeers::ProgramResult r = t.run(program, args);
        ASSERT_TRUE(r.ended);
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        // Searched for as a part of the text, because each command follows it with its own closing
        // message; the return code is checked separately.
        EXPECT_NE(r.err.find(std::string(program) + ": The job command file "
                             "\"/nonexistent/job.cmd\" has not been submitted.\n"),
                  std::string::npos)
            << r.err;
        EXPECT_NE(r.err.find("RESERVATION_REQUEST_DATA_NOT_VALID"), std::string::npos) << r.err;
    }
    // One submission from qwmkres and one from qwchres. The two commands with the missing file
    // must not have reached the schedd with a job.
    EXPECT_EQ(relay.submissions().size(), 2u);
    EXPECT_EQ(t.orders().size(), before) << ::testing::PrintToString(t.orders());
    ::unlink(jcf.c_str());
}

// Ownership decides here as well: root may change reservation 1, and the same kind of request for
// bin's reservation 2 is refused.
TEST(ReservationCommands, ChangeOwnReservationsAndNotAnotherUsers) {
    if (!e2e::runningAsRoot()) GTEST_SKIP() << "bin's reservation needs root";
    Reservations t;
    ASSERT_TRUE(t.c.start({})) << t.c.road().log();
    ASSERT_TRUE(t.machinesKnown());
    ASSERT_NO_FATAL_FAILURE(t.makeRootsAndBins());
    std::vector<std::string> want = Reservations::rootsAndBins();
    const std::string sent =
        "qwchres: The request to change reservation 1 has been sent to Quernwright.\n";
    const std::string notDone =
        "qwchres: 7430-867 Unable to complete the request. qw_change_reservation() returns ";
    // The changes add up from row to row: 60 + 30 = 90 minutes, then node04 joins, then 90 - 15 =
    // 75 with node02 taken out. That last row changes duration and machines in one command and
    // must give one order. The sign may stand alone ("+", "30") or be attached ("-15", "+node04"),
    // and both forms are tried. Refused rows leave the reservation as it was, so rows cannot be
    // reordered without new expected values.
    const std::vector<Row> rows = {
        {"qwchres", {"-d", "+", "30", "-R", "1"}, 0, sent, {"reservation node01.1.r 90 node02"}},
        {"qwchres", {"-h", "+node04", "-R", "1"}, 0, sent,
         {"reservation node01.1.r 90 node02 node04"}},
        {"qwchres", {"-q", "-d", "-15", "-h", "-", "node02", "-R", "node01.1.r"}, 0, "",
         {"reservation node01.1.r 75 node04"}},
        {"qwchres", {"-h", "nowhere", "-R", "1"}, 1,
         "qwchres: The central manager refused the request for reservation node01.1.r: a "
         "machine asked for is not in the cluster (RESERVATION_HOST_NOT_IN_CLUSTER).\n" +
             notDone + "RESERVATION_HOST_NOT_IN_CLUSTER.\n",
         {}},
        {"qwchres", {"-d", "45", "-R", "2"}, 1,
         "qwchres: The central manager refused the request for reservation node01.2.r: the "
         "user is not allowed to do this (RESERVATION_NO_PERMISSION).\n" +
             notDone + "RESERVATION_NO_PERMISSION.\n",
         {}},
        {"qwchres", {"-d", "45", "-R", "9"}, 1,
         "qwchres: The central manager refused the request for reservation node01.9.r: there "
         "is no such reservation, or its occurrence has passed (RESERVATION_NOT_EXIST).\n" +
             notDone + "RESERVATION_NOT_EXIST.\n",
         {}},
        // The other user's removal is refused too.
        {"qwrmres", {"-q", "-R", "2"}, 1,
         "qwrmres: The central manager refused the request for the reservations: the user is "
         "not allowed to do this (RESERVATION_NO_PERMISSION).\nqwrmres: 7430-867 Unable to "
         "complete the request. qw_remove_reservation() returns RESERVATION_NO_PERMISSION.\n",
         {}},
        {"qwrmres", {"-q", "-R", "1"}, 0, "", {"remove node01.1.r"}},
    };
    t.expectRows(rows, want);
}

// The start as the table shows it (UTC).
std::string tableTime(int64_t t) {
    // Eleven characters, the width of the Start Time column: the month is padded on the left, the
    // day on the right. 5 March, 09:07 gives " 3/5  09:07". tm_mon counts from 0, hence the 1
    // added.
    char text[32];
    const time_t at = static_cast<time_t>(t);
    tm u{};
    gmtime_r(&at, &u);
    snprintf(text, sizeof text, "%2d/%-2d %02d:%02d", u.tm_mon + 1, u.tm_mday, u.tm_hour,
             u.tm_min);
    return text;
}

// An empty list is no failure: qwqres says so and still exits with 0. That is checked first, while
// the cluster has no reservation.
TEST(ReservationCommands, ListReservationsAsATableInLongAndRaw) {
    if (!e2e::runningAsRoot()) GTEST_SKIP() << "bin's reservation needs root";
    Reservations t;
    ASSERT_TRUE(t.c.start({})) << t.c.road().log();
    const std::string none = "qwqres: There is currently no reservation status to report.\n";
    qwpeers::ProgramResult r = t.run("qwqres", {});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, none);
    ASSERT_TRUE(t.machinesKnown());
    ASSERT_EQ(t.make(1, "root", "node02"), 0) << t.c.road().log();
    ASSERT_EQ(t.make(2, "bin", "node03"), 0) << t.c.road().log();
    const std::string head =
        "ID                       Owner      ST Start Time  Duration #Nodes\n"
        "------------------------ ---------- -- ----------- -------- ------\n";
    auto row = [&](int n, const char* owner) {
        char text[128];
        // The widths 24, 10, 2, 11, 8 and 6 follow the dashes of the heading. W stands for the
        // waiting state, and each reservation made here lasts 60 minutes on one machine.
        snprintf(text, sizeof text, "%-24s %-10s W  %-11s %8d %6d\n",
                 ("node01." + std::to_string(n) + ".r").c_str(), owner,
                 tableTime(t.starts[n]).c_str(), 60, 1);
        return std::string(text);
    };
    // Listing is read-only, so no row adds an order. Ids asked for as 2, then 1 still come out in
    // the order 1, 2. The time given with -e is an hour from now, before either reservation
    // starts, so none is listed.
    const std::vector<Row> rows = {
        {"qwqres", {}, 0, head + row(1, "root") + row(2, "bin"), {}},
        {"qwqres", {"-u", "bin"}, 0, head + row(2, "bin"), {}},
        {"qwqres", {"-h", "node02"}, 0, head + row(1, "root"), {}},
        {"qwqres", {"-R", "2", "node01.1.r"}, 0, head + row(1, "root") + row(2, "bin"), {}},
        {"qwqres", {"-R", "9"}, 0, none, {}},
        {"qwqres", {"-e", e2e::when(::time(nullptr) + kHour)}, 0, none, {}},
    };
    std::vector<std::string> want = Reservations::rootsAndBins();
    ASSERT_TRUE(e2e::pollFor([&] { return t.orders().size() >= want.size(); }));
    t.expectRows(rows, want);

    // The long block and the raw line of one.
    r = t.run("qwqres", {"-l", "-R", "1"});
    EXPECT_EQ(r.status, 0) << r.err;
    for (const char* line :
         {"=============== Reservation node01.1.r ===============\n",
          "               ID: node01.1.r\n", "            Owner: root\n",
          "            Group: No_Group\n", "         Duration: 60 minutes\n",
          "   Binding Method: firm\n", "           Status: WAITING\n",
          "            Nodes: 1\n                   node02\n", "        Job Steps: 0\n"})
        EXPECT_NE(r.out.find(line), std::string::npos) << line << r.out;
    // A daily one: its long block lists the occurrences to come, but not
    // the block of one occurrence asked for by its number. Its start and
    // its first occurrence come from one reading of the clock: read twice,
    // a minute could turn between them and the first occurrence be a day
    // later.
    const int64_t start = ::time(nullptr) + 2 * kHour;
    // The next full minute strictly after start: 1000 gives 1000 - 40 + 60 = 1020, and a start
    // already on a full minute, 960, gives 1020 too. A schedule has no seconds, so its first
    // occurrence can only fall on such a minute.
    const int64_t first = start - start % 60 + 60;
    std::tm tm{};
    const time_t at = static_cast<time_t>(first);
    localtime_r(&at, &tm);
    // Minute and hour in local time, then three stars for every day: a first occurrence at 14:05
    // gives "5 14 * * *".
    const std::string daily = std::to_string(tm.tm_min) + " " + std::to_string(tm.tm_hour) +
                              " * * *";
    // The expiration lies a minute after the third occurrence, so there are exactly three: at
    // first, one day later and two days later, numbered 0 to 2. That is why (2) must be listed and
    // (3) must not. node04 is used because reservations 1 and 2 hold node02 and node03 around the
    // same time.
    ASSERT_EQ(t.make(3, "root", "node04", daily, first + 2 * 86400 + 60, start), 0)
        << t.c.road().log();
    r = t.run("qwqres", {"-l", "-R", "3"});
    EXPECT_EQ(r.status, 0) << r.err;
    for (const std::string& line :
         {std::string("--------------------------- Future Occurrences "
                      "---------------------------\n"),
          "       Recurrence: " + daily + "\n", std::string("       Start Time: (0) ("),
          std::string("\n                   (1) ("), std::string("\n                   (2) ("),
          std::string("    Canceled OIDs: (none)\n")})
        EXPECT_NE(r.out.find(line), std::string::npos) << line << r.out;
    EXPECT_EQ(r.out.find("(3) ("), std::string::npos) << r.out;
    // The number behind ".r" picks one occurrence, and the id in the block then carries it:
    // node01.3.r.1.
    r = t.run("qwqres", {"-l", "-R", "3.r.1"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("               ID: node01.3.r.1\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Future Occurrences"), std::string::npos) << r.out;

    r = t.run("qwqres", {"-r", "-u", "bin"});
    EXPECT_EQ(r.status, 0) << r.err;
    // rfind with position 0 tests for a prefix: bin's reservation must open the output, so neither
    // a heading nor one of root's reservations may come before it. The fields are separated by
    // exclamation marks, and the checks below include the marks on both sides so that a value
    // matches only as a whole field.
    EXPECT_EQ(r.out.rfind("node01.2.r!", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("!bin!No_Group!"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("!60!"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("!no!no!WAITING!"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("!1!node03!0!\n"), std::string::npos) << r.out;
}

}  // namespace
