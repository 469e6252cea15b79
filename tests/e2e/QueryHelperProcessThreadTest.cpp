// The query helper beside a real Quern_negotiator on loopback: job queries
// sent to the central manager are answered whole by Quern_qryhelper on the
// client's own connection, from a copy it fetches again every
// QRYHELPER_INTERVAL seconds; two queries are answered on two threads; a
// helper that is gone, or a listener that is not the daemons' own, leaves
// the answer to the central manager; a refresh that fails keeps the copy;
// and nobody but the daemons' user or root may speak to the helper.
#include <gtest/gtest.h>

#include <grp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "api/CmdParms.h"
#include "e2e/support/Commands.h"
#include "e2e/support/NegotiatorFixture.h"
#include "e2e/support/RoadCluster.h"
#include "model/Job.h"
#include "model/Step.h"
#include "peers/ChildProcess.h"
#include "peers/PeerConversation.h"
#include "peers/RawRecord.h"
#include "peers/SimCommandClient.h"
#include "stream/DescriptorPassing.h"
#include "stream/Socket.h"
#include "thread/Clock.h"
#include "trans/ConversationHeader.h"
#include "util/Element.h"

using e2e::NegotiatorFixture;
using e2e::RoadCluster;
using qwpeers::SimJob;
using qwpeers::SimStep;

namespace {

constexpr int64_t kWait = NegotiatorFixture::kWaitMs;
constexpr int kInterval = 1;  // QRYHELPER_INTERVAL of these tests, seconds

// A job query's answer as the client read it: the record's bytes and the
// ids of the jobs and steps it held.
struct Answer {
    bool whole = false;  // the record came, up to its ending integer
    bool closedAfter = false;
    std::string bytes;
    std::vector<std::string> jobs;
    std::set<std::string> steps;
    int ending = -1;
};

Answer decodeAnswer(const std::string& body) {
    Answer a;
    a.bytes = body;
    qwpeers::MemoryReader reader(qwpeers::frame(body));
    QwStream& s = reader.stream();
    for (;;) {
        Element* e = nullptr;
        if (!Element::route_decode(s, e) || !e) return a;
        if (e->type() == QW_INTEGER) {
            int v = 0;
            e->to_int(v);
            a.ending = v;
            e->deallocate();
            a.whole = true;
            return a;
        }
        if (auto* j = dynamic_cast<Job*>(e)) {
            a.jobs.push_back(j->name().str());
            for (UiLink<Step>* l = j->steps().first(); l && l->element; l = l->next)
                a.steps.insert(l->element->id().str());
        }
        Element::discard(e);
    }
}


class QueryHelper : public ::testing::Test {
  protected:
    QueryHelper() : QueryHelper({}) {}
    // Keywords of the cluster's configuration besides the fixture's own.
    explicit QueryHelper(std::map<std::string, std::string> keywords)
        : r_("backfill", RoadCluster::machines(1, "cpus=1 classes=No_Class:1"), {},
             withDebug(std::move(keywords))) {}
    static std::map<std::string, std::string> withDebug(std::map<std::string, std::string> k) {
        k.emplace("CM_DEBUG", "params dispatch thread");
        return k;
    }

    void SetUp() override {
        ASSERT_TRUE(r_.start({"QRYHELPER_ENABLED=1"})) << r_.log();
        ASSERT_TRUE(startHelper()) << helper_.log();
        jobs_ = RoadCluster::jobs(3, [](int, SimStep& s) { s.flags = Step::USER_HOLD; });
        ASSERT_EQ(r_.schedd().jobNew(jobs_).ack(), 1) << r_.log();
    }

    bool startHelper() {
        qwpeers::ChildProcess::Options o;
        o.program = std::string(QW_BIN_DIR) + "/Quern_qryhelper";
        o.args = {"-f", r_.n().configPath(), "-l", "-"};
        o.env = {"QRYHELPER_INTERVAL=" + std::to_string(kInterval)};
        if (!helper_.start(o)) return false;
        const int64_t deadline = Clock::nowMillis() + kWait;
        while (Clock::nowMillis() < deadline && helper_.running()) {
            if (qwpeers::PeerConversation::connectUnix(helperSocket(), 1000)) return true;
            Clock::sleepFor(20);
        }
        return false;
    }

    // Lets another user reach the communication directory, as a master's
    // cluster has it (mode 1777 on the directory, its parents searchable).
    void openCommDir() {
        ASSERT_EQ(chmod(r_.n().child().dir().c_str(), 0755), 0);
        ASSERT_EQ(chmod(r_.n().localDir().c_str(), 0755), 0);
        ASSERT_EQ(chmod(commDir().c_str(), 01777), 0);
    }

