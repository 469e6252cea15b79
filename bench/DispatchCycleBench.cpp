// One backfill dispatch cycle over a synthetic cluster: the resource
// initialisation over every machine, then the walk of the global wait queue
// with the decision and placement of every idle step. Each step asks for one
// task on one machine of its class; every machine has four starters. The
// shapes: 10,000 steps on 1,000 machines, ten times the steps, ten times the
// machines. A cycle should stay well under a second for the first shape and
// grow no faster than linearly with either count.
//
// The machines are on the server path as a real cluster's are, so a step
// that fits is started there and takes its starter: four steps per machine
// are placed (4,000 of 10,000 on 1,000 machines; all 10,000 on 10,000) and
// the rest meet a full cluster, each refused by every machine with one reason
// per machine. The counters "placed" and "left" say how many steps went each
// way. BM_DispatchCycleFullCluster starts from
// machines whose starters are all in use, so that every step is refused.
// The third argument, when 1, puts the machines in machine groups as the
// daemon does with every machine a startd reports (all of them alike: one
// group).
//
// BM_DispatchCycleMethods is the first shape with every idle step placed by
// one method: by nodes, blocking, packing, task geometry, coscheduled pairs,
// host lists, and by nodes with every task bound to a CPU (affinity).
//
// BM_DispatchCycleTimeline is the cycle with a future: every machine already
// runs one step (one starter of four), with end times spread over the next
// hour, and every thousandth idle step, of the highest priority, needs a
// hundred whole machines. Those cannot start now: the first ten become top
// dogs (MAX_TOP_DOGS 10), each found by the search over the running steps'
// ends, and every later step is backfilled only where it does not delay
// them. The counter "topdogs" says how many the cycle made.
//
// BM_SteadyCycle is the daemon's steady cycle with the cluster full: 4,000
// running steps on 1,000 machines of four starters and 6,000 waiting, one
// top dog (MAX_TOP_DOGS 1) searched each cycle, the others passed by; the
// cycles follow each other on the same cluster. The third argument, when
// 1, has every kept charge read again before each cycle (as after a new
// configuration); when 2, has every step refused at the limits go through
// the whole decision; 3 both (the cycle as it was before either).
//
// BM_DispatchCycleAdapters is the first shape with machines of four switch
// adapters of 64 windows each, beside the same cycle without adapters: with
// the second argument 1 every idle step asks for a user-space adapter on
// every switch network ("sn_all"), so that each machine's adapters are
// checked for it and each started step takes a window on each adapter.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cm/daemon/cm.h"
#include "cm/records/ClassRec.h"
#include "cm/records/cmJob.h"
#include "cm/records/cmMachine.h"
#include "cm/records/cmStep.h"
#include "cm/sched/Hard.h"
#include "cm/sched/StepDecision.h"
#include "cm/support/FiledSteps.h"
#include "cm/timeline/StepCharge.h"
#include "cm/timeline/TimelineState.h"
#include "log/Log.h"
#include "model/AdapterReq.h"
#include "model/Node.h"
#include "model/QwAdapter.h"
#include "model/QwRunpolicy.h"
#include "model/RSetReq.h"
#include "model/StepVars.h"
#include "thread/Clock.h"
#include "trans/Machine.h"
#include "trans/MachineQueue.h"
#include "trans/QueueCapture.h"
#include "util/BTreeManager.h"

namespace {

// A daemon with its machines on the server path and its idle steps in the
// global wait queue, built once per shape.
class Cluster {
  public:
    // running: steps already running, one on each of the first machines;
    // wide: every that many-th idle step needs a hundred whole machines (0:
    // none).
    // How the idle steps ask for their machines (the methods' case).
    enum Method { BY_NODES, BLOCKING, PACKING, TASK_GEOMETRY, COSCHEDULED, HOST_LIST, AFFINITY };

