// Checkpoint orders to a real Quern_master: the test plays the startd of the
// master's machine n1, sending CkptOrder (94) and taking the CkptUpdates (93)
// on n1's startd port; a script beside the configured starter program plays
// the checkpoint helper and writes down who it ran as, its process group,
// its arguments and its environment. The helper runs as the user "nobody"
// (the test itself runs as root, as the master must).
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "api/CkptParms.h"
#include "e2e/support/NegotiatorFixture.h"
#include "model/CkptUpdateData.h"
#include "peers/ChildProcess.h"
#include "peers/PeerConversation.h"
#include "peers/PrivateMunge.h"
#include "peers/RawRecord.h"
#include "peers/SimMaster.h"
#include "security/ConnectionAuthenticator.h"

namespace {

using e2e::freePort;
using e2e::linesOf;
using e2e::pollFor;
using e2e::slurp;
using qwpeers::PeerConversation;
using qwpeers::ReceivedConversation;

// One update as the startd received it.
struct Update {
    int event = 0;
    std::string step;
    int64_t start = 0;
    int64_t end = 0;
    int rc = 0;
    std::string text;
    std::vector<int> settings;
    unsigned routeFlag = 0;
};

Update decodeUpdate(const ReceivedConversation& c) {
    Update u;
    u.routeFlag = c.header.routeFlag;
    if (c.records.empty()) return u;
    qwpeers::MemoryReader r(qwpeers::frame(c.records[0]));
    CkptUpdateData d;
    if (!r.stream().route(*static_cast<Element*>(&d))) return u;
    for (int i = 0; i < 3; ++i) {
        int v = 0;
        if (!r.stream().route(v)) break;
        u.settings.push_back(v);
    }
    u.event = d.event();
    u.step = d.stepId().str();
    u.start = d.startTime();
    u.end = d.endTime();
    u.rc = d.returnCode();
    u.text = d.errorText().str();
    return u;
}

// The helper: records "uid gid pgid pid args" and its QW_CVRK_LOG, then
// does what the file "mode" says: ok (a line on stderr, exit 0), fail (a
// line on stderr, exit 3), wait (until SIGINT, then exit 1).
const char* const kHelper = R"sh(#!/bin/sh
d=@OUT@
pgid=$(cut -d' ' -f5 /proc/$$/stat)
echo "$(id -u) $(id -g) $pgid $$ $*" >> $d/runs
echo "log=${QW_CVRK_LOG:-}" >> $d/runs
case "$(cat $d/mode)" in
  ok) echo "checkpoint of $1 taken" >&2; exit 0 ;;
  fail) echo "no room for $2" >&2; exit 3 ;;
  wait)
    trap 'echo "interrupted" >&2; exit 1' INT
    echo waiting > $d/waiting
    i=0
    while [ $i -lt 300 ]; do sleep 0.1; i=$((i+1)); done
    exit 9 ;;
esac
exit 7
)sh";

class MasterCheckpointTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "Quern_master runs only as root; this run is not root";
        struct passwd* pw = ::getpwnam("nobody");
        if (pw == nullptr || pw->pw_uid == 0) GTEST_SKIP() << "no user \"nobody\" to run the helper as";
        nobodyUid_ = pw->pw_uid;
        nobodyGid_ = pw->pw_gid;
        std::string why;
        ASSERT_TRUE(qwpeers::PrivateMunge::authenticate(&why)) << why;

        // The helper runs as nobody: every directory on its way must be open to it.
        ::chmod(master_.dir().c_str(), 0755);
        dir_ = master_.dir() + "/local";
        for (const char* d : {"", "/comm", "/cm", "/st", "/bin", "/out", "/log", "/ckpt"})
            ::mkdir((dir_ + d).c_str(), 0755);
        ::chmod((dir_ + "/comm").c_str(), 01777);
        ::chmod((dir_ + "/out").c_str(), 0777);
        std::string helper = kHelper;
        helper.replace(helper.find("@OUT@"), 5, dir_ + "/out");
        e2e::spill(dir_ + "/bin/qw_cvrk-checkpoint", helper);
        ::chmod((dir_ + "/bin/qw_cvrk-checkpoint").c_str(), 0755);
        e2e::spill(dir_ + "/bin/qw_starter", "#!/bin/sh\nexit 0\n");
        ::chmod((dir_ + "/bin/qw_starter").c_str(), 0755);
        setMode("ok");
        e2e::spill(dir_ + "/Quern.cfg", "QuernUserid = root\n");

        masterPort_ = freePort();
        startdPort_ = freePort();
        std::string fake = std::string(QW_BIN_DIR) + "/qw_fake_daemon";
        std::map<std::string, std::string> kw = {
            {"LOCAL_DIR", dir_},
            {"LOG", dir_ + "/log"},
            {"MASTER", std::string(QW_BIN_DIR) + "/Quern_master"},
            {"QUERN_ADMIN", "root"},
            {"CM_PORT", std::to_string(freePort())},
            {"COLLECTOR_PORT", std::to_string(freePort())},
            {"MASTER_STREAM_PORT", std::to_string(masterPort_)},
            {"MASTER_DGRAM_PORT", std::to_string(freePort())},
            {"SCHEDD_STREAM_PORT", std::to_string(freePort())},
            {"STARTD_STREAM_PORT", std::to_string(startdPort_)},
            {"NEGOTIATOR", fake},
            {"CM_DIR", dir_ + "/cm"},
            {"STARTD", fake},
            {"STARTD_DIR", dir_ + "/st"},
            {"STARTER", dir_ + "/bin/qw_starter"},
            {"MAIL_SPOOL", dir_ + "/mail"},
            {"MASTER_DEBUG", "512"},
            {"MUNGE_SOCKET", qwpeers::PrivateMunge::socket()},
            {"DAEMON_STOP_TIMEOUT", "2"},
        };
        std::string text;
        for (auto& [k, v] : kw) text += k + " = " + v + "\n";
        text += "n1: type = machine\n central_manager = true\n address = 127.0.0.1\n";
        text += "n2: type = machine\n address = 127.0.0.1\n";
        e2e::spill(dir_ + "/quern.cfg", text);

        qwpeers::ChildProcess::Options o;
        o.program = std::string(QW_BIN_DIR) + "/Quern_master";
        o.args = {"-f"};
        o.env = {"QW_CONFIG=" + dir_ + "/quern.cfg", "QW_QUERN_CFG=" + dir_ + "/Quern.cfg",
                 "QW_MACHINE_NAME=n1"};
        ASSERT_TRUE(master_.start(o));
        ASSERT_TRUE(pollFor([&] {
            return log().find("listening on TCP port " + std::to_string(masterPort_)) !=
                   std::string::npos;
        })) << log() << master_.log();
        // Only now: the master's start-up refuses a startd port in use.
        ASSERT_TRUE(startd_.listenTcp(startdPort_));
    }
    void TearDown() override {
        startd_.stop();
        if (master_.running()) {
            master_.signal(SIGTERM);
            if (!master_.waitExit(10000)) master_.signal(SIGKILL);
        }
        for (const char* d : {"/cm/starts", "/st/starts"})
            for (const std::string& l : linesOf(slurp(dir_ + d)))
                qwpeers::killIfItRunsWith(std::atoi(l.c_str()), "QW_CONFIG=" + dir_ + "/quern.cfg");
    }

    void setMode(const std::string& mode) { e2e::spill(dir_ + "/out/mode", mode + "\n"); }
    std::string log() const { return slurp(dir_ + "/log/MasterLog"); }
    std::vector<std::string> runs() const { return linesOf(slurp(dir_ + "/out/runs")); }

    CorvaneCkptParms order(const std::string& step, int type) const {
        CorvaneCkptParms p;
        p.setStepId(step);
        p.setRequestingMachine("n1");
        p.setOrderType(type);
        p.setCorvaneJobId("cv-" + step);
        p.setCkptDirectory(dir_ + "/ckpt");
        p.setLimit("ckpt_time_limit", 60, 120);
        p.setUser("nobody", nobodyUid_, "nogroup", nobodyGid_);
        return p;
    }
    // Sends the order as the startd of sender; how the master ended the
    // conversation.
    // With a user id, the credential is that user's instead of this
    // process's (root's).
    PeerConversation::End send(CorvaneCkptParms p, const std::string& sender = "n1",
                               uid_t as = 0) {
        ConversationHeader h;
        h.routeFlag = static_cast<uint32_t>(number_of(AllCommands::CkptOrder));
        h.sender = sender;
        h.target = "n1";
        // The order's record, which the credential covers.
        std::string request;
        {
            datum d;
            {
                QwStream s(&d, XDR_ENCODE);
                if (!s.route(*static_cast<Element*>(&p)) || !s.endofrecord(1)) ADD_FAILURE();
            }
            request.assign(d.data, static_cast<size_t>(d.size));
            std::free(d.data);
        }
        if (as != 0) {
            std::string why;
            if (!PeerConversation::sealed(h, "127.0.0.1:" + std::to_string(masterPort_), request, as,
                                          &why))
                ADD_FAILURE() << why;
        }
        // Connected only once the credential is made: the helper program
        // that makes another user's may be slow to start on a busy machine,
        // and the master gives a connection only so long for its header.
        auto c = PeerConversation::connectTcp("127.0.0.1", masterPort_);
        if (!c) return PeerConversation::End::TimedOut;
        // A master that refuses at the header resets the connection, maybe
        // while the order is still being written: a write that fails is
        // that reset (which the failed write has taken from the socket).
        bool written = (as != 0 ? c->sendHeaderAsIs(h) : c->sendHeader(h)) && c->sendRaw(request);
        if (!written) return PeerConversation::End::Reset;
        c->shutdownWrite();
        return c->waitEnd(e2e::NegotiatorFixture::kWaitMs);
    }
    std::vector<Update> updates() const {
        std::vector<Update> out;
        for (const ReceivedConversation& c : startd_.conversations())
            if (c.number() == AllCommands::CkptUpdate) out.push_back(decodeUpdate(c));
        return out;
    }
    bool waitUpdates(size_t n) {
        return pollFor([&] { return updates().size() >= n; });
    }

    qwpeers::ChildProcess master_;
    qwpeers::SimMaster startd_;
    std::string dir_;
    int masterPort_ = 0;
    int startdPort_ = 0;
    uid_t nobodyUid_ = 0;
    gid_t nobodyGid_ = 0;
};

}  // namespace

