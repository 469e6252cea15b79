// Placement of a step by nodes: each Node asks for between its minimum and
// maximum of machines, each machine serves at most one Node, and machines
// are visited in server-list order (machines with virtually preempted steps
// first). Idle machines of one machine group share one resource test per
// Node through a sample allocation kept for the length of one call.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "cm/records/Accumulator.h"
#include "cm/sched/FitChecks.h"
#include "cm/placement/MachineExamCache.h"
#include "cm/records/ClassRec.h"
#include "cm/records/MachineIndex.h"
#include "cm/records/cmJob.h"
#include "cm/records/cmMachine.h"
#include "cm/records/cmMachineGroup.h"
#include "cm/records/cmStep.h"
#include "cm/resources/MachineResources.h"
#include "cm/resources/ConsumableInventory.h"
#include "cm/sched/Hard.h"
#include "cm/sched/SharedChecks.h"
#include "config/ContextVariables.h"
#include "config/Expression.h"
#include "log/Fatal.h"
#include "log/Log.h"
#include "model/AdapterReq.h"
#include "model/Node.h"
#include "model/RSetReq.h"
#include "model/StepVars.h"
#include "thread/NamedLock.h"

using namespace fitcheck;

namespace {

const char* const kFn = "int Hard::schedule_by_nodes(cmStep*, Accumulator*, uint64_t, int)";
const char* const kPref = "int Hard::preference_nodes(cmStep*, Accumulator*, int)";
constexpr int kUndecided = -255;
constexpr uint64_t kMethods = 0x40000000000ULL;  // entry and exit of the placement methods

// The machine group's shared result per Node, for this call only.
struct GroupSample {
    std::vector<int> qualified;
    std::vector<Machine_Allocation*> sample;  // each holds a reference
};

// The user's PREFERENCES text is parsed on its own, so that no text can
// reach outside its own expression; parsed once per placement.
struct Preferences {
    explicit Preferences(const string& text) : present(!text.empty()) {
        if (present) expr = scan(std::string_view(text.c_str(), text.length()));
    }
    ~Preferences() {
        if (expr) free_expr(expr);
    }
    Preferences(const Preferences&) = delete;
    Preferences& operator=(const Preferences&) = delete;
    // 1 preferred, 0 not, -1 cannot be determined (yet).
    int evaluate(cmMachine* m, cmStep* step) const {
        if (!expr) return -1;
        int value = 0;
        const int rc =
            evaluate_bool(expr, &value, static_cast<Context*>(m), static_cast<Context*>(step),
                          static_cast<Context*>(step->job()));
        if (rc < 0) return -1;
        return value ? 1 : 0;
    }
    const bool present;
    Expression* expr = nullptr;
};

// ---- the repeatable walk
//
// A walk over the server list that no machine can serve, for a step whose
// refusals name no step, reads of the step only what placementWalkKey
// holds; within a cycle the next step with the same key meets the same
// refusals while no machine changed, so it is given them (and the same
// machines marked) without walking. Anything the key does not hold spoils
// the walk: preferences, rejected machines, START expressions,
// machine groups, a machine that could serve, a text naming the step.

void putNumber(std::string& key, int64_t v) {
    key.append(reinterpret_cast<const char*>(&v), sizeof v);
}

void putText(std::string& key, std::string_view text) {
    putNumber(key, static_cast<int64_t>(text.size()));
    key.append(text.data(), text.size());
}

// The step's adapter requirements, which the adapter check reads.
void putAdapters(std::string& key, cmStep* step) {
    putNumber(key, step->adapterReqCount());
    for (int i = 0; i < step->adapterReqCount(); ++i) {
        const AdapterReq* r = step->adapterReq(i);
        if (!r) {
            putNumber(key, -1);
            continue;
        }
        putText(key, r->name().view());
        putNumber(key, r->commMode());
        putNumber(key, r->instances());
        putNumber(key, r->usageMode());
    }
}

// The step's processor affinity request, which the affinity check reads,
// with the blocking that sets how many tasks it fits.
void putRSet(std::string& key, cmStep* step) {
    const RSetReq& r = step->stepVars().rsetReq();
    const McmReq& m = r.mcmReq();
    const PCoreReq& p = r.pcoreReq();
    for (int64_t v : {int64_t{r.rsetType()}, int64_t{r.pcoreCount()}, int64_t{r.cpusPerTask()},
                      int64_t{r.parallelThreads()}, int64_t{m.memoryAffinity()},
                      int64_t{m.adapterAffinity()}, int64_t{m.taskSpreading()},
                      int64_t{m.adpReqCount()}, int64_t{p.coreMode()}, int64_t{p.countPerTask()},
                      int64_t{p.cpusPerCore()}, int64_t{p.fallback()}, int64_t{p.parallelThreads()},
                      int64_t{step->blocking()}})
        putNumber(key, v);
    putText(key, m.adpReqName().view());
    if (step->blocking() != 0 && step->nodeCount() > 0 && step->node(0))
        putNumber(key, step->node(0)->minInstances());
}

bool anySet(const BitVector* v) {
    return v && v->any();
}

}  // namespace