    // adapters: every machine has four switch adapters of 64 windows, and
    // every idle step asks for a window on each.
    Cluster(int steps, int machines, bool full, bool grouped, int running = 0, int wide = 0,
            Method method = BY_NODES, bool adapters = false) {
        cls_ = new ClassRec("bench");
        cls_->num_node_avail.setReal(1 << 30);
        cls_->num_init_avail.setReal(1 << 30);
        cls_->max_top_dogs = 10;
        daemon_.scheduler = &hard_;
        // The job-start orders go to one schedd through a captured queue: none
        // is delivered before the cycle ends, so the delivery thread takes no
        // step lock while the cycle runs.
        capture_ = std::make_shared<QueueCapture>();
        capture_->setScript([this](const CapturedTransaction&) {
            while (!cycleDone_.load()) cycleDone_.wait(false);
            return QueueCapture::Reply{false, QueueCapture::ack(1)};
        });
        MachineQueue::setCapture(capture_);
        schedd_ = new cmMachine;
        schedd_->get_ref("bench");
        schedd_->setName(string("bench-schedd"));
        schedd_->max_jobs_scheduled = steps + running;
        addMachines(machines, full, grouped, method, adapters);
        addRunningSteps(running, steps, machines);
        addIdleSteps(steps, machines, wide, method, adapters);
        // Filed as the admission files new steps.
        cmtest::fileAsAdmitted(daemon_, *schedd_, steps_, "bench");
    }
    ~Cluster() {
        cycleDone_.store(true);
        cycleDone_.notify_all();
        schedd_->queue(QueueKind::Schedd).waitIdle(600000);
        // Every step leaves every index through the queues.
        cmtest::endThroughQueues(daemon_, steps_, "bench");
        for (cmJob* j : jobs_) {
            for (cmStep* s : steps_)
                if (s->job() == j) j->removeStep(s);
            j->rel_ref("bench");
        }
        for (cmStep* s : steps_) {
            s->classRec = nullptr;
            s->rel_ref("bench");
        }
        schedd_->rel_ref("bench");
        MachineQueue::setCapture(nullptr);
        for (cmMachine* m : machines_) daemon_.serverpath.dequeue(m);
        for (cmMachine* m : machines_) m->rel_ref("bench");
        for (const string& name : named_) Machine::remove_machine(name.c_str());
        daemon_.scheduler = nullptr;
        if (filed_) daemon_.classpath.dequeue(cls_->name);
        delete cls_;
    }

    void cycle() { hard_.do_dispatching(); }

    // As a daemon's machines without data-staging starters, and its class
    // filed in the class index, which each cycle starts from nothing (its
    // count of top dogs too).
    void asTheDaemonHasThem() {
        for (cmMachine* m : machines_) m->max_dstg_starters = 0;
        cls_->get_ref("bench");  // the index's reference goes at the end
        daemon_.classpath.enqueue(cls_, cls_->name);
        filed_ = true;
    }

    // The top dogs the last cycle made (kept for the next one).
    int topDogs() { return daemon_.top_dogs.size(); }

    // Steps the cycle started (Pending) and steps it left Idle.
    std::pair<int, int> outcome() const {
        int placed = 0, left = 0;
        for (const cmStep* s : steps_) {
            if (s->id().find("run.") == 0) continue;
            if (s->state() == Step::PENDING || s->state() == Step::STARTING)
                ++placed;
            else if (s->state() == Step::STATE_IDLE)
                ++left;
        }
        return {placed, left};
    }

