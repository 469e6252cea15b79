// The daemons' status reports as the listener hands them to their
// handlers: who may send them; the answers by the peer's protocol version;
// buffers applied on the machine's local queue, and never twice; the
// heartbeat of a regional manager (machines unknown to the daemon read past,
// counts bounded, machines that went down reported to the schedds of their
// steps); the machine clean command; the master's word on the daemons that
// run on its machine; the schedd's reset and shutdown and the startd's
// shutdown.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cm/daemon/cm.h"
#include "cm/protocol/CollectorCmd.h"
#include "cm/records/cmMachine.h"
#include "cm/records/cmStep.h"
#include "cm/support/CollectorWorld.h"
#include "log/Log.h"
#include "model/FairShare.h"
#include "model/QwAdapter.h"
#include "model/QwAdapterManager.h"
#include "model/QwMachine.h"
#include "peers/RawRecord.h"
#include "peers/SimMachines.h"
#include "peers/SimStartd.h"
#include "stream/NetRecordStream.h"
#include "stream/QwStream.h"
#include "trans/ConversationHeader.h"
#include "util/Element.h"
#include "util/SimpleVector.h"

namespace {

using colltest::CollectorWorld;
using qwpeers::frame;
using qwpeers::SimStartd;
using qwpeers::xdrInt;
using qwpeers::xdrString;
using steptest::Lines;

// Lines objects in these tests are built with this one value, so the log counts they check share
// it. Changing it touches all those tests at once.
constexpr uint64_t kShown = 1 | 0x20000;

// Gives the 4 processors and heartbeat 1 that a test starts from. The down-machine tests pass
// heartbeat 2, and the handler then shows the startd as down. Tests that look at the processor
// count overwrite it, with 12 or 6, so that the value they find can only have come from their own
// report.
qwpeers::SimMachineSpec spec(const std::string& name, int heartbeat = 1) {
    qwpeers::SimMachineSpec s;
    s.name = name;
    s.cpus = 4;
    s.heartbeat = heartbeat;
    return s;
}

// A buffered report's payload: one record holding the buffer.
std::string bufferPayload(const std::string& buffer) {
    // The buffer is carried as an XDR string, a length followed by the bytes, inside a record of
    // its own. A buffer that is itself a framed record therefore ends up framed twice: the handler
    // unwraps the outer one and the local transaction decodes the inner one.
    return frame(xdrString(buffer));
}

// One element as a record, as the clean command carries its names.
std::string elementRecord(Element* e) {
    return qwpeers::elementRecord(e);
}

std::string namesRecord(const std::vector<std::string>& names) {
    return qwpeers::namesRecord(names);
}

// Callers pass a name through xdrString first, so the length word is part of what is searched for.
// A name that is only the beginning of a longer one in the bytes does not match.
bool contains(const std::string& bytes, const std::string& part) {
    return bytes.find(part) != std::string::npos;
}

// ---------------------------------------------------------------- senders

// Who speaks, as the listener verified it.
enum class Speaker { Daemon, User, Administrator };

// One admission attempt. The sender is both the name in the conversation header and the name the
// machine lookup is tried with. The refusal is a part of the expected reason, not its whole text,
// so the daemon may word the rest freely.
struct SenderCase {
    AllCommands number;
    const char* sender;
    Speaker speaker;
    const char* refusal;  // null: admitted
};

// The two role flags are never set together: a Daemon has only daemon, an Administrator only
// administrator, and a User neither. An administrator admitted by a case is thus admitted by that
// role and not by being taken for a daemon.
ConnectionIdentity speaking(Speaker s) {
    ConnectionIdentity id;
    id.source = ConnectionIdentity::Source::Munge;
    id.address = "127.0.0.1";
    id.userName = s == Speaker::Daemon ? "root" : s == Speaker::User ? "nobody" : "boss";
    id.uid = s == Speaker::Daemon ? 0 : s == Speaker::User ? 65534 : 1234;
    id.daemon = s == Speaker::Daemon;
    id.administrator = s == Speaker::Administrator;
    return id;
}

// Holds no state. Each row builds a world of its own, so a machine record made by one row cannot
// satisfy the lookup of another.
class CollectorSenders : public ::testing::TestWithParam<SenderCase> {};

// Each number's row says who may send it; the daemon checks it before the
// handler and before any machine record is made for the name.
TEST_P(CollectorSenders, EachNumberIsTakenOnlyFromSendersInItsRole) {
    const SenderCase& c = GetParam();
    // The stanzas supply the roles the table needs: a machine that runs a schedd, one that runs no
    // startd, and another cluster whose only named host is othercm1. The names starting with
    // intruder appear in no stanza here.
    CollectorWorld w("",
                     "rolesched: type = machine\n    run_schedd = true\n"
                     "    address = 127.0.0.1\n"
                     "rolenostartd: type = machine\n    run_startd = false\n"
                     "    address = 127.0.0.1\n"
                     "rolecluster: type = cluster\n    cm_hosts = othercm1\n");
    // Admission is asked directly, without running a handler. The route flag carries the command
    // number and the header carries the claimed sender; the daemon has to decide from these and
    // the stream's identity.
    ConversationHeader h;
    h.routeFlag = QwStream::makeRouteFlag(number_of(c.number));
    h.sender = c.sender;
    // An empty datum gives a stream with nothing to read, so an admission check that tried to read
    // the payload would find no bytes.
    datum none{};
    NetRecordStream stream(&none, XDR_DECODE);
    stream.setIdentity(speaking(c.speaker));
    std::string why;
    const bool admitted = w.daemon().admitConversation(h, stream, &why);
    EXPECT_EQ(admitted, c.refusal == nullptr) << why;
    if (c.refusal) {
        // A refused conversation must leave no trace: the identity stays bound to no machine and
        // no record exists under the sender's name. This holds even for node02 or rolesched, which
        // other rows admit, because a refusal comes before the record is made.
        EXPECT_NE(why.find(c.refusal), std::string::npos) << why;
        EXPECT_EQ(stream.identity().machine, "");
        EXPECT_EQ(Machine::find_machine(c.sender, 1), nullptr);
    } else if (c.speaker == Speaker::User) {
        // A user's own request speaks for no machine.
        EXPECT_EQ(stream.identity().machine, "");
    } else {
        // For an admitted daemon or administrator the header's name becomes the identity's
        // machine. This includes othercm1, which is admitted as a host of another cluster and not
        // as a machine of this one.
        EXPECT_EQ(stream.identity().machine, c.sender);
    }
}

using AC = AllCommands;
constexpr Speaker kDaemon = Speaker::Daemon;
// The refusal texts are matched as parts of the daemon's reason, so rewording them in the daemon
// breaks the rows that use them.
constexpr const char* kNotMachine = "is not a machine of the cluster";
constexpr const char* kNoSchedd = "runs no schedd";

// Rows for one number differ in a single respect where possible, so a failure points at one check.
// For CleanMachCmd, node03 passes as administrator and as daemon but not as user, and intruder7
// fails although it speaks as administrator, so the role does not replace the machine check. For
// the remote forms rolesched is refused even though it is a schedd machine of this cluster. When a
// new command is given to the daemon, add an admitted row and one for each reason to refuse it.
INSTANTIATE_TEST_SUITE_P(
    Table, CollectorSenders,
    ::testing::Values(
        // The startds' and masters' reports.
        SenderCase{AC::StartdInfo, "node02", kDaemon, nullptr},
        SenderCase{AC::StartdInfo, "intruder", kDaemon, kNotMachine},
        SenderCase{AC::StartdInfo, "default", kDaemon, kNotMachine},
        SenderCase{AC::StartdInfo, "node02", Speaker::User, "is not one of the daemons"},
        SenderCase{AC::StartdShutdown, "node02", Speaker::User, "is not one of the daemons"},
        SenderCase{AC::StartdShutdown, "rolenostartd", kDaemon, "runs no startd"},
        SenderCase{AC::SendAllAdapters, "rolenostartd", kDaemon, "runs no startd"},
        SenderCase{AC::SendAllAdapters, "intruder8", kDaemon, kNotMachine},
        SenderCase{AC::SendDaemonsRunsHere, "node03", kDaemon, nullptr},
        SenderCase{AC::SendDaemonsRunsHere, "intruder10", kDaemon, kNotMachine},
        SenderCase{AC::SendHeartbeatStatus, "node04", kDaemon, nullptr},
        SenderCase{AC::SendHeartbeatStatus, "intruder9", kDaemon, kNotMachine},
        // The schedds' reports come from machines that run a schedd.
        SenderCase{AC::ScheddReset, "rolesched", kDaemon, nullptr},
        SenderCase{AC::ScheddReset, "node02", kDaemon, kNoSchedd},
        SenderCase{AC::ScheddReset, "intruder4", kDaemon, kNotMachine},
        SenderCase{AC::ScheddInfo, "node02", kDaemon, kNoSchedd},
        SenderCase{AC::ScheddInfoCmd, "intruder3", kDaemon, kNotMachine},
        SenderCase{AC::ScheddShutdown, "node02", kDaemon, kNoSchedd},
        // Marking machines down is an administrator's request.
        SenderCase{AC::CleanMachCmd, "node03", Speaker::Administrator, nullptr},
        SenderCase{AC::CleanMachCmd, "node03", kDaemon, nullptr},
        SenderCase{AC::CleanMachCmd, "node03", Speaker::User, "is not an administrator"},
        SenderCase{AC::CleanMachCmd, "intruder7", Speaker::Administrator, kNotMachine},
        // The local schedds' job reports.
        SenderCase{AC::JobNew, "rolesched", kDaemon, nullptr},
        SenderCase{AC::JobNew, "node02", kDaemon, kNoSchedd},
        SenderCase{AC::JobNew, "rolesched", Speaker::User, "is not one of the daemons"},
        SenderCase{AC::JobNew, "intruder11", kDaemon, kNotMachine},
        SenderCase{AC::JobRemoved, "node02", kDaemon, kNoSchedd},
        SenderCase{AC::JobStarted, "intruder13", kDaemon, kNotMachine},
        SenderCase{AC::JobCompleted, "rolesched", kDaemon, nullptr},
        SenderCase{AC::JobRejected, "intruder15", kDaemon, kNotMachine},
        SenderCase{AC::JobVacated, "intruder16", kDaemon, kNotMachine},
        SenderCase{AC::PreemptedJob, "intruder17", kDaemon, kNotMachine},
        SenderCase{AC::ResumedJob, "intruder18", kDaemon, kNotMachine},
        SenderCase{AC::StartingJob, "intruder19", kDaemon, kNotMachine},
        SenderCase{AC::RecurringJobArrived, "intruder20", kDaemon, kNotMachine},
        // The schedds' and startds' other reports.
        SenderCase{AC::sendFairShareData, "rolesched", kDaemon, nullptr},
        SenderCase{AC::sendFairShareData, "node02", kDaemon, kNoSchedd},
        SenderCase{AC::sendFairShareData, "intruder21", kDaemon, kNotMachine},
        SenderCase{AC::MoveSpoolJobs, "rolesched", kDaemon, nullptr},
        SenderCase{AC::MoveSpoolJobs, "node02", kDaemon, kNoSchedd},
        SenderCase{AC::MoveSpoolJobs, "rolesched", Speaker::User, "is not one of the daemons"},
        SenderCase{AC::CkptUpdate, "rolesched", kDaemon, nullptr},
        SenderCase{AC::CkptUpdate, "node02", kDaemon, kNoSchedd},
        SenderCase{AC::StepLimitCmd, "node02", kDaemon, nullptr},
        SenderCase{AC::StepLimitCmd, "rolenostartd", kDaemon, "runs no startd"},
        SenderCase{AC::StepLimitCmd, "intruder23", kDaemon, kNotMachine},
        // Another cluster's forms come from the hosts its stanza names.
        SenderCase{AC::RemoteJobRejected, "othercm1", kDaemon, nullptr},
        SenderCase{AC::RemoteJobStarted, "othercm1", kDaemon, nullptr},
        SenderCase{AC::RemoteJobRemoved, "evil", kDaemon, "is not a host of another cluster"},
        SenderCase{AC::RemoteJobRemoved, "othercm1", Speaker::User, "is not one of the daemons"},
        SenderCase{AC::RemoteJobVacated, "rolesched", kDaemon, "is not a host of another cluster"},
        SenderCase{AC::RemoteJobCompleted, "othercluster5", kDaemon,
                   "is not a host of another cluster"},
        SenderCase{AC::RemoteStartingJob, "othercm1", kDaemon, nullptr},
        SenderCase{AC::RemoteScheddReset, "othercm1", kDaemon, nullptr},
        // The queries: any verified user, from any host; the daemon
        // information only from an administrator or the daemons.
        SenderCase{AC::QueryMachines, "commandhost", Speaker::User, nullptr},
        SenderCase{AC::QueryClasses, "commandhost", Speaker::User, nullptr},
        SenderCase{AC::DaemonInfo, "node03", Speaker::Administrator, nullptr},
        SenderCase{AC::DaemonInfo, "node03", Speaker::User, "is not an administrator"},
        // A number the daemon does not answer.
        SenderCase{AC::ClusterDown, "commandhost", kDaemon, "the daemon does not answer it"}));

// ---------------------------------------------------------------- 19

struct ScheddInfoReplyCase {
    // The value counts only when answered is true. Without an answer the expected reply is empty,
    // which differs from an answer carrying 0.
    int version;
    bool fairShareOn;
    int interval;
    bool answered;
    int value;
};

class ScheddInfoReply : public ::testing::TestWithParam<ScheddInfoReplyCase> {};

TEST_P(ScheddInfoReply, NewerScheddsGetTheFairShareInterval) {
    const ScheddInfoReplyCase& c = GetParam();
    CollectorWorld w;
    cmMachine* m = w.schedd();
    // The fair share settings are process-wide atomics and not part of the world, so a value left
    // behind would reach the tests that run later in this process.
    const int savedOn = FairShare::isOn.load(),
              savedInterval = FairShare::fair_share_interval.load();
    FairShare::isOn.store(c.fairShareOn ? 1 : 0);
    FairShare::fair_share_interval.store(c.interval);
    qwpeers::SimMachineSpec s = spec(m->name().str());
    s.cpus = 12;
    colltest::HandlerRun r =
        w.run(m, AllCommands::ScheddInfo, bufferPayload(qwpeers::encodeSimMachine(s)), c.version);
    // Put back before the checks, because the ASSERT below leaves the test function at once when
    // it fails and would skip a restore placed after it.
    FairShare::isOn.store(savedOn);
    FairShare::fair_share_interval.store(savedInterval);
    EXPECT_EQ(r.result, 1);
    // An answer is one record with one integer. Version 212 with fair share off still gets that
    // record, holding 0, while version 129 gets no bytes at all.
    EXPECT_EQ(r.reply, c.answered ? frame(xdrInt(c.value)) : std::string());
    // The record is applied on the machine's local queue.
    ASSERT_TRUE(w.waitLocal(m));
    // Read only after waitLocal. The handler's return does not mean that the record has been
    // applied, since that happens on the machine's local queue.
    EXPECT_EQ(m->get_cpus(), 12);
    EXPECT_TRUE(m->flagIsSet(cmMachine::HEARD_FROM));
}

// 129 and 130 stand on the two sides of the version limit: the same settings give no answer to the
// first and the interval 5 to the second. In the last row the interval is 5 as well, but with fair
// share off the schedd is told 0.
INSTANTIATE_TEST_SUITE_P(Table, ScheddInfoReply,
                         ::testing::Values(ScheddInfoReplyCase{129, true, 5, false, 0},
                                           ScheddInfoReplyCase{130, true, 5, true, 5},
                                           ScheddInfoReplyCase{212, false, 5, true, 0}));

// The peer has version 212, which gets an answer to a readable report, so the empty reply here
// comes from the failed read and not from the version.
TEST(ScheddInfoBuffer, AnUnreadableBufferIsDroppedWithoutAnAnswer) {
    CollectorWorld w;
    Lines log(kShown);
    cmMachine* m = w.schedd();
    // A buffer length far beyond what follows.
    colltest::HandlerRun r = w.run(m, AllCommands::ScheddInfo, frame(xdrInt(1000)), 212);
    EXPECT_EQ(r.reply, "");
    EXPECT_EQ(log.count("Cannot receive context buffer from schedd at " + m->name().str()), 1);
    // Waiting first gives a wrongly queued transaction the time to run, so the 0 processors show
    // that nothing was applied and not merely that nothing was applied yet.
    ASSERT_TRUE(w.waitLocal(m));
    EXPECT_EQ(m->get_cpus(), 0);
}

// ---------------------------------------------------------------- 23

TEST(ScheddInfoDirect, TheRecordOnTheStreamIsAppliedAtOnce) {
    CollectorWorld w;
    cmMachine* m = w.schedd();
    qwpeers::SimMachineSpec s = spec(m->name().str());
    // Differs from the 4 that spec gives, so the check below sees this report's own value.
    s.cpus = 6;
    // The machine record goes on the stream as it is, without bufferPayload, because this command
    // decodes straight from the connection. That is also why the processor count is checked
    // without waiting for the local queue.
    colltest::HandlerRun r = w.run(m, AllCommands::ScheddInfoCmd, qwpeers::encodeSimMachine(s));
    EXPECT_EQ(r.result, 1);
    EXPECT_EQ(r.reply, "");
    EXPECT_EQ(m->get_cpus(), 6);
    // An unreadable record counts as a failed request.
    colltest::HandlerRun bad = w.run(m, AllCommands::ScheddInfoCmd, frame(xdrInt(29)));
    EXPECT_EQ(bad.result, 0);
}

// ---------------------------------------------------------------- 120

TEST(SendAllAdaptersReply, OlderStartdsGetNoAnswerNewerOnesTheClusterSettings) {
    CollectorWorld w("SCHEDULER_TYPE = backfill\nPREEMPTION_SUPPORT = 2\n");
    cmMachine* m = w.machine("node02");
    // Both runs below send this same payload, so only the peer's version can explain the different
    // replies. Version 90 gets nothing and 91 is the first to be answered.
    std::string payload = bufferPayload(SimStartd::adaptersBuffer(spec(m->name().str())));
    EXPECT_EQ(w.run(m, AllCommands::SendAllAdapters, payload, 90).reply, "");
    colltest::HandlerRun r = w.run(m, AllCommands::SendAllAdapters, payload, 91);
    EXPECT_EQ(r.result, 1);
    // Compared as one complete record, so the order and number of the integers are fixed too. A
    // setting added to the answer, or moved within it, has to be changed here as well.
    EXPECT_EQ(r.reply, frame(xdrInt(17038) + xdrInt(29) + xdrInt(1) + xdrInt(17080) + xdrInt(29) +
                             xdrInt(2) + xdrInt(4001)));
}

TEST(SendAllAdaptersApply, AdaptersTheReportDoesNotNameAreNoLongerCurrent) {
    CollectorWorld w;
    cmMachine* m = w.machine("node02");
    // Held before the report: eth0 (named again), old0 and a manager with
    // one member (not named).
    auto* eth0 = new QwAdapter(string("eth0"));
    // The test goes on reading old0, mgr and member through these pointers after the report, so
    // applying a report may take the current mark from an adapter but must not delete it.
    auto* old0 = new QwAdapter(string("old0"));
    auto* mgr = new QwAdapterManager(string("mgr0"));
    auto* member = new QwSwitchAdapter(string("sw9"), 9);
    mgr->addAdapter(member);
    for (QwAdapter* a : {eth0, old0, static_cast<QwAdapter*>(mgr)}) {
        // The adapters start out marked, otherwise the later checks for not current would pass
        // without the report having done anything.
        a->markCurrent();
        m->adapters().append(a);
    }
    // The member is not in the machine's own list, only in its manager, so it is marked separately
    // from the loop above.
    member->markCurrent();

    qwpeers::SimMachineSpec s = spec(m->name().str());
    // The report names eth0 alone. The other adapters held by the machine are thereby the ones it
    // leaves out.
    s.adapters.push_back(qwpeers::SimAdapterSpec{"eth0"});
    colltest::HandlerRun r =
        w.run(m, AllCommands::SendAllAdapters, bufferPayload(SimStartd::adaptersBuffer(s)), 212);
    EXPECT_EQ(r.result, 1);
    ASSERT_TRUE(w.waitLocal(m));
    // Looked up by name and not through the eth0 pointer, so the check holds whether the report
    // updates the existing object or puts a new one in its place.
    QwAdapter* named = m->find_adapter("eth0");
    ASSERT_NE(named, nullptr);
    EXPECT_TRUE(named->isCurrent());
    EXPECT_FALSE(old0->isCurrent());
    EXPECT_FALSE(mgr->isCurrent());
    // The member must lose its mark through its manager: clearing only the adapters in the
    // machine's list would leave this one current.
    EXPECT_FALSE(member->isCurrent());
}

// A local transaction whose buffer fails to decode ends failed, runs once,
// and its buffer is released once.
TEST(ReportLocalTransactions, AFailedOneIsNeverRunAgain) {
    CollectorWorld w;
    Lines log(kShown);
    cmMachine* m = w.machine("node02");
    // The damage is in the inner record only. The outer string is well formed, so the handler
    // accepts the report and returns 1, and the failure appears later, when the local transaction
    // decodes the buffer.
    std::string junk = frame(xdrInt(17) + xdrInt(6) + xdrInt(25002) + xdrInt(55));
    colltest::HandlerRun r = w.run(m, AllCommands::SendAllAdapters, bufferPayload(junk), 212);
    EXPECT_EQ(r.result, 1);
    ASSERT_TRUE(w.waitLocal(m));
    // Each count is exactly 1, so a second run of the transaction would show up as a second line.
    EXPECT_EQ(log.count("Got SendAllAdapters command from " + m->name().str()), 1);
    EXPECT_EQ(log.count("Error receiving machine context from Startd at " + m->name().str()), 1);
    EXPECT_EQ(log.count("local transaction"), 1);
    EXPECT_EQ(log.count("it is not run again"), 1);
}

// ---------------------------------------------------------------- 206

TEST(HeartbeatStatusReport, AnEmptyHeartbeatIsAcknowledgedAndAppliesNothing) {
    CollectorWorld w;
    Lines log(kShown);
    cmMachine* rm = w.machine("node01");
    colltest::HandlerRun r = w.run(rm, AllCommands::SendHeartbeatStatus,
                                   bufferPayload(SimStartd::heartbeatBuffer({})), 212);
    // The regional manager gets the integer 1 as its answer even when the list is empty. The local
    // transaction still runs, as its line with count(0) shows, but finds no entry to apply.
    EXPECT_EQ(r.reply, frame(xdrInt(1)));
    ASSERT_TRUE(w.waitLocal(rm));
    EXPECT_EQ(log.count("Routed machine count(0) from regional manager at " + rm->name().str()), 1);
    EXPECT_EQ(log.count("Routed machine context for"), 0);
}

TEST(HeartbeatStatusReport, AnEntryForAMachineTheDaemonDoesNotKnowIsReadPast) {
    CollectorWorld w;
    Lines log(kShown);
    cmMachine* rm = w.machine("node01");
    cmMachine* n3 = w.machine("node03");
    // The machine starts up and Idle, so that a change to Down can be seen.
    n3->setFlag(cmMachine::STARTD_UP);
    n3->set_startd_state("Idle");
    // Taken before the report, as the base for the comparison at the end.
    const int refs = n3->display_ref();
    const std::string ghost = w.name("ghost"), node = n3->name().str();
    // The unknown machine comes first on purpose. Its whole record has to be read before the entry
    // of node03 can be found, so stopping at the unknown name, or skipping only the name, would
    // leave node03 up.
    std::string buffer = SimStartd::heartbeatBuffer({spec(ghost), spec(node, 2)});
    colltest::HandlerRun r =
        w.run(rm, AllCommands::SendHeartbeatStatus, bufferPayload(buffer), 212);
    EXPECT_EQ(r.reply, frame(xdrInt(1)));
    ASSERT_TRUE(w.waitLocal(rm));
    // The lookup for a heartbeat entry must not create a record for a name the daemon does not
    // know.
    EXPECT_EQ(Machine::find_machine(ghost.c_str(), 1), nullptr);
    EXPECT_EQ(log.count("No machine record for " + ghost), 1);
    EXPECT_FALSE(n3->flagIsSet(cmMachine::STARTD_UP));
    EXPECT_EQ(n3->get_startd_state(), "Down");
    EXPECT_EQ(log.count("Startd machine " + node + " is down now."), 1);
    EXPECT_EQ(log.count("Routed machine context for " + node + "."), 1);
    // The lookup's reference was given back.
    EXPECT_EQ(n3->display_ref(), refs);
}

TEST(HeartbeatStatusReport, ABrokenBufferIsAppliedUpToTheLastCompleteEntry) {
    CollectorWorld w;
    Lines log(kShown);
    cmMachine* rm = w.machine("node01");
    cmMachine* n2 = w.machine("node02");
    cmMachine* n3 = w.machine("node03");
    // Both machines start up, so each flag tells afterwards whether that machine's entry was
    // applied.
    for (cmMachine* m : {n2, n3}) m->setFlag(cmMachine::STARTD_UP);
    // Two entries announced; the second is cut after its name.
    std::string whole = SimStartd::heartbeatBuffer({spec(n2->name().str(), 2)});
    std::string body = whole.substr(4);                // the record without its mark
    body.replace(0, 4, xdrInt(2));                     // two entries
    body += xdrString(n3->name().str()) + xdrInt(17);  // a record that ends at once
    colltest::HandlerRun r =
        w.run(rm, AllCommands::SendHeartbeatStatus, bufferPayload(frame(body)), 212);
    EXPECT_EQ(r.reply, frame(xdrInt(1)));
    ASSERT_TRUE(w.waitLocal(rm));
    EXPECT_FALSE(n2->flagIsSet(cmMachine::STARTD_UP));
    // The cut entry has a readable name, yet that alone must not change the machine it names.
    EXPECT_TRUE(n3->flagIsSet(cmMachine::STARTD_UP));
    // Entries are counted from 0 in this line, so 1 is the second of the two announced. The answer
    // was still 1: a failure while applying shows in the log and not in the reply.
    EXPECT_EQ(
        log.count("Failed to buffer machine context 1 from regional manager " + rm->name().str()),
        1);
}

TEST(HeartbeatStatusReport, ACountAboveTheBoundIsRefused) {
    CollectorWorld w;
    Lines log(kShown);
    cmMachine* rm = w.machine("node01");
    // One above the bound, with no entries behind it. The reply is the usual 1, so the regional
    // manager does not learn of the refusal from it.
    colltest::HandlerRun r = w.run(rm, AllCommands::SendHeartbeatStatus,
                                   bufferPayload(frame(xdrInt(kMaxHeartbeatMachines + 1))), 212);
    EXPECT_EQ(r.reply, frame(xdrInt(1)));
    ASSERT_TRUE(w.waitLocal(rm));
    EXPECT_EQ(log.count("Failed to decode number of machines from regional manager at " +
                        rm->name().str()),
              1);
}

// The parameter says whether the schedd of the step is up. Down machines are reported only to a
// schedd that is.
class HeartbeatMachineDown : public ::testing::TestWithParam<bool> {};

TEST_P(HeartbeatMachineDown, EachDownMachineOfARunningStepIsReportedToItsSchedd) {
    const bool scheddUp = GetParam();
    CollectorWorld w;
    cmStep* step = w.scheddSteps({3}).at(0);
    cmMachine* schedd = w.schedd();
    if (scheddUp) schedd->setFlag(cmMachine::SCHEDD_UP);
    cmMachine* rm = w.machine("node01");
    std::vector<cmMachine*> nodes = {w.machine("node02"), w.machine("node03")};
    for (cmMachine* m : nodes) {
        m->setFlag(cmMachine::STARTD_UP);
        // Links the step to the machine by hand, as if it were running there. The handler finds
        // the steps to report through this list.
        m->machine_steps.locate_value(step);
        m->machine_steps.insert_element(step);
    }
    const std::string n2 = nodes[0]->name().str(), n3 = nodes[1]->name().str();
    std::string buffer = SimStartd::heartbeatBuffer({spec(n2, 2), spec(n3, 2)});
    w.run(rm, AllCommands::SendHeartbeatStatus, bufferPayload(buffer), 212);
    ASSERT_TRUE(w.waitLocal(rm));
    // With the schedd down no order is expected, so there is nothing to wait for. With it up, the
    // two orders are awaited first and the queue is then left to become idle before the captured
    // records are read.
    if (scheddUp) {
        ASSERT_TRUE(w.waitOrders(2));
        ASSERT_TRUE(schedd->queue(QueueKind::Schedd).waitIdle(10000));
    }
    std::vector<CapturedTransaction> downs;
    // The capture may hold orders with other numbers, so only MachineDown is picked out.
    for (auto& t : w.capture().records())
        if (t.number == AllCommands::MachineDown) downs.push_back(t);
    // An ASSERT, because the lines below index the first two records.
    ASSERT_EQ(downs.size(), scheddUp ? 2u : 0u);
    if (scheddUp) {
        // There is one order for each machine, in the order of the report: the first names node02
        // and not node03, the second names node03. The clean command differs here, as it puts both
        // machines into a single order.
        EXPECT_EQ(downs[0].target, schedd->name().str());
        EXPECT_TRUE(contains(downs[0].bytes, xdrString(step->id().c_str())));
        EXPECT_TRUE(contains(downs[0].bytes, xdrString(n2)));
        EXPECT_FALSE(contains(downs[0].bytes, xdrString(n3)));
        EXPECT_TRUE(contains(downs[1].bytes, xdrString(n3)));
        for (cmMachine* m : nodes) EXPECT_TRUE(m->flagIsSet(cmMachine::VERIFY_STARTD));
    }
    // Holds in both cases. The step's list of down machines must be empty again even when no order
    // was sent, or the next report would find old names in it.
    EXPECT_EQ(step->downMachines.size(), 0);
    // Takes out the links made above. delete_element has no argument and acts on the entry that
    // locate_value found, so the two calls belong together in this order.
    for (cmMachine* m : nodes) {
        m->machine_steps.locate_value(step);
        m->machine_steps.delete_element();
    }
}

INSTANTIATE_TEST_SUITE_P(ScheddState, HeartbeatMachineDown, ::testing::Bool());

// ---------------------------------------------------------------- 21

struct CleanCase {
    // Becomes the last part of the test's name through the lambda at the instantiation, so it must
    // be unique and hold only characters that googletest accepts there.
    const char* name;
    bool startdUp;
    bool scheddUp;
    // The number of MachineDown orders expected, whatever the number of machines: one step on two
    // machines still gives 1.
    int orders;
};

class CleanMach : public ::testing::TestWithParam<CleanCase> {};

TEST_P(CleanMach, TakesTheMachinesDownAndTellsTheSchedds) {
    const CleanCase& c = GetParam();
    CollectorWorld w;
    cmStep* step = w.scheddSteps({3}).at(0);
    Lines log(kShown);
    cmMachine* schedd = w.schedd();
    if (c.scheddUp) schedd->setFlag(cmMachine::SCHEDD_UP);
    std::vector<cmMachine*> nodes = {w.machine("node02"), w.machine("node03")};
    for (cmMachine* m : nodes) {
        m->setFlag(cmMachine::CONNECTED);
        if (c.startdUp) m->setFlag(cmMachine::STARTD_UP);
        m->machine_steps.locate_value(step);
        m->machine_steps.insert_element(step);
    }
    const std::string n2 = nodes[0]->name().str(), n3 = nodes[1]->name().str();
    const std::string ghost = w.name("ghost");
    // The unknown name stands between two known ones, so the checks on node03 show that the
    // command goes on after a name it cannot find.
    colltest::HandlerRun r =
        w.run(w.machine("node01"), AllCommands::CleanMachCmd, namesRecord({n2, ghost, n3}));
    EXPECT_EQ(r.reply, "");
    EXPECT_EQ(log.count("Machine " + ghost + " not found"), 1);
    // These hold in all cases, also when the startds were not up: the machine is disconnected and
    // its schedd state becomes 7 whether or not there is a step to report.
    for (cmMachine* m : nodes) {
        EXPECT_FALSE(m->flagIsSet(cmMachine::CONNECTED));
        EXPECT_FALSE(m->flagIsSet(cmMachine::STARTD_UP));
        EXPECT_EQ(m->get_schedd_state(), 7);
    }
    // One line although the step is on both machines, so a step is collected once. It depends on
    // the startds having been up and not on the schedd: with the step's schedd down the line is
    // still written, but no order follows.
    EXPECT_EQ(log.count("added to to_be_added_steps"), c.startdUp ? 1 : 0);
    if (c.orders) {
        ASSERT_TRUE(w.waitOrders(static_cast<size_t>(c.orders)));
        ASSERT_TRUE(schedd->queue(QueueKind::Schedd).waitIdle(10000));
    }
    int seen = 0;
    // Orders with other numbers are passed over. The loop checks the content of each MachineDown
    // it meets, and the count after it catches a missing or an extra one.
    for (auto& t : w.capture().records()) {
        if (t.number != AllCommands::MachineDown) continue;
        ++seen;
        // One order naming both machines.
        EXPECT_TRUE(contains(t.bytes, xdrString(n2)));
        EXPECT_TRUE(contains(t.bytes, xdrString(n3)));
    }
    EXPECT_EQ(seen, c.orders);
    EXPECT_EQ(step->downMachines.size(), 0);
    for (cmMachine* m : nodes) {
        m->machine_steps.locate_value(step);
        m->machine_steps.delete_element();
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, CleanMach,
                         ::testing::Values(CleanCase{"StepOnBothMachines", true, true, 1},
                                           CleanCase{"StartdsNotUp", false, true, 0},
                                           CleanCase{"ScheddOfTheStepDown", true, false, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// Fixes the byte layout that the refusal cases below rely on. The fourth integer is the number of
// names, 1 here, and TooManyNames puts kMaxCleanMachNames + 1 in that same place.
TEST(CleanMachBytes, TheNamesTravelAsOneArrayOfStrings) {
    EXPECT_EQ(namesRecord({"n1"}),
              frame(xdrInt(14) + xdrInt(55) + xdrInt(0) + xdrInt(1) + xdrInt(5) + xdrString("n1")));
}

// A payload the command must refuse as a whole: one element that is no list, a list whose count is
// above the bound with a single name behind it, or no bytes at all.
struct BadCleanCase {
    const char* name;
    std::string payload;
};

class CleanMachRefused : public ::testing::TestWithParam<BadCleanCase> {};

TEST_P(CleanMachRefused, AListThatCannotBeReadChangesNothing) {
    CollectorWorld w;
    Lines log(kShown);
    cmMachine* n2 = w.machine("node02");
    // Both flags are set beforehand, since a refused list is recognised by neither of them being
    // cleared.
    n2->setFlag(cmMachine::CONNECTED | cmMachine::STARTD_UP);
    colltest::HandlerRun r =
        w.run(w.machine("node01"), AllCommands::CleanMachCmd, GetParam().payload);
    // An unreadable list is a failed request, result 0. An unknown name within a readable list is
    // different: it is logged and the rest of the list is carried out.
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(log.count("CleanMachCommand: routing error"), 1);
    EXPECT_TRUE(n2->flagIsSet(cmMachine::CONNECTED));
    EXPECT_TRUE(n2->flagIsSet(cmMachine::STARTD_UP));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CleanMachRefused,
    ::testing::Values(BadCleanCase{"NotAList", elementRecord(Element::allocate_string("node02"))},
                      BadCleanCase{"TooManyNames", frame(xdrInt(14) + xdrInt(55) + xdrInt(0) +
                                                         xdrInt(kMaxCleanMachNames + 1) +
                                                         xdrInt(5) + xdrString("node02"))},
                      BadCleanCase{"Nothing", std::string()}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- 169

struct RunsHereCase {
    const char* name;
    // The values held before the command. Whether a mark is expected follows from comparing these
    // with the values afterwards.
    int storedStartd, storedSchedd;
    std::string payload;
    int startd, schedd;  // the values afterwards
    bool startdMarked, scheddMarked;
    int failures;  // "Could not receive ..." lines
};

class DaemonsRunsHere : public ::testing::TestWithParam<RunsHereCase> {};

TEST_P(DaemonsRunsHere, StoresWhatTheMasterSaysAndMarksOnlyWhatChanged) {
    const RunsHereCase& c = GetParam();
    CollectorWorld w;
    cmMachine* m = w.machine("node03");
    // The starting values are set under the machine's lock. clearChanged comes after the two
    // setters, so that the marks checked below can only be those the command itself made.
    m->lockMachine("test");
    m->set_startd_runs_here(c.storedStartd);
    m->set_schedd_runs_here(c.storedSchedd);
    m->clearChanged();
    m->unlockMachine("test");
    Lines log(kShown);
    colltest::HandlerRun r = w.run(m, AllCommands::SendDaemonsRunsHere, c.payload);
    EXPECT_EQ(r.reply, "");
    EXPECT_EQ(m->get_startd_runs_here(), c.startd);
    EXPECT_EQ(m->get_schedd_runs_here(), c.schedd);
    // A field is marked only when its value differs from the stored one, and the two fields are
    // judged separately.
    EXPECT_EQ(m->specChanged(machine_spec::STARTD_RUNS_HERE), c.startdMarked);
    EXPECT_EQ(m->specChanged(machine_spec::SCHEDD_RUNS_HERE), c.scheddMarked);
    // Adds up both messages, so a case states only how many of the two values could not be read.
    EXPECT_EQ(log.count("Could not receive startd_runs_here from") +
                  log.count("Could not receive schedd_runs_here from"),
              c.failures);
}

// The startd's value is sent first, then the schedd's. In ScheddValueMissing the single integer 1
// equals the stored startd value, so that field stays unmarked, while the schedd's goes from 1 to
// -1, is marked and gives one failure line. In NothingSent both reads fail and both are logged, so
// the first failure does not end the command early.
INSTANTIATE_TEST_SUITE_P(
    Cases, DaemonsRunsHere,
    ::testing::Values(
        RunsHereCase{"BothNew", -1, -1, frame(xdrInt(1) + xdrInt(0)), 1, 0, true, true, 0},
        RunsHereCase{"SameAsStored", 0, 0, frame(xdrInt(0) + xdrInt(0)), 0, 0, false, false, 0},
        RunsHereCase{"OnlyTheScheddChanged", 1, 0, frame(xdrInt(1) + xdrInt(1)), 1, 1, false, true,
                     0},
        // What cannot be read is stored as -1.
        RunsHereCase{"ScheddValueMissing", 1, 1, frame(xdrInt(1)), 1, -1, false, true, 1},
        RunsHereCase{"NothingSent", 1, 1, std::string(), -1, -1, true, true, 2}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- 22, 180, 24, 27

TEST(ScheddResetCommandTest, AFencedScheddIsDiscarded) {
    CollectorWorld w;
    Lines log(kShown);
    cmMachine* m = w.schedd();
    const std::string name = m->name().str();
    // Fenced before the reset arrives. The command must then be dropped before it changes
    // anything: neither flag is set and the schedd is sent no order.
    m->setScheddFenced(1);
    colltest::HandlerRun r = w.run(m, AllCommands::ScheddReset, "");
    EXPECT_EQ(r.reply, "");
    EXPECT_EQ(
        log.count("ScheddReset command for \"" + name + "\" discarded. Schedd has been fenced."),
        1);
    EXPECT_FALSE(m->flagIsSet(cmMachine::SCHEDD_UP));
    EXPECT_FALSE(m->flagIsSet(cmMachine::CONNECTED));
    EXPECT_TRUE(w.orderNumbers("schedd").empty());
}

TEST(ScheddResetCommandTest, AResetMarksTheScheddUpConnectedAndHeardFrom) {
    CollectorWorld w;
    cmMachine* m = w.schedd();
    const std::string name = m->name().str();
    // Starts from 7, the state a shutdown leaves behind, so that the 0 below is the work of the
    // reset.
    m->set_schedd_state(7);
    colltest::HandlerRun r = w.run(m, AllCommands::ScheddReset, "", 212);
    EXPECT_EQ(r.result, 1);
    EXPECT_EQ(r.reply, "");
    EXPECT_TRUE(m->flagIsSet(cmMachine::HEARD_FROM));
    EXPECT_TRUE(m->flagIsSet(cmMachine::CONNECTED));
    EXPECT_TRUE(m->flagIsSet(cmMachine::SCHEDD_UP));
    EXPECT_EQ(m->get_schedd_state(), 0);
    // The orders go out through the schedd's queue after the handler has run, so all three are
    // awaited before the list is compared.
    ASSERT_TRUE(w.waitOrders(3));
    // The comparison covers the sequence as well: reservations and jobs are asked for before the
    // negotiator queue is enabled.
    EXPECT_EQ(w.orderNumbers("schedd"),
              (std::vector<AllCommands>{AllCommands::SendAllReservations, AllCommands::SendAllJobs,
                                        AllCommands::EnableNegotiatorQueue}));
}

TEST(ScheddResetCommandTest, TheRemoteResetAsksForTheRemoteSendAll) {
    CollectorWorld w;
    cmMachine* m = w.schedd();
    const std::string name = m->name().str();
    // The same machine and version as for the local reset, so the differences below come from the
    // command number alone.
    colltest::HandlerRun r = w.run(m, AllCommands::RemoteScheddReset, "", 212);
    EXPECT_EQ(r.result, 1);
    // Not connected by a reset from another cluster.
    EXPECT_FALSE(m->flagIsSet(cmMachine::CONNECTED));
    EXPECT_TRUE(m->flagIsSet(cmMachine::SCHEDD_UP));
    ASSERT_TRUE(w.waitOrders(2));
    // Two orders instead of three: the remote form has no request for reservations. Jobs are again
    // asked for before the queue is enabled.
    EXPECT_EQ(w.orderNumbers("schedd"),
              (std::vector<AllCommands>{AllCommands::RemoteSendAllJobs,
                                        AllCommands::RemoteEnableNegotiatorQueue}));
}

TEST(ScheddShutdownCommandTest, TheScheddGoesDownOnceAndTheMachineIsDisconnected) {
    CollectorWorld w;
    Lines log(kShown);
    cmMachine* m = w.schedd();
    const std::string name = m->name().str();
    // Both flags and the state 0 describe a running schedd, so each of the three checks after the
    // command sees a real change.
    m->setFlag(cmMachine::CONNECTED | cmMachine::SCHEDD_UP);
    m->set_schedd_state(0);
    w.run(m, AllCommands::ScheddShutdown, "");
    EXPECT_FALSE(m->flagIsSet(cmMachine::CONNECTED));
    EXPECT_FALSE(m->flagIsSet(cmMachine::SCHEDD_UP));
    EXPECT_EQ(m->get_schedd_state(), 7);
    EXPECT_EQ(log.count("Schedd on machine " + name + " is down"), 1);
    // Already down: disconnected again, not taken down again.
    m->setFlag(cmMachine::CONNECTED);
    w.run(m, AllCommands::ScheddShutdown, "");
    EXPECT_FALSE(m->flagIsSet(cmMachine::CONNECTED));
    // The log covers both commands, so a count still at 1 means the second one added no such line.
    // The count of 2 below shows that the second command did reach the handler.
    EXPECT_EQ(log.count("Schedd on machine " + name + " is down"), 1);
    EXPECT_EQ(log.count("@@@ ScheddShutdown machine " + name), 2);
}

TEST(StartdShutdownCommandTest, TheStartdIsShownDown) {
    CollectorWorld w;
    Lines log(kShown);
    cmMachine* m = w.machine("node02");
    // CONNECTED is set here to show that it survives. A startd's shutdown takes down the startd
    // only, while a schedd's shutdown also disconnects the machine.
    m->setFlag(cmMachine::STARTD_UP | cmMachine::CONNECTED);
    m->set_startd_running(1);
    m->set_startd_state("Idle");
    w.run(m, AllCommands::StartdShutdown, "");
    EXPECT_FALSE(m->flagIsSet(cmMachine::STARTD_UP));
    EXPECT_TRUE(m->flagIsSet(cmMachine::CONNECTED));
    // The running count and the shown state are reset along with the flag, from 1 to 0 and from
    // Idle to Down.
    EXPECT_EQ(m->get_startd_running(), 0);
    EXPECT_EQ(m->get_startd_state(), "Down");
    EXPECT_EQ(log.count("@@@ StartdShutdown machine " + m->name().str()), 1);
}

}  // namespace
