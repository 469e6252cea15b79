// The job-control commands as a user runs them, against a fixture central
// manager on loopback that answers 0, -1 or nothing: each command line, the
// request the central manager receives (its number and the fields of its
// record), the messages and the exit status. The commands run as this
// process's user, an administrator or not as the configuration says.
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "api/JobControlParms.h"
#include "peers/ChildProcess.h"
#include "peers/RawRecord.h"
#include "peers/RunProgram.h"
#include "peers/SimMaster.h"
#include "thread/Clock.h"
#include "util/Element.h"

namespace {

using qwpeers::ProgramResult;
using qwpeers::ReceivedConversation;
using qwpeers::SimMaster;

std::string thisUser() {
    passwd* pw = getpwuid(geteuid());
    return pw ? pw->pw_name : "";
}

std::string joined(Vector<string>& v) {
    std::string out;
    for (int i = 0; i < v.size(); ++i) out += (i ? "," : "") + std::string(v[i].c_str());
    return "[" + out + "]";
}

// The request as one line: its name, then its record's fields.
std::string describe(const ReceivedConversation& c) {
    std::string out = transaction_name(c.number());
    if (c.records.empty()) return out + " (no record)";
    qwpeers::MemoryReader r(qwpeers::frame(c.records.front()));
    r.stream().decode();
    Element* e = nullptr;
    if (!Element::route_decode(r.stream(), e) || !e) return out + " (unreadable)";
    if (auto* p = dynamic_cast<StepSelectionParms*>(e)) {
        out += " u=" + joined(p->users()) + " h=" + joined(p->hosts()) +
               " s=" + joined(p->steps()) + " j=" + joined(p->jobs());
        if (auto* h = dynamic_cast<QwHoldParms*>(e)) out += " type=" + std::to_string(h->holdType());
        if (auto* q = dynamic_cast<QwPrioParms*>(e))
            out += " prio=" + std::to_string(q->prioType()) + "/" + std::to_string(q->prioValue());
        if (auto* f = dynamic_cast<QwFavorParms*>(e)) out += " flag=" + std::to_string(f->flag());
        if (p->requester() != thisUser().c_str()) out += " requester=" + p->requester().str();
    } else {
        Vector<string> names(0, 5);
        if (e->to_vector(names)) out += " names=" + joined(names);
    }
    Element::discard(e);
    return out;
}

enum Answer { ACK0, ACK_MINUS1, CLOSE };

struct Row {
    const char* what;
    const char* program;
    std::vector<std::string> args;
    bool admin;
    Answer answer;
    int status;
    std::string out;      // exactly; %U the user, %H the local machine
    std::string request;  // as describe() says; "" when none may come
};

class JobControl : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(cm_.listenTcp(0));
        ASSERT_TRUE(remote_.listenTcp(0));
        user_ = thisUser();
        ASSERT_FALSE(user_.empty());
    }
    void TearDown() override {
        cm_.stop();
        remote_.stop();
    }

    void writeConfig(bool admin) {
        std::ofstream(dir_.file("quern.cfg"))
            << "CM_PORT = " << cm_.port() << "\nADMIN_FILE = admin.cfg\n"
            << "QUERN_ADMIN = " << (admin ? user_ : "someoneelse") << "\n";
        std::ofstream(dir_.file("admin.cfg"))
            << "cm1: type = machine\n    central_manager = true\n    address = 127.0.0.1\n"
            << "node01: type = machine\n    run_schedd = true\n"
            << "c1: type = cluster\n    local = true\n"
            << "c2: type = cluster\n    cm_hosts = 127.0.0.1\n    cm_port = " << remote_.port()
            << "\n";
    }

    ProgramResult run(const std::string& program, const std::vector<std::string>& args) {
        qwpeers::ProgramRun::Options o;
        o.program = std::string(QW_BIN_DIR) + "/" + program;
        o.args = args;
        o.env = {"QW_CONFIG=" + dir_.file("quern.cfg"), "QW_MACHINE_NAME=node01",
                 "QW_CATALOG=" QW_BUILD_DIR "/share/quern.cat"};
        return qwpeers::runProgram(o);
    }

    std::string expand(std::string text) const {
        for (auto [from, to] : {std::pair<std::string, std::string>{"%U", user_}, {"%H", "node01"}})
            for (size_t at; (at = text.find(from)) != std::string::npos;)
                text.replace(at, from.size(), to);
        return text;
    }

    void check(const std::vector<Row>& rows) {
        for (const Row& row : rows) {
            SCOPED_TRACE(std::string(row.program) + ": " + row.what);
            writeConfig(row.admin);
            for (SimMaster* m : {&cm_, &remote_})
                m->setScript([a = row.answer](const ReceivedConversation&) {
                    SimMaster::Answer out;
                    if (a == CLOSE) out.close = true;
                    out.ack = a == ACK0 ? 0 : -1;
                    return out;
                });
            const size_t localBefore = cm_.count(), remoteBefore = remote_.count();
            const int acceptedBefore = cm_.accepted() + remote_.accepted();
            ProgramResult r = run(row.program, row.args);
            ASSERT_TRUE(r.ended);
            EXPECT_EQ(r.status, row.status) << r.out << r.err;
            EXPECT_EQ(r.out, expand(row.out));
            EXPECT_EQ(r.err, "");
            if (row.request.empty()) {
                EXPECT_EQ(cm_.accepted() + remote_.accepted(), acceptedBefore)
                    << "a request went out";
                continue;
            }
            // The one request, to whichever fixture it went.
            const int64_t deadline = Clock::nowMillis() + 10000;
            while (cm_.count() == localBefore && remote_.count() == remoteBefore &&
                   Clock::nowMillis() < deadline)
                Clock::sleepFor(5);
            const bool remote = remote_.count() > remoteBefore;
            ASSERT_TRUE(remote || cm_.count() > localBefore) << "no request came";
            EXPECT_EQ(cm_.count() + remote_.count(), localBefore + remoteBefore + 1);
            const ReceivedConversation last =
                remote ? remote_.conversations().back() : cm_.conversations().back();
            EXPECT_EQ((remote ? "remote " : "") + describe(last), expand(row.request));
            EXPECT_EQ(last.header.sender, "node01");
        }
    }

    qwpeers::PrivateDir dir_{"qwjobctl"};
    SimMaster cm_;
    SimMaster remote_;
    std::string user_;
};

