// The requests of the public interface over loopback: the run-scheduler
// request and a job query against a fixture central manager, and job
// submissions against a simulated schedd, with the records the daemons
// read and the codes and messages the caller gets.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/ApiProcess.h"
#include "api/QwApi.h"
#include "log/Log.h"
#include "model/Job.h"
#include "model/ModelSpecs.h"
#include "peers/ChildProcess.h"
#include "peers/PrivateMunge.h"
#include "peers/RawRecord.h"
#include "peers/SimJobs.h"
#include "peers/SimMaster.h"
#include "peers/SimSchedd.h"
#include "peers/SimSubmissions.h"
#include "trans/ConversationSecurity.h"
#include "util/Element.h"

namespace {

using qwpeers::ReceivedConversation;
using qwpeers::SimMaster;

// A fixture central manager and schedd, and a configuration naming both.
class ApiRequests : public ::testing::Test {
  protected:
    // Both fixtures must be listening before the configuration is written, because it contains the
    // ports they were given.
    void SetUp() override {
        std::string why;
        ASSERT_TRUE(qwpeers::PrivateMunge::authenticate(&why)) << why;
        ASSERT_TRUE(cm_.listenTcp(0));
        ASSERT_TRUE(schedd_.listen(0));
        writeConfig("");
        setenv("QW_MACHINE_NAME", "tester", 1);
        qw_set_program_name("qwapi");
        // Some tests leave a cluster list or option in the environment; clearing them here keeps
        // one test from steering the next.
        unsetenv("QW_CLUSTER_LIST");
        unsetenv("QW_CLUSTER_OPTION");
    }
    // The library's process object goes first, while its peers still exist. The schedd may already
    // have been stopped by the test itself.
    void TearDown() override {
        ApiProcess::destroy();
        cm_.stop();
        schedd_.stop();
    }

    // The configuration: the central manager cm1 and the schedd sub1 on the
    // fixtures' ports, and the extra text.
    void writeConfig(const std::string& extra, bool withSchedd = true) {
        // The temporary stream closes at the end of this statement, so the file is complete before
        // the library reads it.
        std::ofstream(dir_.file("quern.cfg")) << "CM_PORT = " << cm_.port() << "\n"
                                              << "ADMIN_FILE = admin.cfg\n";
        std::ofstream admin(dir_.file("admin.cfg"));
        admin << "cm1: type = machine\n    central_manager = true\n    address = 127.0.0.1\n"
              << "tester: type = machine\n    address = 127.0.0.1\n";  // the requests' sender
        if (withSchedd)
            admin << "sub1: type = machine\n    run_schedd = true\n    address = 127.0.0.1\n"
                  << "    schedd_port = " << schedd_.port() << "\n";
        admin << extra;
        // This stream would otherwise stay open until the function returns, and the process object
        // created below could read a file that is not yet fully written.
        admin.close();
        setenv("QW_CONFIG", dir_.file("quern.cfg").c_str(), 1);
        // The old process object holds the earlier configuration, so it is replaced; a test may
        // therefore call writeConfig() again at any point to change what the library sees.
        ApiProcess::destroy();
        ApiProcess::create(1);
        ASSERT_NE(ApiProcess::theConfig, nullptr) << ApiProcess::theApiProcess->configError();
    }

    // One submission of the file through the public call.
    struct Submitted {
        // The job is kept by the management object, so the plain pointer is good only as long as
        // jm is; resetting jm ends the use of job.
        int rc = 0;
        std::unique_ptr<JobManagement> jm;
        Job* job = nullptr;
        std::string error;
    };
    Submitted submit(const std::string& file, const char* monitor = nullptr,
                     const char* argument = nullptr) {
        Submitted out;
        JobManagement* jm = nullptr;
        QwError* error = nullptr;
        out.rc =
            qw_submit_xtnd(file.c_str(), &jm, &out.job, monitor, argument, 10, nullptr, &error, 1);
        out.jm.reset(jm);
        // The text is copied out before the error object is deleted, and stays empty when the call
        // reported none.
        if (error) out.error = error->text();
        delete error;
        return out;
    }

    std::string jobFile(const std::string& text) {
        // The counter gives each file its own name, job1.cmd, job2.cmd and so on, so several files
        // of one test can exist side by side.
        std::string path = dir_.file("job" + std::to_string(++files_) + ".cmd");
        std::ofstream(path) << text;
        return path;
    }