    std::string commDir() { return r_.n().localDir() + "/comm"; }
    std::string helperSocket() { return commDir() + "/qryhelper_unix_stream_socket"; }

    // One job query for all jobs to the central manager, from node02, with
    // the user list given.
    Answer query(const std::vector<std::string>& users = {}) {
        QueryParms parms;
        parms.setFlags(QueryParms::ALL);
        for (const std::string& u : users) parms.users().insert(string(u.c_str()));
        qwpeers::SimCommandClient client("127.0.0.1", r_.n().cmPort(), "node02");
        Answer a;
        std::string body;
        bool closed = false;
        client.ask(e2e::me(), AllCommands::QueryJobs, parms, [&](QwStream& s) {
            if (qwpeers::readRecord(*s.fileDesc(), body) != 1) return false;
            std::string more;
            closed = qwpeers::readRecord(*s.fileDesc(), more) == 0;
            return true;
        });
        a = decodeAnswer(body);
        a.closedAfter = closed;
        return a;
    }

    // Queries until the answer holds count jobs.
    Answer queryUntil(size_t count) {
        const int64_t deadline = Clock::nowMillis() + kWait;
        Answer a;
        do {
            a = query();
            if (a.whole && a.jobs.size() == count) return a;
            Clock::sleepFor(100);
        } while (Clock::nowMillis() < deadline);
        return a;
    }

    int helperLines(const std::string& text) const {
        int n = 0;
        std::string log = helper_.log();
        for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
        return n;
    }