const char* kCancelSent = "qwcancel: Cancel command has been sent to the central manager.\n";
const char* kCancelNotSent =
    "qwcancel: 7430-283 Cancel command has not been sent to the central manager.\n";
const char* kCancelUsage =
    "qwcancel: Usage: qwcancel { -? | -H | -v | -f <hostlist> | [-q] [-X <cluster_name>] [-u "
    "<userlist>] [-h <hostlist>] [<joblist>] }\n";
const char* kOwnerText =
    "qwcancel: You are not authorized to issue this command. Only the owner of the job or the "
    "Quernwright administrator may issue the qwcancel command.\n";

TEST_F(JobControl, QwcancelSelectsByIdsOrByUsersAndHosts) {
    const std::string sent = kCancelSent, notSent = kCancelNotSent, use = kCancelUsage;
    check({
        {"a step and a job", "qwcancel", {"node01.5.0", "node01.6"}, false, ACK0, 0, sent,
         "Remove u=[] h=[] s=[node01.5.0] j=[node01.6]"},
        {"an id without a host is the local machine's", "qwcancel", {"7.1"}, false, ACK0, 0, sent,
         "Remove u=[] h=[] s=[%H.7.1] j=[]"},
        {"quiet", "qwcancel", {"-q", "node01.5.0"}, false, ACK0, 0, "",
         "Remove u=[] h=[] s=[node01.5.0] j=[]"},
        {"-u alone: the users' jobs of the local machine", "qwcancel", {"-u", "alice", "bob"},
         false, ACK0, 0, sent, "Remove u=[alice,bob] h=[%H] s=[] j=[]"},
        {"-h alone: the invoking user's jobs there", "qwcancel", {"-h", "node07"}, false, ACK0, 0,
         sent, "Remove u=[%U] h=[node07] s=[] j=[]"},
        {"ids before -u go with the list", "qwcancel", {"node01.5", "-u", "alice"}, false, ACK0, 0,
         sent, "Remove u=[alice] h=[] s=[] j=[node01.5]"},
        {"the refusal prints the owner text", "qwcancel", {"node01.5.0"}, false, ACK_MINUS1, 1,
         std::string(kOwnerText) + notSent, "Remove u=[] h=[] s=[node01.5.0] j=[]"},
        {"quiet keeps the owner text only", "qwcancel", {"-q", "node01.5.0"}, false, ACK_MINUS1,
         1, kOwnerText, "Remove u=[] h=[] s=[node01.5.0] j=[]"},
        {"no answer: not sent", "qwcancel", {"node01.5.0"}, false, CLOSE, 1, notSent,
         "Remove u=[] h=[] s=[node01.5.0] j=[]"},
        {"-X to another cluster: the hosts as typed", "qwcancel",
         {"-X", "c2", "-u", "alice", "-h", "node07"}, false, ACK0, 0, sent,
         "remote Remove u=[alice] h=[node07] s=[] j=[]"},
        {"-X with the local cluster's name and -u alone", "qwcancel", {"-X", "c1", "-u", "alice"},
         false, ACK0, 0, sent, "Remove u=[alice] h=[%H] s=[] j=[]"},
        {"-X to an unknown cluster is not sent", "qwcancel", {"-X", "c9", "node01.5.0"}, false,
         ACK0, 1, notSent, ""},
        {"the purge by an administrator", "qwcancel", {"-f", "node07", "node08"}, true, ACK0, 0,
         "qwcancel -f: Cancel command has been sent to the central manager.\n",
         "CleanMachCmd names=[node07,node08]"},
    });
}