namespace sharedchecks {

bool checksShareable(Hard& hard, cmStep* step, int whatfor) {
    // Whatever the debug flags: tracing never changes the path.
    if (whatfor != 0 || !hard.examCycle()) return false;
    if (step->scaleAcross() || !step->rejectedMachines.empty()) return false;
    // A bound step's machines depend on its reservation.
    if (!step->reservationId().empty()) return false;
    return !(step->classRec && step->classRec->start_class);
}

std::string checkKey(cmStep* step, Node* node, MachineIndex* index) {
    std::string key;
    putNumber(key, reinterpret_cast<intptr_t>(step->classRec));
    putText(key, className(step));
    putNumber(key, isDataStaging(step) ? 1 : 0);
    putNumber(key, step->stepVars().nodeUsage());
    putNumber(key, step->stepVars().imageSize());
    putNumber(key, step->stepVars().largePage());
    putNumber(key, index->max_steps_running_per_machine);
    const VirtualSpaces& spaces = virtual_spaces();
    putNumber(key, spaces.count());
    putNumber(key, spaces.current());
    putNumber(key, spaces.last());
    putNumber(key, node->initiatorCount());
    putAdapters(key, step);
    putRSet(key, step);
    const auto amounts = MachineResources::perTaskAmounts(node);
    putNumber(key, static_cast<int64_t>(amounts.size()));
    for (const auto& [name, amount] : amounts) {
        putText(key, name);
        putNumber(key, amount);
    }
    return key;
}

}  // namespace sharedchecks

namespace {

using sharedchecks::checkKey;
using sharedchecks::checksShareable;

bool walkRepeatable(Hard& hard, cmStep* step, Accumulator* placement, int nodes, bool prefs,
                    int whatfor) {
    if (prefs || !checksShareable(hard, step, whatfor)) return false;
    if (VirtualPreemptCount::machinesWithAny() > 0) return false;
    if (nodes < 1 || nodes > step->nodeMachineMaps.size()) return false;
    if (anySet(placement->unusable)) return false;
    for (int n = 0; n < nodes; ++n) {
        if (!step->nodeMachineMaps[n]) return false;
        if (n >= static_cast<int>(placement->checkHistory.size()) ||
            n >= static_cast<int>(placement->reusable.size()))
            return false;
        if (anySet(placement->checkHistory[n]) || anySet(placement->reusable[n]))
            return false;
        if (!placement->runlist[n]->empty() || !placement->non_pref_list[n]->empty()) return false;
    }
    return true;
}

std::string placementWalkKey(cmStep* step, Accumulator* placement, int nodes, MachineIndex* index) {
    std::string key;
    // Grown once: the maps' words make most of it.
    size_t words = 0;
    for (int n = 0; n < nodes; ++n)
        words += static_cast<size_t>(step->nodeMachineMaps[n]->wordCount());
    key.reserve(256 + static_cast<size_t>(nodes) * 96 + words * sizeof(int64_t));
    putNumber(key, reinterpret_cast<intptr_t>(step->classRec));
    putText(key, className(step));
    putNumber(key, step->classRec ? static_cast<int64_t>(step->classRec->flags) : -1);
    putNumber(key, isDataStaging(step) ? 1 : 0);
    putAdapters(key, step);
    putRSet(key, step);
    putNumber(key, nodes);
    putNumber(key, placement->max_nodes);
    putNumber(key, placement->master);
    putNumber(key, placement->workers);
    putNumber(key, placement->taskCount());
    putNumber(key, step->max_cluster_tasks_virtual);
    putNumber(key, step->stepVars().nodeUsage());
    putNumber(key, step->stepVars().imageSize());
    putNumber(key, step->stepVars().largePage());
    putNumber(key, index->max_steps_running_per_machine);
    putNumber(key, index->serverpath.count());
    putNumber(key, placement->unusable ? 1 : 0);
    const VirtualSpaces& spaces = virtual_spaces();
    putNumber(key, spaces.count());
    putNumber(key, spaces.current());
    putNumber(key, spaces.last());
    for (int n = 0; n < nodes; ++n) {
        Node* node = step->node(n);
        putNumber(key, node->minInstances());
        putNumber(key, node->maxInstances());
        putNumber(key, node->initiatorCount());
        putNumber(key, placement->checkHistory[n] ? 1 : 0);
        putNumber(key, placement->reusable[n] ? 1 : 0);
        const auto amounts = MachineResources::perTaskAmounts(node);
        putNumber(key, static_cast<int64_t>(amounts.size()));
        for (const auto& [name, amount] : amounts) {
            putText(key, name);
            putNumber(key, amount);
        }
        const BitVector* map = step->nodeMachineMaps[n];
        putNumber(key, map->size());
        for (int w = 0; w < map->wordCount(); ++w) putNumber(key, map->word(w));
    }
    return key;
}

}  // namespace

int Hard::reuse_check(cmStep* step, Accumulator* placement, int n, cmMachine* m) {
    const int idx = m->machine_number;
    const bool unusable = placement->unusable && placement->unusable->test(idx);
    BitVector* history = placement->checkHistory[n];
    BitVector* reusable = placement->reusable[n];
    const bool checked = history && history->test(idx);
    const bool usable = reusable && reusable->test(idx);
    if (dprintf_flag_is_set(dbg::PARAMS)) {
        dprintfx(dbg::PARAMS,
                 "Machine %d %s bit map state: < unusable, checkHistory[%d], reusable[%d] > = "
                 "[%c,%c,%c]  for step %s\n",
                 idx, m->name().c_str(), n, n, unusable ? 'X' : '-', checked ? 'X' : '-',
                 usable ? 'X' : '-', step->id().c_str());
    }
    if (unusable) return -2;
    if (checked) return usable ? 1 : -1;
    if (history) history->set(idx);
    dprintfx(dbg::DISPATCH, "Machine %s is marked checked for step %s\n", m->name().c_str(),
             step->id().c_str());
    return 0;
}

