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
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "api/JobControlParms.h"
#include "api/QwModifyParms.h"
#include "peers/ChildProcess.h"
#include "peers/RawRecord.h"
#include "peers/RunProgram.h"
#include "peers/ShownText.h"
#include "peers/SimMaster.h"
#include "thread/Clock.h"
#include "util/Element.h"

namespace {

using qwpeers::ProgramResult;
using qwpeers::ReceivedConversation;
using qwpeers::SimMaster;

// Goes by the effective user, and gives an empty string when that user has no password entry.
// SetUp refuses to go on in that case, since the name is written into the configuration and
// compared with what the commands send.
std::string thisUser() {
    passwd* pw = getpwuid(geteuid());
    return pw ? pw->pw_name : "";
}

// Two names give "[alice,bob]" and an empty list gives "[]", so a list that was sent empty can be
// told from one with an entry.
std::string joined(Vector<string>& v) {
    std::string out;
    for (int i = 0; i < v.size(); ++i) out += (i ? "," : "") + std::string(v[i].c_str());
    return "[" + out + "]";
}

// The request as one line: its name, then its record's fields.
std::string describe(const ReceivedConversation& c) {
    // The text built here is what the request column of each row is compared with, so a change to
    // its wording or order has to be made in the rows as well. A record that cannot be decoded
    // gives "(unreadable)" rather than ending the test, and the mismatch then shows in the row's
    // comparison.
    std::string out = transaction_name(c.number());
    // This has to come before the use of front(), which is undefined on an empty list.
    if (c.records.empty()) return out + " (no record)";
    // The reader expects a framed record, so the body kept by the peer is framed again before it
    // is read. The stream must be set to decode before the first route call, as route reads into
    // its argument only in that direction.
    qwpeers::MemoryReader r(qwpeers::frame(c.records.front()));
    r.stream().decode();
    // A checkpoint order carries four plain fields in place of an encoded element, so it is read
    // before the element decoding below is tried. The fields have to be read in the order in which
    // they were sent, and the first one that fails ends the reading.
    if (c.number() == AllCommands::CkptOrder) {
        int version = 0, kind = 0, wait = 0;
        std::string step;
        QwStream& s = r.stream();
        if (!s.route(version) || !s.route(step) || !s.route(kind) || !s.route(wait))
            return out + " (unreadable)";
        return out + " v=" + std::to_string(version) + " step=" + step +
               " kind=" + std::to_string(kind) + " wait=" + std::to_string(wait);
    }
    Element* e = nullptr;
    // The decoder creates the object and sets the pointer, and this function then owns it. Each of
    // the branches below therefore falls through to the discard at the end, and a return added in
    // between would leak the element.
    if (!Element::route_decode(r.stream(), e) || !e) return out + " (unreadable)";
    // Hold, priority, favor and preempt requests share the four selection lists, so these are
    // printed once for all of them. The casts that follow add what is particular to one kind. A
    // cancel request matches none of them and shows the lists alone.
    if (auto* p = dynamic_cast<StepSelectionParms*>(e)) {
        out += " u=" + joined(p->users()) + " h=" + joined(p->hosts()) +
               " s=" + joined(p->steps()) + " j=" + joined(p->jobs());
        if (auto* h = dynamic_cast<QwHoldParms*>(e)) out += " type=" + std::to_string(h->holdType());
        if (auto* q = dynamic_cast<QwPrioParms*>(e))
            out += " prio=" + std::to_string(q->prioType()) + "/" + std::to_string(q->prioValue());
        if (auto* f = dynamic_cast<QwFavorParms*>(e)) out += " flag=" + std::to_string(f->flag());
        if (auto* q = dynamic_cast<QwPreemptParms*>(e))
            out += " type=" + std::to_string(q->preemptType()) +
                   " method=" + std::to_string(q->method());
        // The requester is expected to be the user running the test, and is therefore printed only
        // when it is somebody else. The rows do not mention it, so a wrong requester shows up as
        // surplus text and fails the comparison.
        if (p->requester() != thisUser().c_str()) out += " requester=" + p->requester().str();
    } else if (auto* m = dynamic_cast<QwMoveJobParms*>(e)) {
        out += " job=" + m->jobId().str() + " cluster=" + m->targetCluster().str();
    } else if (auto* m = dynamic_cast<QwModifyParms*>(e)) {
        // The two lists belong together: the types say which attributes are changed and the values
        // what to. Each entry is followed by a comma, the last one too, so a wall-clock limit of
        // an hour with a soft limit of half an hour reads "types=21, values=L3600,L1800,".
        std::string types, values;
        for (int i = 0; i < m->types().size(); ++i) types += std::to_string(m->types()[i]) + ",";
        for (int i = 0; i < m->values().size(); ++i) {
            Element* v = m->values()[i];
            string text;
            int64_t n = 0;
            // The form of a value shows its encoded type as well as its content: a string is
            // quoted and a 64-bit integer is marked with L. That way 90 sent as a plain integer
            // does not pass for L90. A value that is neither a string nor convertible to an
            // integer adds nothing.
            if (v->type() == QW_STRING)
                values += "\"" + v->to_string(text).str() + "\",";
            else if (v->to_int64(n))
                values += (v->type() == QW_INT64 ? "L" : "") + std::to_string(n) + ",";
        }
        out += " types=" + types + " values=" + values + " s=" + joined(m->steps());
    } else {
        // Any other element is tried as a list of names, which is how the purge of machines shows
        // its hosts. One that gives no list adds nothing, so a request to run the scheduler is
        // described by its name alone.
        Vector<string> names(0, 5);
        if (e->to_vector(names)) out += " names=" + joined(names);
    }
    Element::discard(e);
    return out;
}

// What the fixture does with a request: acknowledge it with 0 or with -1, close the connection
// without an answer, or send the bytes given in the row's raw field. RAW serves for other result
// codes and for answers of more than one record.
enum Answer { ACK0, ACK_MINUS1, CLOSE, RAW };

// One command line and everything it should lead to. Rows are filled by position, and the last
// three fields have defaults so that most rows can stop at the request. A row that needs
// mainCluster has to write out an empty raw field to reach it.
struct Row {
    const char* what;
    const char* program;
    std::vector<std::string> args;
    // Whether the configuration names this process's user as the administrator. When false,
    // another name is written there.
    bool admin;
    // This has to be filled even where no request is expected. In those rows the answer is never
    // used.
    Answer answer;
    // The exit status as the parent process sees it, between 0 and 255: a command that ends with
    // -2 shows 254.
    int status;
    std::string out;      // exactly; %U the user, %H the local machine
    std::string request;  // as describe() says; "" when none may come
    std::string raw = "";     // RAW: the bytes answered
    bool mainCluster = false;  // the local cluster is a main scale-across cluster
    std::string settings = "";  // configuration lines besides the fixture's
};

// An answer of XDR ints and strings in one record.
std::string record(const std::string& body) {
    // The framing is done for one record at a time, so an answer of several records is written as
    // several calls joined with +. Fields inside a single call are joined before they are framed.
    return qwpeers::frame(body);
}

// Three peers stand for the places a command can turn to: the local central manager, the one of
// another cluster, and the schedd of node01. All three listen for the whole of a test, so a
// request sent to the wrong place is noticed and not merely lost. Their counts run on over the
// rows of one test and start anew with the next.
class JobControl : public ::testing::Test {
  protected:
    void SetUp() override {
        // Port 0 lets the system choose a free port, so tests can run side by side. The peers have
        // to be listening before writeConfig is called, because it copies the chosen ports into
        // the configuration.
        ASSERT_TRUE(cm_.listenTcp(0));
        ASSERT_TRUE(remote_.listenTcp(0));
        ASSERT_TRUE(schedd_.listenTcp(0));
        user_ = thisUser();
        // An empty name would leave the administrator line without a value, and the rows that
        // depend on that right would mean nothing.
        ASSERT_FALSE(user_.empty());
    }
    void TearDown() override {
        cm_.stop();
        remote_.stop();
        schedd_.stop();
    }