    qwpeers::PrivateDir dir_{"qwapi"};
    SimMaster cm_;
    qwpeers::SimSchedd schedd_{"sub1"};
    int files_ = 0;
};

// The record after the header as an element of the library's own classes.
template <class T>
std::unique_ptr<T> decoded(const ReceivedConversation& c) {
    // A conversation that brought nothing after its header gives null, as does a record that
    // cannot be decoded or holds another type, so callers must test the pointer before using it.
    if (c.records.empty()) return nullptr;
    // The stored record is framed again so that the library's own decoder can read it from memory
    // as if it came from a connection.
    qwpeers::MemoryReader r(qwpeers::frame(c.records.front()));
    r.stream().decode();
    Element* e = nullptr;
    if (!Element::route_decode(r.stream(), e) || !e) return nullptr;
    T* t = dynamic_cast<T*>(e);
    // An element of the wrong type has no owner yet, so it is released here before null is
    // returned.
    if (!t) Element::discard(e);
    return std::unique_ptr<T>(t);
}

TEST_F(ApiRequests, RunSchedulerGivesTheCentralManagersAnswer) {
    // Each code is set as the fixture's acknowledgement and must come back from the call
    // unchanged, the refusals included.
    for (int code : {0, -4, -7}) {
        cm_.setScript([code](const ReceivedConversation&) {
            SimMaster::Answer a;
            a.ack = code;
            return a;
        });
        QwError* error = nullptr;
        EXPECT_EQ(qw_run_scheduler(410, &error), code);
        // A refusal comes with its reason; a cycle asked for with none.
        EXPECT_EQ(error != nullptr, code != 0) << code;
        delete error;
    }
    // Three codes were sent, so three conversations are due. The wait is needed because the
    // fixture records them on its own side, apart from the call's return.
    ASSERT_TRUE(cm_.waitFor(3, 30000));
    ReceivedConversation c = cm_.conversations().back();
    EXPECT_EQ(c.number(), AllCommands::RunScheduler);
    EXPECT_EQ(c.header.sender, "tester");
    // Decoding with the library's class checks the body as a daemon would read it, including the
    // version and the user who asks.
    auto parms = decoded<CmdParms>(c);
    ASSERT_TRUE(parms);
    EXPECT_EQ(parms->version(), 410);
    EXPECT_EQ(parms->requester(), ApiProcess::theApiProcess->getProcessUidName());
}

TEST_F(ApiRequests, RunSchedulerWithoutAnAnswerOrWithAnotherVersionFails) {
    // The connection is taken and then closed without an acknowledgement, which must be told apart
    // from a refusal by its own code and text.
    cm_.setScript([](const ReceivedConversation&) {
        SimMaster::Answer a;
        a.close = true;
        return a;
    });
    QwError* error = nullptr;
    EXPECT_EQ(qw_run_scheduler(410, &error), -1);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->text(),
              "qwapi: Cannot reach the central manager: no answer to the "
              "RunScheduler request from 127.0.0.1:" +
                  std::to_string(cm_.port()) + ".\n");
    delete error;
    error = nullptr;
    // The fixture still closes on every request, which would give -1 as above; the result -2
    // therefore comes from the version check and not from the connection.
    EXPECT_EQ(qw_run_scheduler(400, &error), -2);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->text(), "qwapi: The interface version 400 is not 410.\n");
    delete error;
    EXPECT_EQ(qw_run_scheduler(410, nullptr), -1) << "no error object is asked for";
}

