// qwq -s and -p against a real Quern_negotiator on loopback, with the
// simulated schedd's jobs on one machine: a step that runs, one that waits
// for the machine with the reason the scheduler gave, a held one, a deferred
// one and one a queue limit keeps out of the queue, each explained under its
// banner; and the preemption history's table of a step never preempted.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/support/Commands.h"
#include "e2e/support/NegotiatorFixture.h"
#include "e2e/support/PeerSetup.h"
#include "e2e/support/RoadCluster.h"
#include "model/Step.h"
#include "peers/RunProgram.h"
#include "thread/Clock.h"

using e2e::NegotiatorFixture;
using e2e::RoadCluster;
using qwpeers::SimJob;
using qwpeers::SimStep;

namespace {

constexpr int64_t kWait = NegotiatorFixture::kWaitMs;

qwpeers::ProgramResult qwq(RoadCluster& r, const std::vector<std::string>& args) {
    return e2e::runCommand(r.n().configPath(), "qwq", args);
}

// Dates and times of the day as the report shows them.
std::string masked(const std::string& text) {
    static const std::regex date(R"([A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9]\d \d\d:\d\d:\d\d \d{4})");
    return std::regex_replace(text, date, "<date>");
}

const std::string kState = "Step state                       : ";

class QwqReports : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(r_.start()) << r_.log();
        jobs_ = RoadCluster::jobs(5, [](int i, SimStep& s) {
            if (i == 0) s.runMs = 600000;  // holds the one machine
            if (i == 2) s.flags = Step::USER_HOLD;
            if (i == 3) s.startDate = 4102444800;  // 2100-01-01
        });
        // carol may have one step queued: her second stays out.
        jobs_[4].owner = "carol";
        jobs_[4].steps.push_back(jobs_[4].steps[0]);
        ASSERT_EQ(r_.schedd().jobNew(jobs_).ack(), 1) << r_.log();
    }

    // The report once the waiting steps (considered ones of them) were
    // considered and carol's second step kept out.
    std::string report(const std::vector<std::string>& ids, int considered) {
        std::vector<std::string> args{"-s"};
        args.insert(args.end(), ids.begin(), ids.end());
        int64_t deadline = Clock::nowMillis() + kWait;
        for (;;) {
            qwpeers::ProgramResult out = qwq(r_, args);
            EXPECT_TRUE(out.ended);
            if ((occurrences(out.out, "Considered for scheduling at") >= considered &&
                 out.out.find("Not Queued") != std::string::npos &&
                 out.out.find(": Running") != std::string::npos) ||
                Clock::nowMillis() > deadline) {
                EXPECT_EQ(out.status, 0) << out.out << out.err << r_.log();
                return masked(out.out);
            }
            Clock::sleepFor(100);
        }
    }

    static int occurrences(const std::string& text, const std::string& what) {
        int n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
            ++n;
        return n;
    }

    static std::string admin(const std::string& example, int scheddPort, int startdPort) {
        return e2e::withPeerPorts(example, scheddPort, startdPort, true) +
               "\ncarol: type = user\n    maxqueued = 1\n";
    }

    RoadCluster r_{"backfill", RoadCluster::machines(1, "cpus=1 classes=No_Class:1"), admin};
    std::vector<SimJob> jobs_;
};

// The report cut at its banners: each step's id with what follows it.
std::map<std::string, std::string> sections(const std::string& out) {
    std::map<std::string, std::string> by;
    static const std::regex banner("\n===== EVALUATIONS FOR JOB STEP ([^ ]+) =====\n\n");
    std::string last;
    size_t from = 0;
    for (std::sregex_iterator it(out.begin(), out.end(), banner), end; it != end; ++it) {
        if (!last.empty()) by[last] = out.substr(from, static_cast<size_t>(it->position()) - from);
        last = (*it)[1];
        from = static_cast<size_t>(it->position() + it->length());
    }
    if (!last.empty()) by[last] = out.substr(from);
    return by;
}

TEST_F(QwqReports, EachStepIsExplainedByItsState) {
    const std::string out =
        report({"node01.1.0", "node01.2.0", "node01.3.0", "node01.4.0", "node01.5"}, 2);
    const std::map<std::string, std::string> by = sections(out);
    const std::string notWaiting =
        "Since job step status is not Idle, Not Queued, or Deferred, no attempt has been made "
        "to determine why this job step has not been started.\n";
    // What the scheduler said of a step it passed over, a top dog's start
    // among it: its own text.
    const std::regex considered(kState +
                                "Idle\nConsidered for scheduling at     : <date>\n"
                                "(Top dog estimated start time     : <date>\n)?"
                                "\n[^\n]+\n(.|\n)*");
    struct Case {
        const char* id;
        std::string body;  // empty: the considered form
    } cases[] = {
        {"node01.1.0", kState + "Running\n" + notWaiting},
        {"node01.2.0", ""},
        {"node01.3.0", kState + "User Hold\n" + notWaiting},
        {"node01.4.0", kState + "Deferred\nThe job is being held until <date>\n"},
        {"node01.5.0", ""},
        {"node01.5.1", kState + "Not Queued\nUser = carol has reached the maximum number of job "
                                "steps allowed in the queue.\n"},
    };
    EXPECT_EQ(by.size(), std::size(cases)) << out;
    for (const Case& c : cases) {
        auto it = by.find(c.id);
        ASSERT_NE(it, by.end()) << c.id << "\n" << out << r_.log();
        if (c.body.empty())
            EXPECT_TRUE(std::regex_match(it->second, considered)) << c.id << "\n" << it->second;
        else
            EXPECT_EQ(it->second, c.body) << c.id;
    }
    // A job's steps in their order.
    EXPECT_LT(out.find("node01.5.0 ="), out.find("node01.5.1 ="));
}