TEST_F(JobControl, QwcancelRefusesBadCommandLines) {
    const std::string use = kCancelUsage;
    check({
        {"nothing at all", "qwcancel", {}, false, ACK0, 1, use, ""},
        {"no selection", "qwcancel", {"-q"}, false, ACK0, 1,
         "qwcancel: 7430-282 A userlist, hostlist or joblist must be specified.\n" + use, ""},
        {"ids after -u", "qwcancel", {"-u", "alice", "-q", "node01.5"}, false, ACK0, 1,
         "qwcancel: 7430-019 Job ids must not be specified when host or user names are also "
         "specified.\n",
         ""},
        {"a word that is no id", "qwcancel", {"node01.x"}, false, ACK0, 1,
         "qwcancel: 7430-232 The format of character string specified \"node01.x\" is not valid "
         "for a Quernwright job or job step.\n",
         ""},
        {"-o", "qwcancel", {"-o", "x", "node01.5"}, false, ACK0, 1, use, ""},
        {"an unknown letter", "qwcancel", {"-z", "node01.5"}, false, ACK0, 1, use, ""},
        {"-X without a cluster", "qwcancel", {"node01.5", "-X"}, false, ACK0, 1,
         "qwcancel: 7430-284 The cluster must be provided for -X for this command.\n" + use, ""},
        {"-X all", "qwcancel", {"-X", "all", "node01.5"}, false, ACK0, 1,
         "qwcancel: The reserved word \"all\" is not a valid value for -X for this command.\n" +
             use,
         ""},
        {"-X any", "qwcancel", {"-X", "any", "node01.5"}, false, ACK0, 1,
         "qwcancel: The reserved word \"any\" is not a valid value for -X for this command.\n" +
             use,
         ""},
        {"-X another cluster with users and no hosts", "qwcancel", {"-X", "c2", "-u", "alice"},
         false, ACK0, 1,
         "qwcancel: The hostlist must be specified when the cluster name and the userlist are "
         "specified.\n" +
             use,
         ""},
        {"-u with no words and nothing else", "qwcancel", {"-u"}, false, ACK0, 1, use, ""},
        {"the purge by a user", "qwcancel", {"-f", "node07"}, false, ACK0, 1,
         "qwcancel -f: 7430-025 Only the Quernwright administrator is permitted to issue this "
         "command.\n",
         ""},
    });
}

const char* kHoldSent = "qwhold: Hold command has been sent to the central manager.\n";
const char* kHoldNotSent =
    "qwhold: 7430-231 Hold command has not been sent to the central manager.\n";
const char* kGroupText =
    ": 7430-193 VQNZSEC is enabled for this Quernwright cluster. Only members of the UNIX group "
    " are permitted to issue this command.\n";