namespace {

Machine_Allocation* newAllocation(cmMachine* machine) {
    return newMachineAllocation(machine, kFn);
}

// One placement of a step by nodes, in the steps schedule_by_nodes takes:
// the preparation and the eligible machines, the opening of the walk (a kept
// walk repeated, the fit checks shared, the kept lead of refused machines
// taken), the walk over the server list machine by machine and Node by Node,
// the keeping of the walk, and the completion.
class NodesWalk {
  public:
    NodesWalk(Hard& hard, cmStep* step, Accumulator* placement, int whatfor)
        : hard_(hard),
          step_(step),
          placement_(placement),
          whatfor_(whatfor),
          index_(MachineIndex::the()),
          id_(step->id().c_str()),
          nodes_(std::min(step->nodeCount(), placement->max_nodes)),
          usage_(step->stepVars().nodeUsage()),
          path_(whatfor == 1 ? index_.reservation_machines.path() : index_.serverpath.path()),
          cursor_(0, 5),
          traced_(dprintf_flag_is_set(dbg::DISPATCH)),
          exams_(hard.examCycle()),
          freeingFirst_(whatfor == 0 && step->topDogSearched && virtual_spaces().current() > 0) {}
    ~NodesWalk() { releaseSamples(); }
    NodesWalk(const NodesWalk&) = delete;
    NodesWalk& operator=(const NodesWalk&) = delete;

    // The workers and the master the Nodes ask for, and the machines any
    // Node may use; false when they are fewer than the Nodes' minimums
    // (a scale-across step walks all the same).
    bool prepare();
    // Whether a machine with virtually preempted steps is eligible, a kept
    // walk of the same key is repeated (its refusals and marks taken), this
    // walk is recorded, and the fit checks are shared.
    void open();
    // The machines the key's last walk met first and kept refusals turned
    // down, taken at once while each is unchanged: the walk goes on after
    // them.
    void resumeLead();
    // Pass 0 over the machines with virtually preempted steps, pass 1 over
    // the others, until the step has its machines or the walk must stop.
    void walk();
    // For a top dog's start in the future: among machines of the same
    // MACHPRIO, those whose steps end by the start come before those idle
    // now, which backfill can use meanwhile.
    void walkFreeingFirst(int pass);
    // The walk's key marked or cleared, and the walk kept when no machine
    // could serve and nothing spoilt it.
    void keep();
    // 0 placed, 1 not on this fabric but another may help, -1 not at all.
    int complete();

  private:
    // What the visit of one machine keeps across its Nodes.
    struct Visit {
        cmMachine* m;
        int idx;
        const char* name;
        bool masterMachine;
        // This machine's kept refusal, when one turned it down.
        const MachineExamCache::Checks::Refusal* leadRefusal = nullptr;
        uint64_t leadChanges = 0;
    };
    void visitMachine(cmMachine* m);
    // Node n offered the visited machine: false when the visit ends (the
    // machine was taken or cannot serve, or the walk stops).
    bool offerNode(Visit& v, int n);
    // The fit of one instance of the Node on the machine, through the
    // group's sample, a kept refusal or the check itself: rc of
    // check_resources.
    int fit(Visit& v, int n, Node* node, Machine_Allocation* alloc, int reuse, bool sampleKind,
            bool sampleable, cmMachineGroup* group);
    // The machine taken for Node n (or kept as not preferred).
    bool take(Visit& v, int n, Node* node, Machine_Allocation* alloc, int64_t tasks);
    void releaseSamples();

    Hard& hard_;
    cmStep* const step_;
    Accumulator* const placement_;
    const int whatfor_;
    MachineIndex& index_;
    const char* const id_;
    const int nodes_;
    // Parsed once the step is known to have its machines.
    std::optional<Preferences> prefs_;
    // The step's affinity is asked with preference levels (memory or
    // adapter affinity preferred).
    bool affinityPrefs_ = false;
    const int usage_;
    BTreePath<cmMachine, cmMachine>& path_;
    BT_Path::NodePath cursor_;
    const bool traced_;
    MachineExamCache* const exams_;

