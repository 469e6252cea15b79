// The request qwq sends the central manager, as a fixture central manager
// on loopback receives it: the selection flags and lists each command line
// makes, and the field numbers the standard and Kestrane listings ask for.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "api/CmdParms.h"
#include "peers/ChildProcess.h"
#include "peers/PrivateMunge.h"
#include "peers/RawRecord.h"
#include "peers/RunProgram.h"
#include "peers/SimMaster.h"
#include "util/Element.h"

namespace {

using qwpeers::ReceivedConversation;
using qwpeers::SimMaster;

// The standard listing's fields, and the step's messages (40024): the
// reason of a step not run, which qwq shows under the rows.
const std::vector<int> kStandard = {22013, 22001, 22003, 22002, 22010, 22009, 6001,  40006,
                                    40012, 23004, 42003, 40051, 40052, 40010, 40002, 40048,
                                    40024};
// Asked for in addition to the standard fields when -b is given. The order counts, because the
// tests compare the whole sequence.
const std::vector<int> kKestrane = {40082, 40084, 40085, 40086, 40087, 40088, 40097, 40089,
                                    40090, 42061, 42062, 42063, 42064, 42065, 42066};

// Builds the expected sequence, in which 42073 comes last in both listings. That makes 17 + 1 = 18
// fields for the standard listing and 17 + 15 + 1 = 33 with the Kestrane ones, so the extra fields
// must go in before the final push_back.
std::vector<int> fields(bool kestrane) {
    std::vector<int> out = kStandard;
    if (kestrane) out.insert(out.end(), kKestrane.begin(), kKestrane.end());
    out.push_back(42073);
    return out;
}

// Copies the list into standard types, so that EXPECT_EQ can compare it with a braced list from
// the table and print both on a mismatch. Order and duplicates are kept.
std::vector<std::string> texts(Vector<string>& v) {
    std::vector<std::string> out;
    for (int i = 0; i < v.size(); ++i) out.push_back(v[i].str());
    return out;
}

// Stands in for the central manager: SetUp starts a listener and writes a configuration that leads
// qwq to it, and request() runs qwq once and decodes what arrived. The listener stays up for the
// whole test, so its conversations pile up over the rows of a table.
class QwqRequest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string why;
        ASSERT_TRUE(qwpeers::PrivateMunge::authenticate(&why)) << why;
        // Port 0 lets the system choose a free port. Listening must come before the configuration
        // is written, since cm_.port() goes into it as CM_PORT.
        ASSERT_TRUE(cm_.listenTcp(0));
        // Nothing matches: no object, then the ending integer.
        cm_.setScript([](const ReceivedConversation&) {
            SimMaster::Answer a;
            // The same empty answer serves every request, and it is what makes qwq print the "no
            // job status" line that request() expects.
            a.raw = qwpeers::frame(qwpeers::xdrInt(29) + qwpeers::xdrInt(0));
            return a;
        });
        std::ofstream(dir_.file("quern.cfg")) << "CM_PORT = " << cm_.port() << "\n"
                                              << "ADMIN_FILE = admin.cfg\n"
                                              << "LOG = " << dir_.path() << "\n";
        std::ofstream(dir_.file("admin.cfg"))
            << "cm1: type = machine\n    central_manager = true\n    address = 127.0.0.1\n"
            << "tester: type = machine\n    address = 127.0.0.1\n";  // where qwq runs
    }
    void TearDown() override { cm_.stop(); }

    // Runs qwq and answers the request it sent (null when none came).
    std::unique_ptr<QueryParms> request(const std::vector<std::string>& args) {
        // A test makes several requests to the same listener, so the wait below must be for one
        // more than the count taken here; a fixed count of 1 would already be met by an earlier
        // row.
        const size_t before = cm_.conversations().size();
        qwpeers::ProgramRun::Options o;
        o.program = std::string(QW_BIN_DIR) + "/qwq";
        o.args = args;
        o.env = {"QW_CONFIG=" + dir_.file("quern.cfg"), "QW_MACHINE_NAME=tester", "TZ=UTC",
                 "QW_CATALOG=" QW_BUILD_DIR "/share/quern.cat"};
        qwpeers::ProgramResult r = qwpeers::runProgram(o);
        // These are EXPECT and not ASSERT, as a fatal assertion cannot return from a function that
        // has a result. A failure here is recorded and the request is still decoded.
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(r.out, "qwq: There is currently no job status to report.\n");
        if (!cm_.waitFor(before + 1, 30000)) return nullptr;
        const ReceivedConversation c = cm_.conversations().back();
        EXPECT_EQ(c.number(), AllCommands::QueryJobs);
        if (c.records.empty()) return nullptr;
        // The first record is framed again for the reader, and the stream is set to decode before
        // the object is read from it.
        qwpeers::MemoryReader reader(qwpeers::frame(c.records.front()));
        reader.stream().decode();
        Element* e = nullptr;
        if (!Element::route_decode(reader.stream(), e) || !e) return nullptr;
        // The decoded object is owned by this function until the return. If it is of another type
        // it is discarded here and the result is null; otherwise the unique_ptr takes it over.
        auto* parms = dynamic_cast<QueryParms*>(e);
        if (!parms) Element::discard(e);
        return std::unique_ptr<QueryParms>(parms);
    }

    qwpeers::PrivateDir dir_{"qwq-request"};
    SimMaster cm_;
};

