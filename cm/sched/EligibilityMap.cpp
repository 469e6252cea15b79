// The step's eligibility map: per Node a bit vector of the machines that can
// serve it, per machine the most tasks it can hold (or why not), and the
// user-readable explanation. A build examines only the machines changed
// since the last one (and the members of an examined machine's group take
// its result, with their own REQUIREMENTS evaluated); whenever the vectors
// are made anew every machine is examined again, so that a cached positive
// entry never stands without its bits.
//
// Within a dispatch cycle the steps of one shape share the examinations
// (MachineExamCache): a machine unchanged since it was examined for the shape
// hands out that result without being locked or examined again; its
// REQUIREMENTS are still evaluated per step.
#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "base/BitVector.h"
#include "cm/records/Accumulator.h"
#include "cm/sched/FitChecks.h"
#include "cm/placement/MachineExamCache.h"
#include "cm/records/ClassRec.h"
#include "cm/records/MachineIndex.h"
#include "cm/records/cmJob.h"
#include "cm/records/cmMachine.h"
#include "cm/records/cmMachineGroup.h"
#include "cm/records/cmStep.h"
#include "cm/sched/Scheduler.h"
#include "log/Log.h"
#include "model/AdapterReq.h"
#include "model/Node.h"
#include "model/QwResourceReq.h"
#include "model/StepVars.h"
#include "model/Task.h"
#include "thread/Clock.h"
#include "thread/NamedLock.h"

using namespace fitcheck;

namespace {

const char* const kBuild = "void Scheduler::do_create_vector_map(cmStep*)";

constexpr int kCodes = 9;

// The line for the first machine of a reason code, and the summary.
struct ReasonTally {
    int count[kCodes + 1] = {};
    string firstName[kCodes + 1];
};

string firstLine(int code, const char* machine, cmStep* step, bool interactive) {
    const char* cls = className(step);
    switch (code) {
        case -1:
            return format("Machine %s does not support job class %s.\n", machine, cls);
        case -2:
            return interactive ? format("Machine %s cannot run a interactive job.\n", machine)
                               : format("Machine %s cannot run a batch job.\n", machine);
        case -3:
            return format("Machine %s does not have enough consumable resources.\n", machine);
        case -4:
            return format("Machine %s cannot be used: MAX_STARTERS value is not large enough.\n",
                          machine);
        case -5:
            return format(
                "Machine %s cannot be used: not enough class initiators in job class %s.\n",
                machine, cls);
        case -6:
            return format("Machine %s cannot be used: cannot meet the affinity requirement.\n",
                          machine);
        case -7:
            return format("Machine %s cannot be used: cannot meet the adapter requirement.\n",
                          machine);
        case -8:
            return format("Machine %s cannot be used: REQUIREMENTS cannot be determined.\n",
                          machine);
        case -9:
            return format("Machine %s cannot be used: REQUIREMENTS not met.\n", machine);
    }
    return string("");
}

string summaryLine(int code, int n, cmStep* step, bool interactive) {
    const char* cls = className(step);
    const char* s = n == 1 ? "" : "s";
    const char* does = n == 1 ? " does" : "s do";
    switch (code) {
        case -1:
            return format("%d machine%s not support job class %s.\n", n, does, cls);
        case -2:
            return interactive ? format("%d machine%s cannot run a interactive job.\n", n, s)
                               : format("%d machine%s cannot run a batch job.\n", n, s);
        case -3:
            return format("%d machine%s not have enough consumable resources.\n", n, does);
        case -4:
            return format("%d machine%s cannot be used: MAX_STARTERS value is not large enough.\n",
                          n, s);
        case -5:
            return format("%d machine%s not have enough initiators for class %s.\n", n, does, cls);
        case -6:
            return format("%d machine%s cannot meet the affinity requirement.\n", n, s);
        case -7:
            return format("%d machine%s cannot meet the adapter requirement.\n", n, s);
        case -8:
            return format("%d machine%s cannot be used: REQUIREMENTS cannot be evaluated.\n", n, s);
        case -9:
            return format("%d machine%s cannot be used: REQUIREMENTS not met.\n", n, s);
    }
    return string("");
}

// A product of counts in 64 bits; past the int range (or negative) it means
// no limit.
int unlimitedProduct(int64_t a, int64_t b) {
    const int64_t p = a * b;
    if (p < 0 || p > INT_MAX) return INT_MAX;
    return static_cast<int>(p);
}

// What examining one machine found.
struct Examined {
    int entry = 0;
    std::vector<char> bits;      // per vector
    int qualified = -1;          // task geometry
    bool provisionFull = false;  // the provision_node=FULL stop (its line names the step)
};

// The bits a build gives its machines, kept as words and written into the
// vector in one go: per machine the last value given counts, and machines
// not given one keep theirs.
struct PendingBits {
    explicit PendingBits(int nbits)
        : touched((static_cast<size_t>(nbits) + BitVector::kWordBits - 1) / BitVector::kWordBits),
          ones(touched.size()) {}
    void put(int i, bool on) {
        const size_t w = static_cast<size_t>(i) / BitVector::kWordBits;
        if (w >= touched.size()) return;
        const uint32_t bit = uint32_t{1} << (static_cast<unsigned>(i) % BitVector::kWordBits);
        touched[w] |= bit;
        if (on)
            ones[w] |= bit;
        else
            ones[w] &= ~bit;
    }
    void apply(BitVector& v) const {
        std::vector<uint32_t> words(touched.size());
        for (size_t w = 0; w < words.size(); ++w) {
            const uint32_t old =
                static_cast<int>(w) < v.wordCount() ? v.word(static_cast<int>(w)) : 0;
            words[w] = (old & ~touched[w]) | ones[w];
        }
        v.assignWords(v.size(), words);
    }
    std::vector<uint32_t> touched;
    std::vector<uint32_t> ones;
};

// Everything of the step that the examination of a machine reads, as one
// key: steps with equal keys get equal results from an unchanged machine.
// The consumable count reads the first Node and its first task.
std::string shapeKey(cmStep* step, bool interactive, bool dstg, bool geometry, int vectors,
                     int perMachineMin) {
    std::string k;
    auto num = [&k](int64_t v) { k.append(reinterpret_cast<const char*>(&v), sizeof v); };
    auto text = [&](const char* t) {
        num(static_cast<int64_t>(strlen(t)));
        k.append(t);
    };
    const char* cls = step->classRec ? step->classRec->name : nullptr;
    num(cls ? 1 : 0);
    if (cls) text(cls);
    num(interactive);
    num(step->reservationId().empty());
    num(dstg);
    num(geometry);
    num(vectors);
    num(perMachineMin);
    // The adapter check reads each requirement's network, mode and instances.
    num(step->adapterReqCount());
    for (int i = 0; i < step->adapterReqCount(); ++i) {
        const AdapterReq* r = step->adapterReq(i);
        num(r ? 1 : 0);
        if (!r) continue;
        text(r->name().c_str());
        num(r->commMode());
        num(r->instances());
    }
    const int nodes = step->nodeCount();
    num(nodes);
    for (int p = 0; p < nodes; ++p) {
        int index = p;
        if (geometry && p < step->tgOrdering.size()) index = step->tgOrdering[p];
        num(index);
        Node* node = step->node(index);
        num(node ? node->initiatorCount() : -1);
    }
    auto requests = [&](auto* holder) {
        num(holder->resourceReqCount());
        for (int i = 0; i < holder->resourceReqCount(); ++i) {
            QwResourceReq* r = holder->resourceReq(i);
            num(r ? 1 : 0);
            if (!r) continue;
            text(r->name().c_str());
            num(r->amount());
        }
    };
    Node* first = step->node(0);
    num(first ? 1 : 0);
    if (first) {
        num(first->initiatorCount());
        num(first->minInstances());
        num(first->maxInstances());
        num(first->taskCount());
        requests(first);
        Task* task = first->tasksCount() > 0 ? first->task(0) : nullptr;
        num(task ? 1 : 0);
        if (task) requests(task);
    }
    return k;
}

}  // namespace