    RoadCluster r_;
    qwpeers::ChildProcess helper_;
    std::vector<SimJob> jobs_;
};

TEST_F(QueryHelper, TheHelperAnswersTheWholeQueryOnTheClientsConnection) {
    Answer a = queryUntil(3);
    ASSERT_TRUE(a.whole) << r_.log() << helper_.log();
    EXPECT_EQ(a.jobs.size(), 3u);
    EXPECT_EQ(a.steps, (std::set<std::string>{jobs_[0].stepId(0), jobs_[1].stepId(0),
                                              jobs_[2].stepId(0)}));
    // The answer ends the conversation: both the helper's copy of the
    // connection and the central manager's are closed.
    EXPECT_TRUE(a.closedAfter);
    // The helper answered it; the central manager only handed it over.
    EXPECT_GE(helperLines("qwq: by root from node02: end"), 1) << helper_.log();
    EXPECT_GE(helperLines("QueryJobs: Received fd"), 1);
    EXPECT_EQ(r_.n().countLines("qwq: by root from node02"), 0) << r_.log();

    // The same query answered by the central manager itself, once the
    // helper is gone, is the same answer byte for byte.
    helper_.signal(SIGKILL);
    helper_.waitExit(kWait);
    Answer local = query();
    ASSERT_TRUE(local.whole) << r_.log();
    EXPECT_TRUE(r_.n().waitLine("Cannot connect to query helper daemon at .*qryhelper_unix_stream_socket"));
    EXPECT_GE(r_.n().countLines("qwq: by root from node02: end"), 1);
    EXPECT_EQ(local.bytes, a.bytes);
    EXPECT_TRUE(local.closedAfter);
}

TEST_F(QueryHelper, JobsSubmittedAfterARefreshAppearWithinTheInterval) {
    ASSERT_EQ(queryUntil(3).jobs.size(), 3u) << helper_.log();
    std::vector<SimJob> more =
        RoadCluster::jobs(5, [](int, SimStep& s) { s.flags = Step::USER_HOLD; });
    more.erase(more.begin(), more.begin() + 3);
    ASSERT_EQ(r_.schedd().jobNew(more).ack(), 1) << r_.log();
    // The interval is counted from their admission, which comes after the
    // answer (at the central manager's next cycle, however long that takes).
    for (const SimJob& j : more)
        ASSERT_TRUE(
            r_.n().waitLine(e2e::quoted("Step " + j.stepId(0) + " added to global_steppath.")))
            << r_.log();
    const int refreshes = helperLines("Get updated jobs from CM.");
    Answer a = queryUntil(5);
    EXPECT_EQ(a.jobs.size(), 5u) << helper_.log();
    // They came with the next refresh or the one after it (one may have been
    // under way when they were admitted), not later.
    EXPECT_LE(helperLines("Get updated jobs from CM.") - refreshes, 3) << helper_.log();
}

TEST_F(QueryHelper, TwoQueriesAtOnceAreAnsweredOnTwoThreads) {
    Answer first = queryUntil(3);
    ASSERT_TRUE(first.whole);
    const int before = helperLines("QueryJobs on fd ");
    Answer a, b;
    std::thread ta([&] { a = query(); });
    std::thread tb([&] { b = query(); });
    ta.join();
    tb.join();
    ASSERT_TRUE(a.whole && b.whole) << helper_.log();
    EXPECT_EQ(a.jobs, first.jobs);
    EXPECT_EQ(b.jobs, first.jobs);
    // Each answer had a thread of its own, named after its descriptor.
    EXPECT_EQ(helperLines("QueryJobs on fd ") - before, 2) << helper_.log();
}

TEST_F(QueryHelper, AQueryThatNamesTheHelperIsHandedOffLikeAnyOther) {
    ASSERT_EQ(queryUntil(3).jobs.size(), 3u) << helper_.log();
    const int handed = helperLines("qwq: by root from node02: end");
    // The helper's refresh is known by its connection, not by the name in it:
    // this one comes over TCP, so the helper answers it.
    Answer a = query({"qryhelper"});
    ASSERT_TRUE(a.whole);
    EXPECT_EQ(a.jobs.size(), 3u);
    EXPECT_EQ(helperLines("qwq: by root from node02: end") - handed, 1) << helper_.log();
    EXPECT_EQ(r_.n().countLines("qwq: by root from node02"), 0) << r_.log();
}

// The documented bytes of a hand-off, as the central manager writes them:
// the header for 31, then the parameters and the client part, one record.
std::string handOffRecord(const std::string& user, unsigned uid = 0, bool daemon = true) {
    QueryParms parms;
    parms.setFlags(QueryParms::ALL);
    std::string body = qwpeers::elementRecord(&parms);
    body = body.substr(4);  // the element's bytes without their record marker
    body += qwpeers::xdrString("node02") + qwpeers::xdrInt(212) +
            qwpeers::xdrInt(1)                  // source: a local peer
            + qwpeers::xdrInt(static_cast<int>(uid)) + qwpeers::xdrInt(0)  // uid, gid
            + qwpeers::xdrString(user) + qwpeers::xdrInt(daemon ? 1 : 0) + qwpeers::xdrInt(0) +
            qwpeers::xdrString("a local process") + qwpeers::xdrString("");
    return qwpeers::frame(body);
}

TEST_F(QueryHelper, AFailedRefreshKeepsTheCopyTheHelperAnswersFrom) {
    ASSERT_EQ(queryUntil(3).jobs.size(), 3u) << helper_.log();
    r_.n().child().signal(SIGKILL);
    r_.n().child().waitExit(kWait);
    ASSERT_TRUE(helper_.waitForLine("previous copy is kept", kWait)) << helper_.log();

    // Handed a query as the central manager would, the helper still answers
    // with the jobs of its last whole refresh.
    auto cmSide = qwpeers::PeerConversation::connectUnix(helperSocket());
    ASSERT_TRUE(cmSide);
    ASSERT_TRUE(cmSide->sendHeader(AllCommands::QueryJobs, "node00"));
    ASSERT_TRUE(cmSide->sendRaw(handOffRecord("root")));
    ASSERT_EQ(cmSide->readAck(), std::optional<int>(1)) << helper_.log();
    std::unique_ptr<FileDesc> mine, theirs;
    ASSERT_TRUE(Socket::pair(mine, theirs));
    std::string why;
    ASSERT_TRUE(DescriptorPassing::send(cmSide->stream().get_fd(), theirs->fd(), &why)) << why;
    theirs.reset();
    mine->setTimeout(20000);
    std::string body;
    ASSERT_EQ(qwpeers::readRecord(*mine, body), 1) << helper_.log();
    Answer a = decodeAnswer(body);
    EXPECT_TRUE(a.whole);
    EXPECT_EQ(a.jobs.size(), 3u);
}

// The helper's answers are bounded as a listener's conversations: clients
// that never read their answers pin at most MAX_CONVERSATIONS of the
// helper's answer threads (and the descriptors it received), one user's at
// most CONVERSATIONS_PER_USER of them; past that the helper does not take
// the hand-off (it acknowledges 0), and the central manager answers itself.
class QueryHelperBounds : public QueryHelper {
  protected:
    QueryHelperBounds()
        : QueryHelper({{"MAX_CONVERSATIONS", "6"},
                       {"CONVERSATIONS_PER_USER", "2"},
                       {"RESERVED_CONVERSATIONS", "2"}}) {}