TEST_F(ApiRequests, NoRequestGoesOutWithoutACredential) {
    // Drops the credential service that SetUp installed. The socket path set next names a file
    // that does not exist in the private directory, so the new process object cannot find another
    // one.
    ConversationSecurity::install(nullptr);
    setenv("QW_MUNGE_SOCKET", dir_.file("no-munge.socket").c_str(), 1);
    ApiProcess::destroy();
    ApiProcess::create(1);
    // The variable matters only while the process object is created; it is removed at once so that
    // the later part of the test is not affected.
    unsetenv("QW_MUNGE_SOCKET");
    EXPECT_NE(ApiProcess::theApiProcess->authError(), "");
    QwError* error = nullptr;
    EXPECT_EQ(qw_run_scheduler(410, &error), -1);
    ASSERT_NE(error, nullptr);
    // A search backwards from position 0 matches only at the start, so this compares the beginning
    // of the text and leaves the reason after the colon open.
    EXPECT_EQ(error->text().rfind("qwapi: Cannot reach the central manager: cannot authenticate "
                                  "the conversation: ",
                                  0),
              0u)
        << error->text();
    delete error;
    // The library may look whether anything listens there; no header, no
    // request, goes out.
    for (const ReceivedConversation& c : cm_.conversations()) EXPECT_FALSE(c.headerOk);
    // With a credential service the request goes out, sealed.
    std::string why;
    // The process object is not rebuilt: installing the service again is enough for the next
    // request to go out.
    ASSERT_TRUE(qwpeers::PrivateMunge::authenticate(&why)) << why;
    cm_.setScript([](const ReceivedConversation&) { return SimMaster::Answer{}; });
    EXPECT_EQ(qw_run_scheduler(410, nullptr), 1) << "the fixture answers 1";
    // The look of before may end after the request: the request is the one
    // with a header.
    auto request = [&]() -> std::optional<ReceivedConversation> {
        // Skips conversations without a valid header and returns a copy of the first real request,
        // if there is one yet.
        for (const ReceivedConversation& c : cm_.conversations())
            if (c.headerOk) return c;
        return std::nullopt;
    };
    // Counting conversations with waitFor() would not do, because a connection without a header
    // may be among them; so the test polls for a request with a header for up to 30 seconds.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!request() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(request().has_value());
    EXPECT_FALSE(request()->header.credential.empty());
}

TEST_F(ApiRequests, AJobQueryWalksTheJobsTheCentralManagerSent) {
    std::vector<qwpeers::SimJob> jobs(2);
    jobs[0].owner = "alice";
    jobs[1].number = 2;
    jobs[1].owner = "alice";
    std::string answer = qwpeers::jobNewBytes(jobs);
    // The answer is captured by reference, so assigning a new value to it further down changes
    // what the fixture sends next, without another script. It must outlive every request of the
    // test.
    cm_.setScript([&](const ReceivedConversation&) {
        SimMaster::Answer a;
        a.raw = answer;
        return a;
    });
    QwQuery* q = qw_query(QW_QUERY_JOBS);
    ASSERT_NE(q, nullptr);
    char alice[] = "alice";
    // The list of users ends with a null pointer; no length is passed.
    char* users[] = {alice, nullptr};
    EXPECT_EQ(qw_set_request(q, QueryParms::BY_USERS, users, 0), 0);
    // The refused request must leave the query as it was: the record checked below carries the
    // user filter alone.
    EXPECT_EQ(qw_set_request(q, QueryParms::BY_HOSTS, nullptr, 0), -1) << "a list is needed";
    // Both start with values the call should not leave behind, so a result that was never written
    // shows up as a failure.
    int count = -1, code = 1;
    Element* first = qw_get_objs(q, QW_CM, nullptr, &count, &code);
    ASSERT_NE(first, nullptr) << q->error();
    EXPECT_EQ(count, 2);
    EXPECT_EQ(code, 0);
    char* owner = nullptr;
    ASSERT_EQ(qw_get_data(first, job_spec::OWNER, &owner), 0);
    EXPECT_STREQ(owner, "alice");
    // A text comes back as memory of the caller's own, to be released with free(), unlike the
    // integer below, which is written in place.
    free(owner);
    int64_t queued = 0;
    EXPECT_EQ(qw_get_data(first, job_spec::QUEUE_DATE, &queued), 0);
    EXPECT_EQ(queued, 1000);
    // An unknown specification number is an error even though the job and the target variable are
    // valid.
    EXPECT_EQ(qw_get_data(first, 999999, &queued), -1);
    Element* second = qw_next_obj(q);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(dynamic_cast<Job*>(second)->name().str(), "schedd1.2");
    // The walk gives null after the second job, which agrees with the count of 2 reported with the
    // first.
    EXPECT_EQ(qw_next_obj(q), nullptr);
    EXPECT_EQ(q->endingInteger(), -1);

    ASSERT_TRUE(cm_.waitFor(1, 30000));
    ReceivedConversation c = cm_.conversations().back();
    EXPECT_EQ(c.number(), AllCommands::QueryJobs);
    // The record is read back to see that the filter reached the wire: one flag and one name,
    // without the null that ended the caller's list.
    auto parms = decoded<QueryParms>(c);
    ASSERT_TRUE(parms);
    EXPECT_EQ(parms->flags(), QueryParms::BY_USERS);
    ASSERT_EQ(parms->users().size(), 1);
    EXPECT_EQ(parms->users()[0].str(), "alice");

    // Nothing matched; a daemon this query does not ask; a kind not known.
    answer = qwpeers::frame(qwpeers::xdrInt(29) + qwpeers::xdrInt(0));
    // The same query object is asked again; an answer with no jobs gives null and a count of 0,
    // and its code sets it apart from a failure.
    EXPECT_EQ(qw_get_objs(q, QW_CM, nullptr, &count, &code), nullptr);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(code, query_code::NOTHING);
    // The request itself is at fault here, so the code differs from that of an empty answer,
    // although both return null.
    EXPECT_EQ(qw_get_objs(q, QW_SCHEDD, nullptr, &count, &code), nullptr);
    EXPECT_EQ(code, query_code::BAD_REQUEST);
    EXPECT_EQ(qw_free_objs(q), 0);
    EXPECT_EQ(qw_deallocate(q), 0);
    EXPECT_EQ(qw_query(99), nullptr);
}