    // Writes both files anew, replacing whatever an earlier row left. Each stream is a temporary
    // that is flushed and closed at the end of its statement, so the files are complete on disk by
    // the time a command is started.
    void writeConfig(bool admin, bool mainCluster = false, bool checkpoints = true,
                     const std::string& settings = "") {
        std::ofstream(dir_.file("quern.cfg"))
            << settings << "CM_PORT = " << cm_.port() << "\nADMIN_FILE = admin.cfg\n"
            << "QUERN_ADMIN = " << (admin ? user_ : "someoneelse") << "\n"
            << "CORVANE_ENABLEMENT = " << (checkpoints ? "true" : "false") << "\n";
        // This file decides which peer a command reaches. The node01 entry leads to the schedd
        // fixture, and the entry of cluster c2 to the remote central manager, while CM_PORT in the
        // other file gives the local one. Cluster c1 is the local cluster, so "-X c1" must end up
        // at the same peer as no -X at all.
        std::ofstream(dir_.file("admin.cfg"))
            << "cm1: type = machine\n    central_manager = true\n    address = 127.0.0.1\n"
            << "node01: type = machine\n    run_schedd = true\n    address = 127.0.0.1\n"
            << "    schedd_port = " << schedd_.port() << "\n"
            << "c1: type = cluster\n    local = true\n"
            << (mainCluster ? "    main_scale_across_cluster = true\n" : "")
            << "c2: type = cluster\n    cm_hosts = 127.0.0.1\n    cm_port = " << remote_.port()
            << "\n";
    }

    // The machine name is fixed to node01 so that ids without a host, such as 7.1, are completed
    // the same way on any computer. The time zone is fixed because qwmodify turns a start date
    // into seconds, which would otherwise differ from place to place.
    ProgramResult run(const std::string& program, const std::vector<std::string>& args) {
        qwpeers::ProgramRun::Options o;
        o.program = std::string(QW_BIN_DIR) + "/" + program;
        o.args = args;
        o.env = {"QW_CONFIG=" + dir_.file("quern.cfg"), "QW_MACHINE_NAME=node01", "TZ=UTC",
                 "QW_CATALOG=" QW_BUILD_DIR "/share/quern.cat"};
        return qwpeers::runProgram(o);
    }

    std::string expand(std::string text) const {
        // Every occurrence of a placeholder is replaced. The search starts over from the beginning
        // after each replacement, so it relies on the inserted text not containing the placeholder
        // itself.
        for (auto [from, to] : {std::pair<std::string, std::string>{"%U", user_},
                                {"%H", "node01"},
                                {"%P", std::to_string(cm_.port())}})
            for (size_t at; (at = text.find(from)) != std::string::npos;)
                text.replace(at, from.size(), to);
        return text;
    }

    // Runs the rows one after the other. For each it writes the configuration, sets the answer,
    // runs the command, compares the status and both streams, and then looks at what reached the
    // peers. A failed EXPECT lets the remaining rows run, whereas a failed ASSERT ends the whole
    // list.
    void check(const std::vector<Row>& rows) {
        // The two arrays go by the same index. The prefix is put before the description of the
        // request, so "remote Hold ..." in a row also states which peer had to receive it, and no
        // prefix means the local central manager.
        SimMaster* const peers[] = {&cm_, &remote_, &schedd_};
        const char* const names[] = {"", "remote ", "schedd "};
        for (const Row& row : rows) {
            SCOPED_TRACE(std::string(row.program) + ": " + row.what);
            writeConfig(row.admin, row.mainCluster, true, row.settings);
            // All three peers get the same script, since the row does not say beforehand which one
            // will be asked. The answer and the raw bytes are captured by value because the peer
            // keeps the script and runs it later, outside this function.
            for (SimMaster* m : peers)
                m->setScript([a = row.answer, raw = row.raw](const ReceivedConversation&) {
                    SimMaster::Answer out;
                    if (a == CLOSE) out.close = true;
                    out.ack = a == ACK0 ? 0 : -1;
                    if (a == RAW) out.raw = raw;
                    return out;
                });
            // Taken before the command starts, as the peers still hold the requests of earlier
            // rows. Conversations are counted for each peer, to find out which one was asked, and
            // connections over all of them, to find out whether there was more than one.
            size_t before[3];
            int acceptedBefore = 0;
            for (int i = 0; i < 3; ++i) {
                before[i] = peers[i]->count();
                acceptedBefore += peers[i]->accepted();
            }
            auto accepted = [&] {
                int n = 0;
                for (SimMaster* m : peers) n += m->accepted();
                return n;
            };
            ProgramResult r = run(row.program, row.args);
            // The status and the output are of use only if the program has ended, so the row stops
            // here otherwise, and the rows after it are not run.
            ASSERT_TRUE(r.ended);
            EXPECT_EQ(r.status, row.status) << r.out << r.err;
            // What the user sees, split as the command writes it: what it
            // did on the output, what went wrong on standard error.
            const auto [out, err] = qwpeers::splitShown(expand(row.out));
            EXPECT_EQ(r.out, out) << r.err;
            EXPECT_EQ(r.err, err);
            // An empty request demands that not even a connection was opened, which is stricter
            // than finding no conversation. It proves that a bad command line was rejected by the
            // command itself and not by the central manager. The rest of the loop concerns the
            // request and is skipped.
            if (row.request.empty()) {
                EXPECT_EQ(accepted(), acceptedBefore) << "a request went out";
                continue;
            }
            // The one request, to whichever fixture it went.
            auto which = [&] {
                // Returns the first peer whose count has grown, or -1 while none has. That is
                // sufficient because the number of connections is checked separately below.
                for (int i = 0; i < 3; ++i)
                    if (peers[i]->count() > before[i]) return i;
                return -1;
            };
            // The command can be done before the peer has recorded the conversation, above all
            // when the peer closes without answering. The counts are therefore polled every 5
            // milliseconds, for up to 30 seconds, and a request that arrives normally ends the
            // wait at once.
            const int64_t deadline = Clock::nowMillis() + 30000;
            while (which() < 0 && Clock::nowMillis() < deadline) Clock::sleepFor(5);
            const int to = which();
            ASSERT_GE(to, 0) << "no request came";
            // One connection over all three peers: a command that asked twice, or asked a second
            // peer as well, fails here even if the request itself was right.
            EXPECT_EQ(accepted(), acceptedBefore + 1) << "one request";
            const ReceivedConversation last = peers[to]->conversations().back();
            EXPECT_EQ(names[to] + describe(last), expand(row.request));
            // The sender in the header is the machine name given in the environment of run(), not
            // the real name of the computer.
            EXPECT_EQ(last.header.sender, "node01");
        }
    }