    // Hands a query of the user off as the central manager would; the
    // helper's acknowledgement, and when it took it, the client's end of the
    // connection it answers on (which this test may leave unread).
    std::optional<int> handOff(const std::string& user, unsigned uid, bool daemon,
                               std::unique_ptr<FileDesc>* client) {
        auto cmSide = qwpeers::PeerConversation::connectUnix(helperSocket());
        if (!cmSide || !cmSide->sendHeader(AllCommands::QueryJobs, "node00") ||
            !cmSide->sendRaw(handOffRecord(user, uid, daemon)))
            return std::nullopt;
        std::optional<int> ack = cmSide->readAck();
        if (ack != std::optional<int>(1)) return ack;
        std::unique_ptr<FileDesc> theirs;
        if (!Socket::pair(*client, theirs)) return std::nullopt;
        // Buffers as small as the system allows: the answer fills them.
        int small = 1;
        setsockopt(theirs->fd(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        setsockopt((*client)->fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        std::string why;
        if (!DescriptorPassing::send(cmSide->stream().get_fd(), theirs->fd(), &why))
            return std::nullopt;
        return ack;
    }
};

TEST_F(QueryHelperBounds, ClientsThatDoNotReadPinAtMostTheBoundOfAnswers) {
    // Answers longer than the smallest socket buffers.
    std::vector<SimJob> more =
        RoadCluster::jobs(40, [](int, SimStep& s) { s.flags = Step::USER_HOLD; });
    more.erase(more.begin(), more.begin() + 3);
    ASSERT_EQ(r_.schedd().jobNew(more).ack(), 1) << r_.log();
    ASSERT_EQ(queryUntil(40).jobs.size(), 40u) << helper_.log();

    std::vector<std::unique_ptr<FileDesc>> unread;
    auto holdOne = [&](const std::string& user, unsigned uid, bool daemon) {
        std::unique_ptr<FileDesc> client;
        std::optional<int> ack = handOff(user, uid, daemon, &client);
        if (client) unread.push_back(std::move(client));
        return ack.value_or(-1);
    };
    // A user holds its share...
    EXPECT_EQ(holdOne("bin", 2, false), 1);
    EXPECT_EQ(holdOne("bin", 2, false), 1);
    EXPECT_EQ(holdOne("bin", 2, false), 0);
    EXPECT_TRUE(helper_.waitForLine("user bin holds 2 conversations of the query answers already",
                                    kWait))
        << helper_.log();
    // ...the daemons' queries take the rest...
    for (int i = 0; i < 4; ++i) EXPECT_EQ(holdOne("root", 0, true), 1) << i;
    ASSERT_EQ(unread.size(), 6u);
    // ...and none is taken past the bound.
    EXPECT_EQ(holdOne("root", 0, true), 0);
    EXPECT_TRUE(helper_.waitForLine("the query answers hold 6 conversations", kWait))
        << helper_.log();
    // Meanwhile the central manager answers a query itself.
    Answer a = query();
    EXPECT_TRUE(a.whole) << r_.log();
    EXPECT_EQ(a.jobs.size(), 40u);
    EXPECT_TRUE(r_.n().waitLine("the query helper daemon answered 0; the query is answered here"));

    // Clients that go give their answers' places back.
    unread.clear();
    std::unique_ptr<FileDesc> client;
    EXPECT_TRUE(e2e::pollFor([&] { return handOff("bin", 2, false, &client) == 1; }, kWait))
        << helper_.log();
    ASSERT_TRUE(client);
    client->setTimeout(20000);
    std::string body;
    EXPECT_EQ(qwpeers::readRecord(*client, body), 1) << helper_.log();
    EXPECT_EQ(decodeAnswer(body).jobs.size(), 40u);
    // Each answer was far longer than the buffers of its unread connection.
    EXPECT_GT(body.size(), 32768u);
}

// Runs fn in a child process as the user "nobody"; its exit status.
template <class Fn>
int asNobody(Fn fn) {
    struct passwd* pw = getpwnam("nobody");
    if (!pw) return -1;
    pid_t pid = fork();
    if (pid == 0) {
        if (setgroups(0, nullptr) != 0 || setgid(pw->pw_gid) != 0 || setuid(pw->pw_uid) != 0)
            _exit(100);
        _exit(fn());
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int connectTo(const std::string& path) {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        int err = errno;
        close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

TEST_F(QueryHelper, OnlyTheDaemonsUserOrRootMaySpeakToTheHelper) {
    if (::geteuid() != 0 || !getpwnam("nobody"))
        GTEST_SKIP() << "needs root and the user nobody to connect as another user";
    openCommDir();
    struct stat st;
    ASSERT_EQ(stat(helperSocket().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const std::string path = helperSocket();
    // The socket's mode keeps another user out...
    EXPECT_EQ(asNobody([&] { return connectTo(path) < 0 && errno == EACCES ? 0 : 1; }), 0);

    // ...and where it does not, the helper refuses the conversation itself.
    ASSERT_EQ(chmod(path.c_str(), 0666), 0);
    ConversationHeader h;
    h.routeFlag = 31;
    h.sender = "node00";
    std::string header;
    {
        datum d{nullptr, 0};
        QwStream out(&d, XDR_ENCODE);
        h.encode(out);
        header.assign(d.data, static_cast<size_t>(d.size));
        free(d.data);
    }
    const std::string request = header + handOffRecord("root");
    EXPECT_EQ(asNobody([&] {
                  int fd = connectTo(path);
                  if (fd < 0) return 2;
                  if (write(fd, request.data(), request.size()) !=
                      static_cast<ssize_t>(request.size()))
                      return 3;
                  char c;
                  // No acknowledgement: the connection is closed unanswered.
                  return read(fd, &c, 1) <= 0 ? 0 : 4;
              }),
              0);
    EXPECT_TRUE(helper_.waitForLine("refused: only the daemons' user or root", kWait))
        << helper_.log();
}

// A helper of the daemons' user that does not acknowledge a hand-off with 1
// gets no client's connection: the central manager answers the query.
TEST_F(QueryHelper, AHelperThatRefusesTheHandOffGetsNoClientsConnection) {
    ASSERT_EQ(queryUntil(3).jobs.size(), 3u);
    helper_.signal(SIGKILL);
    helper_.waitExit(kWait);
    const std::string path = helperSocket();
    unlink(path.c_str());
    std::unique_ptr<FileDesc> listener = Socket::listenUnix(path.c_str(), 8, 0600);
    ASSERT_TRUE(listener);
    listener->setTimeout(static_cast<int>(kWait));
    std::atomic<int> passed{-2};
    std::thread refuser([&] {
        std::unique_ptr<FileDesc> c = Socket::accept(*listener);
        if (!c) return;
        c->setTimeout(10000);
        std::string header, body;
        if (qwpeers::readRecord(*c, header) != 1 || qwpeers::readRecord(*c, body) != 1) return;
        const std::string refusal = qwpeers::frame(qwpeers::xdrInt(0));
        if (write(c->fd(), refusal.data(), refusal.size()) !=
            static_cast<ssize_t>(refusal.size()))
            return;
        std::string why;
        const int fd = DescriptorPassing::receive(c->fd(), 5000, &why);
        if (fd >= 0) close(fd);
        passed.store(fd >= 0 ? 1 : 0);
    });
    Answer a = query();
    refuser.join();
    EXPECT_EQ(passed.load(), 0) << r_.log();
    EXPECT_TRUE(a.whole) << r_.log();
    EXPECT_EQ(a.jobs.size(), 3u);
    EXPECT_TRUE(r_.n().waitLine("the query helper daemon answered 0; the query is answered here"))
        << r_.log();
}

TEST_F(QueryHelper, AListenerOfAnotherUserGetsNoClientsConnection) {
    if (::geteuid() != 0 || !getpwnam("nobody"))
        GTEST_SKIP() << "needs root and the user nobody to listen as another user";
    ASSERT_EQ(queryUntil(3).jobs.size(), 3u);
    helper_.signal(SIGKILL);
    helper_.waitExit(kWait);
    // Anyone may put a socket where the helper's was, in a directory every
    // user may write (as the master wants the communication directory).
    openCommDir();
    const std::string path = helperSocket();
    unlink(path.c_str());
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    struct passwd* pw = getpwnam("nobody");
    const uid_t uid = pw->pw_uid;
    const gid_t gid = pw->pw_gid;
    pid_t pid = fork();
    if (pid == 0) {
        if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) _exit(100);
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
        if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 8) != 0)
            _exit(101);
        char c = 1;
        if (write(ready[1], &c, 1) != 1) _exit(102);
        // Holds the socket until the test ends it.
        for (;;) pause();
    }
    close(ready[1]);
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    close(ready[0]);
    Answer a = query();
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    EXPECT_TRUE(a.whole);
    EXPECT_EQ(a.jobs.size(), 3u);
    EXPECT_TRUE(r_.n().waitLine("is uid [0-9]+ .*not the daemons' user; the query is answered here"))
        << r_.log();
    EXPECT_GE(r_.n().countLines("qwq: by root from node02: end"), 1);
}

}  // namespace
