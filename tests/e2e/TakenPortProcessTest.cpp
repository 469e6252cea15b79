// A local user holds the central manager's port while the daemon is down
// (here: before it starts) and catches root's qwhold there. The command
// refuses the answer it gets, since the user cannot prove to be the
// daemons; and the request caught, its body changed to another step, is
// refused by the daemon once it runs: its credential covers the body it was
// made for, so root's hold cannot be turned onto another user's step.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "e2e/support/NegotiatorFixture.h"
#include "e2e/support/RoadCluster.h"
#include "peers/PeerConversation.h"
#include "peers/PrivateMunge.h"
#include "peers/RawRecord.h"
#include "peers/RunProgram.h"
#include "security/ConnectionAuthenticator.h"
#include "security/Munge.h"
#include "stream/FileDesc.h"
#include "trans/ConversationHeader.h"

using e2e::quoted;
using e2e::RoadCluster;
using qwpeers::SimJob;
using qwpeers::SimStep;

namespace {

constexpr uid_t kNobody = 65534;

// Idle for good: it asks for more machines than there are.
SimJob idleJob(int number) {
    SimJob j;
    j.scheddHost = "node01";
    j.number = number;
    j.owner = number == 101 ? "alice" : "root";
    SimStep s;
    s.wallHard = s.wallSoft = 3600;
    s.nodes[0].minInstances = s.nodes[0].maxInstances = 50;
    j.steps = {s};
    return j;
}

// As nobody: listens on the port, takes one conversation whole (its header
// and the request the header says it has), answers it "1" with a proof of
// its own credential, and writes the bytes it took to out. Runs in a child.
[[noreturn]] void squat(int port, int ready, int out, const std::string& mungeSocket) {
    if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) _exit(10);
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (s < 0 || ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(s, 4) != 0)
        _exit(11);
    if (::write(ready, "r", 1) != 1) _exit(12);
    pollfd p{s, POLLIN, 0};
    if (::poll(&p, 1, 60000) != 1) _exit(13);
    FileDesc c(::accept(s, nullptr, nullptr));
    c.setTimeout(30000);
    std::string head;
    if (qwpeers::readRecord(c, head) != 1) _exit(14);
    ConversationHeader h;
    {
        qwpeers::MemoryReader r(qwpeers::frame(head));
        if (!h.decode(r.stream())) _exit(15);
    }
    std::string request(static_cast<size_t>(h.requestLength > 0 ? h.requestLength : 0), '\0');
    for (size_t at = 0; at < request.size();) {
        const int n = c.read(request.data() + at, static_cast<int>(request.size() - at));
        if (n <= 0) _exit(16);
        at += static_cast<size_t>(n);
    }
    // The best proof a user can make: a credential of its own, bound as the
    // daemon's would be.
    std::string credential, why;
    MungeService munge(mungeSocket);
    const std::string endpoint = "127.0.0.1:" + std::to_string(port);
    std::string answer;
    if (munge.encode(ConnectionAuthenticator::answerBinding(h.credential, endpoint), credential,
                     &why))
        answer = qwpeers::frame(qwpeers::xdrString(credential));
    answer += qwpeers::frame(qwpeers::xdrInt(1));
    c.write(answer.data(), static_cast<int>(answer.size()));
    const std::string taken = qwpeers::frame(head) + request;
    if (::write(out, taken.data(), taken.size()) != static_cast<ssize_t>(taken.size())) _exit(17);
    _exit(0);
}

}  // namespace

TEST(TakenPort, AnAnswerFromTheHolderAndARequestWithAnotherBodyAreRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to be the user the daemons trust";
    RoadCluster r("backfill", RoadCluster::machines(2, "cpus=1 classes=No_Class:1"));
    const int port = r.n().cmPort();
    int ready[2], out[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(out), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::close(ready[0]);
        ::close(out[0]);
        squat(port, ready[1], out[1], r.n().mungeSocket());
    }
    ::close(ready[1]);
    ::close(out[1]);
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1) << "the port could not be taken";
    ::close(ready[0]);

    // Root's hold of its own step goes to the holder, who answers it.
    auto qwhold = [&](const std::string& step) {
        qwpeers::ProgramRun::Options o;
        o.program = std::string(QW_BIN_DIR) + "/qwhold";
        o.args = {step};
        o.env = {"QW_CONFIG=" + r.n().configPath(), "QW_MACHINE_NAME=node01",
                 "QW_CATALOG=" QW_BUILD_DIR "/share/quern.cat"};
        return qwpeers::runProgram(o);
    };
    qwpeers::ProgramResult held = qwhold("node01.102.0");
    ASSERT_TRUE(held.ended);
    EXPECT_NE(held.status, 0) << held.out << held.err;
    const std::string said = held.out + held.err;
    EXPECT_NE(said.find("is user nobody (uid 65534), not root or the daemons' user: somebody else "
                        "holds the daemon's port"),
              std::string::npos)
        << said;
    EXPECT_EQ(said.find("Hold command has been sent"), std::string::npos) << said;
    std::string taken;
    char buf[4096];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) taken.append(buf, static_cast<size_t>(n));
    ::close(out[0]);
    int st = 0;
    ASSERT_EQ(::waitpid(pid, &st, 0), pid);
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;

    // The daemon runs now, with alice's step 101 and root's 102.
    ASSERT_TRUE(r.start()) << r.log();
    ASSERT_EQ(r.schedd().jobNew({idleJob(101), idleJob(102)}).ack(), 1) << r.log();
    ASSERT_TRUE(r.n().waitLine(quoted("Job node01.102 added to jobpath."))) << r.log();
    // The request caught, turned onto alice's step, is refused.
    const size_t at = taken.find("node01.102.0");
    ASSERT_NE(at, std::string::npos);
    taken.replace(at, 12, "node01.101.0");
    auto replay = qwpeers::PeerConversation::connectTcp("127.0.0.1", port);
    ASSERT_TRUE(replay);
    ASSERT_TRUE(replay->sendRaw(taken));
    EXPECT_FALSE(replay->readAck(30).has_value());
    EXPECT_TRUE(r.n().waitLine("from node01 at \\S+ refused: the request is not the one its "
                               "credential was made for"))
        << r.log();
    // Root's own hold, answered by the daemon, is taken as before; and it
    // is the only hold the schedd is told of.
    held = qwhold("node01.102.0");
    EXPECT_EQ(held.status, 0) << held.out << held.err;
    EXPECT_NE(held.out.find("Hold command has been sent to the central manager."), std::string::npos)
        << held.out << held.err;
    ASSERT_TRUE(e2e::pollFor([&] {
        for (const auto& o : r.schedd().orders())
            if (o.number() == AllCommands::JobFlags) return true;
        return false;
    }))
        << r.log();
    for (const auto& o : r.schedd().orders()) {
        if (o.number() != AllCommands::JobFlags) continue;
        for (const std::string& rec : o.records)
            EXPECT_EQ(rec.find("node01.101.0"), std::string::npos) << "alice's step was held";
    }
}