  private:
    // The steps of the constructor: the machines on the server path (and in
    // their groups when grouped), the running steps, one on each of the
    // first machines, and the idle ones.
    void addMachines(int machines, bool full, bool grouped, Method method, bool adapters) {
        for (int i = 0; i < machines; ++i) {
            // A host list finds its machines by name: then they are in the
            // index of names, and the reference get_machine gives is the
            // cluster's.
            const string name = string::format("bm%06d", i);
            cmMachine* m = nullptr;
            if (method == HOST_LIST) {
                m = dynamic_cast<cmMachine*>(Machine::get_machine(name.c_str()));
                named_.push_back(name);
            } else {
                m = new cmMachine;
                m->get_ref("bench");
                m->setName(name);
            }
            m->ensureRunpolicy();
            m->max_starters = 4;
            m->max_dstg_starters = 4;
            m->machprio = static_cast<float>(i % 97);
            m->set_swap_space(1 << 20);
            m->get_runclass(cls_)->max = 4;
            if (full) m->initiator_usage.setReal(4);
            if (method == AFFINITY) {
                // Four CPUs in cores of two, bound by ConsumableCpus.
                ProcessorTopology t;
                for (int c = 0; c < 4; ++c) t.cpus.set(c);
                for (int c = 0; c < 4; c += 2) {
                    BitArray core;
                    core.set(c);
                    core.set(c + 1);
                    t.cores.push_back(core);
                }
                m->setProcessorTopology(t);
                m->set_rset_support_type(RSetReq::RSET_CPUS);
                m->setConsumableCpusEnabled(true);
                m->setFlag(cmMachine::STARTD_SEEN);
            }
            if (adapters) {
                for (int a = 0; a < 4; ++a)
                    m->adapters().append(new QwSwitchAdapter(string::format("sw%d", a),
                                                             static_cast<uint64_t>(a + 1), 64));
                m->setFlag(cmMachine::STARTD_SEEN);
            }
            daemon_.serverpath.enqueue(m, m);
            m->setFlag(cmMachine::ON_SERVERPATH);
            machines_.push_back(m);
            if (grouped) hard_.groupMachine(m);
        }
    }
    void addRunningSteps(int running, int steps, int machines) {
        const int64_t now = Clock::now();
        for (int i = 0; i < running; ++i) {
            auto* s = new cmStep;
            s->get_ref("bench");
            s->setId(string::format("run.%d.0", i));
            s->classRec = cls_;
            s->stepVars().setClassName(string("bench"));
            // Started over the last ten minutes, ending over the next hour.
            const int64_t started = now - (i * 7919) % 600;
            const int64_t end = now + 60 + (i * 104729) % 3600;
            s->stepVars().setWallClockLimits(end - started, end - started);
            s->setDispatchTime(started);
            s->sequence = static_cast<uint32_t>(steps + i + 1);
            cmtest::runOn(s, machines_[static_cast<size_t>(i % machines)]);
            schedd_->get_ref("bench");
            s->scheddMachine = schedd_;
            steps_.push_back(s);
        }
    }
    void addIdleSteps(int steps, int machines, int wide, Method method, bool adapters) {
        for (int i = 0; i < steps; ++i) {
            const bool isWide = wide > 0 && i % wide == 0;
            auto* s = new cmStep;
            s->get_ref("bench");
            s->setId(string::format("bench.%d.0", i));
            s->classRec = cls_;
            s->stepVars().setClassName(string("bench"));
            s->stepVars().setWallClockLimits(3600, 3600);
            s->setQSysprio(isWide ? 2000 : i % 1000);
            s->sequence = static_cast<uint32_t>(i + 1);
            auto* n = new Node;
            if (isWide) {
                n->setInstances(100, 100);
                n->setInitiatorCount(4);
                n->setTaskCount(400);
            } else if (method == BLOCKING || method == PACKING) {
                // Four tasks: blocks of two, or packed.
                n->setInstances(4, 4);
                n->setInitiatorCount(1);
                n->setTaskCount(4);
                s->setBlocking(method == BLOCKING ? 2 : 1);
            } else {
                n->setInstances(1, 1);
                n->setInitiatorCount(1);
                n->setTaskCount(1);
            }
            s->addNode(n);
            if (adapters) {
                auto* req = new AdapterReq;
                req->setName(string("sn_all"));
                req->setCommMode(AdapterReq::USER_SPACE);
                s->addAdapterReq(req);
            }
            if (method == TASK_GEOMETRY && !isWide) {
                // Sets of two tasks and of one, each on a machine of its own.
                n->setInitiatorCount(2);
                n->setTaskCount(2);
                auto* second = new Node;
                second->setInstances(1, 1);
                second->setInitiatorCount(1);
                second->setTaskCount(1);
                s->addNode(second);
                s->setTaskGeometry(string("{(0,1) (2)}"));
                s->tgOrdering.insert(0);
                s->tgOrdering.insert(1);
            }
            if (method == AFFINITY && !isWide) {
                // Its one task bound to a CPU of its own.
                s->stepVars().rsetReq().setRSetType(RSetReq::RSET_CPUS);
                s->stepVars().rsetReq().setCpusPerTask(1);
            }
            if (method == HOST_LIST && !isWide) {
                // One task on a named machine, the steps spread over all.
                s->stepVars().hostList().insert(string::format("bm%06d", i % machines));
            }
            if (method == COSCHEDULED && !isWide) {
                // Pairs of one-task steps of one job, placed as one set.
                if (i % 2 == 0) {
                    jobs_.push_back(new cmJob);
                    jobs_.back()->get_ref("bench");
                }
                s->stepVars().setFlags(s->stepVars().flags() | StepVars::COSCHEDULED);
                jobs_.back()->addStep(s);
            }
            schedd_->get_ref("bench");  // the step releases it
            s->scheddMachine = schedd_;
            steps_.push_back(s);
        }
    }

