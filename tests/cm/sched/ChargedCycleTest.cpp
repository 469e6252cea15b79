// Whole backfill cycles with the kept charges (cm/timeline/StepCharge.h)
// against the same cycles moving every holder through the ledger: seeded
// random clusters (machines of four starters partly busy with running steps
// of spread ends, waiting steps of one to a few tasks, some wide enough to
// wait as top dogs, MAX_TOP_DOGS 3), the real placement, two cycles each.
// Which steps start and where, the top dogs found and when they will start,
// and every waiting step's messages are the same both ways. The steps a
// full cluster refuses at its limits are decided alike at once (under the
// step's lock alone) and by the whole decision.
#include <gtest/gtest.h>
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "cm/daemon/cm.h"
#include "cm/records/ClassRec.h"
#include "cm/records/cmMachine.h"
#include "cm/records/cmStep.h"
#include "cm/sched/Hard.h"
#include "cm/sched/StepDecision.h"
#include "cm/support/FiledSteps.h"
#include "cm/timeline/StepCharge.h"
#include "log/Log.h"
#include "model/Node.h"
#include "model/NodeMachineUsage.h"
#include "model/StepVars.h"
#include "thread/Clock.h"
#include "trans/Machine.h"
#include "trans/MachineQueue.h"
#include "trans/QueueCapture.h"

namespace {

// A daemon with its machines on the server path, running steps filed and
// charged, waiting steps in the global wait queue.
class RandomCycleCluster {
  public:
    explicit RandomCycleCluster(uint32_t seed) {
        std::mt19937 rnd(seed);
        auto pick = [&](int n) { return static_cast<int>(rnd() % static_cast<uint32_t>(n)); };
        cls_ = new ClassRec("cc");
        cls_->max_top_dogs = 10;
        daemon_.scheduler = &hard_;
        capture_ = std::make_shared<QueueCapture>();
        capture_->setScript([](const CapturedTransaction&) {
            return QueueCapture::Reply{false, QueueCapture::ack(1)};
        });
        MachineQueue::setCapture(capture_);
        schedd_ = new cmMachine;
        schedd_->get_ref("test");
        schedd_->setName(string::format("cc-schedd-%u", seed));
        schedd_->max_jobs_scheduled = 10000;
        const int machines = 12 + pick(8);
        for (int i = 0; i < machines; ++i) {
            auto* m = new cmMachine;
            m->get_ref("test");
            m->setName(string::format("cc%u-%02d", seed, i));
            m->ensureRunpolicy();
            m->max_starters = 4;
            m->max_dstg_starters = 0;
            m->machprio = static_cast<float>(pick(50));
            m->set_swap_space(1 << 20);
            m->get_runclass(cls_)->max = 4;
            daemon_.serverpath.enqueue(m, m);
            m->setFlag(cmMachine::ON_SERVERPATH);
            machines_.push_back(m);
        }
        cls_->get_ref("test");  // the index's reference goes at the end
        daemon_.classpath.enqueue(cls_, cls_->name);
        const int64_t now = Clock::now();
        int sequence = 0;
        const int running = machines * 3 + pick(machines);
        for (int i = 0; i < running; ++i) {
            cmStep* s = newStep(string::format("run.%d.0", i), ++sequence);
            const int64_t started = now - pick(600);
            const int64_t end = now + 60 + 30 * pick(100);
            s->stepVars().setWallClockLimits(end - started, end - started);
            s->setDispatchTime(started);
            cmtest::runOn(s, machines_[static_cast<size_t>(pick(machines))]);
        }
        const int waiting = 30 + pick(30);
        for (int i = 0; i < waiting; ++i) {
            cmStep* s = newStep(string::format("wait.%d.0", i), ++sequence);
            s->stepVars().setWallClockLimits(120 + 60 * pick(60), 120 + 60 * pick(60));
            s->setQSysprio(pick(5) == 0 ? 2000 + pick(100) : pick(1000));
            auto* n = new Node;
            const int wide = pick(6) == 0 ? machines / 2 + pick(machines / 2) : 1 + pick(2);
            n->setInstances(wide, wide);
            n->setInitiatorCount(1 + pick(2));
            n->setTaskCount(wide);
            s->addNode(n);
            waiting_.push_back(s);
        }
        cmtest::fileAsAdmitted(daemon_, *schedd_, steps_, "test");
    }
    ~RandomCycleCluster() {
        schedd_->queue(QueueKind::Schedd).waitIdle(600000);
        cmtest::endThroughQueues(daemon_, steps_, "test");
        for (cmStep* s : steps_) {
            s->classRec = nullptr;
            s->rel_ref("test");
        }
        schedd_->rel_ref("test");
        MachineQueue::setCapture(nullptr);
        for (cmMachine* m : machines_) daemon_.serverpath.dequeue(m);
        for (cmMachine* m : machines_) m->rel_ref("test");
        daemon_.scheduler = nullptr;
        daemon_.classpath.dequeue(cls_->name);
        delete cls_;
    }