TEST_F(QwqRequest, EachCommandLineSelectsByItsListsAndAsksForTheListingsFields) {
    struct Case {
        std::vector<std::string> args;
        int flags;
        bool kestrane;
        // Rows give the lists in this order, and {} means that the list must arrive empty. A name
        // of two parts, node01.3, is sent as a job and one of three, node01.4.1, as a step, so
        // giving both sets both flags. A reservation without its ending gains it: node01.7 arrives
        // as node01.7.r, while node01.8.r is unchanged.
        std::vector<std::string> users, classes, jobs, steps, reservations;
    };
    const Case cases[] = {
        {{}, QueryParms::ALL, false, {}, {}, {}, {}, {}},
        {{"-W"}, QueryParms::ALL, false, {}, {}, {}, {}, {}},
        {{"-b"}, QueryParms::ALL, true, {}, {}, {}, {}, {}},
        {{"-u", "bob", "ann", "-c", "small"},
         QueryParms::BY_USERS | QueryParms::BY_CLASSES,
         false,
         {"bob", "ann"},
         {"small"},
         {},
         {},
         {}},
        {{"node01.3", "node01.4.1"},
         QueryParms::BY_JOBS | QueryParms::BY_STEPS,
         false,
         {},
         {},
         {"node01.3"},
         {"node01.4.1"},
         {}},
        {{"-b", "-j", "node01.3"}, QueryParms::BY_JOBS, true, {}, {}, {"node01.3"}, {}, {}},
        {{"-R", "node01.7", "node01.8.r"},
         QueryParms::BY_RESERVATIONS,
         false,
         {},
         {},
         {},
         {},
         {"node01.7.r", "node01.8.r"}},
    };
    for (const Case& c : cases) {
        const std::string what = testing::PrintToString(c.args);
        std::unique_ptr<QueryParms> p = request(c.args);
        // Must be fatal, because a null result would be dereferenced by the lines that follow.
        ASSERT_TRUE(p) << what;
        EXPECT_EQ(p->queryType(), 0) << what;
        EXPECT_EQ(p->flags(), c.flags) << what;
        EXPECT_EQ(texts(p->users()), c.users) << what;
        EXPECT_EQ(texts(p->classes()), c.classes) << what;
        EXPECT_EQ(texts(p->jobs()), c.jobs) << what;
        EXPECT_EQ(texts(p->steps()), c.steps) << what;
        EXPECT_EQ(texts(p->reservations()), c.reservations) << what;
        std::vector<int> asked;
        for (int i = 0; i < p->specifications().size(); ++i)
            asked.push_back(p->specifications()[i]);
        // Compares the full sequence, so a field that is missing, added or moved fails the row.
        EXPECT_EQ(asked, fields(c.kestrane)) << what;
    }
}

}  // namespace

namespace {

// -s asks for the named jobs and steps with the report's fields, -p for the
// standard listing's and the preemption history (40128).
TEST_F(QwqRequest, TheReportsAskForTheStepsNamedAndTheirFields) {
    std::vector<int> history = fields(false);
    // Placed after the closing 42073 of fields(false), which makes 19 fields in all.
    history.push_back(40128);
    struct Case {
        std::vector<std::string> args;
        int flags;
        std::vector<std::string> jobs, steps;
        // Each row carries its whole list: -s has a selection of its own, not built from fields(),
        // whereas -p extends the standard listing.
        std::vector<int> fields;
    } cases[] = {
        {{"-s", "node01.3", "node01.4.1"},
         QueryParms::BY_JOBS | QueryParms::BY_STEPS,
         {"node01.3"},
         {"node01.4.1"},
         {22013, 22001, 22009, 23003, 22010, 6001, 40006, 23004, 40007, 40091, 40010, 40034, 40075,
          40076, 40078, 40107, 40108, 40109, 42073, 42045, 42025}},
        {{"-p", "node01.4.1"}, QueryParms::BY_STEPS, {}, {"node01.4.1"}, history},
    };
    for (const Case& c : cases) {
        const std::string what = testing::PrintToString(c.args);
        std::unique_ptr<QueryParms> p = request(c.args);
        ASSERT_TRUE(p) << what;
        EXPECT_EQ(p->flags(), c.flags) << what;
        EXPECT_EQ(texts(p->jobs()), c.jobs) << what;
        EXPECT_EQ(texts(p->steps()), c.steps) << what;
        std::vector<int> asked;
        for (int i = 0; i < p->specifications().size(); ++i)
            asked.push_back(p->specifications()[i]);
        EXPECT_EQ(asked, c.fields) << what;
    }
}

}  // namespace