    qwpeers::PrivateDir dir_{"qwjobctl"};
    SimMaster cm_;
    SimMaster remote_;
    SimMaster schedd_;
    std::string user_;
};

// The messages shared by the qwcancel tests. Which of them appear together is what the rows check:
// a refusal gives the owner text and then the line about the refusal, while a lost answer gives
// its reason and then the line that nothing was sent.
const char* kCancelSent = "qwcancel: Cancel command has been sent to the central manager.\n";
const char* kCancelNotSent =
    "qwcancel: 7430-283 Cancel command has not been sent to the central manager.\n";
const char* kCancelUsage =
    "qwcancel: Usage: qwcancel { -? | -H | -v | -f <hostlist> | [-q] [-X <cluster_name>] [-u "
    "<userlist>] [-h <hostlist>] [<joblist>] }\n";
const char* kOwnerText =
    "qwcancel: You are not authorized to issue this command. Only the owner of the job or the "
    "Quernwright administrator may issue the qwcancel command.\n";

// Shows how an incomplete selection is filled in. With -u alone the local machine becomes the
// host, and with -h alone the invoking user becomes the user; once ids are given, neither is
// added. An id with two numbers goes to the steps and one with a single number to the jobs, so
// node01.5.0 and node01.6 travel in different lists.
TEST_F(JobControl, QwcancelSelectsByIdsOrByUsersAndHosts) {
    const std::string sent = kCancelSent, notSent = kCancelNotSent, use = kCancelUsage;
    // The central manager answered: the request was sent, and refused.
    const std::string refused = "qwcancel: request has been sent to Quernwright, which refused it.\n";
    // Quiet mode drops the success message and the line about the refusal, but not the owner text.
    // Naming the local cluster with -X still fills in the local host. The unknown cluster c9 is
    // found out from the configuration, so that row expects no connection.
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
         std::string(kOwnerText) + refused, "Remove u=[] h=[] s=[node01.5.0] j=[]"},
        {"quiet keeps the owner text only", "qwcancel", {"-q", "node01.5.0"}, false, ACK_MINUS1,
         1, kOwnerText, "Remove u=[] h=[] s=[node01.5.0] j=[]"},
        {"no answer: not sent, and why", "qwcancel", {"node01.5.0"}, false, CLOSE, 1,
         "qwcancel: no answer to the Remove request from 127.0.0.1:%P.\n" + notSent,
         "Remove u=[] h=[] s=[node01.5.0] j=[]"},
        {"-X to another cluster: the hosts as typed", "qwcancel",
         {"-X", "c2", "-u", "alice", "-h", "node07"}, false, ACK0, 0, sent,
         "remote Remove u=[alice] h=[node07] s=[] j=[]"},
        {"-X with the local cluster's name and -u alone", "qwcancel", {"-X", "c1", "-u", "alice"},
         false, ACK0, 0, sent, "Remove u=[alice] h=[%H] s=[] j=[]"},
        {"-X to an unknown cluster is not sent, and why", "qwcancel", {"-X", "c9", "node01.5.0"},
         false, ACK0, 1, "qwcancel: the configuration names no cluster c9.\n" + notSent, ""},
        {"the purge by an administrator", "qwcancel", {"-f", "node07", "node08"}, true, ACK0, 0,
         "qwcancel -f: Cancel command has been sent to the central manager.\n",
         "CleanMachCmd names=[node07,node08]"},
    });
}

// None of these rows names a request, so each also requires that no connection was opened, and the
// ACK0 in them is never used. Most errors print the usage after their message, but a malformed id,
// ids mixed with names, and the missing right to purge print their message alone.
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
// Begins with the colon so that each test can put its own program name in front. The two blanks
// before "are" are intended: the name of the group stands between them, and the ordinary fixture
// configuration sets none.
const char* kGroupText =
    ": 7430-193 VQNZSEC is enabled for this Quernwright cluster. Only members of the UNIX group "
    " are permitted to issue this command.\n";

// The type in the request is 0 for a user hold, 1 for a system hold and 2 for a release. The
// options -s and -r override each other and the later one wins: "-s -r" sends 2 and "-r -s" sends
// 1. Unlike qwcancel, -h alone leaves the list of users empty.
TEST_F(JobControl, QwholdHoldsReleasesAndChecksTheSystemHold) {
    const std::string sent = kHoldSent, notSent = kHoldNotSent;
    const std::string refused = "qwhold: request has been sent to Quernwright, which refused it.\n";
    const std::string use =
        "qwhold: Usage: qwhold { -? | -H | -v | [-q] [-s] [-r] [-X <cluster_name>] [-u "
        "<userlist>] [-h <hostlist>] [<joblist>] }\n";
    // The right to use -s is checked when the option is met: a user who types "-s -z" gets the
    // message about -s, and the unknown -z is never reached. A refusal from another cluster is
    // reported as not sent, without the group text, although the request did arrive there.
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
         "qwhold" + std::string(kGroupText) + refused, "Hold u=[] h=[] s=[node01.5.0] j=[] type=0"},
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

// Flag 0 favors and flag 1, from -u, takes the favor back. The command itself turns away a user
// who is no administrator, so no connection is made in that row. With several groups of names only
// the last is sent: "alice -u bob" sends bob alone.
TEST_F(JobControl, TheFavorCommandsAreForAdministrators) {
    const std::string jobSent = "qwfavorjob: Favorjob command has been sent to the central manager.\n";
    const std::string userSent =
        "qwfavoruser: Favoruser command has been sent to the central manager.\n";
    // The RAW rows give the results by which the central manager says that it changed nothing: -2
    // when nothing matches and -4 when there was nothing left to do. The text depends on the
    // command and on the flag, and it is printed in quiet mode too. All of these end with status
    // 1.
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
         "qwfavoruser: no answer to the OrderUser request from 127.0.0.1:%P.\n"
         "qwfavoruser: 7430-225 Favoruser command has not been sent to the central manager.\n",
         "OrderUser u=[alice] h=[] s=[] j=[] flag=0"},
        {"an unknown letter", "qwfavoruser", {"-x", "alice"}, true, ACK0, 1,
         "qwfavoruser: Usage: qwfavoruser [-?] [-H] [-v] [-q] [-u] <userlist>\n", ""},
        // What the central manager answers when it changed nothing.
        {"no such step, also quiet", "qwfavorjob", {"-q", "node01.5.0"}, true, RAW, 1,
         "qwfavorjob: 7430-600 The central manager has no job step that matches node01.5.0.\n",
         "OrderJob u=[] h=[] s=[node01.5.0] j=[] flag=0", record(qwpeers::xdrInt(-2))},
        {"favored already", "qwfavorjob", {"node01.5.0"}, true, RAW, 1,
         "qwfavorjob: 7430-620 Every job step that matches the request is completed or removed, "
         "or favored already.\n",
         "OrderJob u=[] h=[] s=[node01.5.0] j=[] flag=0", record(qwpeers::xdrInt(-4))},
        {"no user known", "qwfavoruser", {"alice", "bob"}, true, RAW, 1,
         "qwfavoruser: 7430-622 The central manager knows no user named alice bob.\n",
         "OrderUser u=[alice,bob] h=[] s=[] j=[] flag=0", record(qwpeers::xdrInt(-2))},
        {"none favored", "qwfavoruser", {"-u", "alice"}, true, RAW, 1,
         "qwfavoruser: 7430-624 No user named is favored.\n",
         "OrderUser u=[alice] h=[] s=[] j=[] flag=1", record(qwpeers::xdrInt(-4))},
    });
}