void Scheduler::create_vector_map(cmStep* step) {
    if (!step) return;
    if (!step->stepVars().flag(0x20) || !step->job()) {
        do_create_vector_map(step);
        return;
    }
    cmJob* job = step->job();
    UiLink<Step>* cursor = nullptr;
    for (Step* s = job->getFirstCoscheduleStep(cursor); s; s = job->getNextCoscheduleStep(cursor)) {
        auto* member = static_cast<cmStep*>(s);
        if (member == step) {
            // The caller's read lock is promoted for the build.
            do_create_vector_map(member);
            continue;
        }
        cmStep::writeLock(member, "void Scheduler::create_vector_map(cmStep*)", __LINE__);
        do_create_vector_map(member);
        cmStep::unlock(member, "void Scheduler::create_vector_map(cmStep*)", __LINE__);
    }
}

namespace {

// Locks the machine for reading on the first call only.
struct MachineLock {
    explicit MachineLock(cmMachine* machine) : m(machine) {}
    void operator()() {
        if (locked) return;
        m->lockMachineRead(kBuild);
        locked = true;
    }
    void release() {
        if (locked) m->unlockMachine(kBuild);
    }
    cmMachine* m;
    bool locked = false;
};

// One build of a step's map in the steps do_create_vector_map takes: the
// minimums, the machine snapshot and the vectors; the cluster's room for
// the step; the opening of the walk (a kept walk of the shape brought up to
// date, or a new one recorded); the walk itself, machine by machine, each
// examined machine giving its result to the members of its group; the walk
// kept for the shape; the summary lines.
class VectorMapBuild {
  public:
    VectorMapBuild(Scheduler& scheduler, cmStep* step)
        : sched_(scheduler),
          step_(step),
          id_(step->id().c_str()),
          nodes_(step->nodeCount()),
          geometry_(!step->taskGeometry().empty()),
          entries_(geometry_ ? 1 : nodes_),
          cycle_(scheduler.examCycle()) {}
    VectorMapBuild(const VectorMapBuild&) = delete;
    VectorMapBuild& operator=(const VectorMapBuild&) = delete;

    // 1-3. False when the step has no Node (no machine is usable).
    bool prepare();
    // 4, 5. The static reasons begin; false (the map emptied and finished)
    // when the whole cluster cannot hold the step's minimum.
    bool clusterHolds();
    // 6. The shape's examinations and its kept walk, brought up to date
    // when the walk is repeated, else recorded when it may be kept.
    void open();
    // The kept walk given to the step.
    void replay();
    // 7-9. Every machine of the snapshot not given a result yet.
    void walk();
    // The walk kept for the shape, and the walk's bits into the vectors.
    void keep();
    // 10. The summary lines, the map's time, the traces.
    void summarize();
    bool replaying() const { return replay_; }

