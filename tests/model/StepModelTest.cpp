// The step and job records themselves: states and their history, what a
// schedd's reported state is taken in as, requirement lookup, and who frees
// what when a job goes.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "log/Log.h"
#include "model/Job.h"
#include "peers/SimJobs.h"
#include "trans/Machine.h"

namespace {

// Takes over the default printer's flags and sink while it lives. Both belong to the whole
// process, so two of these must not overlap.
class Captured {
  public:
    explicit Captured(uint64_t flags) : saved_(Printer::defPrinter().debugFlags()) {
        Printer::defPrinter().setDebugFlags(flags);
        // The sink keeps a pointer to this object, and the mutex lets lines arrive from other
        // threads while a test reads them.
        Printer::defPrinter().setSink([this](uint64_t, std::string_view line) {
            std::lock_guard<std::mutex> g(m_);
            lines_.emplace_back(line);
        });
    }
    ~Captured() {
        // The sink goes first, before the members it writes to are destroyed.
        Printer::defPrinter().setSink({});
        Printer::defPrinter().setDebugFlags(saved_);
    }
    // Counts lines, not occurrences: a line that holds the text twice adds 1.
    int count(const std::string& text) {
        std::lock_guard<std::mutex> g(m_);
        int n = 0;
        for (const auto& l : lines_) n += l.find(text) != std::string::npos;
        return n;
    }
    std::vector<std::string> lines() {
        std::lock_guard<std::mutex> g(m_);
        return lines_;
    }