// Under the cluster security services the daemons' administrator group
// decides: it must be set, and the daemon, not the command, judges the
// user, whose refusal names the group.
TEST_F(JobControl, UnderVqnzsecTheAdministratorGroupMustBeSet) {
    // The two settings spell the value in lower and in upper case, and the rows expect both to
    // switch the security services on. In the first one the group is absent altogether, which is
    // an error even for the user named as the administrator.
    const std::string noGroup = "SEC_ENABLEMENT = vqnzsec\n";
    const std::string group = "SEC_ENABLEMENT = VQNZSEC\nSEC_ADMIN_GROUP = qwadmins\n";
    auto missing = [](const char* program) {
        return std::string(program) +
               ": 7430-191 VQNZSEC is enabled for this Quernwright cluster. The SEC_ADMIN_GROUP "
               "keyword of the configuration file must be assigned a value.\n";
    };
    const std::string refused =
        ": 7430-193 VQNZSEC is enabled for this Quernwright cluster. Only members of the UNIX "
        "group qwadmins are permitted to issue this command.\n";
    // The settings are left out here and are filled in by the loop below, according to the first
    // column. The rows with a group show that the command no longer judges the user: with admin
    // false the request is sent all the same, and the answer alone decides.
    Row rows[] = {
        {"no group", "qwfavorjob", {"node01.5.0"}, true, ACK0, 1, missing("qwfavorjob"), ""},
        {"no group", "qwfavoruser", {"alice"}, true, ACK0, 1, missing("qwfavoruser"), ""},
        {"no group", "qwhold", {"node01.5.0"}, true, ACK0, 1, missing("qwhold"), ""},
        {"a user not of the group is refused by the daemon", "qwfavoruser", {"-q", "alice"},
         false, ACK_MINUS1, 1, "qwfavoruser" + refused,
         "OrderUser u=[alice] h=[] s=[] j=[] flag=0"},
        {"a member is served", "qwfavorjob", {"node01.5.0"}, false, ACK0, 0,
         "qwfavorjob: Favorjob command has been sent to the central manager.\n",
         "OrderJob u=[] h=[] s=[node01.5.0] j=[] flag=0"},
        {"a hold refused names the group", "qwhold", {"-q", "node01.5.0"}, true, ACK_MINUS1, 1,
         "qwhold" + refused, "Hold u=[] h=[] s=[node01.5.0] j=[] type=0"},
    };
    std::vector<Row> all;
    for (Row& r : rows) {
        // Here the title of a row is more than a label for the trace: the text "no group" selects
        // the configuration without the keyword. Renaming such a row would silently give it the
        // other one. The conversion to std::string makes this a comparison of the text and not of
        // two pointers.
        r.settings = r.what == std::string("no group") ? noGroup : group;
        all.push_back(r);
    }
    check(all);
}