// Type 1 checkpoints, type 2 checkpoints and ends the job (-k); the helper's
// exit code and standard error come back in the second update.
TEST_F(MasterCheckpointTest, AnOrderIsAnsweredAtOnceThenWithTheHelpersResult) {
    struct Case {
        int type;
        const char* mode;
        const char* args;
        int rc;
        const char* text;
    } cases[] = {
        {1, "ok", "cv-n1.1.0 @DIR@/ckpt_1", 0, "checkpoint of cv-n1.1.0 taken\n"},
        {2, "fail", "cv-n1.2.0 @DIR@/ckpt_1 -k", 3, "no room for @DIR@/ckpt_1\n"},
    };
    const std::string ckptDir = dir_ + "/ckpt";
    auto fill = [&](std::string s) {
        for (size_t at; (at = s.find("@DIR@")) != std::string::npos;) s.replace(at, 5, ckptDir);
        return s;
    };
    size_t seen = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        setMode(c.mode);
        const std::string step = "n1." + std::to_string(c.type) + ".0";
        const int64_t before = std::time(nullptr);
        EXPECT_EQ(send(order(step, c.type)), PeerConversation::End::Closed) << log();
        ASSERT_TRUE(waitUpdates(seen + 2)) << log();
        std::vector<Update> u = updates();
        const Update& first = u[seen];
        const Update& last = u[seen + 1];
        seen += 2;
        EXPECT_EQ(first.event, CkptUpdateData::CKPT_START);
        EXPECT_EQ(first.step, step);
        EXPECT_GE(first.start, before);
        EXPECT_EQ(first.settings, (std::vector<int>{0, -1, 0}));
        EXPECT_EQ(first.routeFlag, 0x9400005Du);
        EXPECT_EQ(last.event, CkptUpdateData::CKPT_END);
        EXPECT_EQ(last.step, step);
        EXPECT_EQ(last.start, first.start);
        EXPECT_GE(last.end, last.start);
        EXPECT_EQ(last.rc, c.rc);
        EXPECT_EQ(last.text, fill(c.text));
        EXPECT_EQ(last.settings, (std::vector<int>{0, 3, 0}));

        // The helper ran as the job's user, leading a process group of its
        // own, with the job id and the checkpoint file as two arguments,
        // and with its log named by its own process id.
        std::vector<std::string> r = runs();
        ASSERT_GE(r.size(), 2u) << log();
        std::istringstream who(r[r.size() - 2]);
        long uid = -1, gid = -1, pgid = -1, pid = -2;
        who >> uid >> gid >> pgid >> pid;
        std::string rest;
        std::getline(who, rest);
        EXPECT_EQ(uid, static_cast<long>(nobodyUid_));
        EXPECT_EQ(gid, static_cast<long>(nobodyGid_));
        EXPECT_EQ(pgid, pid);
        EXPECT_EQ(rest, " " + fill(c.args));
        EXPECT_EQ(r.back(), "log=" + dir_ + "/log/ckptlog." + std::to_string(pid));
        EXPECT_NE(log().find("CKPT: Invoking \"" + dir_ + "/bin/qw_cvrk-checkpoint " +
                             fill(c.args) + "\"."),
                  std::string::npos)
            << log();
    }
}