    Clock::ManualScope clock_;
    cm daemon_;
    Hard hard_;
    ClassRec* cls_ = nullptr;
    bool filed_ = false;
    std::shared_ptr<QueueCapture> capture_;
    std::atomic<bool> cycleDone_{false};
    cmMachine* schedd_ = nullptr;
    std::vector<cmMachine*> machines_;
    std::vector<string> named_;
    std::vector<cmStep*> steps_;
    std::vector<cmJob*> jobs_;
};

// The teardown ends every step, each with its state line: noise among the
// figures. Whatever else is logged meanwhile still reaches standard error.
class QuietTeardown {
  public:
    QuietTeardown() {
        Printer& p = Printer::defPrinter();
        p.setSink([](uint64_t, std::string_view line) {
            if (line.find(": state change ") != std::string_view::npos) return;
            fwrite(line.data(), 1, line.size(), stderr);
            if (line.empty() || line.back() != '\n') fputc('\n', stderr);
        });
        p.disablePrint();
    }
    ~QuietTeardown() {
        Printer& p = Printer::defPrinter();
        p.enablePrint();
        p.setSink({});
    }
    QuietTeardown(const QuietTeardown&) = delete;
    QuietTeardown& operator=(const QuietTeardown&) = delete;
};

// Each iteration decides every step once: a fresh cluster (not timed), then
// one timed cycle, which builds the steps' machine maps, places the steps
// that fit and leaves the others waiting with their reasons.
void runCycles(benchmark::State& state, bool full) {
    const int steps = static_cast<int>(state.range(0));
    const int machines = static_cast<int>(state.range(1));
    const bool grouped = state.range(2) != 0;
    std::pair<int, int> outcome{0, 0};
    for (auto _ : state) {
        state.PauseTiming();
        auto cluster = std::make_unique<Cluster>(steps, machines, full, grouped);
        state.ResumeTiming();
        cluster->cycle();
        state.PauseTiming();
        outcome = cluster->outcome();
        {
            QuietTeardown quiet;
            cluster.reset();
        }
        state.ResumeTiming();
    }
    state.counters["steps"] = steps;
    state.counters["machines"] = machines;
    state.counters["placed"] = outcome.first;
    state.counters["left"] = outcome.second;
}

// Each iteration: a fresh cluster whose machines run a step each, then one
// timed cycle with MAX_TOP_DOGS 10.
void BM_DispatchCycleTimeline(benchmark::State& state) {
    const int steps = static_cast<int>(state.range(0));
    const int machines = static_cast<int>(state.range(1));
    StepDecision::Settings settings;
    settings.maxTopDogs = 10;
    StepDecision::override_ = &settings;
    std::pair<int, int> outcome{0, 0};
    int dogs = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::unique_ptr<Cluster> cluster;
        {
            QuietTeardown quiet;
            cluster = std::make_unique<Cluster>(steps, machines, false, false, machines, 1000);
        }
        state.ResumeTiming();
        cluster->cycle();
        state.PauseTiming();
        outcome = cluster->outcome();
        dogs = cluster->topDogs();
        {
            QuietTeardown quiet;
            cluster.reset();
        }
        state.ResumeTiming();
    }
    StepDecision::override_ = nullptr;
    state.counters["steps"] = steps;
    state.counters["machines"] = machines;
    state.counters["placed"] = outcome.first;
    state.counters["left"] = outcome.second;
    state.counters["topdogs"] = dogs;
}

// The steady cycle of a full cluster: every starter of 1,000 machines runs
// a one-task step (4,000, ending over the next hour) and 6,000 one-task
// steps wait, MAX_TOP_DOGS 1. Each cycle searches the one top dog's start
// over the running steps' ends and passes the others by; the first cycle is
// not timed, every later one is, on the same cluster. The machines have no
// data-staging starters and the class is filed, as a daemon's are.
void BM_SteadyCycle(benchmark::State& state) {
    const int waiting = static_cast<int>(state.range(0));
    const int machines = static_cast<int>(state.range(1));
    const bool forget = (state.range(2) & 1) != 0;
    StepDecision::setRefusalAtOnce((state.range(2) & 2) == 0);
    StepDecision::Settings settings;
    settings.maxTopDogs = 1;
    StepDecision::override_ = &settings;
    std::unique_ptr<Cluster> cluster;
    {
        QuietTeardown quiet;
        cluster = std::make_unique<Cluster>(waiting, machines, false, false, machines * 4, 0);
        cluster->asTheDaemonHasThem();
        cluster->cycle();
    }
    Printer::defPrinter().disablePrint();
    for (auto _ : state) {
        if (forget) StepCharge::forgetAll();
        cluster->cycle();
    }
    Printer::defPrinter().enablePrint();
    StepDecision::setRefusalAtOnce(true);
    const std::pair<int, int> outcome = cluster->outcome();
    const int dogs = cluster->topDogs();
    {
        QuietTeardown quiet;
        cluster.reset();
    }
    StepDecision::override_ = nullptr;
    state.counters["waiting"] = waiting;
    state.counters["machines"] = machines;
    state.counters["placed"] = outcome.first;
    state.counters["left"] = outcome.second;
    state.counters["topdogs"] = dogs;
}