TEST_F(JobControl, QwholdHoldsReleasesAndChecksTheSystemHold) {
    const std::string sent = kHoldSent, notSent = kHoldNotSent;
    const std::string use =
        "qwhold: Usage: qwhold { -? | -H | -v | [-q] [-s] [-r] [-X <cluster_name>] [-u "
        "<userlist>] [-h <hostlist>] [<joblist>] }\n";
    check({
        {"a user hold", "qwhold", {"node01.5.0"}, false, ACK0, 0, sent,
         "Hold u=[] h=[] s=[node01.5.0] j=[] type=0"},
        {"a release", "qwhold", {"-r", "node01.5"}, false, ACK0, 0, sent,
         "Hold u=[] h=[] s=[] j=[node01.5] type=2"},
        {"the last of -s and -r counts", "qwhold", {"-s", "-r", "node01.5"}, true, ACK0, 0, sent,
         "Hold u=[] h=[] s=[] j=[node01.5] type=2"},
        {"a system hold by an administrator", "qwhold", {"-r", "-s", "node01.5"}, true, ACK0, 0,
         sent, "Hold u=[] h=[] s=[] j=[node01.5] type=1"},
        {"-h alone sends no users", "qwhold", {"-h", "node07"}, false, ACK0, 0, sent,
         "Hold u=[] h=[node07] s=[] j=[] type=0"},
        {"-u alone: the local machine as host", "qwhold", {"-u", "alice"}, false, ACK0, 0, sent,
         "Hold u=[alice] h=[%H] s=[] j=[] type=0"},
        {"the refusal prints the group text", "qwhold", {"node01.5.0"}, false, ACK_MINUS1, 1,
         "qwhold" + std::string(kGroupText) + notSent, "Hold u=[] h=[] s=[node01.5.0] j=[] type=0"},
        {"a remote refusal is only not sent", "qwhold", {"-X", "c2", "node01.5.0"}, false,
         ACK_MINUS1, 1, notSent, "remote Hold u=[] h=[] s=[node01.5.0] j=[] type=0"},
        {"-s by a user stops at the option", "qwhold", {"-s", "-z", "node01.5"}, false, ACK0, 1,
         "qwhold: 7430-229 Only a Quernwright administrator is permitted to use the -s option of "
         "this command.\n",
         ""},
        {"-X another cluster with users and no hosts", "qwhold", {"-X", "c2", "-u", "alice"},
         false, ACK0, 1,
         "qwhold: The hostlist is not specified when the cluster name and the userlist are "
         "specified.\n" +
             use,
         ""},
        {"no selection", "qwhold", {"-r"}, false, ACK0, 1,
         "qwhold: 7430-282 A userlist, hostlist or joblist must be specified.\n" + use, ""},
    });
}

TEST_F(JobControl, TheFavorCommandsAreForAdministrators) {
    const std::string jobSent = "qwfavorjob: Favorjob command has been sent to the central manager.\n";
    const std::string userSent =
        "qwfavoruser: Favoruser command has been sent to the central manager.\n";
    check({
        {"favor a step and a job", "qwfavorjob", {"node01.5.0", "node01.6"}, true, ACK0, 0,
         jobSent, "OrderJob u=[] h=[] s=[node01.5.0] j=[node01.6] flag=0"},
        {"unfavor", "qwfavorjob", {"-u", "node01.5.0"}, true, ACK0, 0, jobSent,
         "OrderJob u=[] h=[] s=[node01.5.0] j=[] flag=1"},
        {"quiet and refused: the group text alone", "qwfavorjob", {"-q", "node01.5.0"}, true,
         ACK_MINUS1, 1, "qwfavorjob" + std::string(kGroupText),
         "OrderJob u=[] h=[] s=[node01.5.0] j=[] flag=0"},
        {"a user may not", "qwfavorjob", {"node01.5.0"}, false, ACK0, 1,
         "qwfavorjob: 7430-025 Only the Quernwright administrator is permitted to issue this "
         "command.\n",
         ""},
        {"a bad id", "qwfavorjob", {"node01.5.0", "x.y"}, true, ACK0, 1,
         "qwfavorjob: 7430-232 The format of character string specified \"x.y\" is not valid "
         "for a Quernwright job or job step.\n",
         ""},
        {"favor users", "qwfavoruser", {"alice", "bob"}, true, ACK0, 0, userSent,
         "OrderUser u=[alice,bob] h=[] s=[] j=[] flag=0"},
        {"a later group of names replaces the first", "qwfavoruser", {"alice", "-u", "bob"},
         true, ACK0, 0, userSent, "OrderUser u=[bob] h=[] s=[] j=[] flag=1"},
        {"no answer", "qwfavoruser", {"alice"}, true, CLOSE, 1,
         "qwfavoruser: 7430-225 Favoruser command has not been sent to the central manager.\n",
         "OrderUser u=[alice] h=[] s=[] j=[] flag=0"},
        {"an unknown letter", "qwfavoruser", {"-x", "alice"}, true, ACK0, 1,
         "qwfavoruser: Usage: qwfavoruser [-?] [-H] [-v] [-q] [-u] <userlist>\n", ""},
    });
}