TEST_F(ApiRequests, AJobQueryWhoseAnswerBreaksOffFails) {
    std::vector<qwpeers::SimJob> jobs(1);
    // One whole record that ends in the middle of the job.
    std::string bytes = qwpeers::jobNewBytes(jobs);
    // The cut below assumes a single record mark at the front; a longer answer might be split into
    // fragments with marks in between.
    ASSERT_LT(bytes.size(), 4000u) << "one fragment";
    // The first 4 bytes are the record mark, so they are dropped and half of the rest is framed
    // anew. With 404 bytes, 200 of the 400 body bytes remain, under a mark that agrees with them.
    std::string answer = qwpeers::frame(bytes.substr(4, (bytes.size() - 4) / 2));
    cm_.setScript([&](const ReceivedConversation&) {
        SimMaster::Answer a;
        a.raw = answer;
        return a;
    });
    QwQueryJobs q;
    int count = -1, code = 0;
    EXPECT_EQ(q.getObjs(QW_CM, nullptr, &count, &code), nullptr);
    EXPECT_EQ(code, query_code::CANNOT_CONNECT);
    EXPECT_EQ(count, 0);
    // An answer that breaks off shares its code with a failed connection, so the text is what
    // tells the two apart.
    EXPECT_NE(q.error().find("cannot be read"), std::string::npos) << q.error();
}

// A query for another cluster (QW_CLUSTER_LIST) goes to that cluster's
// central managers, the first that takes it; never to the local one.
TEST_F(ApiRequests, AJobQueryForAnotherClusterGoesToItsCentralManager) {
    // A second central manager on its own port. Both give the same empty answer, so only the
    // number of conversations at each shows which one was asked.
    SimMaster far;
    ASSERT_TRUE(far.listenTcp(0));
    for (SimMaster* m : {&cm_, &far})
        m->setScript([](const ReceivedConversation&) {
            SimMaster::Answer a;
            a.raw = qwpeers::frame(qwpeers::xdrInt(29) + qwpeers::xdrInt(0));
            return a;
        });
    // The far cluster's first host uses the reserved top-level name invalid and cannot resolve, so
    // success there shows that the next host is tried. The cluster called empty exists but lists
    // no central manager.
    writeConfig("here: type = cluster\n    local = true\n"
                "far: type = cluster\n    cm_hosts = no-such-host.invalid 127.0.0.1\n"
                "    cm_port = " +
                std::to_string(far.port()) +
                "\n"
                "empty: type = cluster\n");
    // The asked field names the fixture that must get the query, or is null when the query has to
    // fail before any is contacted.
    struct Case {
        const char* clusters;
        int code;
        SimMaster* asked;
        const char* error;
    };
    const Case cases[] = {
        {"far", query_code::NOTHING, &far, ""},
        {"here", query_code::NOTHING, &cm_, ""},
        {"", query_code::NOTHING, &cm_, ""},
        {"nowhere", query_code::CANNOT_CONNECT, nullptr,
         "the configuration names no cluster nowhere"},
        {"empty", query_code::CANNOT_CONNECT, nullptr,
         "the configuration names no central manager of cluster empty"},
    };
    for (const Case& c : cases) {
        setenv("QW_CLUSTER_LIST", c.clusters, 1);
        // Earlier cases have left conversations behind, so each case compares with the counts
        // taken just before its query.
        size_t here = cm_.conversations().size(), there = far.conversations().size();
        QwQueryJobs q;
        int count = -1, code = 0;
        // The local manager's name is passed in each case, yet with the list "far" the query must
        // still go to the other cluster.
        EXPECT_EQ(q.getObjs(QW_CM, "cm1", &count, &code), nullptr) << c.clusters;
        EXPECT_EQ(code, c.code) << c.clusters << ": " << q.error();
        EXPECT_EQ(q.error(), c.error) << c.clusters;
        if (c.asked) {
            ASSERT_TRUE(c.asked->waitFor((c.asked == &far ? there : here) + 1, 30000)) << c.clusters;
        }
        // Checks both fixtures: the one asked has exactly one more conversation, the other none.
        // For the failing cases neither count may move.
        EXPECT_EQ(cm_.conversations().size(), here + (c.asked == &cm_ ? 1 : 0)) << c.clusters;
        EXPECT_EQ(far.conversations().size(), there + (c.asked == &far ? 1 : 0)) << c.clusters;
    }
    unsetenv("QW_CLUSTER_LIST");
    far.stop();
}