// One timed cycle per iteration over a fresh cluster that make builds (not
// timed, quietly); answers the last cycle's outcome.
template <class Make>
std::pair<int, int> timedCycles(benchmark::State& state, Make make) {
    std::pair<int, int> outcome{0, 0};
    for (auto _ : state) {
        state.PauseTiming();
        std::unique_ptr<Cluster> cluster;
        {
            QuietTeardown quiet;
            cluster = make();
        }
        state.ResumeTiming();
        cluster->cycle();
        state.PauseTiming();
        outcome = cluster->outcome();
        {
            QuietTeardown quiet;
            cluster.reset();
        }
        state.ResumeTiming();
    }
    return outcome;
}

void outcomeCounters(benchmark::State& state, int steps, int machines,
                     std::pair<int, int> outcome) {
    state.counters["steps"] = steps;
    state.counters["machines"] = machines;
    state.counters["placed"] = outcome.first;
    state.counters["left"] = outcome.second;
}

// Each iteration: a fresh cluster whose idle steps all ask for their
// machines one way (the first argument: 0 by nodes, one task; 1 four tasks
// in blocks of two; 2 four tasks packed; 3 a task geometry of a set of two
// tasks and a set of one; 4 coscheduled pairs of one-task steps; 5 one
// task on a host named by a host list; 6 one task bound to a CPU of its own
// on machines of four CPUs that report them), then one timed cycle.
void BM_DispatchCycleMethods(benchmark::State& state) {
    const auto method = static_cast<Cluster::Method>(state.range(0));
    const int steps = static_cast<int>(state.range(1));
    const int machines = static_cast<int>(state.range(2));
    const std::pair<int, int> outcome = timedCycles(state, [&] {
        return std::make_unique<Cluster>(steps, machines, false, false, 0, 0, method);
    });
    static const char* const kNames[] = {"by nodes",    "blocking",    "packing",
                                         "task geometry", "coscheduled", "host list",
                                         "affinity"};
    state.SetLabel(kNames[state.range(0)]);
    outcomeCounters(state, steps, machines, outcome);
}

// Each iteration: a fresh cluster of machines with switch adapters whose
// idle steps ask for windows (second argument 1) or not (0), then one timed
// cycle.
void BM_DispatchCycleAdapters(benchmark::State& state) {
    const int steps = static_cast<int>(state.range(0));
    const bool windows = state.range(1) != 0;
    const int machines = static_cast<int>(state.range(2));
    const std::pair<int, int> outcome = timedCycles(state, [&] {
        return std::make_unique<Cluster>(steps, machines, false, false, 0, 0, Cluster::BY_NODES,
                                         windows);
    });
    state.SetLabel(windows ? "steps ask for windows" : "steps ask for no adapter");
    outcomeCounters(state, steps, machines, outcome);
}

void BM_DispatchCycle(benchmark::State& state) {
    runCycles(state, false);
}

void BM_DispatchCycleFullCluster(benchmark::State& state) {
    runCycles(state, true);
}

BENCHMARK(BM_DispatchCycle)
    ->Args({10000, 1000, 0})
    ->Args({100000, 1000, 0})
    ->Args({10000, 10000, 0})
    ->Args({10000, 1000, 1})
    ->Args({100000, 1000, 1})
    ->Args({10000, 10000, 1})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

BENCHMARK(BM_DispatchCycleTimeline)
    ->Args({10000, 1000})
    ->Args({100000, 1000})
    ->Args({10000, 10000})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

BENCHMARK(BM_SteadyCycle)
    ->Args({6000, 1000, 0})
    ->Args({6000, 1000, 1})
    ->Args({6000, 1000, 2})
    ->Args({6000, 1000, 3})
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2);

BENCHMARK(BM_DispatchCycleMethods)
    ->Args({0, 10000, 1000})
    ->Args({1, 10000, 1000})
    ->Args({2, 10000, 1000})
    ->Args({3, 10000, 1000})
    ->Args({4, 10000, 1000})
    ->Args({5, 10000, 1000})
    ->Args({6, 10000, 1000})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

BENCHMARK(BM_DispatchCycleAdapters)
    ->Args({10000, 0, 1000})
    ->Args({10000, 1, 1000})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

BENCHMARK(BM_DispatchCycleFullCluster)
    ->Args({1000, 1000, 0})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
