// A schedd that took over the spool of a fenced schedd asks for one of its
// jobs (MoveSpoolJobs, 156): each refusal with its code and nothing moved,
// and the move itself, which gives the job's known steps the new schedd in
// every index that knows a step's schedd, also when the request's old
// schedd has no machine record.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "cm/daemon/cm.h"
#include "cm/records/cmJob.h"
#include "cm/records/cmMachine.h"
#include "cm/records/cmStep.h"
#include "cm/support/CollectorWorld.h"
#include "peers/RawRecord.h"

namespace {

using colltest::CollectorWorld;
using qwpeers::frame;
using qwpeers::xdrInt;
using qwpeers::xdrString;

// Runs the MoveSpoolJobs handler as if a chosen machine had sent the request, whose payload is
// three strings: job id, old schedd and new schedd. The integer code in the reply is read back,
// with a reply too short to hold one giving nullopt, so silence is never taken for a code. The
// tests then compare the places that record a step's schedd: the job's host, the step's machine
// pointer, the step index of both machines and their running counts.
std::optional<int> answerOf(const colltest::HandlerRun& r) {
    if (r.reply.size() < 8) return std::nullopt;
    qwpeers::MemoryReader in(r.reply);
    int v = 0;
    in.stream().decode();
    if (!in.stream().route(v)) return std::nullopt;
    return v;
}

// The fenced mark is changed under the machine's lock; a bool passed as on becomes 1 or 0.
void fence(cmMachine* m, int on) {
    m->lockMachine("fence");
    m->setScheddFenced(on);
    m->unlockMachine("fence");
}

// Asks the machine's own index instead of the step's pointer, so the two can be checked against
// each other. The lookup hands out a reference, which is released here; afterwards the pointer is
// only compared with null.
bool filedUnder(cmMachine* m, cmStep* s) {
    cmStep* found = m->schedd_steppath.find_r(s);
    if (found) found->rel_ref("filedUnder");
    return found != nullptr;
}

struct SpoolCase {
    const char* name;
    const char* oldHost;  // a world name, or a name no machine has (starts with '!')
    const char* newHost;
    const char* sender;
    bool oldFenced;
    bool newFenced;
    bool knownJob;
    // The expected answer: 1 moved, 2 no such job, 3 the new schedd has no record or is not the
    // sender, 4 the old schedd is not fenced, 5 the new one is.
    int code;
};

class MoveSpool : public ::testing::TestWithParam<SpoolCase> {};

TEST_P(MoveSpool, AnswersItsCodeAndMovesOnlyWhenAllowed) {
    const SpoolCase& c = GetParam();
    CollectorWorld w;
    // One idle and one running step: both must move, but only the running one shows in the
    // schedds' counts.
    std::vector<cmStep*> steps = w.scheddSteps({0, Step::RUNNING});
    cmMachine* old = w.schedd();
    cmMachine* taker = w.machine("schedd2");
    taker->setFlag(cmMachine::SCHEDD_UP | cmMachine::CONNECTED);
    fence(old, c.oldFenced);
    fence(taker, c.newFenced);
    const std::string jobId = c.knownJob ? steps[0]->job()->name().str() : std::string("x.99");
    // Turns "!nosuchschedd" into the literal "nosuchschedd" and looks any other name up in the
    // world.
    auto host = [&](const char* n) { return n[0] == '!' ? std::string(n + 1) : w.name(n); };
    // Read before the request, as the base for the comparison after it.
    const int oldRunning = old->scheduled_jobs.getReal();
    auto r =
        w.run(w.machine(c.sender), AllCommands::MoveSpoolJobs,
              frame(xdrString(jobId) + xdrString(host(c.oldHost)) + xdrString(host(c.newHost))));
    ASSERT_EQ(answerOf(r), c.code);

    const bool moved = c.code == 1;
    EXPECT_EQ(steps[0]->job()->scheddHost().str(), moved ? taker->name().str() : old->name().str());
    for (cmStep* s : steps) {
        EXPECT_EQ(s->scheddMachine, moved ? taker : old) << s->id().str();
        EXPECT_EQ(filedUnder(taker, s), moved);
        // Together with the line above: a step is filed under exactly one of the two schedds,
        // never both or neither.
        EXPECT_EQ(filedUnder(old, s), !moved);
    }
    EXPECT_EQ(steps[0]->state(), Step::STATE_IDLE);
    EXPECT_EQ(steps[1]->state(), Step::RUNNING);
    // The running step counts against the schedd it belongs to.
    EXPECT_EQ(old->scheduled_jobs.getReal(), moved ? oldRunning - 1 : oldRunning);
    // Two steps move but only one is running, so the old count drops by 1 and the taker's goes
    // from 0 to 1.
    EXPECT_EQ(taker->scheduled_jobs.getReal(), moved ? 1 : 0);
    fence(old, 0);
}

// Every other row differs from "Moved" in a single input, so its code can be put down to that
// input.
INSTANTIATE_TEST_SUITE_P(
    Cases, MoveSpool,
    ::testing::Values(
        SpoolCase{"Moved", "schedd", "schedd2", "schedd2", true, false, true, 1},
        SpoolCase{"OldScheddWithoutARecord", "!nosuchschedd", "schedd2", "schedd2", true, false,
                  true, 1},
        SpoolCase{"OldScheddNotFenced", "schedd", "schedd2", "schedd2", false, false, true, 4},
        SpoolCase{"NewScheddWithoutARecord", "schedd", "!nosuchschedd", "schedd2", true, false,
                  true, 3},
        SpoolCase{"SenderIsNotTheNewSchedd", "schedd", "schedd2", "node01", true, false, true, 3},
        SpoolCase{"NewScheddFenced", "schedd", "schedd2", "schedd2", true, true, true, 5},
        SpoolCase{"NoSuchJob", "schedd", "schedd2", "schedd2", true, false, false, 2}),
    [](const auto& info) { return std::string(info.param.name); });

// A terminated step does not hold up the move: the answer is still 1, and afterwards steps of one
// job point to different schedds.
TEST(MoveSpool, StepsTheIndexNoLongerKnowsStayBehindAndTheOthersMove) {
    CollectorWorld w;
    std::vector<cmStep*> steps = w.scheddSteps({0, Step::TERMINATED});
    cmMachine* old = w.schedd();
    cmMachine* taker = w.machine("schedd2");
    taker->setFlag(cmMachine::SCHEDD_UP | cmMachine::CONNECTED);
    fence(old, 1);
    const std::string jobId = steps[0]->job()->name().str();
    auto r = w.run(
        taker, AllCommands::MoveSpoolJobs,
        frame(xdrString(jobId) + xdrString(old->name().str()) + xdrString(taker->name().str())));
    ASSERT_EQ(answerOf(r), 1);
    EXPECT_EQ(steps[0]->scheddMachine, taker);
    EXPECT_EQ(steps[1]->scheddMachine, old);
    fence(old, 0);
}

TEST(MoveSpool, AFieldThatCannotBeReadIsNotAnswered) {
    CollectorWorld w;
    std::vector<cmStep*> steps = w.scheddSteps({0});
    cmMachine* taker = w.machine("schedd2");
    const std::string jobId = steps[0]->job()->name().str();
    // Payloads with none, one and two of the three strings. Not even a refusal code comes back,
    // and the step must keep its schedd after each of them.
    for (const std::string& payload :
         {frame(""), frame(xdrString(jobId)), frame(xdrString(jobId) + xdrString("old"))}) {
        auto r = w.run(taker, AllCommands::MoveSpoolJobs, payload);
        EXPECT_TRUE(r.reply.empty());
        EXPECT_EQ(steps[0]->scheddMachine, w.schedd());
    }
}

}  // namespace