    int nodesToGo_ = 0;
    BitVector eligible_;
    // A step bound firm to a reservation of machines takes only those
    // (read once per walk).
    bool inReservation_ = false;
    BitArray reserved_;
    string reservedBy_;
    int needed_ = 0;
    std::unordered_map<cmMachineGroup*, GroupSample> samples_;
    Machine_Allocation* probe_ = nullptr;  // held for the call
    bool complete_ = false;
    bool stopScan_ = false;
    bool anyPreempted_ = false;
    bool repeatable_ = false;
    std::string walkKey_;
    uint64_t changesAtStart_ = 0;
    bool repeated_ = false;
    // A walk that places its step is not kept, and while the cluster fills
    // the next step of its key most likely gets placed too: it is not
    // recorded. The first walk of the key that places nothing only leads to
    // the next one being recorded.
    bool unrecorded_ = false;
    SchedulingReasons::Recorder recorder_;
    bool spoilt_ = false;
    MachineExamCache::PlacementWalk fresh_;
    bool recording_ = false;
    // The fit checks' refusals of unchanged machines, shared within the
    // cycle by the steps whose Nodes have one check key.
    std::vector<MachineExamCache::Checks*> checks_;
    MachineExamCache::RefusedLead* lead_ = nullptr;
    cmMachine* resumeAt_ = nullptr;
    bool resumed_ = false;
    // Whether every machine met so far was turned down by a kept refusal.
    bool leading_ = false;
    // The step is placed at a top dog's future start (see walkFreeingFirst).
    bool freeingFirst_ = false;
};

void NodesWalk::releaseSamples() {
    for (auto& [group, s] : samples_) {
        for (Machine_Allocation* a : s.sample)
            if (a) a->rel_ref("by_node, release sampleMachAlloc, cleanup.");
        group->rel_ref("by_node finished, clean selected mg");
    }
    samples_.clear();
}

bool NodesWalk::prepare() {
    // A new resolution of the floating resources for this placement.
    resetResolution(step_, nodes_);
    ClusterResources::floating().initFuture();
    int64_t workers = 0;
    int64_t minimums = 0;
    for (int n = 0; n < nodes_; ++n) {
        workers += step_->node(n)->maxInstances();
        minimums += step_->node(n)->minInstances();
    }
    placement_->workers = static_cast<int>(clampToInt(workers));
    placement_->master = 0;
    if (step_->classRec && (step_->classRec->flags & ClassRec::MASTER_NODE)) {
        placement_->master = 1;
        placement_->workers -= 1;
    }
    nodesToGo_ = nodes_;

    if (whatfor_ != 1)
        inReservation_ = hard_.stepReservationMachines(step_, reserved_, reservedBy_);
    eligible_ = BitVector(hard_.NumberOfBits);
    for (int n = 0; n < nodes_ && n < step_->nodeMachineMaps.size(); ++n) {
        BitVector* v = step_->nodeMachineMaps[n];
        if (!v) break;
        if (eligible_.size() < v->size()) eligible_.resize(v->size());
        eligible_ |= *v;
    }
    needed_ = static_cast<int>(clampToInt(minimums));
    if (eligible_.count() < needed_) {
        const string text = format("Not enough %s to start step %s, available = %d, needed = %d\n",
                                   "machines", id_, eligible_.count(), needed_);
        reason(text);
        dprintfx(dbg::DISPATCH, "schedule_by_nodes: %s", text.c_str());
        if (!step_->scaleAcross()) return false;
    }
    prefs_.emplace(nodes_ > 0 ? step_->node(0)->preferences() : string(""));
    {
        const McmReq& mr = step_->stepVars().rsetReq().mcmReq();
        affinityPrefs_ = mr.memoryAffinity() == McmReq::MEM_PREFERRED ||
                         mr.adapterAffinity() == McmReq::ADP_PREFERRED;
    }
    return true;
}

void NodesWalk::open() {
    // The first pass is for machines with virtually preempted steps; with
    // none among the eligible ones it would only walk the list.
    if (VirtualPreemptCount::machinesWithAny() > 0) {
        ReadGuard g(index_.machine_number_lock, kFn);
        for (int i = eligible_.firstSet(0); i >= 0 && i < index_.machines.size() && !anyPreempted_;
             i = eligible_.firstSet(i + 1)) {
            cmMachine* m = index_.machines[i];
            anyPreempted_ = m && m->virtual_preempted != 0;
        }
    }
    repeatable_ = walkRepeatable(hard_, step_, placement_, nodes_,
                                 prefs_->present || affinityPrefs_, whatfor_);
    changesAtStart_ = MachineChangeTime::allChanges();
    if (repeatable_) {
        walkKey_ = placementWalkKey(step_, placement_, nodes_, &index_);
        MachineExamCache::PlacementWalk& last = exams_->placementWalk();
        if (last.valid && last.allChanges == changesAtStart_ && last.key == walkKey_) {
            if (!last.run) last.run = ReasonRun::make(last.reasons);
            SchedulingReasons::addRun(last.run);
            if (last.unusable.any()) *placement_->unusable |= last.unusable;
            for (size_t n = 0; n < last.checked.size(); ++n)
                if (last.checked[n].any()) *placement_->checkHistory[n] |= last.checked[n];
            repeated_ = true;
        } else if (exams_->placingKey() == walkKey_) {
            unrecorded_ = true;
        } else {
            SchedulingReasons::record(&recorder_);
        }
    }
    recording_ = repeatable_ && !repeated_ && !unrecorded_;
    if (recording_) fresh_.checked.resize(static_cast<size_t>(nodes_));
    if (!repeated_ && checksShareable(hard_, step_, whatfor_)) {
        for (int n = 0; n < nodes_; ++n)
            checks_.push_back(&exams_->checks(checkKey(step_, step_->node(n), &index_)));
    }
}

void NodesWalk::resumeLead() {
    // One Node and no master: each machine then meets that one Node alone.
    if (!(repeatable_ && !repeated_ && !checks_.empty() && nodes_ == 1 && placement_->master == 0 &&
          !anyPreempted_)) {
        leading_ = lead_ != nullptr;
        return;
    }
    lead_ = &exams_->refusedLead(walkKey_);
    // The machines kept lead the list still while each is unchanged and
    // no machine that changed since moved ahead of them (a step started
    // elsewhere re-files its machines under their new MACHPRIO).
    const uint64_t now = MachineChangeTime::allChanges();
    size_t kept = lead_->unchanged();
    if (kept > 0 && !MachineChangeTime::changedBetween(lead_->validAt, now, lead_->changedIds))
        kept = 0;
    for (size_t i = 0; kept > 0 && i < lead_->changedIds.size(); ++i) {
        // Off the list a machine cannot be met, and its MACHPRIO may
        // change under its own lock alone.
        cmMachine* m = exams_->machineOf(lead_->changedIds[i]);
        if (!m || !eligible_.test(m->machine_number) || !m->flagIsSet(cmMachine::ON_SERVERPATH))
            continue;
        const size_t at = lead_->aheadOf(m);
        if (at < kept && lead_->machines[at].machine == m) continue;  // one of them
        kept = std::min(kept, at);
    }
    lead_->keep(kept);
    lead_->validAt = now;
    if (!lead_->machines.empty()) {
        cmMachine* last = lead_->machines.back().machine;
        if (path_.locate_value(cursor_, last) == last) {
            resumeAt_ = path_.locate_next(cursor_);
            resumed_ = true;
        } else {
            lead_->keep(0);
        }
    }
    if (resumed_) {
        lead_->offerTexts();
        if (placement_->checkHistory[0]) *placement_->checkHistory[0] |= lead_->checked;
        if (placement_->unusable) *placement_->unusable |= lead_->unusable;
        if (recording_ && placement_->checkHistory[0]) fresh_.checked[0] |= lead_->checked;
        if (recording_ && placement_->unusable) fresh_.unusable |= lead_->unusable;
    }
    leading_ = lead_ != nullptr;
}

void NodesWalk::walk() {
    for (int pass = anyPreempted_ ? 0 : 1; pass < 2 && !complete_ && !stopScan_ && !repeated_;
         ++pass) {
        if (freeingFirst_) {
            walkFreeingFirst(pass);
            continue;
        }
        for (cmMachine* m = resumed_ ? resumeAt_ : path_.locate_first(cursor_);
             m && !complete_ && !stopScan_; m = path_.locate_next(cursor_)) {
            if ((pass == 0) != (m->virtual_preempted != 0)) continue;
            const int idx = m->machine_number;
            if (idx < 0 || !eligible_.test(idx)) continue;
            visitMachine(m);
        }
    }
}

void NodesWalk::walkFreeingFirst(int pass) {
    // The machines of one MACHPRIO as the list gives them, split into those
    // whose use at the start is lower than now (a step there ends by then)
    // and the others, each kept in list order. The kept lead of refused
    // machines is a prefix of the list: it grows only while the machines
    // are met in list order.
    const int at = virtual_spaces().current();
    std::vector<cmMachine*> freeing, others;
    bool reordered = false;
    float prio = 0;
    auto visitRun = [&] {
        if (reordered) leading_ = false;
        for (auto* run : {&freeing, &others})
            for (cmMachine* m : *run)
                if (!complete_ && !stopScan_) visitMachine(m);
        freeing.clear();
        others.clear();
        reordered = false;
    };
    for (cmMachine* m = resumed_ ? resumeAt_ : path_.locate_first(cursor_);
         m && !complete_ && !stopScan_; m = path_.locate_next(cursor_)) {
        if ((pass == 0) != (m->virtual_preempted != 0)) continue;
        const int idx = m->machine_number;
        if (idx < 0 || !eligible_.test(idx)) continue;
        const bool samePrio = m->machprio == prio || (std::isnan(m->machprio) && std::isnan(prio));
        if ((!freeing.empty() || !others.empty()) && !samePrio) visitRun();
        prio = m->machprio;
        m->lockMachineRead(kFn);
        const bool frees = m->steps_running.getVirtual(0) > m->steps_running.getVirtual(at) ||
                           m->initiator_usage.getVirtual(0) > m->initiator_usage.getVirtual(at);
        m->unlockMachine(kFn);
        if (frees && !others.empty()) reordered = true;
        (frees ? freeing : others).push_back(m);
    }
    visitRun();
}

void NodesWalk::visitMachine(cmMachine* m) {
    Visit v{m, m->machine_number, m->name().c_str(), false};
    m->lockMachineRead(kFn);
    if (traced_) {
        dprintfx(dbg::DISPATCH,
                 "schedule_by_nodes:Step %s is looking at Machine %s, master %d, workers "
                 "%d, virt preempt cnt=%d\n",
                 id_, v.name, placement_->master, placement_->workers,
                 m->virtual_preempted.value());
    }
    v.masterMachine = m->get_master_node_exclusive() != 0;
    if ((v.masterMachine && placement_->master == 0) ||
        (!v.masterMachine && placement_->workers == 0)) {
        m->unlockMachine(kFn);
        leading_ = false;
        return;
    }
    for (int n = 0; n < nodes_; ++n) {
        if (v.masterMachine && n != 0) break;
        if (!offerNode(v, n)) break;
    }
    m->unlockMachine(kFn);
    if (leading_) {
        if (v.leadRefusal)
            lead_->add(m, v.idx, v.leadChanges, v.leadRefusal->rc, v.leadRefusal->texts);
        else
            leading_ = false;
    }
}

bool NodesWalk::offerNode(Visit& v, int n) {
    cmMachine* m = v.m;
    const int idx = v.idx;
    Node* node = step_->node(n);
    if (placement_->runlist[n]->size() >= node->maxInstances()) {
        spoilt_ = true;
        dprintfx(dbg::DISPATCH, "schedule_by_nodes: runlist %d = max instance %d, skip\n", n,
                 node->maxInstances());
        return true;
    }
    BitVector* map = step_->nodeMachineMaps[n];
    if (!map || !map->test(idx)) return true;
    const int r = hard_.reuse_check(step_, placement_, n, m);
    if (recording_) {
        if (r != 0)
            spoilt_ = true;
        else if (placement_->checkHistory[n])
            fresh_.checked[n].set(idx);
    }
    if (r == -2) return false;
    if (r == -1) return true;
    if (traced_)
        dprintfx(dbg::DISPATCH, "Machine %d is in [%d] bit map for step %s\n", idx, n, id_);
    if (inReservation_ && !reserved_.test(m->machine_number)) {
        spoilt_ = true;
        const string text = format("Machine %s is not in reservation %s.\n", m->name().c_str(),
                                   reservedBy_.c_str());
        reason(text);
        dprintfx(dbg::RESERVATION | dbg::DISPATCH, "RES(schedule_by_nodes): %s", text.c_str());
        return true;
    }

    const int64_t k = node->initiatorCount();
    const int64_t t = static_cast<int64_t>(placement_->taskCount()) + k;
    if (t > step_->max_cluster_tasks_virtual) {
        spoilt_ = true;
        if (node->maxInstances() != node->minInstances()) {
            stopScan_ = true;
            return false;
        }
        dprintfx(dbg::DISPATCH | dbg::RESERVATION,
                 "Hard::schedule_by_nodes: assigned_tasks(%d) exceeded "
                 "max_cluster_tasks_virtual(%d).",
                 static_cast<int>(clampToInt(t)), step_->max_cluster_tasks_virtual);
        if (whatfor_ == 1) {
            dprintfx(dbg::DISPATCH | dbg::RESERVATION, " Break.\n");
            return false;
        }
        // Refused for this Node only, as for a scale-across step.
        dprintfx(dbg::DISPATCH | dbg::RESERVATION,
                 " Try next type of node for scale-across step.\n");
        return true;
    }

    // A group sample may stand for an idle machine of its group (the cheap
    // tests first: most machines are in no group). The pending marks of the
    // whole group change under the group's lock as its other members report.
    // Whether a machine is of the sample's kind reads only the machine and
    // the step's key, so a machine that is not is checked as a machine of
    // no group is.
    cmMachineGroup* group = m->getMachineGroup();
    // (Not for a step asking for affinity: the CPUs chosen are the machine's own.)
    const bool sampleKind = group && (usage_ == 3 || usage_ == 4 || m->isExclusive()) &&
                            m->steps_running.testVirtual(1, 1) != 0 &&
                            m->exclusive_usage.testVirtual(1, 1) != 0 &&
                            !fitcheck::affinityNeeded(step_, m);
    if (recording_) {
        // A START expression reads the step; a group sample is shared.
        QwRunpolicy* policy = m->runpolicy();
        if (sampleKind || (policy && policy->start_expr())) spoilt_ = true;
    }
    bool sampleable = sampleKind;
    if (sampleable) {
        group->lock().pr();
        sampleable = !group->isPending(m);
        group->lock().v();
    }
    // A machine that is only tested uses the call's probe; an allocation of
    // its own is made once it is chosen (a sample keeps its allocation,
    // chosen or not).
    Machine_Allocation* alloc = nullptr;
    if (sampleable || whatfor_ == 1) {
        alloc = newAllocation(m);
    } else {
        if (!probe_) probe_ = newAllocation(nullptr);
        probe_->machine = m;
        probe_->free_machine_slots = 0;
        probe_->num_tasks = 1;
        probe_->pref_level = 0;
        probe_->affinity_tasks = 0;
        probe_->clearUsages();
        alloc = probe_;
    }
    const int rc = fit(v, n, node, alloc, r, sampleKind, sampleable, group);

    if (recording_ && (rc == 0 || rc == 1)) spoilt_ = true;
    if (rc != 0 && rc != 1) {
        if (rc == -2 && placement_->unusable) {
            placement_->unusable->set(idx);
            if (recording_) fresh_.unusable.set(idx);
        }
        if (alloc != probe_) alloc->rel_ref(kFn);
        return rc != -2;
    }
    dprintfx(dbg::DISPATCH, "Machine %s is marked reusable for step %s.\n", v.name, id_);
    if (placement_->reusable[n]) placement_->reusable[n]->set(idx);
    if (rc == 1) {
        if (alloc != probe_) alloc->rel_ref(kFn);
        return true;
    }
    return take(v, n, node, alloc, k);
}

int NodesWalk::fit(Visit& v, int n, Node* node, Machine_Allocation* alloc, int reuse,
                   bool sampleKind, bool sampleable, cmMachineGroup* group) {
    cmMachine* m = v.m;
    if (sampleable) {
        auto it = samples_.find(group);
        if (it != samples_.end() && it->second.qualified[n] != kUndecided) {
            Machine_Allocation* s = it->second.sample[n];
            if (s) {
                alloc->free_machine_slots = s->free_machine_slots;
                alloc->num_tasks = s->num_tasks;
                alloc->pref_level = s->pref_level;
            }
            const int rc = it->second.qualified[n];
            dprintfx(dbg::DISPATCH,
                     "by_nodes: pick from mg %s, sampleMachAllocs[%d] ==> %s, rc = %d\n",
                     group->name().c_str(), n, v.name, rc);
            return whatfor_ == 1 ? 0 : rc;
        }
    }
    if (whatfor_ == 1) return 0;
    // A kept refusal stands for the check while the machine is unchanged; a
    // START expression reads the step, a group sample is shared: those
    // machines are checked every time.
    MachineExamCache::Checks* kept = nullptr;
    if (!checks_.empty() && reuse == 0 && !sampleKind) {
        QwRunpolicy* policy = m->runpolicy();
        if (!(policy && policy->start_expr())) kept = checks_[n];
    }
    const uint64_t changes = kept ? m->changeCount() : 0;
    const MachineExamCache::Checks::Refusal* refusal = kept ? kept->find(v.idx, changes) : nullptr;
    int rc = 0;
    if (refusal) {
        SchedulingReasons::addReasons(refusal->texts);
        rc = refusal->rc;
        v.leadRefusal = refusal;
        v.leadChanges = changes;
    } else if (kept) {
        SchedulingReasons::Recorder check;
        SchedulingReasons::record(&check);
        rc = hard_.check_resources(step_, node, alloc, false);
        SchedulingReasons::record(recording_ ? &recorder_ : nullptr);
        if (recording_) {
            recorder_.offered.insert(recorder_.offered.end(), check.offered.begin(),
                                     check.offered.end());
            recorder_.other = recorder_.other || check.other;
        }
        if (!check.other && (rc == -1 || rc == -2)) {
            kept->store(v.idx, changes, rc, std::move(check.offered));
            v.leadRefusal = kept->find(v.idx, changes);
            v.leadChanges = changes;
        }
    } else {
        rc = hard_.check_resources(step_, node, alloc, reuse == 1);
    }
    if (sampleable) {
        auto [it, made] = samples_.try_emplace(group);
        if (made) {
            it->second.qualified.assign(nodes_, kUndecided);
            it->second.sample.assign(nodes_, nullptr);
            group->get_ref("selected by_node");
        }
        if (it->second.sample[n])
            it->second.sample[n]->rel_ref("by_node, release sampleMachAlloc.");
        it->second.qualified[n] = rc;
        it->second.sample[n] = alloc;
        alloc->get_ref("by_node, save to mach group");
        dprintfx(dbg::DISPATCH, "by_nodes: save to   mg %s, sampleMachAllocs[%d] <== %s, rc = %d\n",
                 group->name().c_str(), n, v.name, rc);
    }
    return rc;
}

bool NodesWalk::take(Visit& v, int n, Node* node, Machine_Allocation* alloc, int64_t tasks) {
    cmMachine* m = v.m;
    if (alloc == probe_) {
        alloc = newAllocation(m);
        *alloc = *probe_;
        alloc->free_machine_slots = probe_->free_machine_slots;
    }
    if (traced_) {
        dprintfx(dbg::DISPATCH,
                 "Machine %d is reserved for step %s node %d, master %d, worker %d\n", v.idx, id_,
                 n, placement_->master, placement_->workers);
    }
    int preferred = 1;
    if (prefs_->present) {
        const int p = prefs_->evaluate(m, step_);
        if (p < 0) {
            dprintfx(dbg::DISPATCH, "Step %s has preferences which cannot yet be determined \n",
                     id_);
            preferred = 0;
        } else {
            preferred = p;
        }
        dprintfx(dbg::DISPATCH, "Step %s has preferences %s, i = %d \n", id_,
                 step_->node(0)->preferences().c_str(), preferred);
    }
    if (affinityPrefs_ && alloc->pref_level < -1) {
        dprintfx(dbg::DISPATCH,
                 "AFNT: Step %s can use this node only as a non preferred machine with pref level "
                 "%d\n",
                 id_, alloc->pref_level);
        preferred = 0;
    }

    if (v.masterMachine) {
        placement_->runlist[n]->insert_first(alloc);
        placement_->master -= 1;
    } else if (preferred) {
        placement_->runlist[n]->insert_last(alloc);
        placement_->incrementTaskCount(static_cast<int>(tasks));
        placement_->workers -= 1;
    } else {
        placement_->non_pref_list[n]->insert_last(alloc);
        return true;
    }
    for (int e = 0; e < n; ++e) removeMachineAllocation(*placement_->non_pref_list[e], m, kFn);
    if (placement_->runlist[n]->size() >= node->maxInstances()) --nodesToGo_;
    if (nodesToGo_ <= 0 && placement_->master == 0) complete_ = true;
    return false;
}

void NodesWalk::keep() {
    if (repeatable_ && !repeated_) {
        std::string& placing = exams_->placingKey();
        if (complete_ || stopScan_)
            placing = walkKey_;
        else if (placing == walkKey_)
            placing.clear();
    }
    if (!recording_) return;
    SchedulingReasons::record(nullptr);
    MachineExamCache::PlacementWalk& last = exams_->placementWalk();
    last.valid = false;
    if (!spoilt_ && !recorder_.other && !complete_ && !stopScan_ &&
        MachineChangeTime::allChanges() == changesAtStart_) {
        fresh_.valid = true;
        fresh_.key = std::move(walkKey_);
        fresh_.allChanges = changesAtStart_;
        fresh_.reasons = std::move(recorder_.offered);
        last = std::move(fresh_);
    }
}

int NodesWalk::complete() {
    releaseSamples();
    if (probe_) probe_->rel_ref(kFn);
    probe_ = nullptr;
    bool ok = complete_;
    if (!complete_ && placement_->master == 0) {
        ok = (prefs_->present || affinityPrefs_ ? hard_.preference_nodes(step_, placement_, whatfor_)
                              : hard_.minimum_nodes(step_, placement_)) == 0;
    }
    // Its machines together within the floating resources.
    if (ok && whatfor_ != 1 && !step_->scaleAcross() &&
        !floatingPlacementFits(step_, placement_, nodes_))
        return -1;
    if (ok) return 0;
    int available = 0;
    for (int n = 0; n < nodes_; ++n) available += placement_->runlist[n]->size();
    const string text = format("Not enough %s to start step %s, available = %d, needed = %d\n",
                               "machines", id_, available, needed_);
    reason(text);
    dprintfx(dbg::DISPATCH, "Hard::schedule_by_nodes: %s", text.c_str());
    for (int n = 0; n < nodes_; ++n) {
        const int reusable = placement_->reusable[n] ? placement_->reusable[n]->count() : 0;
        dprintfx(dbg::DISPATCH,
                 "by_nodes: Node %d has %d reusable machines, requires %d as minimal.\n", n,
                 reusable, step_->node(n)->minInstances());
        if (reusable < step_->node(n)->minInstances()) {
            dprintfx(dbg::DISPATCH, "\tNo need to try next fabric.\n");
            return -1;
        }
    }
    return 1;
}

}  // namespace