  private:
    BitVector& vec(int i) { return *step_->nodeMachineMaps[i]; }
    void sizeEntries();
    void finish();
    // What examining the machine gives the step (its lock held).
    void examine(cmMachine* m, Examined& out);
    // The machine's result for the shape into result_: the stored one while
    // the machine is unchanged, else examined (lock() called first) and
    // stored. bits gets the result's flag per vector; answers whether the
    // machine is in a group.
    template <class Lock>
    bool resultOf(cmMachine* m, int idx, Lock& lock, const char*& bits);
    static bool takesGroupResult(cmMachine* member, cmMachine* giver);
    // The walk kept, brought up to date: the machines changed since it began
    // are examined again (as the walk examines them) and their results put
    // in place of the old ones; the tallies follow, and the reason lines are
    // made again where the first machine of a code is another one now. False
    // (and the walk forgotten) when the change log no longer covers the
    // walk, when so many machines changed that walking is as cheap, or when
    // a changed machine is one the walk could not have kept.
    bool patch();
    // One changed machine of the kept walk examined again and its entry
    // made anew (the codes whose first machine it was go to lost); false
    // when the walk cannot be patched.
    bool patchMachine(int pos, std::vector<int>& lost, bool& relines);
    // The first machine of each code in lost found again, and the walk's
    // lines made anew in walk order when any of them moved.
    void relinePatched(const std::vector<int>& lost, bool relines);
    void tallyValue(int value, cmMachine* m);
    void walkMachine(size_t position);
    // A host-list step's hosts examined for it (before the walk): false
    // when one of them gets a result the shape's walk cannot be completed
    // with (a reason of its own), so that the whole walk is the step's.
    bool examineHosts();
    // The hosts' results in place of what the shape's walk gave them.
    void giveHosts();
    // 9. What the examined machine's result gives one machine o (the
    // examined one first).
    void give(cmMachine* o, bool first, size_t position, bool examined, const char* bits,
              MachineLock& lock);

    Scheduler& sched_;
    cmStep* const step_;
    const char* const id_;
    const int nodes_;
    const bool geometry_;
    const int entries_;
    MachineExamCache* const cycle_;

    int perMachineMin_ = 0;
    int minTasks_ = 0;
    // The machines to walk: a snapshot of the machine index, each held; the
    // cycle's own while a cycle is open, else one for this build.
    MachineExamCache local_;
    int M_ = 0;
    const std::vector<cmMachine*>* all_ = nullptr;
    bool examineAll_ = false;
    int vectors_ = 0;
    int clusterMax_ = 0;
    int64_t now_ = 0;

