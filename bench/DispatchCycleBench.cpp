// One backfill dispatch cycle over a synthetic cluster: the resource
// initialisation over every machine, then the walk of the global wait queue
// with the decision and placement of every idle step. Each step asks for one
// task on one machine of its class; every machine has four starters. The
// shapes: 10,000 steps on 1,000 machines, ten times the steps, ten times the
// machines. A cycle should stay well under a second for the first shape and
// grow no faster than linearly with either count.
//
// The machines are not marked as on the server path, so a step that fits is
// placed and then given back: no machine fills. BM_DispatchCycleFullCluster
// starts from machines whose starters are all in use, so that every step
// is refused by every machine and collects one reason per machine.
#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "cm/ClassRec.h"
#include "cm/Hard.h"
#include "cm/cm.h"
#include "cm/cmMachine.h"
#include "cm/cmStep.h"
#include "log/Log.h"
#include "model/Node.h"
#include "model/QwRunpolicy.h"
#include "model/StepVars.h"
#include "thread/Clock.h"
#include "util/BTreeManager.h"

namespace {

// A daemon with its machines on the server path and its idle steps in the
// global wait queue, built once per shape.
class Cluster {
  public:
    Cluster(int steps, int machines, bool full = false) {
        cls_ = new ClassRec("bench");
        cls_->num_node_avail.setReal(1 << 30);
        cls_->num_init_avail.setReal(1 << 30);
        daemon_.scheduler = &hard_;
        for (int i = 0; i < machines; ++i) {
            auto* m = new cmMachine;
            m->get_ref("bench");
            m->setName(string::format("bm%06d", i));
            m->ensureRunpolicy();
            m->max_starters = 4;
            m->max_dstg_starters = 4;
            m->machprio = static_cast<float>(i % 97);
            m->set_swap_space(1 << 20);
            m->get_runclass(cls_)->max = 4;
            if (full) m->initiator_usage.setReal(4);
            daemon_.serverpath.enqueue(m, m);
            machines_.push_back(m);
        }
        for (int i = 0; i < steps; ++i) {
            auto* s = new cmStep;
            s->get_ref("bench");
            s->setId(string::format("bench.%d.0", i));
            s->classRec = cls_;
            s->stepVars().setClassName(string("bench"));
            s->stepVars().setWallClockLimits(3600, 3600);
            s->setQSysprio(i % 1000);
            s->sequence = static_cast<uint32_t>(i + 1);
            auto* n = new Node;
            n->setInstances(1, 1);
            n->setInitiatorCount(1);
            n->setTaskCount(1);
            s->addNode(n);
            daemon_.globalwaitpath.enqueue(s, s);
            steps_.push_back(s);
        }
    }
    ~Cluster() {
        for (cmStep* s : steps_) daemon_.globalwaitpath.dequeue(s);
        for (cmStep* s : steps_) {
            s->classRec = nullptr;
            s->rel_ref("bench");
        }
        for (cmMachine* m : machines_) daemon_.serverpath.dequeue(m);
        for (cmMachine* m : machines_) m->rel_ref("bench");
        daemon_.scheduler = nullptr;
        delete cls_;
    }

    void cycle() { hard_.do_dispatching(); }

  private:
    Clock::ManualScope clock_;
    cm daemon_;
    Hard hard_;
    ClassRec* cls_ = nullptr;
    std::vector<cmMachine*> machines_;
    std::vector<cmStep*> steps_;
};

void quiet() {
    Printer::defPrinter().setDebugFlags(0);
    Printer::defPrinter().setSink([](uint64_t, std::string_view) {});
}

// Each iteration decides every step once: a fresh cluster (not timed), then
// one timed cycle, which builds the steps' machine maps, places the steps
// that fit and leaves the others waiting with their reasons.
void runCycles(benchmark::State& state, bool full) {
    quiet();
    const int steps = static_cast<int>(state.range(0));
    const int machines = static_cast<int>(state.range(1));
    for (auto _ : state) {
        state.PauseTiming();
        auto cluster = std::make_unique<Cluster>(steps, machines, full);
        state.ResumeTiming();
        cluster->cycle();
        state.PauseTiming();
        cluster.reset();
        state.ResumeTiming();
    }
    state.counters["steps"] = steps;
    state.counters["machines"] = machines;
}

void BM_DispatchCycle(benchmark::State& state) {
    runCycles(state, false);
}

void BM_DispatchCycleFullCluster(benchmark::State& state) {
    runCycles(state, true);
}

BENCHMARK(BM_DispatchCycle)
    ->Args({10000, 1000})
    ->Args({100000, 1000})
    ->Args({10000, 10000})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

BENCHMARK(BM_DispatchCycleFullCluster)
    ->Args({1000, 1000})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