// An abort about an exceeded soft limit interrupts the step's helper; its
// exit with 1 is reported with the soft-limit message. An abort that finds
// no helper sends nothing.
TEST_F(MasterCheckpointTest, AnAbortInterruptsTheRunningHelperOfItsStep) {
    setMode("wait");
    CorvaneCkptParms abort = order("n1.9.0", CkptParms::ABORT);
    abort.setSoftLimitFlag(1);
    EXPECT_EQ(send(abort), PeerConversation::End::Closed) << log();
    EXPECT_TRUE(pollFor([&] {
        return log().find("CKPT: CkptOrder: step=n1.9.0, startd=n1.") != std::string::npos;
    })) << log();

    EXPECT_EQ(send(order("n1.9.0", 1)), PeerConversation::End::Closed) << log();
    ASSERT_TRUE(pollFor([&] { return !slurp(dir_ + "/out/waiting").empty(); })) << log();
    // The start's update may reach the simulated startd after the helper runs.
    ASSERT_TRUE(waitUpdates(1)) << log();
    ASSERT_EQ(updates().size(), 1u) << "the earlier abort sent nothing";
    EXPECT_EQ(updates()[0].event, CkptUpdateData::CKPT_START);
    EXPECT_EQ(send(abort), PeerConversation::End::Closed) << log();
    ASSERT_TRUE(waitUpdates(2)) << log();
    Update last = updates()[1];
    EXPECT_EQ(last.event, CkptUpdateData::CKPT_END);
    EXPECT_EQ(last.rc, 1);
    EXPECT_EQ(last.text, "Quernwright: Soft ckpt_time_limit limit exceeded. Soft limit 60, Hard "
                         "limit 120\n");
    EXPECT_NE(log().find("CKPT: ABORT checkpoint for step n1.9.0. Sending SIGINT to pid"),
              std::string::npos);
}

// The helper runs as whoever the order names: orders from another machine's
// startd, from a user who is not a daemon, for another machine, or for root
// are refused, and no helper runs.
TEST_F(MasterCheckpointTest, OrdersFromAnotherMachineOrForRootAreRefused) {
    // Speaking for n2, which is a machine of the cluster with a startd.
    EXPECT_EQ(send(order("n2.1.0", 1), "n2"), PeerConversation::End::Reset) << log();
    EXPECT_TRUE(pollFor([&] {
        return log().find("checkpoint orders are taken only from this machine's own startd") !=
               std::string::npos;
    })) << log();

    // A user who is not one of the daemons, speaking for n1.
    EXPECT_EQ(send(order("n1.1.0", 1), "n1", nobodyUid_), PeerConversation::End::Reset) << log();
    EXPECT_TRUE(pollFor([&] {
        return log().find("is not one of the daemons, which alone may send it") != std::string::npos;
    })) << log();

    // From n1, but naming n2 as the machine to answer.
    CorvaneCkptParms forOther = order("n2.2.0", 1);
    forOther.setRequestingMachine("n2");
    EXPECT_EQ(send(forOther), PeerConversation::End::Closed) << log();
    EXPECT_TRUE(pollFor([&] {
        return log().find("CKPT: CkptOrder for step n2.2.0 refused: it names the machine n2") !=
               std::string::npos;
    })) << log();

    // For uid 0, and for gid 0: one update of event 4 each, with the reason.
    for (int which = 0; which < 2; ++which) {
        CorvaneCkptParms root = order("n1.3." + std::to_string(which), 1);
        root.setUser("root", which == 0 ? 0 : nobodyUid_, "root", which == 0 ? nobodyGid_ : 0);
        EXPECT_EQ(send(root), PeerConversation::End::Closed) << log();
    }
    ASSERT_TRUE(waitUpdates(2)) << log();
    for (const Update& u : updates()) {
        EXPECT_EQ(u.event, CkptUpdateData::CKPT_START_FAIL);
        EXPECT_NE(u.text.find("7430-753 Checkpoint of job step " + u.step + " failed due to an "
                              "internal error (\"The checkpoint helper is not run with user or "
                              "group id 0.\""),
                  std::string::npos)
            << u.text;
    }
    EXPECT_TRUE(runs().empty()) << "no helper ran\n" << log();
    EXPECT_TRUE(master_.running()) << log();
}