int Hard::schedule_by_nodes(cmStep* step, Accumulator* placement, uint64_t, int whatfor) {
    dprintfx(kMethods, "schedule_by_nodes: Entered\n");
    NodesWalk walk(*this, step, placement, whatfor);
    if (!walk.prepare()) return -1;
    // The caller holds "serverpath".
    walk.open();
    walk.resumeLead();
    walk.walk();
    walk.keep();
    int rc = walk.complete();
    // A Kestrane step's machines are found: its partition next.
    if (rc == 0 && step->jobType() == Step::JOB_KESTRANE)
        rc = placeKestranePartition(step, placement, whatfor);
    dprintfx(kMethods, "schedule_by_nodes: Exiting(%d)\n", rc);
    return rc;
}

int Hard::preference_nodes(cmStep* step, Accumulator* placement, int whatfor) {
    const int nodes = std::min(step->nodeCount(), placement->max_nodes);
    const char* id = step->id().c_str();
    dprintfx(dbg::RESERVATION, "AR: Hard::preference_nodes: step %s: nodes_to_go = %d\n", id,
             nodes);
    auto moveFirst = [&](int n) {
        Machine_Allocation* a = placement->non_pref_list[n]->delete_first();
        placement->runlist[n]->insert_last(a);
        placement->incrementTaskCount(step->node(n)->initiatorCount());
        for (int e = n + 1; e < nodes; ++e)
            removeMachineAllocation(*placement->non_pref_list[e], a->machine, kPref);
    };
    int unsatisfied = 0;
    for (int n = 0; n < nodes; ++n) {
        Node* node = step->node(n);
        dprintfx(dbg::RESERVATION,
                 "AR: Hard::preference_nodes: step %s: non_pref_list[%d].size()=%d, "
                 "run_list[%d].size()=%d, cm_step->theNode(%d)->minInstances()=%d\n",
                 id, n, placement->non_pref_list[n]->size(), n, placement->runlist[n]->size(), n,
                 node->minInstances());
        while (placement->runlist[n]->size() < node->minInstances() &&
               !placement->non_pref_list[n]->empty())
            moveFirst(n);
        if (placement->runlist[n]->size() < node->minInstances()) ++unsatisfied;
    }
    dprintfx(dbg::RESERVATION, "AR: Hard::preference_nodes: step %s: nodes_to_go = %d\n", id,
             unsatisfied);
    if (unsatisfied > 0) return -1;
    for (int n = 0; n < nodes; ++n) {
        Node* node = step->node(n);
        while (placement->runlist[n]->size() < node->maxInstances() &&
               !placement->non_pref_list[n]->empty()) {
            if (whatfor == 1 &&
                static_cast<int64_t>(placement->taskCount()) + node->initiatorCount() >
                    step->max_cluster_tasks_virtual) {
                dprintfx(dbg::RESERVATION,
                         "AR: Hard::preference_nodes: assigned_tasks(%d) exceeded "
                         "max_cluster_tasks_virtual(%d).\n",
                         placement->taskCount(), step->max_cluster_tasks_virtual);
                break;
            }
            moveFirst(n);
        }
    }
    return 0;
}