TEST_F(ApiRequests, ASubmittedJobIsNumberedByTheSchedd) {
    qwpeers::SimSubmissions subs(schedd_);
    subs.setForward(false);
    // The number and the queue date are chosen at the schedd's side, so finding 41 and 123456 in
    // the caller's job shows that the answer was taken over into it.
    subs.setNextJobNumber(41);
    subs.setQueueDate(123456);
    setenv("QW_CLUSTER_LIST", "", 1);
    std::string file =
        jobFile("executable = /bin/true\nclass = small\n[step a]\n[step b]\ndependency = a == 0\n");
    Submitted r = submit(file, "/bin/notify", "127.0.0.1:9:tok");
    ASSERT_EQ(r.rc, 0) << r.error;
    EXPECT_EQ(r.error, "");
    Job* job = r.job;
    ASSERT_NE(job, nullptr);
    EXPECT_EQ(job->name().str(), "sub1.41");
    EXPECT_EQ(job->scheddHost().str(), "sub1");
    EXPECT_EQ(job->number(), 41);
    EXPECT_EQ(job->queueDate(), 123456);
    // A step's name is the job's name and the step's index, so the first step of job 41 ends in
    // .41.0.
    EXPECT_EQ(job->firstStep()->id().str(), "sub1.41.0");
    EXPECT_EQ(job->owner(), ApiProcess::theApiProcess->getProcessUidName());
    ASSERT_NE(job->credential(), nullptr);
    EXPECT_EQ(job->credential()->uid, getuid());
    // Releases the job along with its keeper; job must not be used below, where only the fixture's
    // record is examined.
    r.jm.reset();

    // The fixture may finish its record after the caller has its answer, so the test waits before
    // it reads the submission.
    ASSERT_TRUE(subs.waitAccepted(1, 30000));
    qwpeers::SimSubmission s = subs.submissions().front();
    EXPECT_EQ(s.jobId, "sub1.41");
    EXPECT_EQ(s.steps, 2);
    EXPECT_EQ(s.owner, ApiProcess::theApiProcess->getProcessUidName());
    EXPECT_EQ(s.submitHost, "tester");
    EXPECT_EQ(s.className, "small");
    EXPECT_EQ(s.monitorProgram, "/bin/notify");
    EXPECT_EQ(s.monitorArgument, "127.0.0.1:9:tok");
    EXPECT_EQ(s.version, 410);
    // The 22 characters are the length of the file's first line without its line end, which shows
    // that the text of the command file travels with the job.
    EXPECT_EQ(s.jobCommandFile.substr(0, 22), "executable = /bin/true");

    // Without a management object to keep it the caller gets no job (not
    // one deleted under it).
    Job* alone = reinterpret_cast<Job*>(1);
    QwError* error = nullptr;
    EXPECT_EQ(qw_submit_xtnd(file.c_str(), nullptr, &alone, nullptr, nullptr, 10, nullptr, &error,
                             1),
              0);
    delete error;
    // The pointer held the non-null marker 1 before the call, so null here means the call itself
    // wrote it.
    EXPECT_EQ(alone, nullptr);
}