  private:
    uint64_t saved_;
    std::mutex m_;
    std::vector<std::string> lines_;
};

TEST(StepModel, ReportedStatesAreTakenInSettled) {
    struct Case {
        int reported;
        int admitted;
    };
    // Several reported states fold into one: 4 and 5 are taken in as 3, 6 as 10, and 15 as 0. The
    // answer -1 stands for a value that is not taken in, be it within the range, such as 9, or
    // outside it, such as 1000.
    const Case cases[] = {
        {0, 0},   {1, 2},   {2, 2},   {3, 3},   {4, 3},   {5, 3},   {6, 10},  {7, 7},     {8, 8},
        {9, -1},  {10, 10}, {11, -1}, {12, 12}, {13, 13}, {14, 14}, {15, 0},  {16, -1},   {17, -1},
        {18, -1}, {19, -1}, {20, 20}, {21, 21}, {22, 22}, {23, -1}, {-1, -1}, {1000, -1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Step::admittedState(c.reported), c.admitted) << "reported " << c.reported;
    }
}

TEST(StepModel, StateChangeKeepsHistoryAndLogsOnce) {
    Captured log(1);
    Step s;
    s.setId("h.1.0");
    s.state(Step::RUNNING);
    EXPECT_EQ(s.state(), Step::RUNNING);
    EXPECT_EQ(s.previousState(), Step::STATE_IDLE);
    EXPECT_EQ(s.queryState(), Step::RUNNING);
    // The line names three states: the previous one, the current one and the new one. A new step
    // starts with Idle as both of the first two.
    EXPECT_EQ(log.count("QW: Step h.1.0: state change Idle(old)->Idle(cur)->Running(new)"), 1);

    s.state(Step::RUNNING);  // the same state: nothing
    EXPECT_EQ(log.count("state change"), 1);
    EXPECT_EQ(s.previousState(), Step::STATE_IDLE);

    // Forcing skips the check for an unchanged state, so the current state moves into the history
    // and the previous state becomes Running too.
    s.forceState(Step::RUNNING);  // forced: logged and recorded
    EXPECT_EQ(log.count("state change Idle(old)->Running(cur)->Running(new)"), 1);
    EXPECT_EQ(s.previousState(), Step::RUNNING);

    // The state for queries is kept apart: setting it leaves the step's own state at Running,
    // while setting the own state, as above, sets both.
    s.stateForQuery(Step::COMPLETED);
    EXPECT_EQ(s.state(), Step::RUNNING);
    EXPECT_EQ(s.queryState(), Step::COMPLETED);
    EXPECT_EQ(log.count("QW: Step h.1.0: Completed from Schedd"), 1);
}

TEST(StepModel, ResourceRequirementIsFoundWhateverTheCase) {
    Task t;
    auto* cpus = new QwResourceReq("ConsumableCpus", 4);
    // The amount 4 given at construction belongs to level 0, and this sets 8 for level 1. Level 5
    // is never set, so the requirement is still found there, with amount 0.
    cpus->setAmount(1, 8);
    t.addResourceReq(new QwResourceReq("ConsumableMemory", 1024));
    t.addResourceReq(cpus);
    struct Case {
        const char* name;
        int mpl;
        bool found;
        int64_t amount;
    };
    const Case cases[] = {
        {"ConsumableCpus", 0, true, 4},      {"consumablecpus", 1, true, 8},
        {"CONSUMABLEMEMORY", 0, true, 1024}, {"ConsumableCpus", 5, true, 0},
        {"ConsumableDisk", 0, false, 0},     {"", 0, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QwResourceReq* r = t.getResourceReq(c.name, c.mpl);
        ASSERT_EQ(r != nullptr, c.found);
        if (!r) continue;
        // The lookup also switches the requirement to the level asked for, so amount() answers for
        // that level until the next lookup.
        EXPECT_EQ(r->mpl_id(), c.mpl);
        EXPECT_EQ(r->amount(), c.amount);
    }
}

// A job that goes takes the steps nobody holds with it; a step somebody
// holds stays, without its job.
TEST(StepModel, DestroyedJobFreesOnlyUnheldSteps) {
    qwpeers::SimJob spec;
    spec.steps.resize(3);
    Job* job = qwpeers::buildJob(spec);
    Step* held = job->findStep(spec.stepId(1).c_str());
    ASSERT_NE(held, nullptr);
    // The reference must be taken before the job is deleted, or this step would go with the other
    // two and the pointer would dangle.
    held->get_ref("test");
    delete job;
    EXPECT_EQ(held->job(), nullptr);
    EXPECT_EQ(held->id(), spec.stepId(1));
    held->rel_ref("test");  // deletes it: the sanitizers see any double free or leak
}

TEST(StepModel, LastReleaseLogsTheIdAfterTheDelete) {
    Captured log(0x200000000ULL);
    auto* s = new Step;
    s->setId("h.9.0");
    EXPECT_EQ(s->get_ref("holder"), 1);
    // This release brings the count to 0 and deletes the step, so s must not be used afterwards. A
    // null label is allowed and is logged as NULL.
    EXPECT_EQ(s->rel_ref(nullptr), 0);
    EXPECT_EQ(log.count("+REF(STEP): h.9.0: count incremented to 1, label holder."), 1);
    EXPECT_EQ(log.count("-REF(STEP): h.9.0: count decremented to 0, label NULL."), 1);
}

TEST(StepModel, StepVariablesByName) {
    Step s;
    s.setId("h.1.3");
    s.setName("Analyse");
    s.setNumber(3);
    s.setPrio(70);
    s.stepVars().setClassName("long");
    s.stepVars().setGroupName("phys");
    s.addAttribute("custom", Element::allocate_int(5));
    struct Case {
        const char* name;
        const char* text;  // null: no such variable
    };
    const Case cases[] = {
        {"stepname", "Analyse"}, {"STEPID", "h.1.3"}, {"StepNumber", "3"}, {"class", "long"},
        {"Group", "phys"},       {"userprio", "70"},  {"custom", "5"},     {"Nothing", nullptr},
    };
    // Names match in any case, and an attribute added by the caller is found like a built-in
    // variable. Each element fetched is handed back with deallocate().
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Element* e = s.fetch(c.name);
        ASSERT_EQ(e != nullptr, c.text != nullptr);
        if (!e) continue;
        string text;
        EXPECT_EQ(e->to_string(text), c.text);
        e->deallocate();
    }
}

TEST(StepModel, MachineOfAUsageIsFoundOnceKnown) {
    // The usage holds only a name at first. The machine is looked up when asked for, so the name
    // must be one that no other test in this process has made known.
    NodeMachineUsage u;
    u.setMachineName("stepmodel-late-node");
    EXPECT_EQ(u.machine(), nullptr);
    Machine* m = Machine::get_machine("stepmodel-late-node");
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(u.machine(), m);
    EXPECT_EQ(u.machineName(), "stepmodel-late-node");
    m->rel_ref("test");
}

TEST(StepModel, RestoredToIdleLeavesNoMachine) {
    Machine* a = Machine::get_machine("stepmodel-a");
    Machine* b = Machine::get_machine("stepmodel-b");
    Step s;
    auto* n0 = new Node;
    auto* n1 = new Node;
    s.addNode(n0);
    s.addNode(n1);
    n0->addMachine(a, 1);
    n0->addMachine(b, 1);
    n1->addMachine(a, 2);
    // Machine a is on both nodes but is listed once, at its first place.
    EXPECT_EQ(s.machineList(), (std::vector<Machine*>{a, b}));
    s.setWallClockUsed(60);
    // The argument decides only about the wall clock: false keeps the 60 seconds, true sets them
    // to 0. The machines leave every node either way.
    s.restoreStepToIdle(false);
    EXPECT_EQ(n0->machineCount(), 0);
    EXPECT_EQ(n1->machineCount(), 0);
    EXPECT_TRUE(s.machineList().empty());
    EXPECT_EQ(s.wallClockUsed(), 60);
    s.restoreStepToIdle(true);
    EXPECT_EQ(s.wallClockUsed(), 0);
    a->rel_ref("test");
    b->rel_ref("test");
}

}  // namespace