TEST_F(JobControl, QwprioSetsOrMovesThePriority) {
    const std::string sent = "qwprio: Priority command has been sent to the central manager.\n";
    const std::string notSent =
        "qwprio: 7430-243 Priority command has not been sent to the central manager.\n";
    const std::string use =
        "qwprio: Usage: qwprio { -? | -H | -v | [-q] [-X <cluster_name>] [+<integer> | "
        "-<integer> | -p <priority>] <joblist> }\n";
    const std::string blank =
        "qwprio: 7430-244 Blank space is not allowed between + or - sign and priority adjustment "
        "specification.\n";
    check({
        {"up by 5", "qwprio", {"+5", "node01.5.0"}, false, ACK0, 0, sent,
         "Prio u=[] h=[] s=[node01.5.0] j=[] prio=1/5"},
        {"down by 5", "qwprio", {"-5", "node01.5"}, false, ACK0, 0, sent,
         "Prio u=[] h=[] s=[] j=[node01.5] prio=1/-5"},
        {"set to 20", "qwprio", {"-p", "20", "node01.5.0", "node01.6.1"}, false, ACK0, 0, sent,
         "Prio u=[] h=[] s=[node01.5.0,node01.6.1] j=[] prio=0/20"},
        {"quiet, in another cluster", "qwprio", {"-q", "-X", "c2", "+3", "node01.5.0"}, false,
         ACK0, 0, "", "remote Prio u=[] h=[] s=[node01.5.0] j=[] prio=1/3"},
        {"refused: the owner text", "qwprio", {"+1", "node01.5.0"}, false, ACK_MINUS1, 1,
         "qwprio: You are not authorized to issue this command. Only the owner of the job or the "
         "Quernwright administrator may issue the qwprio command.\n" +
             notSent,
         "Prio u=[] h=[] s=[node01.5.0] j=[] prio=1/1"},
        {"no answer", "qwprio", {"+1", "node01.5.0"}, false, CLOSE, 1, notSent,
         "Prio u=[] h=[] s=[node01.5.0] j=[] prio=1/1"},
        {"+ alone", "qwprio", {"+", "node01.5.0"}, false, ACK0, 1, blank + use, ""},
        {"- alone", "qwprio", {"-", "node01.5.0"}, false, ACK0, 1, blank + use, ""},
        {"two priorities", "qwprio", {"+5", "-p", "3", "node01.5.0"}, false, ACK0, 1, use, ""},
        {"an absolute and then a relative one", "qwprio", {"-p", "3", "-2", "node01.5.0"}, false,
         ACK0, 1, use, ""},
        {"letters after the sign", "qwprio", {"+5a", "node01.5.0"}, false, ACK0, 1, use, ""},
        {"a letter no option is", "qwprio", {"-z", "node01.5.0"}, false, ACK0, 1, use, ""},
        {"-p without digits", "qwprio", {"-p", "x", "node01.5.0"}, false, ACK0, 1, use, ""},
        {"-p at the end", "qwprio", {"+1", "-p"}, false, ACK0, 1, use, ""},
        {"a value that does not fit", "qwprio", {"+99999999999", "node01.5.0"}, false, ACK0, 1,
         use, ""},
        {"-o", "qwprio", {"-o", "x", "+1", "node01.5.0"}, false, ACK0, 1, use, ""},
        {"no job ids", "qwprio", {"+5"}, false, ACK0, 1, use, ""},
        {"no priority", "qwprio", {"node01.5.0"}, false, ACK0, 1, use, ""},
        {"-q after the ids is an id", "qwprio", {"+1", "node01.5.0", "-q"}, false, ACK0, 1,
         "qwprio: 7430-232 The format of character string specified \"-q\" is not valid for a "
         "Quernwright job or job step.\n",
         ""},
        {"-X before an option", "qwprio", {"-X", "-q", "+1", "node01.5.0"}, false, ACK0, 1,
         "qwprio: 7430-284 The cluster must be provided for -X for this command.\n" + use, ""},
        {"-X any", "qwprio", {"-X", "any", "+1", "node01.5.0"}, false, ACK0, 1,
         "qwprio: The reserved word \"any\" is not a valid value for -X for this command.\n" +
             use,
         ""},
    });
}

}  // namespace