    void cycle() { hard_.do_dispatching(); }

    // Each waiting step: its state, its machines, when it will start, why it
    // waits.
    std::string outcome() {
        std::ostringstream out;
        for (cmStep* s : waiting_) {
            out << s->id().c_str() << " " << Step::stateName(s->state()) << " start "
                << s->estimatedStartTime() << " considered " << s->consideredAt() << " on";
            for (int i = 0; i < s->nodeCount(); ++i)
                for (int j = 0; s->node(i) && j < s->node(i)->machineCount(); ++j)
                    if (Machine* m = s->node(i)->machine(j)) out << " " << m->name().c_str();
            out << "\n  " << s->getMessages().c_str() << "\n";
        }
        return out.str();
    }

  private:
    cmStep* newStep(const string& id, int sequence) {
        auto* s = new cmStep;
        s->get_ref("test");
        s->setId(id);
        s->classRec = cls_;
        s->stepVars().setClassName(string("cc"));
        s->sequence = static_cast<uint32_t>(sequence);
        schedd_->get_ref("test");  // the step releases it
        s->scheddMachine = schedd_;
        steps_.push_back(s);
        return s;
    }

    Clock::ManualScope clock_;
    cm daemon_;
    Hard hard_;
    ClassRec* cls_ = nullptr;
    std::shared_ptr<QueueCapture> capture_;
    cmMachine* schedd_ = nullptr;
    std::vector<cmMachine*> machines_;
    std::vector<cmStep*> steps_;
    std::vector<cmStep*> waiting_;
};

// Two cycles over a fresh cluster of the seed; the outcome after each and
// the top dogs' and the refusals' lines of the log.
std::string twoCycles(uint32_t seed, bool charges, bool refusalAtOnce = true) {
    StepCharge::setEnabled(charges);
    StepDecision::setRefusalAtOnce(refusalAtOnce);
    std::string dogs;
    Printer& p = Printer::defPrinter();
    p.setSink([&](uint64_t, std::string_view line) {
        if (line.find("TopDog = ") != std::string_view::npos ||
            line.find("skipped ") != std::string_view::npos)
            dogs += std::string(line);
    });
    p.disablePrint();
    std::string out;
    {
#if defined(__SANITIZE_ADDRESS__)
        // The fixture tears a whole central manager down, which the daemon
        // never does: the steps its last cycle started stay held by their
        // start's records, and that cycle's top dogs by the timeline. What
        // the cluster allocates is not counted as the daemon's leaks.
        __lsan::ScopedDisabler notCounted;
#endif
        RandomCycleCluster c(seed);
        c.cycle();
        out += c.outcome() + "--\n";
        // The second cycle at a later instant: what it considers shows.
        Clock::advance(5000);
        c.cycle();
        out += c.outcome();
    }
    p.enablePrint();
    p.setSink({});
    StepCharge::setEnabled(true);
    StepDecision::setRefusalAtOnce(true);
    return out + dogs;
}

TEST(ChargedCycle, CyclesDecideAsWhenEveryHolderMovesThroughTheLedger) {
    StepDecision::Settings settings;
    settings.maxTopDogs = 3;
    StepDecision::override_ = &settings;
    int dogs = 0, started = 0;
    for (uint32_t seed = 1; seed <= 8; ++seed) {
        const std::string old = twoCycles(seed, false);
        const std::string kept = twoCycles(seed, true);
        ASSERT_EQ(old, kept) << "seed " << seed;
        for (size_t at = kept.find("TopDog = "); at != std::string::npos;
             at = kept.find("TopDog = ", at + 1))
            ++dogs;
        for (size_t at = kept.find(" Pending "); at != std::string::npos;
             at = kept.find(" Pending ", at + 1))
            ++started;
    }
    StepDecision::override_ = nullptr;
    // The shapes make top dogs and start steps, not only refusals.
    EXPECT_GT(dogs, 8);
    EXPECT_GT(started, 20);
}

// A step refused at the cluster's limits (no free initiator, the top dogs
// all made) gets the same marks, message, considered time and count at once
// as through the whole decision.
TEST(ChargedCycle, RefusalsAtTheLimitsAtOnceAsByTheWholeDecision) {
    StepDecision::Settings settings;
    settings.maxTopDogs = 3;
    StepDecision::override_ = &settings;
    int refusals = 0;
    for (uint32_t seed = 1; seed <= 8; ++seed) {
        const std::string whole = twoCycles(seed, true, false);
        const std::string atOnce = twoCycles(seed, true, true);
        ASSERT_EQ(whole, atOnce) << "seed " << seed;
        for (size_t at = atOnce.find("skipped "); at != std::string::npos;
             at = atOnce.find("skipped ", at + 1))
            ++refusals;
    }
    StepDecision::override_ = nullptr;
    // The shapes fill their clusters: some cycles refuse steps at the limits.
    EXPECT_GT(refusals, 0);
}

}  // namespace