// The request shows the kind and the value of the priority: 1 is a change relative to the present
// one and 0 sets it. So "+5" gives 1/5, "-5" gives 1/-5 and "-p 20" gives 0/20.
TEST_F(JobControl, QwprioSetsOrMovesThePriority) {
    const std::string sent = "qwprio: Priority command has been sent to the central manager.\n";
    const std::string notSent =
        "qwprio: 7430-243 Priority command has not been sent to the central manager.\n";
    const std::string use =
        "qwprio: Usage: qwprio { -? | -H | -v | [-q] [-X <cluster_name>] [+<integer> | "
        "-<integer> | -p <priority>] <joblist> }\n";
    const std::string blank =
        "qwprio: 7430-244 Blank space is not allowed between + or - sign and priority adjustment "
        "value.\n";
    // Exactly one priority is accepted, so "+5 -p 3" and "-p 3 -2" both end in the usage. A sign
    // on its own is taken as a blank typed before the number and has its own message. The value
    // must fit an integer, which 99999999999 does not. Options count only before the ids: a -q
    // after node01.5.0 is read as an id and refused as malformed.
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
         "Quernwright administrator may issue the qwprio command.\n"
         "qwprio: request has been sent to Quernwright, which refused it.\n",
         "Prio u=[] h=[] s=[node01.5.0] j=[] prio=1/1"},
        {"no answer", "qwprio", {"+1", "node01.5.0"}, false, CLOSE, 1,
         "qwprio: no answer to the Prio request from 127.0.0.1:%P.\n" + notSent,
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

// Both texts start with the colon so that the commands that share them can put their own name in
// front.
const std::string kSent73 = ": request has been sent to Quernwright.\n";
const std::string kNotSent74 = ": request has not been sent to Quernwright.\n";

// The request carries no arguments, so its name is all there is to compare. The right to run a
// cycle is judged by the central manager and not by the command, which is why the row without
// administrator rights still expects a request. Quiet mode suppresses the success message only:
// when no answer comes, the reason and the line that nothing was sent are printed all the same.
TEST_F(JobControl, QwrunschedulerAsksForACycle) {
    const std::string use = "Usage: qwrunscheduler { -? | -H | -v | [-q ] }\n";
    check({
        {"asked", "qwrunscheduler", {}, true, ACK0, 0, "qwrunscheduler" + kSent73,
         "RunScheduler"},
        {"quiet", "qwrunscheduler", {"-q"}, true, ACK0, 0, "", "RunScheduler"},
        {"words after the options are not looked at", "qwrunscheduler", {"-q", "extra", "words"},
         true, ACK0, 0, "", "RunScheduler"},
        {"refused: the reason first", "qwrunscheduler", {}, false, RAW, 1,
         "qwrunscheduler: The central manager refused the request: only a Quernwright "
         "administrator may run the scheduler.\nqwrunscheduler: request has been sent to "
         "Quernwright, which refused it.\n",
         "RunScheduler", record(qwpeers::xdrInt(-7))},
        {"refused while cycles are timed", "qwrunscheduler", {}, true, RAW, 1,
         "qwrunscheduler: The central manager refused the request: it runs the scheduler on its "
         "own every NEGOTIATOR_INTERVAL seconds; a cycle is asked for only when that interval "
         "is 0.\nqwrunscheduler: request has been sent to Quernwright, which refused it.\n",
         "RunScheduler", record(qwpeers::xdrInt(-4))},
        {"no answer: the library says why", "qwrunscheduler", {"-q"}, true, CLOSE, 1,
         std::string("qwrunscheduler: Cannot reach the central manager: no answer to the "
                     "RunScheduler request from 127.0.0.1:%P.\n") +
             "qwrunscheduler" + kNotSent74,
         "RunScheduler"},
        {"a letter listed with a value is refused", "qwrunscheduler", {"-x", "5"}, true, ACK0, 1,
         use, ""},
    });
}

// The type is 0 to preempt and 1 to resume. The method is 0 when none is given, 1 for vc and 4 for
// uh, and it is sent along with -r too, where the command raises no objection. As with qwcancel,
// -u alone adds the local machine as the host, but -h alone adds no user.
TEST_F(JobControl, QwpreemptSendsOneRecordAndEndsWithItsResult) {
    const std::string sent = "qwpreempt" + kSent73, notSent = "qwpreempt" + kNotSent74;
    const std::string refused = "qwpreempt: request has been sent to Quernwright, which refused it.\n";
    const std::string use =
        "Usage: qwpreempt -? | -H | -v | [-q] [-r | -m method]\n"
        "        { [-u userlist] [-h hostlist] | [joblist] }\n";
    // The central manager's result becomes the exit status, of which the low byte is seen: -1
    // gives 255, -2 gives 254 and -4 gives 252. The low byte of -256 is 0 and would pass for
    // success, so the command ends with 255 there. Errors in the command line give 255 as well,
    // but without any connection.
    check({
        {"-u alone: the users' jobs of the local machine", "qwpreempt", {"-u", "alice"}, true, ACK0,
         0, sent, "PreemptJob u=[alice] h=[%H] s=[] j=[] type=0 method=0"},
        {"vacate a step and a job", "qwpreempt", {"-m", "vc", "node01.5.0", "node01.6"}, true,
         ACK0, 0, sent, "PreemptJob u=[] h=[] s=[node01.5.0] j=[node01.6] type=0 method=1"},
        {"resume by host", "qwpreempt", {"-q", "-r", "-h", "node07"}, true, ACK0, 0, "",
         "PreemptJob u=[] h=[node07] s=[] j=[] type=1 method=0"},
        {"-r with -m goes as it is", "qwpreempt", {"-r", "-m", "uh", "node01.5.0"}, true, ACK0, 0,
         sent, "PreemptJob u=[] h=[] s=[node01.5.0] j=[] type=1 method=4"},
        {"refused: the result is the status", "qwpreempt", {"node01.5.0"}, false, ACK_MINUS1, 255,
         "qwpreempt: The central manager refused the request: only a Quernwright administrator "
         "may preempt or resume job steps.\n" + refused,
         "PreemptJob u=[] h=[] s=[node01.5.0] j=[] type=0 method=0"},
        {"no such step", "qwpreempt", {"node01.5.0"}, true, RAW, 254,
         "qwpreempt: The central manager has no job step that matches the request.\n" + refused,
         "PreemptJob u=[] h=[] s=[node01.5.0] j=[] type=0 method=0", record(qwpeers::xdrInt(-2))},
        {"nothing to resume", "qwpreempt", {"-r", "node01.5.0"}, true, RAW, 252,
         "qwpreempt: No job step that matches the request is preempted.\n" + refused,
         "PreemptJob u=[] h=[] s=[node01.5.0] j=[] type=1 method=0", record(qwpeers::xdrInt(-4))},
        {"a result with a low byte of 0 still fails", "qwpreempt", {"node01.5.0"}, true, RAW, 255,
         "qwpreempt: The central manager refused the request (-256).\n" + refused,
         "PreemptJob u=[] h=[] s=[node01.5.0] j=[] type=0 method=0",
         record(qwpeers::xdrInt(-256))},
        {"nothing selected", "qwpreempt", {"-q"}, true, ACK0, 255, use, ""},
        {"an unknown method", "qwpreempt", {"-m", "xx", "node01.5.0"}, true, ACK0, 255, use, ""},
        {"-u without users", "qwpreempt", {"-u", "-r"}, true, ACK0, 255, use, ""},
        {"an unknown letter", "qwpreempt", {"-z", "node01.5.0"}, true, ACK0, 255, use, ""},
        {"the main scale-across cluster takes none", "qwpreempt", {"node01.5.0"}, true, ACK0, 255,
         "qwpreempt: 7430-722 The request is ignored. The main scale-across cluster does not "
         "support this command.\n",
         "", "", true},
    });
}

// Success prints nothing at all, and there is no -q to ask for that. The two options may come in
// either order, and a job number alone is completed with the local machine's name. A step id is
// turned down before anything is sent, as only whole jobs can be moved.
TEST_F(JobControl, QwmovejobNeedsAClusterAndAJob) {
    const std::string use = "Usage: qwmovejob { -? | -H | -v | -C cluster_name -j job_id }\n";
    check({
        {"moved", "qwmovejob", {"-C", "c2", "-j", "node01.5"}, true, ACK0, 0, "",
         "MoveJob job=node01.5 cluster=c2"},
        {"an id without a host is the local machine's", "qwmovejob", {"-j", "5", "-C", "c2"},
         true, ACK0, 0, "", "MoveJob job=%H.5 cluster=c2"},
        {"no such job", "qwmovejob", {"-C", "c2", "-j", "node01.5"}, true, RAW, 1,
         "qwmovejob: The central manager has no job node01.5.\n",
         "MoveJob job=node01.5 cluster=c2", record(qwpeers::xdrInt(-2))},
        {"not an administrator", "qwmovejob", {"-C", "c2", "-j", "node01.5"}, false, ACK_MINUS1,
         1,
         "qwmovejob: The central manager does not move the job node01.5: only an administrator "
         "may move a job, and not an interactive job or a scale-across job of the main "
         "cluster.\n",
         "MoveJob job=node01.5 cluster=c2"},
        {"a step is no job", "qwmovejob", {"-C", "c2", "-j", "node01.5.0"}, true, ACK0, 1,
         "qwmovejob: \"node01.5.0\" names no job (host.jobid).\n", ""},
        {"no job", "qwmovejob", {"-C", "c2"}, true, ACK0, 1, use, ""},
        {"no quiet mode", "qwmovejob", {"-q", "-C", "c2", "-j", "node01.5"}, true, ACK0, 1, use,
         ""},
    });
}

// The order goes to the schedd on node01, the host named in the step id, and not to the central
// manager. The kind is 0 by default, 1 for -k and 2 for -u. The wait field is 1 unless -r is
// given.
TEST_F(JobControl, QwckptAsksTheScheddOfTheStepsJob) {
    const std::string wait =
        "qwckpt: The qwckpt command will wait for the results of the checkpoint operation on job "
        "step node01.5.0 before returning.\n";
    const std::string noWait =
        "qwckpt: The qwckpt command will not wait for the checkpoint of job step node01.5.0 to "
        "complete before returning.\n";
    const std::string use = "Usage: qwckpt { -? | -H | -v | [-k|-u] [-r] [-q] <jobstep> }\n";
    // The first record of an answer says whether the schedd takes the order, as a code and a text.
    // A command that waits then reads a second record of the same form with the outcome. Sending
    // this one alone therefore plays a schedd that accepts the order and never reports back.
    const std::string accepted = record(qwpeers::xdrInt(0) + qwpeers::xdrString(""));
    // The status tells the cases apart: 0 for a checkpoint that is done or, with -r, merely
    // accepted, 255 for a failure or a refusal, and 1 when the outcome never came. Quiet mode
    // drops the announcements but not the reason of a failure. The wording of the conflict between
    // -k and -u puts the option typed last first. Two steps, or an id that names only a job, are
    // refused without a connection.
    check({
        {"waited for: done", "qwckpt", {"node01.5.0"}, false, RAW, 0,
         wait + "qwckpt: Checkpoint of job step node01.5.0 completed successfully.\n",
         "schedd CkptOrder v=410 step=node01.5.0 kind=0 wait=1",
         accepted + record(qwpeers::xdrInt(0) + qwpeers::xdrString(""))},
        {"waited for: failed", "qwckpt", {"-k", "node01.5.0"}, false, RAW, 255,
         wait + "qwckpt: 7430-754 Checkpoint FAILED for job step node01.5.0, with the following "
                "error:\nno space left\n",
         "schedd CkptOrder v=410 step=node01.5.0 kind=1 wait=1",
         accepted + record(qwpeers::xdrInt(3) + qwpeers::xdrString("no space left"))},
        {"waited for: no outcome came", "qwckpt", {"-u", "node01.5.0"}, false, RAW, 1,
         wait + "Checkpoint of job step node01.5.0 completed. No status information is "
                "available.\n",
         "schedd CkptOrder v=410 step=node01.5.0 kind=2 wait=1", accepted},
        {"not waited for", "qwckpt", {"-r", "node01.5.0"}, false, RAW, 0,
         noWait + "qwckpt: Sending request for checkpoint of job step node01.5.0 to the schedd "
                  "machine.\n",
         "schedd CkptOrder v=410 step=node01.5.0 kind=0 wait=0", accepted},
        {"refused by the schedd", "qwckpt", {"-q", "-r", "node01.5.0"}, false, RAW, 255,
         "qwckpt: 7430-844 Initialization of checkpoint for job step node01.5.0 has been "
         "unsuccessful. \n the step is not running \n",
         "schedd CkptOrder v=410 step=node01.5.0 kind=0 wait=0",
         record(qwpeers::xdrInt(-1) + qwpeers::xdrString("the step is not running"))},
        {"-k then -u", "qwckpt", {"-k", "-u", "node01.5.0"}, false, ACK0, 255,
         "qwckpt: 7430-038 The -u option and the -k option are not compatible.\n" + use, ""},
        {"-u then -k", "qwckpt", {"-u", "-k", "node01.5.0"}, false, ACK0, 255,
         "qwckpt: 7430-038 The -k option and the -u option are not compatible.\n" + use, ""},
        {"two steps", "qwckpt", {"node01.5.0", "node01.6.0"}, false, ACK0, 255, use, ""},
        {"a job is no step", "qwckpt", {"-q", "node01.5"}, false, ACK0, 255,
         "qwckpt: 7430-754 Checkpoint FAILED for job step node01.5, with the following error:\n"
         "\"node01.5\" names no job step\n",
         ""},
        {"the main scale-across cluster takes none", "qwckpt", {"node01.5.0"}, false, ACK0, 255,
         "qwckpt: 7430-722 The request is ignored. The main scale-across cluster does not "
         "support this command.\n",
         "", "", true},
    });
}

// Uses its own configuration in place of check(), because the rows always leave checkpoints
// switched on. The message carries no program name and goes to standard output, yet the command
// still ends with a failure.
TEST_F(JobControl, QwckptNeedsTheCheckpointProduct) {
    writeConfig(false, false, false);
    ProgramResult r = run("qwckpt", {"node01.5.0"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out,
              "This command is not available since the value of the CORVANE_ENABLEMENT "
              "configuration keyword is FALSE.\n");
    EXPECT_EQ(schedd_.accepted(), 0);
}

// The body of an element's record (its encoding without the record mark).
std::string elementBytes(Element* e) {
    // The four bytes dropped here are the record mark. Without it several elements can be joined
    // and framed together as one record, whereas elements that each kept their mark would be read
    // as separate records.
    return qwpeers::elementRecord(e).substr(4);
}

// The central manager's refusal of a modification: -1, then the codes, the
// step ids and the messages.
std::string modifyRefusal(int code, const std::string& message) {
    // The three lists run in parallel, one entry for each step that was not changed, so they must
    // have the same length. An empty message is still inserted for that reason; the command then
    // words the refusal itself, from the code. The step id has to be the one the tests modify, as
    // it appears in that wording.
    SimpleVector<int> codes;
    codes.insert(code);
    Vector<string> steps, messages;
    steps.insert("node01.12.0");
    messages.insert(string(message.c_str()));
    // The result stands in a record of its own, and the details follow in a second one. Within
    // that the codes, steps and messages are read in this order.
    return record(qwpeers::xdrInt(-1)) +
           record(elementBytes(Element::allocate_array(QW_INTEGER, codes)) +
                  elementBytes(Element::allocate_array(QW_STRING, steps)) +
                  elementBytes(Element::allocate_array(QW_STRING, messages)));
}

// One command line carries one modification and one step; a second of either ends in the usage.
// The request names the attribute by number, and the short option and the keyword lead to the same
// one: -W 30 and wclimit_add=15 both send type 3, -C and class= type 4, -a and account_no= type 5.
TEST_F(JobControl, QwmodifyChecksEachValueAndSendsWhatTheCentralManagerReads) {
    const std::string sent = "qwmodify" + kSent73, notSent = "qwmodify" + kNotSent74;
    const std::string refused = "qwmodify: request has been sent to Quernwright, which refused it.\n";
    const std::string use =
        "Usage: qwmodify { -? | -H | -v | [ -q ] [ -X cluster_name ] { -c consumable_cpus | -m "
        "consumable_real_memory | -W wclimit_add_min | -C job_class | -a account_no | -s "
        "q_sysprio | -p {preempt|nopreempt} | -k keyword=value } jobstep }\n";
    // A rejected value is followed by the line that nothing was sent, but not by the usage. The
    // attribute appears under the option's own name or, for -k, as the user typed the keyword, so
    // "consumablecpus" stays in lower case.
    auto invalid = [&](const std::string& value, const std::string& attribute) {
        return "qwmodify: 7430-040 Invalid input specified: \"" + value +
               "\" is not valid for \"" + attribute + "\".\n" + notSent;
    };
    // What follows this message differs, so the rows add it: an unknown keyword is followed by the
    // line that nothing was sent, and a word without an equals sign by the usage.
    auto notKeyword = [](const std::string& word) {
        return "qwmodify: " + word + " is not a valid keyword assignment.\n";
    };
    const std::string step = "node01.12.0";
    // The commas after the types and the values are the ones describe() puts behind each entry.
    // Several values are passed with commas between them only, as in "L3600,L1800".
    auto sends = [&](const std::string& types, const std::string& values) {
        return "ModifyJob types=" + types + ", values=" + values + ", s=[" + step + "]";
    };
    // 2027-01-02 03:04:05 in the commands' time zone (UTC).
    const std::string date = std::to_string(1798859045);
    // The start date is sent in seconds: 2027 begins at 1798761600 in UTC, one day adds 86400 and
    // 03:04:05 adds 11045, which gives 1798859045. A limit of 1:00:00,30:00 becomes 3600 and 1800,
    // and a single 90 is used as both the hard and the soft one. Most keywords are accepted in any
    // case, but cluster_option and resources only in lower case. A plus sign is accepted in
    // sysprio= and refused after -s.
    check({
        {"-W: minutes to add", "qwmodify", {"-W", "30", step}, true, ACK0, 0, sent, sends("3", "30")},
        {"a second modification", "qwmodify", {"-W", "30", "-C", "short", step}, true, ACK0, 1,
         "qwmodify: 7430-039 The -C option is not compatible with any of the following options: "
         "-x, -c, -m, -W, -C, -a, -s, -p.\n" + use,
         ""},
        {"-C", "qwmodify", {"-q", "-C", "short", step}, false, ACK0, 0, "", sends("4", "\"short\"")},
        {"-a", "qwmodify", {"-a", "acct7", step}, false, ACK0, 0, sent, sends("5", "\"acct7\"")},
        {"-c is always refused", "qwmodify", {"-c", "4", step}, true, ACK0, 1,
         invalid("4", "ConsumableCpus"), ""},
        {"-m is always refused", "qwmodify", {"-m", "512", step}, true, ACK0, 1,
         invalid("512", "ConsumableMemory"), ""},
        {"-p in any case", "qwmodify", {"-p", "NoPreempt", step}, true, ACK0, 0, sent,
         sends("6", "0")},
        {"-p maybe", "qwmodify", {"-p", "maybe", step}, true, ACK0, 1, invalid("maybe", "Preemptable"),
         ""},
        {"-s negative", "qwmodify", {"-s", "-5", step}, true, ACK0, 0, sent, sends("7", "-5")},
        {"-s with a plus", "qwmodify", {"-s", "+5", step}, true, ACK0, 1, invalid("+5", "q_sysprio"),
         ""},
        {"sysprio= with a plus", "qwmodify", {"-k", "sysprio= +5", step}, true, ACK0, 0, sent,
         sends("7", "5")},
        {"sysprio= with letters", "qwmodify", {"-k", "sysprio=5x", step}, true, ACK0, 1,
         invalid("5x", "sysprio"), ""},
        {"account_no=", "qwmodify", {"-k", "Account_No=a1", step}, false, ACK0, 0, sent,
         sends("5", "\"a1\"")},
        {"class=", "qwmodify", {"-k", "class=long", step}, false, ACK0, 0, sent,
         sends("4", "\"long\"")},
        {"cluster_option= is exact", "qwmodify", {"-k", "cluster_option=scale_across", step}, false,
         ACK0, 0, sent, sends("16", "\"scale_across\"")},
        {"Cluster_option= is no keyword", "qwmodify", {"-k", "Cluster_option=none", step}, false,
         ACK0, 1, notKeyword("Cluster_option=none") + notSent, ""},
        {"consumableCpus= is refused", "qwmodify", {"-k", "consumablecpus=2", step}, false, ACK0, 1,
         invalid("2", "consumablecpus"), ""},
        {"consumableMemory= is refused", "qwmodify", {"-k", "consumableMemory=2", step}, false,
         ACK0, 1, invalid("2", "consumableMemory"), ""},
        {"dstg_resources=", "qwmodify", {"-k", "dstg_resources=ConsumableMemory(1 gb)", step},
         false, ACK0, 0, sent, sends("17", "\"ConsumableMemory(1 gb)\"")},
        {"ks_connection=TORUS", "qwmodify", {"-k", "ks_connection=TORUS", step}, false, ACK0, 0,
         sent, sends("10", "1")},
        {"ks_connection=mesh", "qwmodify", {"-k", "ks_connection=mesh", step}, false, ACK0, 0, sent,
         sends("10", "0")},
        {"ks_connection=prefer_torus", "qwmodify", {"-k", "ks_connection=Prefer_Torus", step},
         false, ACK0, 0, sent, sends("10", "3")},
        {"ks_connection=ring", "qwmodify", {"-k", "ks_connection=ring", step}, false, ACK0, 1,
         invalid("ring", "ks_connection"), ""},
        {"ks_partition=", "qwmodify", {"-k", "ks_partition=P01", step}, false, ACK0, 0, sent,
         sends("11", "\"P01\"")},
        {"ks_partition_type=", "qwmodify", {"-k", "ks_partition_type=htc_vn", step}, false, ACK0, 0,
         sent, sends("18", "3")},
        {"ks_partition_type=HTC", "qwmodify", {"-k", "ks_partition_type=HTC", step}, false, ACK0, 1,
         invalid("HTC", "ks_partition_type"), ""},
        {"ks_requirements= about Memory", "qwmodify",
         {"-k", "ks_requirements=(Memory >= 1024)", step}, false, ACK0, 0, sent,
         sends("13", "\"(Memory >= 1024)\"")},
        {"ks_requirements= not about Memory", "qwmodify", {"-k", "ks_requirements=(Arch == 1)", step},
         false, ACK0, 1, invalid("(Arch == 1)", "ks_requirements"), ""},
        {"ks_requirements= that does not parse", "qwmodify",
         {"-k", "ks_requirements=(Memory >", step}, false, ACK0, 1,
         invalid("(Memory >", "ks_requirements"), ""},
        {"ks_requirements= that is no truth value", "qwmodify",
         {"-k", "ks_requirements=Memory + 1", step}, false, ACK0, 1,
         invalid("Memory + 1", "ks_requirements"), ""},
        {"ks_rotate=", "qwmodify", {"-k", "ks_rotate=FALSE", step}, false, ACK0, 0, sent,
         sends("12", "0")},
        {"ks_rotate=yes", "qwmodify", {"-k", "ks_rotate=yes", step}, false, ACK0, 1,
         invalid("yes", "ks_rotate"), ""},
        {"ks_shape=", "qwmodify", {"-k", "ks_shape=1x2x4", step}, false, ACK0, 0, sent,
         sends("9", "\"1x2x4\"")},
        {"ks_shape= of two dimensions", "qwmodify", {"-k", "ks_shape=1x2", step}, false, ACK0, 1,
         invalid("1x2", "ks_shape"), ""},
        {"ks_size=", "qwmodify", {"-k", "ks_size=128", step}, false, ACK0, 0, sent,
         sends("8", "128")},
        {"ks_size= with a sign", "qwmodify", {"-k", "ks_size=-1", step}, false, ACK0, 1,
         invalid("-1", "ks_size"), ""},
        {"ks_user_list=", "qwmodify", {"-k", "ks_user_list=alice bob", step}, false, ACK0, 0, sent,
         sends("19", "\"alice bob\"")},
        {"node_resources=", "qwmodify", {"-k", "node_resources=ConsumableCpus(4)", step}, false,
         ACK0, 0, sent, sends("15", "\"ConsumableCpus(4)\"")},
        {"preemptable=", "qwmodify", {"-k", "preemptable=YES", step}, true, ACK0, 0, sent,
         sends("6", "1")},
        {"preemptable=true", "qwmodify", {"-k", "preemptable=true", step}, true, ACK0, 1,
         invalid("true", "preemptable"), ""},
        {"resources= is exact", "qwmodify", {"-k", "resources=ConsumableCpus(2)", step}, false,
         ACK0, 0, sent, sends("14", "\"ConsumableCpus(2)\"")},
        {"Resources= is no keyword", "qwmodify", {"-k", "Resources=ConsumableCpus(2)", step}, false,
         ACK0, 1, notKeyword("Resources=ConsumableCpus(2)") + notSent, ""},
        {"startdate= as the seconds the central manager reads", "qwmodify",
         {"-k", "startdate=2027-01-02 03:04:05", step}, true, ACK0, 0, sent, sends("20", date)},
        {"startdate= that is no date", "qwmodify", {"-k", "startdate=tomorrow", step}, true, ACK0, 1,
         "qwmodify: \"tomorrow\" is not a start date YYYY-MM-DD HH:MM[:SS].\n" + notSent, ""},
        {"wall_clock_limit= as hard and soft seconds", "qwmodify",
         {"-k", "wall_clock_limit=1:00:00,30:00", step}, true, ACK0, 0, sent,
         sends("21", "L3600,L1800")},
        {"wall_clock_limit= of one limit", "qwmodify", {"-k", "wall_clock_limit=90", step}, true,
         ACK0, 0, sent, sends("21", "L90,L90")},
        {"wall_clock_limit= soft above hard", "qwmodify", {"-k", "wall_clock_limit=10,20", step},
         true, ACK0, 1,
         "qwmodify: \"10,20\" is not a wall-clock limit hard[,soft]: the soft limit 20 is above "
         "the hard limit 10.\n" + notSent,
         ""},
        {"wclimit_add=", "qwmodify", {"-k", "wclimit_add=15", step}, true, ACK0, 0, sent,
         sends("3", "15")},
        {"wclimit_add= with letters", "qwmodify", {"-k", "wclimit_add=1h", step}, true, ACK0, 1,
         invalid("1h", "wclimit_add"), ""},
        {"no assignment", "qwmodify", {"-k", "class", step}, false, ACK0, 1,
         notKeyword("class") + use, ""},
        {"no modification", "qwmodify", {step}, false, ACK0, 1, use, ""},
        {"two steps", "qwmodify", {"-a", "acct", step, "node01.13.0"}, false, ACK0, 1, use, ""},
        {"-X any", "qwmodify", {"-X", "any", "-a", "acct", step}, false, ACK0, 1,
         "qwmodify: The reserved word \"any\" is not a valid value for -X for this command.\n" +
             use,
         ""},
        {"refused with the central manager's message", "qwmodify", {"-a", "x", step}, false, RAW, 1,
         "qwmodify: 7430-213 Cannot modify the resources keyword for data stage step node01.12.0.\n" +
             refused,
         sends("5", "\"x\""),
         modifyRefusal(-28, "qwmodify: 7430-213 Cannot modify the resources keyword for data "
                            "stage step node01.12.0.\n")},
        {"refused without one: the library says why", "qwmodify", {"-W", "5", step}, false, RAW, 1,
         "qwmodify: The job step node01.12.0 was not changed: only an administrator may change "
         "this of a step.\n" + refused,
         sends("3", "5"), modifyRefusal(-13, "")},
        {"in another cluster", "qwmodify", {"-X", "c2", "-a", "acct", step}, false, ACK0, 0, sent,
         "remote " + sends("5", "\"acct\"")},
    });
}

// The option -X may be repeated, and the clusters are asked in the order typed. Each one that
// accepts yields its own success line, so two clusters print the same line twice.
TEST_F(JobControl, QwmodifyAsksEachClusterInTurnUntilOneFails) {
    writeConfig(false);
    // The rows of check() expect a single request, so this test sets the scripts and does the
    // counting itself.
    auto accept = [](const ReceivedConversation&) {
        SimMaster::Answer a;
        a.ack = 0;
        return a;
    };
    cm_.setScript(accept);
    remote_.setScript(accept);
    const std::string sent = "qwmodify: request has been sent to Quernwright.\n";
    ProgramResult r = run("qwmodify", {"-X", "c1", "-X", "c2", "-a", "acct", "node01.12.0"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, sent + sent);
    // The peers may record the conversation slightly after the command has ended, so the test
    // waits for the count, for up to ten seconds, rather than reading it at once.
    ASSERT_TRUE(cm_.waitFor(1, 10000));
    ASSERT_TRUE(remote_.waitFor(1, 10000));
    // The first cluster refuses: the second is not asked.
    const std::string refusal = modifyRefusal(-15, "");
    // The refusal is captured by reference, which works because the local string outlives the
    // command run below. The cluster c2 is now named first, so the refusal comes before c1 has
    // been asked.
    remote_.setScript([&](const ReceivedConversation&) {
        SimMaster::Answer a;
        a.raw = refusal;
        return a;
    });
    r = run("qwmodify", {"-X", "c2", "-X", "c1", "-a", "acct", "node01.12.0"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "qwmodify: The job step node01.12.0 was not changed: there is no such step.\n"
              "qwmodify: request has been sent to Quernwright, which refused it.\n");
    // The count goes on from the first run, so the second conversation is the one that was
    // refused.
    ASSERT_TRUE(remote_.waitFor(2, 10000));
    // The single connection is the one of the first run. A second one would mean that c1 was asked
    // although c2 had already refused.
    EXPECT_EQ(cm_.accepted(), 1);
}

// Writes the files by hand because writeConfig always defines two clusters. Here the
// administration file has no cluster entry at all, so the command fails before it looks for the
// name c2, and its message is about the missing environment and not about an unknown cluster.
TEST_F(JobControl, QwmodifyNeedsAMultiClusterConfigurationForX) {
    std::ofstream(dir_.file("quern.cfg")) << "CM_PORT = " << cm_.port() << "\nADMIN_FILE = admin.cfg\n";
    std::ofstream(dir_.file("admin.cfg"))
        << "cm1: type = machine\n    central_manager = true\n    address = 127.0.0.1\n";
    ProgramResult r = run("qwmodify", {"-X", "c2", "-a", "acct", "node01.12.0"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "qwmodify: No multicluster environment found.\n");
    // The local central manager is configured and listening, so a command that ignored -X and fell
    // back on the local cluster would be caught here.
    EXPECT_EQ(cm_.accepted(), 0);
}

}  // namespace