    // Indexes below M only: a plain array keeps the walk's test and set inline.
    std::vector<char> visited_;
    bool interactive_ = false;
    bool hostList_ = false;
    // A step with a host list whose map takes the shape's walk as if no
    // machine were one of its hosts, and then its hosts' own results
    // (hostResults_, examined before the walk).
    bool noHost_ = false;
    struct HostResult {
        cmMachine* machine;
        Examined result;
    };
    std::vector<HostResult> hostResults_;
    bool dstg_ = false;
    bool traced_ = false;
    bool requirements_ = false;
    MachineExamCache::Shape* shared_ = nullptr;
    ReasonTally tally_;
    MachineExamCache::Shape::Walk* memo_ = nullptr;
    uint64_t allChanges_ = 0;
    bool replay_ = false;
    MachineExamCache::Shape::Walk record_;
    bool recording_ = false;
    bool undetermined_ = false;
    int64_t totalTasks_ = 0;
    int usable_ = 0;
    Machine_Allocation* probe_ = nullptr;
    Examined result_;
    // The walk's bits, written into the vectors when it ends.
    std::vector<PendingBits> pending_;
    std::vector<cmMachine*> list_;
};

bool VectorMapBuild::prepare() {
    if (nodes_ == 0) {
        step_->usableMachineCount = 0;
        return false;
    }

    // 2. Minimums.
    perMachineMin_ = step_->node(nodes_ - 1)->initiatorCount();
    int64_t minTasks64 = 0;
    for (int n = 0; n < nodes_; ++n) {
        Node* node = step_->node(n);
        minTasks64 += static_cast<int64_t>(node->minInstances()) * node->initiatorCount();
    }
    minTasks_ = static_cast<int>(clampToInt(minTasks64));

    all_ = &(cycle_ ? *cycle_ : local_).machines(MachineIndex::the(), M_);

    // 3. Vectors.
    bool haveVectors = step_->nodeMachineMaps.size() > 0;
    for (int i = 0; i < step_->nodeMachineMaps.size() && haveVectors; ++i)
        haveVectors = step_->nodeMachineMaps[i] != nullptr;
    bool remake = !haveVectors;
    if (haveVectors) {
        if (step_->nodeMachineMaps.size() < entries_) {
            dprintfx(dbg::PARAMS,
                     "Step previously had %d Node objects, reallocating step_vector with %d "
                     "entries\n",
                     step_->nodeMachineMaps.size(), entries_);
            remake = true;
        } else if (step_->vectorMapStale > 0 || sched_.NumberOfBits < M_) {
            dprintfx(dbg::PARAMS, "create_vector_map: recreate_step_vector = %d\n",
                     step_->vectorMapStale);
            remake = true;
        }
    }
    if (remake) {
        for (int i = 0; i < step_->nodeMachineMaps.size(); ++i) delete step_->nodeMachineMaps[i];
        step_->nodeMachineMaps.clear();
        while (sched_.NumberOfBits <= M_) sched_.NumberOfBits += 32;
        for (int i = 0; i < entries_; ++i)
            step_->nodeMachineMaps.insert(new BitVector(sched_.NumberOfBits));
    }
    // Fresh vectors hold no bits: every machine is examined again.
    examineAll_ = remake || step_->vectorMapStale > 0 || step_->vectorMapTime == 0;
    if (geometry_ && static_cast<int>(step_->node_qualified.size()) < M_)
        step_->node_qualified.resize(M_, -1);
    step_->map_machine_count = M_;
    vectors_ = std::min(entries_, step_->nodeMachineMaps.size());
    return true;
}

// Sized before the walk; a repeated walk fills a fresh list in one go.
void VectorMapBuild::sizeEntries() {
    if (static_cast<int>(step_->max_machine_tasks.size()) < M_)
        step_->max_machine_tasks.resize(M_, 0);
}

void VectorMapBuild::finish() {
    if (dprintf_flag_is_set(dbg::PARAMS)) {
        for (int i = 0; i < vectors_; ++i) {
            string bits;
            for (int b = 0; b < M_; ++b) bits += vec(i).test(b) ? "1" : "0";
            dprintfx(dbg::PARAMS, "AR: Step %s vector[%d]: %s\n", id_, i, bits.c_str());
        }
        dprintfx(dbg::PARAMS, "AR: Step %s machine_usable = %d\n", id_, step_->usableMachineCount);
        dprintfx(dbg::PARAMS, "AR: Step %s static_reasons = %s\n", id_,
                 step_->staticReasons.c_str());
    }
    if (step_->vectorMapStale > 0) {
        dprintfx(dbg::PARAMS, "Resetting recreate_step_vector to 0\n");
        step_->vectorMapStale = 0;
    }
}

bool VectorMapBuild::clusterHolds() {
    // 4, 5.
    step_->staticReasons =
        format("Minimum initiators needed: %d per machine, %d total.\n", perMachineMin_, minTasks_);
    clusterMax_ = sched_.getMaxTasksPossibleOnCluster(step_);
    step_->max_cluster_tasks = clusterMax_;
    step_->max_cluster_tasks_virtual = clusterMax_;
    now_ = Clock::now();
    if (clusterMax_ >= minTasks_ || (clusterMax_ > 0 && step_->scaleAcross())) return true;
    step_->staticReasons += "The total resources in the cluster is not enough to run this step.\n";
    step_->setMessages(step_->staticReasons);
    for (int i = 0; i < vectors_; ++i) vec(i).clearAll();
    sizeEntries();
    if (geometry_) std::fill(step_->node_qualified.begin(), step_->node_qualified.end(), -1);
    step_->usableMachineCount = 0;
    step_->vectorMapTime = now_;
    finish();
    return false;
}

void VectorMapBuild::examine(cmMachine* m, Examined& out) {
    out.entry = 0;
    out.bits.assign(vectors_, 0);
    out.qualified = -1;
    out.provisionFull = false;
    RunClassRec* rc = runClassOf(m, step_);
    if (!rc) {
        out.entry = -1;
        return;
    }
    const string& mode = machineMode(m);
    // The lengths first: most machines have neither mode.
    const bool modeFails = (interactive_ && mode.length() == 5 && mode == "batch") ||
                           (!interactive_ && mode.length() == 11 && mode == "interactive");
    if (modeFails) {
        out.entry = -2;
        return;
    }
    if (step_->reservationId().empty() && m->get_provision_node() == 1) {
        out.provisionFull = true;
        return;
    }
    const int consumable = consumableInstanceTasks(step_->node(0), m, true);
    if (consumable < perMachineMin_) {
        out.entry = -3;
        return;
    }
    if (rc->max < perMachineMin_) {
        out.entry = -5;
        return;
    }
    int limit = -1;
    if (QwRunpolicy* policy = m->runpolicy())
        limit = dstg_ ? policy->dstg_max_tasks_per_machine() : policy->max_tasks_per_machine();
    if (limit < 0) limit = INT_MAX;
    const int machineMax = std::min({rc->max, consumable, limit});
    if (traced_) {
        dprintfx(dbg::PARAMS,
                 "AR: %s: machine_max_starters = %d, initiators for job class %s = %d\n",
                 m->name().c_str(), machineMax, className(step_), rc->max);
    }
    int affinity = 0;
    int adapter = 0;
    probe_->machine = m;
    for (int p = 0; p < nodes_; ++p) {
        int index = p;
        if (geometry_ && p < step_->tgOrdering.size()) index = step_->tgOrdering[p];
        Node* node = step_->node(index);
        if (!node) continue;
        const bool lastNode = index == nodes_ - 1;
        if (hostList_) {
            const Vector<string>& hosts = step_->stepVars().hostList();
            if (noHost_ || p >= hosts.size() || m->nameCompare(hosts[p].c_str()) != 0) continue;
        }
        if (node->initiatorCount() > machineMax) {
            if (lastNode) out.entry = -4;
            continue;
        }
        if (traced_)
            dprintfx(dbg::PARAMS,
                     "passed checking max count,consumable resource and MAX_STARTERS\n");
        int nodeAffinity = INT_MAX;
        const int nodeAdapter = sched_.check_adapter_usage(step_, node, probe_, 1, 2);
        if (nodeAdapter == 0) {
            if (lastNode) out.entry = -7;
            continue;
        }
        if (traced_) {
            dprintfx(dbg::PARAMS, "%s AFNT: Pass MCM check, max_adapter_tasks=%d\n", id_,
                     nodeAdapter);
        }
        affinity = unlimitedProduct(nodeAffinity, node->initiatorCount());
        adapter = unlimitedProduct(nodeAdapter, node->initiatorCount());
        if (traced_)
            dprintfx(dbg::PARAMS, "AR: Pass adapter check, max_adapter_tasks=%d\n", adapter);
        if (!geometry_) {
            if (index < vectors_) out.bits[index] = 1;
            continue;
        }
        out.bits[0] = 1;
        out.qualified = p;
        if (traced_) {
            dprintfx(dbg::PARAMS, "Step %s seq = %d, n = %d, machine index = %d\n", id_, p, index,
                     m->machine_number);
        }
        break;
    }
    // Without an affinity request the affinity count does not bound it.
    if (out.entry >= 0) out.entry = std::min(machineMax, adapter);
    (void)affinity;
}

template <class Lock>
bool VectorMapBuild::resultOf(cmMachine* m, int idx, Lock& lock, const char*& bits) {
    const uint64_t seen = shared_ ? m->changeCount() : 0;
    if (const MachineExamCache::Result* hit = shared_ ? shared_->find(idx, seen) : nullptr) {
        result_.entry = hit->entry;
        result_.qualified = hit->qualified;
        result_.provisionFull = hit->provisionFull;
        bits = shared_->bits(idx);
        return hit->grouped;
    }
    lock();
    // Read before the examination: a change during it makes the result
    // unusable for the next step.
    const uint64_t changes = m->changeCount();
    examine(m, result_);
    const bool grouped = m->getMachineGroup() != nullptr;
    if (shared_) {
        shared_->store(idx, changes,
                       {result_.entry, result_.qualified, result_.provisionFull, grouped},
                       result_.bits);
    }
    bits = result_.bits.data();
    return grouped;
}

bool VectorMapBuild::takesGroupResult(cmMachine* member, cmMachine* giver) {
    giver->lockMachineRead(kBuild);
    cmMachineGroup* group = giver->getMachineGroup();
    if (group) group->get_ref("broadcast vector map");
    giver->unlockMachine(kBuild);
    if (!group) return false;
    member->lockMachineRead(kBuild);
    bool given = member->getMachineGroup() == group;
    member->unlockMachine(kBuild);
    if (given) {
        group->lock().pr();
        given = !group->isPending(giver) && !group->isPending(member);
        group->lock().v();
    }
    group->rel_ref("broadcast vector map");
    return given;
}

bool VectorMapBuild::patch() {
    MachineExamCache::Shape::Walk* memo = memo_;
    std::vector<uint32_t> ids;
    std::vector<int> changed;
    bool ok = MachineChangeTime::changedBetween(memo->allChanges, allChanges_, ids);
    for (size_t k = 0; ok && k < ids.size(); ++k) {
        const int pos = cycle_->position(ids[k]);
        if (pos >= 0) changed.push_back(pos);
    }
    std::sort(changed.begin(), changed.end());
    changed.erase(std::unique(changed.begin(), changed.end()), changed.end());
    ok = ok && changed.size() * 4 <= all_->size();
    std::vector<int> lost;  // codes whose first machine has another code now
    bool relines = false;
    for (size_t k = 0; ok && k < changed.size(); ++k) ok = patchMachine(changed[k], lost, relines);
    if (!ok) {
        memo->valid = false;
        return false;
    }
    relinePatched(lost, relines);
    memo->allChanges = allChanges_;
    return true;
}

bool VectorMapBuild::patchMachine(int pos, std::vector<int>& lost, bool& relines) {
    MachineExamCache::Shape::Walk* memo = memo_;
    const std::vector<cmMachine*>& all = *all_;
    cmMachine* m = all[static_cast<size_t>(pos)];
    const int idx = m->machine_number;
    const int j = memo->entryAt[static_cast<size_t>(pos)];
    if (j < 0 || memo->indexes[static_cast<size_t>(j)] != idx) return false;
    const int source = memo->sources[static_cast<size_t>(j)];
    if (source != pos) {
        // It took its group's result, and takes it again while both are
        // members of one group that are not pending. The machine that gave
        // it stands before it and came first here: changed and still in a
        // group, it ended the patch.
        return takesGroupResult(m, all[static_cast<size_t>(source)]);
    }
    const char* bits = nullptr;
    MachineLock lock(m);
    const bool grouped = resultOf(m, idx, lock, bits);
    lock.release();
    if (grouped) return false;
    const size_t e = static_cast<size_t>(j);
    const int before = memo->values[e];
    const int value = result_.entry;
    if (before > 0) {
        --memo->usable;
        memo->totalTasks -= before;
    }
    if (value > 0) {
        ++memo->usable;
        memo->totalTasks += value;
    }
    const int was = before < 0 && before >= -kCodes ? -before : 0;
    const int now = value < 0 && value >= -kCodes ? -value : 0;
    if (was != now) {
        if (was) {
            --memo->counts[was];
            if (memo->first[was] == j) lost.push_back(was);
        }
        if (now) {
            ++memo->counts[now];
            if (memo->first[now] < 0 || j < memo->first[now]) {
                memo->first[now] = j;
                memo->firstLines[now] =
                    firstLine(value, m->name().c_str(), step_, interactive_).c_str();
                relines = true;
            }
        }
    }
    if ((memo->provision[e] != 0) != result_.provisionFull) {
        memo->provision[e] = result_.provisionFull;
        memo->provisions += result_.provisionFull ? 1 : -1;
        relines = true;
    }
    if (value != before) memo->sharedValues.reset();
    memo->values[e] = value;
    memo->qualified[e] = result_.qualified;
    const size_t w = static_cast<size_t>(idx) / BitVector::kWordBits;
    const uint32_t bit = uint32_t{1} << (static_cast<unsigned>(idx) % BitVector::kWordBits);
    for (int i = 0; i < vectors_; ++i) {
        memo->bits[e * vectors_ + i] = bits[i];
        uint32_t& word = memo->ones[i][w];
        word = bits[i] && value > 0 ? word | bit : word & ~bit;
    }
    return true;
}

void VectorMapBuild::relinePatched(const std::vector<int>& lost, bool relines) {
    MachineExamCache::Shape::Walk* memo = memo_;
    const std::vector<cmMachine*>& all = *all_;
    for (int code : lost) {
        if (memo->first[code] < 0 || memo->values[memo->first[code]] == -code) continue;
        memo->first[code] = -1;
        for (size_t e = 0; e < memo->values.size(); ++e) {
            if (memo->values[e] != -code) continue;
            memo->first[code] = static_cast<int>(e);
            memo->firstLines[code] =
                firstLine(-code, all[memo->positions[e]]->name().c_str(), step_, interactive_)
                    .c_str();
            break;
        }
        relines = true;
    }
    if (!relines) return;
    // In walk order: the first machine of each code and every
    // provision_node=FULL machine.
    std::vector<std::pair<int, int>> at;  // (entry, code or 0 for a provision stop)
    for (int code = 1; code <= kCodes; ++code)
        if (memo->first[code] >= 0) at.emplace_back(memo->first[code], code);
    for (size_t e = 0; memo->provisions > 0 && e < memo->provision.size(); ++e)
        if (memo->provision[e]) at.emplace_back(static_cast<int>(e), 0);
    std::sort(at.begin(), at.end());
    memo->lines.clear();
    for (const auto& [e, code] : at) {
        if (code)
            memo->lines.emplace_back(false, memo->firstLines[code]);
        else
            memo->lines.emplace_back(true, all[memo->positions[e]]->name().c_str());
    }
}

void VectorMapBuild::open() {
    // 6.
    const std::vector<cmMachine*>& all = *all_;
    interactive_ = step_->job() && step_->job()->interactive();
    hostList_ = step_->stepVars().hostList().size() > 0;
    dstg_ = isDataStaging(step_);
    traced_ = dprintf_flag_is_set(dbg::PARAMS);
    Node* firstNode = step_->node(0);
    requirements_ = firstNode && !firstNode->requirements().empty();
    // The steps of one shape share the examinations within a cycle; not a
    // step with a host list (its hosts are its own). Tracing never changes
    // the path: a traced examination's lines come with the step that made it.
    if (cycle_ && !hostList_)
        shared_ = &cycle_->shape(
            shapeKey(step_, interactive_, dstg_, geometry_, vectors_, perMachineMin_), vectors_);
    // A host list's machines but its hosts give it what they give a step
    // of its shape none of whose hosts they are: the shape's walk of that
    // kind, then the hosts' own results. (Not with REQUIREMENTS, which the
    // hosts read per step, nor for a task geometry.)
    if (cycle_ && hostList_ && !geometry_ && examineAll_ && !requirements_) {
        probe_ = new Machine_Allocation;
        probe_->get_ref(kBuild);
        const bool hosts = examineHosts();
        probe_->rel_ref(kBuild);
        probe_ = nullptr;
        if (hosts) {
            noHost_ = true;
            std::string key =
                shapeKey(step_, interactive_, dstg_, geometry_, vectors_, perMachineMin_);
            key += "\x01no host";
            shared_ = &cycle_->shape(key, vectors_);
        }
    }
    // A build that examines every machine for a step without REQUIREMENTS
    // repeats the shape's last such walk, with the machines changed since
    // examined again.
    memo_ = shared_ && examineAll_ && !requirements_ ? &shared_->walk : nullptr;
    // Read before any machine is: a change from here on is one the next
    // step has to look at.
    allChanges_ = MachineChangeTime::allChanges();
    replay_ = memo_ && memo_->valid && memo_->machineCount == M_ && memo_->snapshot == all.size() &&
              static_cast<int>(memo_->touched.size()) == vectors_;
    probe_ = new Machine_Allocation;
    probe_->get_ref(kBuild);

    if (replay_ && memo_->allChanges != allChanges_) replay_ = patch();
    recording_ = memo_ && !replay_;
    if (recording_) {
        record_.entryAt.assign(all.size(), -1);
        record_.positions.reserve(all.size());
        record_.sources.reserve(all.size());
        record_.indexes.reserve(all.size());
        record_.values.reserve(all.size());
        record_.qualified.reserve(all.size());
        record_.bits.reserve(all.size() * static_cast<size_t>(vectors_));
        record_.provision.reserve(all.size());
        record_.first.assign(kCodes + 1, -1);
        record_.firstLines.assign(kCodes + 1, std::string());
    }

    pending_.reserve(static_cast<size_t>(vectors_));
    for (int i = 0; i < vectors_; ++i) pending_.emplace_back(vec(i).size());
    for (int i = 0; replay_ && i < vectors_; ++i)
        replay_ = memo_->touched[i].size() == pending_[i].touched.size();
}

void VectorMapBuild::tallyValue(int value, cmMachine* m) {
    if (value >= 0) return;
    if (value < -kCodes) {
        dprintfx(dbg::ALWAYS, "%s: Warning: machine %s max_total_tasks = %d\n", kBuild,
                 m->name().c_str(), value);
        return;
    }
    const int code = -value;
    if (tally_.count[code]++ == 0) {
        const string line = firstLine(value, m->name().c_str(), step_, interactive_);
        step_->staticReasons += line;
        if (recording_) {
            record_.lines.emplace_back(false, line.c_str());
            // The entry this machine is about to get.
            record_.first[code] = static_cast<int>(record_.indexes.size());
            record_.firstLines[code] = line.c_str();
        }
    }
    if (value == -8 || value == -9) {
        dprintfx(dbg::DISPATCH, "Step %s: machine %s: REQUIREMENTS %s\n", id_, m->name().c_str(),
                 value == -8 ? "cannot be determined" : "not met");
    }
    if (value == -8) undetermined_ = true;
}

void VectorMapBuild::replay() {
    MachineExamCache::Shape::Walk* memo = memo_;
    const bool filled = replay_ && memo->dense && step_->max_machine_tasks.empty();
    if (filled) {
        if (!memo->sharedValues)
            memo->sharedValues = std::make_shared<const std::vector<int>>(memo->values);
        step_->max_machine_tasks.share(memo->sharedValues);
    }
    sizeEntries();
    if (!replay_) {
        visited_.assign(static_cast<size_t>(M_), 0);
        return;
    }
    if (memo->dense) {
        if (!filled) step_->max_machine_tasks.copyFrom(memo->values);
        if (geometry_)
            std::copy(memo->qualified.begin(), memo->qualified.end(),
                      step_->node_qualified.begin());
    } else {
        for (size_t j = 0; j < memo->indexes.size(); ++j) {
            const int oi = memo->indexes[j];
            step_->max_machine_tasks.set(oi, memo->values[j]);
            if (geometry_) step_->node_qualified[oi] = memo->qualified[j];
        }
    }
    for (const auto& [provision, text] : memo->lines) {
        if (provision) {
            step_->staticReasons += format(
                "Step %s cannot run on machine %s because it is a provision_node=FULL node.\n", id_,
                text.c_str());
        } else {
            step_->staticReasons += string(text.c_str());
        }
    }
    for (int i = 0; i < vectors_; ++i) {
        pending_[i].touched = memo->touched[i];
        pending_[i].ones = memo->ones[i];
    }
    for (int code = 1; code <= kCodes; ++code) tally_.count[code] = memo->counts[code];
    usable_ = memo->usable;
    totalTasks_ = memo->totalTasks;
}

void VectorMapBuild::walk() {
    for (size_t position = 0; !replay_ && position < all_->size(); ++position) {
        cmMachine* m = (*all_)[position];
        const int idx = m->machine_number;
        if (idx < 0 || idx >= M_ || visited_[idx]) continue;
        walkMachine(position);
    }
}

void VectorMapBuild::give(cmMachine* o, bool first, size_t position, bool examined,
                          const char* bits, MachineLock& lock) {
    const int oi = o->machine_number;
    visited_[oi] = 1;
    int value = result_.entry;
    int qualified = result_.qualified;
    if (examined && value > 0 && requirements_) {
        if (first) lock();
        const int r = o->checkStepRequirements(step_);
        if (r == -8 || r == -9) {
            value = r;
            qualified = -1;
        }
    }
    tallyValue(value, o);
    if (examined) {
        // A member given the result is filed under its own place.
        const int own = o == lock.m ? static_cast<int>(position)
                                    : (cycle_ ? cycle_->position(o->changed_time.id()) : -1);
        if (own < 0) recording_ = false;
        if (recording_) {
            record_.entryAt[static_cast<size_t>(own)] = static_cast<int>(record_.indexes.size());
            record_.positions.push_back(own);
            record_.sources.push_back(static_cast<int>(position));
            record_.indexes.push_back(oi);
            record_.values.push_back(value);
            record_.qualified.push_back(qualified);
            record_.bits.insert(record_.bits.end(), bits, bits + vectors_);
            record_.provision.push_back(result_.provisionFull);
            record_.provisions += result_.provisionFull;
        }
        step_->max_machine_tasks.set(oi, value);
        for (int i = 0; i < vectors_; ++i) pending_[i].put(oi, bits[i] && value > 0);
        if (geometry_) step_->node_qualified[oi] = qualified;
    }
    if (value > 0) {
        totalTasks_ += value;
        ++usable_;
        if (examined && traced_) {
            dprintfx(dbg::PARAMS, "AR: cm_step->max_machine_tasks[%d] = %d\n", oi, value);
        }
    }
}

void VectorMapBuild::walkMachine(size_t position) {
    cmMachine* m = (*all_)[position];
    const int idx = m->machine_number;
    // With shared examinations a machine is locked only when it is read:
    // examined, its group listed or its REQUIREMENTS evaluated.
    MachineLock lock(m);
    if (!shared_) lock();
    bool examined = false;
    if (m->changed_time >= step_->vectorMapTime) {
        if (geometry_) step_->node_qualified[idx] = -1;
        for (int i = 0; i < vectors_; ++i) pending_[i].put(idx, false);
        examined = true;
    } else if (examineAll_ || step_->max_machine_tasks[idx] == 0) {
        examined = true;
    }
    bool grouped = false;
    const char* bits = nullptr;  // the result's flag per vector
    if (examined) {
        grouped = resultOf(m, idx, lock, bits);
        if (result_.provisionFull) {
            step_->staticReasons += format(
                "Step %s cannot run on machine %s because it is a provision_node=FULL node.\n", id_,
                m->name().c_str());
            if (recording_) record_.lines.emplace_back(true, m->name().c_str());
        }
    } else {
        result_.entry = step_->max_machine_tasks[idx];
        recording_ = false;
    }

    // 8. The members of the examined machine's group take its result.
    cmMachineGroup* group = nullptr;
    if (examined && !hostList_ && grouped) {
        lock();
        group = m->getMachineGroup();
    }
    // Without REQUIREMENTS a member's share reads only what never changes
    // (its number and name): it is given under the group's lock, with no
    // hold or lock of its own, which in a large group is most of the walk,
    // traced or not.
    const bool direct = group && !requirements_;
    list_.clear();
    list_.push_back(m);
    if (direct) give(m, true, position, examined, bits, lock);
    if (group) {
        group->get_ref("broadcast vector map");
        group->lock().pr();
        if (!group->isPending(m)) {
            for (cmMachine* o : group->memberList()) {
                const int oi = o->machine_number;
                if (o == m || oi < 0 || oi >= M_ || visited_[oi] || group->isPending(o)) continue;
                if (traced_)
                    dprintfx(dbg::PARAMS, "broadcast map result to machine %s\n",
                             o->name().c_str());
                if (direct) {
                    give(o, false, position, examined, bits, lock);
                    continue;
                }
                o->get_ref("broadcast vector map");
                list_.push_back(o);
            }
        }
        group->lock().v();
        group->rel_ref("broadcast vector map");
    }
    if (direct) {
        lock.release();
        return;
    }
    for (size_t k = 0; k < list_.size(); ++k) {
        cmMachine* o = list_[k];
        if (k > 0) o->lockMachineRead(kBuild);
        give(o, k == 0, position, examined, bits, lock);
        if (k > 0) {
            o->unlockMachine(kBuild);
            o->rel_ref("broadcast vector map");
        } else {
            lock.release();
        }
    }
}

void VectorMapBuild::keep() {
    probe_->rel_ref(kBuild);
    if (recording_ && !undetermined_) {
        record_.valid = true;
        record_.machineCount = M_;
        record_.snapshot = all_->size();
        record_.allChanges = allChanges_;
        for (const PendingBits& b : pending_) {
            record_.touched.push_back(b.touched);
            record_.ones.push_back(b.ones);
        }
        record_.counts.assign(tally_.count, tally_.count + kCodes + 1);
        record_.dense = true;
        for (size_t j = 0; j < record_.indexes.size() && record_.dense; ++j)
            record_.dense = record_.indexes[j] == static_cast<int>(j);
        record_.usable = usable_;
        record_.totalTasks = totalTasks_;
        *memo_ = std::move(record_);
    }
    if (noHost_) giveHosts();
    for (int i = 0; i < vectors_; ++i) pending_[i].apply(vec(i));
}

bool VectorMapBuild::examineHosts() {
    const Vector<string>& hosts = step_->stepVars().hostList();
    std::vector<int> positions;
    for (int p = 0; p < hosts.size(); ++p) {
        const std::vector<int>& at = cycle_->positionsNamed(std::string(hosts[p].c_str()));
        positions.insert(positions.end(), at.begin(), at.end());
    }
    std::sort(positions.begin(), positions.end());
    positions.erase(std::unique(positions.begin(), positions.end()), positions.end());
    for (int pos : positions) {
        cmMachine* m = (*all_)[static_cast<size_t>(pos)];
        const int idx = m->machine_number;
        if (idx < 0 || idx >= M_) continue;
        HostResult h{m, {}};
        m->lockMachineRead(kBuild);
        examine(m, h.result);
        m->unlockMachine(kBuild);
        // Only a host that can run the step differs from a machine that is
        // not one: a refusal of its own at a host would be a line of the
        // walk's.
        if (h.result.entry < 0 && h.result.entry != -1 && h.result.entry != -2 &&
            h.result.entry != -3 && h.result.entry != -5)
            return false;
        hostResults_.push_back(std::move(h));
    }
    return true;
}

void VectorMapBuild::giveHosts() {
    for (const HostResult& h : hostResults_) {
        const int idx = h.machine->machine_number;
        const int value = h.result.entry;
        // What the walk gave it: a refusal of the machine (the host's own
        // too), else nothing.
        if (value <= 0 || step_->max_machine_tasks[static_cast<size_t>(idx)] != 0) continue;
        step_->max_machine_tasks.set(static_cast<size_t>(idx), value);
        for (int i = 0; i < vectors_; ++i) pending_[i].put(idx, h.result.bits[i] != 0);
        totalTasks_ += value;
        ++usable_;
        if (traced_)
            dprintfx(dbg::PARAMS, "AR: cm_step->max_machine_tasks[%d] = %d\n", idx, value);
    }
}

void VectorMapBuild::summarize() {
    // 10.
    for (int code = 1; code <= kCodes; ++code) {
        if (tally_.count[code] > 0)
            step_->staticReasons += summaryLine(-code, tally_.count[code], step_, interactive_);
    }
    step_->usableMachineCount = usable_;
    if (usable_ < 1) {
        step_->staticReasons += "No machine can be used to run this job step.\n";
    } else {
        const int64_t total = std::min<int64_t>(clusterMax_, totalTasks_);
        step_->staticReasons +=
            format("%d machine%s can run at least %d tasks per machine, %d tasks total.\n", usable_,
                   usable_ == 1 ? "" : "s", perMachineMin_, static_cast<int>(total));
    }
    step_->vectorMapTime = undetermined_ ? 0 : now_;
    finish();
}

}  // namespace

void Scheduler::do_create_vector_map(cmStep* step) {
    if (!step) return;
    VectorMapBuild build(*this, step);
    if (!build.prepare() || !build.clusterHolds()) return;
    build.open();
    build.replay();
    build.walk();
    build.keep();
    build.summarize();
}