TEST_F(ApiRequests, ClusterSettingsOfTheEnvironmentReachTheSchedd) {
    qwpeers::SimSubmissions subs(schedd_);
    subs.setForward(false);
    // Written again so that the cluster named in the list below is known; the fixture schedd stays
    // in the configuration.
    writeConfig("here: type = cluster\n    local = true\n");
    setenv("QW_CLUSTER_LIST", "here ", 1);
    setenv("QW_CLUSTER_OPTION", "scale_across", 1);
    Submitted r = submit(jobFile("executable = /bin/true\n"));
    ASSERT_EQ(r.rc, 0) << r.error;
    // The option from the environment has to set a flag on the job and another on its step, since
    // each carries flags of its own.
    EXPECT_TRUE(r.job->hasFlag(Job::SCALE_ACROSS));
    EXPECT_TRUE(r.job->firstStep()->stepVars().flags() & StepVars::SCALE_ACROSS);
    ASSERT_TRUE(subs.waitAccepted(1, 30000));
    // The trailing blank is part of the check: the list must arrive as it was set, not trimmed.
    EXPECT_EQ(subs.submissions().front().clusterList, "here ");
    EXPECT_EQ(subs.submissions().front().clusterOption, "scale_across");
}

TEST_F(ApiRequests, SubmissionsThatFailSayWhy) {
    qwpeers::SimSubmissions subs(schedd_);
    subs.setForward(false);
    const std::string good = jobFile("executable = /bin/true\n");
    // The cases build on each other and must keep their order. The second clears the refusal set
    // by the first, the fifth puts back the schedd that the fourth removed, and the last stops the
    // fixture, which nothing here starts again.
    struct Case {
        const char* what;
        std::function<void()> prepare;
        std::string file;
        int code;
        std::string message;  // the start of the error object's text
    } cases[] = {
        {"the schedd refuses", [&] { subs.setRefusal(-256, "the queue is closed"); }, good, -256,
         "qwapi: The schedd sub1 refused the job: the queue is closed.\n"},
        {"the file is missing", [&] { subs.setRefusal(0, ""); }, dir_.file("none.cmd"), -2,
         "qwapi: " + dir_.file("none.cmd") +
             ": cannot open the file: No such file or directory.\n"},
        {"the file is wrong", [] {}, jobFile("executable = /bin/true\nnodes = many\n"), -3,
         "qwapi: " + dir_.path() + "/job"},
        {"no schedd is configured", [&] { writeConfig("", false); }, good, -4,
         "qwapi: No schedd takes the job: the configuration names no machine that runs a "
         "schedd.\n"},
        {"a cluster nobody knows",
         [&] {
             // With the schedd configured again, the code -4 must come from the unknown clusters
             // and not from a missing schedd, as in the case before.
             writeConfig("");
             setenv("QW_CLUSTER_LIST", "c1 c2 ", 1);
         },
         good, -4,
         "qwapi: No schedd takes the job: no cluster of the list c1 c2 is configured with an "
         "inbound schedd.\n"},
        {"the schedd is down",
         [&] {
             // Without this the previous list would still apply, and the submission would fail
             // before it tried the stopped schedd.
             unsetenv("QW_CLUSTER_LIST");
             schedd_.stop();
         },
         good, -5, "qwapi: Cannot submit the job to the schedd sub1 (127.0.0.1:"},
    };
    for (const Case& c : cases) {
        c.prepare();
        Submitted r = submit(c.file);
        EXPECT_EQ(r.rc, c.code) << c.what;
        // Only the start is compared, because some texts go on with a file number, a port or a
        // reason that varies; an expected text that is complete is still only matched as a
        // beginning.
        EXPECT_EQ(r.error.substr(0, c.message.size()), c.message) << c.what;
    }
}

TEST_F(ApiRequests, ARemoteClusterIsReachedThroughItsInboundSchedd) {
    // This schedd has no machine entry in the configuration; its address and port appear only in
    // the cluster entry, so it can be reached by no other route here.
    qwpeers::SimSchedd gateway("gw1");
    ASSERT_TRUE(gateway.listen(0));
    qwpeers::SimSubmissions subs(gateway);
    subs.setForward(false);
    writeConfig(
        "far: type = cluster\n    inbound_hosts = 127.0.0.1\n"
        "    inbound_schedd_port = " +
        std::to_string(gateway.port()) + "\n");
    // The first cluster is unknown and must be passed over; the submission succeeds through the
    // second. When no name in the list is known it fails instead, as the test above shows.
    setenv("QW_CLUSTER_LIST", "nowhere far ", 1);
    Submitted r = submit(jobFile("executable = /bin/true\n"));
    ASSERT_EQ(r.rc, 0) << r.error;
    // The local schedd is configured and listening as well, so the name gw1 shows that the job did
    // not go there.
    EXPECT_EQ(r.job->scheddHost().str(), "gw1");
    EXPECT_EQ(r.jm->schedd().cluster, "far");
    // The management object is released while the gateway is still running, and the gateway is
    // stopped after it.
    r.jm.reset();
    gateway.stop();
}

}  // namespace