TEST_F(QwqReports, NothingSelectedAndNoIdentifiersAreTold) {
    qwpeers::ProgramResult out = qwq(r_, {"-s", "node01.99.0"});
    EXPECT_EQ(out.out, "qwq: There is currently no job status to report.\n");
    EXPECT_EQ(out.status, 0);
    out = qwq(r_, {"-s"});
    EXPECT_NE(out.err.find("7430-255"), std::string::npos) << out.err;
    EXPECT_EQ(out.status, 1);
}

TEST_F(QwqReports, TheHistoryOfEachStepComesUnderItsOwnHeader) {
    // Once the first step runs.
    const int64_t deadline = Clock::nowMillis() + kWait;
    while (qwq(r_, {}).out.find(" 1 running,") == std::string::npos &&
           Clock::nowMillis() < deadline)
        Clock::sleepFor(100);
    qwpeers::ProgramResult out = qwq(r_, {"-p", "node01.1.0", "node01.2.0"});
    ASSERT_TRUE(out.ended);
    EXPECT_EQ(out.status, 0) << out.err << r_.log();
    const std::string header = "Event Time        Preemptor" + std::string(55, ' ') +
                               " Preemptor End  ST\n----- ----------- " + std::string(64, '-') +
                               " -------------- --\n\n";
    EXPECT_EQ(out.out, "node01.1.0:\n" + header + "node01.2.0:\n" + header +
                           "\n2 job step(s) in query, 1 waiting, 0 pending, 1 running, 0 held, "
                           "0 preempted\n")
        << out.out;
}

}  // namespace

namespace {

std::string pad(const std::string& text, size_t width) {
    return text + std::string(width > text.size() ? width - text.size() : 0, ' ');
}

// -f lists the categories asked as columns under their headings, -r as one
// line of "!"-joined fields per step with no heading and no summary.
TEST_F(QwqReports, CustomAndRawListingsShowTheCategoriesAsked) {
    const int64_t deadline = Clock::nowMillis() + kWait;
    while (qwq(r_, {}).out.find(" 1 running,") == std::string::npos &&
           Clock::nowMillis() < deadline)
        Clock::sleepFor(100);
    qwpeers::ProgramResult out =
        qwq(r_, {"-f", "%id", "%o", "%st", "%c", "-j", "node01.1.0", "node01.3.0"});
    ASSERT_TRUE(out.ended);
    EXPECT_EQ(out.status, 0) << out.out << out.err << r_.log();
    std::vector<std::string> l;
    {
        std::istringstream in(out.out);
        for (std::string s; std::getline(in, s);) l.push_back(s);
    }
    ASSERT_EQ(l.size(), 6u) << out.out;
    EXPECT_EQ(l[0], "Step Id                  Owner       ST Class     ");
    EXPECT_EQ(l[1], "------------------------ ----------- -- ----------");
    std::vector<std::string> rows{l[2], l[3]};
    std::sort(rows.begin(), rows.end());
    EXPECT_EQ(rows[0], pad("node01.1.0", 24) + " " + pad("alice", 11) + " R  " + pad("No_Class", 10));
    EXPECT_EQ(rows[1], pad("node01.3.0", 24) + " " + pad("alice", 11) + " H  " + pad("No_Class", 10));
    EXPECT_EQ(l[4], "");
    EXPECT_EQ(l[5], "2 job step(s) in query, 0 waiting, 0 pending, 1 running, 1 held, 0 preempted");

    out = qwq(r_, {"-r", "%id", "%st", "%o", "%jt", "%dh", "-j", "node01.1.0", "node01.4.0"});
    ASSERT_TRUE(out.ended);
    EXPECT_EQ(out.status, 0) << out.err << r_.log();
    l.clear();
    std::istringstream in(out.out);
    for (std::string s; std::getline(in, s);) l.push_back(s);
    std::sort(l.begin(), l.end());
    EXPECT_EQ(l, (std::vector<std::string>{"node01.1.0!R!alice!Serial!",
                                           "node01.4.0!D!alice!Serial!01/01/2100 00:00"}))
        << out.out;

    out = qwq(r_, {"-f", "%o", "%O", "-j", "node01.1.0"});
    EXPECT_EQ(out.status, 1);
    EXPECT_NE(out.err.find("7430-296"), std::string::npos) << out.err;
    EXPECT_NE(out.err.find("7430-271"), std::string::npos) << out.err;
}

}  // namespace
