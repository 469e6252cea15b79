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
#include "cm/placement/Accumulator.h"
#include "cm/placement/FitChecks.h"
#include "cm/placement/MachineExamCache.h"
#include "cm/records/ClassRec.h"
#include "cm/records/MachineIndex.h"
#include "cm/records/cmJob.h"
#include "cm/records/cmMachine.h"
#include "cm/records/cmMachineGroup.h"
#include "cm/records/cmStep.h"
#include "cm/sched/Scheduler.h"
#include "log/Log.h"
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
    num(step->adapterReqCount());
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

void Scheduler::do_create_vector_map(cmStep* step) {
    if (!step) return;
    const char* id = step->id().c_str();
    const int nodes = step->nodeCount();
    const bool geometry = !step->taskGeometry().empty();
    const int entries = geometry ? 1 : nodes;
    if (nodes == 0) {
        step->usableMachineCount = 0;
        return;
    }

    // 2. Minimums.
    const int perMachineMin = step->node(nodes - 1)->initiatorCount();
    int64_t minTasks64 = 0;
    for (int n = 0; n < nodes; ++n) {
        Node* node = step->node(n);
        minTasks64 += static_cast<int64_t>(node->minInstances()) * node->initiatorCount();
    }
    const int minTasks = static_cast<int>(clampToInt(minTasks64));

    // The machines to walk: a snapshot of the machine index, each held; the
    // cycle's own while a cycle is open, else one for this build.
    MachineExamCache* cycle = examCycle();
    MachineExamCache local;
    int M = 0;
    const std::vector<cmMachine*>& all = (cycle ? *cycle : local).machines(MachineIndex::the(), M);

    // 3. Vectors.
    bool haveVectors = step->nodeMachineMaps.size() > 0;
    for (int i = 0; i < step->nodeMachineMaps.size() && haveVectors; ++i)
        haveVectors = step->nodeMachineMaps[i] != nullptr;
    bool remake = !haveVectors;
    if (haveVectors) {
        if (step->nodeMachineMaps.size() < entries) {
            dprintfx(dbg::PARAMS,
                     "Step previously had %d Node objects, reallocating step_vector with %d "
                     "entries\n",
                     step->nodeMachineMaps.size(), entries);
            remake = true;
        } else if (step->vectorMapStale > 0 || NumberOfBits < M) {
            dprintfx(dbg::PARAMS, "create_vector_map: recreate_step_vector = %d\n",
                     step->vectorMapStale);
            remake = true;
        }
    }
    if (remake) {
        for (int i = 0; i < step->nodeMachineMaps.size(); ++i) delete step->nodeMachineMaps[i];
        step->nodeMachineMaps.clear();
        while (NumberOfBits <= M) NumberOfBits += 32;
        for (int i = 0; i < entries; ++i) step->nodeMachineMaps.insert(new BitVector(NumberOfBits));
    }
    // Fresh vectors hold no bits: every machine is examined again.
    const bool examineAll = remake || step->vectorMapStale > 0 || step->vectorMapTime == 0;
    // Sized before the walk; a repeated walk fills a fresh list in one go.
    auto sizeEntries = [&]() {
        if (static_cast<int>(step->max_machine_tasks.size()) < M)
            step->max_machine_tasks.resize(M, 0);
    };
    if (geometry && static_cast<int>(step->node_qualified.size()) < M)
        step->node_qualified.resize(M, -1);
    step->map_machine_count = M;
    const int vectors = std::min(entries, step->nodeMachineMaps.size());
    auto vec = [&](int i) -> BitVector& { return *step->nodeMachineMaps[i]; };

    // 4, 5.
    step->staticReasons =
        format("Minimum initiators needed: %d per machine, %d total.\n", perMachineMin, minTasks);
    const int clusterMax = getMaxTasksPossibleOnCluster(step);
    step->max_cluster_tasks = clusterMax;
    step->max_cluster_tasks_virtual = clusterMax;
    const int64_t now = Clock::now();
    auto finish = [&]() {
        if (dprintf_flag_is_set(dbg::PARAMS)) {
            for (int i = 0; i < vectors; ++i) {
                string bits;
                for (int b = 0; b < M; ++b) bits += vec(i).test(b) ? "1" : "0";
                dprintfx(dbg::PARAMS, "AR: Step %s vector[%d]: %s\n", id, i, bits.c_str());
            }
            dprintfx(dbg::PARAMS, "AR: Step %s machine_usable = %d\n", id,
                     step->usableMachineCount);
            dprintfx(dbg::PARAMS, "AR: Step %s static_reasons = %s\n", id,
                     step->staticReasons.c_str());
        }
        if (step->vectorMapStale > 0) {
            dprintfx(dbg::PARAMS, "Resetting recreate_step_vector to 0\n");
            step->vectorMapStale = 0;
        }
    };
    if (clusterMax < minTasks && !(clusterMax > 0 && step->scaleAcross())) {
        step->staticReasons +=
            "The total resources in the cluster is not enough to run this step.\n";
        step->setMessages(step->staticReasons);
        for (int i = 0; i < vectors; ++i) vec(i).clearAll();
        sizeEntries();
        if (geometry) std::fill(step->node_qualified.begin(), step->node_qualified.end(), -1);
        step->usableMachineCount = 0;
        step->vectorMapTime = now;
        finish();
        return;
    }

    // 6.
    // Indexes below M only: a plain array keeps the walk's test and set inline.
    std::vector<char> visited;
    const bool interactive = step->job() && step->job()->interactive();
    const bool hostList = step->stepVars().hostList().size() > 0;
    const bool dstg = isDataStaging(step);
    const bool traced = dprintf_flag_is_set(dbg::PARAMS);
    Node* firstNode = step->node(0);
    const bool requirements = firstNode && !firstNode->requirements().empty();
    // The steps of one shape share the examinations within a cycle; not a
    // step with a host list (its hosts are its own), nor while the
    // examination is traced (its lines are per step).
    MachineExamCache::Shape* shared = nullptr;
    if (cycle && !hostList && !traced)
        shared = &cycle->shape(shapeKey(step, interactive, dstg, geometry, vectors, perMachineMin),
                               vectors);
    ReasonTally tally;
    // A build that examines every machine for a step without REQUIREMENTS
    // repeats the shape's last such walk, with the machines changed since
    // examined again.
    MachineExamCache::Shape::Walk* memo =
        shared && examineAll && !requirements ? &shared->walk : nullptr;
    // Read before any machine is: a change from here on is one the next
    // step has to look at.
    const uint64_t allChanges = MachineChangeTime::allChanges();
    bool replay = memo && memo->valid && memo->machineCount == M && memo->snapshot == all.size() &&
                  static_cast<int>(memo->touched.size()) == vectors;
    MachineExamCache::Shape::Walk record;
    bool undetermined = false;
    int64_t totalTasks = 0;
    int usable = 0;
    Machine_Allocation* probe = new Machine_Allocation;
    probe->get_ref(kBuild);

    auto examine = [&](cmMachine* m, Examined& out) {
        out.entry = 0;
        out.bits.assign(vectors, 0);
        out.qualified = -1;
        out.provisionFull = false;
        RunClassRec* rc = runClassOf(m, step);
        if (!rc) {
            out.entry = -1;
            return;
        }
        const string& mode = machineMode(m);
        // The lengths first: most machines have neither mode.
        const bool modeFails = (interactive && mode.length() == 5 && mode == "batch") ||
                               (!interactive && mode.length() == 11 && mode == "interactive");
        if (modeFails) {
            out.entry = -2;
            return;
        }
        if (step->reservationId().empty() && m->get_provision_node() == 1) {
            out.provisionFull = true;
            return;
        }
        const int consumable = consumableInstanceTasks(step->node(0), m, true);
        if (consumable < perMachineMin) {
            out.entry = -3;
            return;
        }
        if (rc->max < perMachineMin) {
            out.entry = -5;
            return;
        }
        int limit = -1;
        if (QwRunpolicy* policy = m->runpolicy())
            limit = dstg ? policy->dstg_max_tasks_per_machine() : policy->max_tasks_per_machine();
        if (limit < 0) limit = INT_MAX;
        const int machineMax = std::min({rc->max, consumable, limit});
        if (traced) {
            dprintfx(dbg::PARAMS,
                     "AR: %s: machine_max_starters = %d, initiators for job class %s = %d\n",
                     m->name().c_str(), machineMax, className(step), rc->max);
        }
        int affinity = 0;
        int adapter = 0;
        probe->machine = m;
        for (int p = 0; p < nodes; ++p) {
            int index = p;
            if (geometry && p < step->tgOrdering.size()) index = step->tgOrdering[p];
            Node* node = step->node(index);
            if (!node) continue;
            const bool lastNode = index == nodes - 1;
            if (hostList) {
                const Vector<string>& hosts = step->stepVars().hostList();
                if (p >= hosts.size() || m->nameCompare(hosts[p].c_str()) != 0) continue;
            }
            if (node->initiatorCount() > machineMax) {
                if (lastNode) out.entry = -4;
                continue;
            }
            if (traced)
                dprintfx(dbg::PARAMS,
                         "passed checking max count,consumable resource and MAX_STARTERS\n");
            int nodeAffinity = INT_MAX;
            const int nodeAdapter = check_adapter_usage(step, node, probe, 1, 2);
            if (nodeAdapter == 0) {
                if (lastNode) out.entry = -7;
                continue;
            }
            if (traced) {
                dprintfx(dbg::PARAMS, "%s AFNT: Pass MCM check, max_adapter_tasks=%d\n", id,
                         nodeAdapter);
            }
            affinity = unlimitedProduct(nodeAffinity, node->initiatorCount());
            adapter = unlimitedProduct(nodeAdapter, node->initiatorCount());
            if (traced)
                dprintfx(dbg::PARAMS, "AR: Pass adapter check, max_adapter_tasks=%d\n", adapter);
            if (!geometry) {
                if (index < vectors) out.bits[index] = 1;
                continue;
            }
            out.bits[0] = 1;
            out.qualified = p;
            if (traced) {
                dprintfx(dbg::PARAMS, "Step %s seq = %d, n = %d, machine index = %d\n", id, p,
                         index, m->machine_number);
            }
            break;
        }
        // Without an affinity request the affinity count does not bound it.
        if (out.entry >= 0) out.entry = std::min(machineMax, adapter);
        (void)affinity;
    };

    // The walk kept, brought up to date: the machines changed since it began
    // are examined again (as the walk examines them) and their results put
    // in place of the old ones; the tallies follow, and the reason lines are
    // made again where the first machine of a code is another one now. False
    // (and the walk forgotten) when the change log no longer covers the
    // walk, when so many machines changed that walking is as cheap, or when
    // a changed machine is one the walk could not have kept.
    Examined result;
    // The machine's result for the shape into result: the stored one while
    // the machine is unchanged, else examined (lock() called first) and
    // stored. bits gets the result's flag per vector; answers whether the
    // machine is in a group.
    auto resultOf = [&](cmMachine* m, int idx, const auto& lock, const char*& bits) -> bool {
        const uint64_t seen = shared ? m->changeCount() : 0;
        if (const MachineExamCache::Result* hit = shared ? shared->find(idx, seen) : nullptr) {
            result.entry = hit->entry;
            result.qualified = hit->qualified;
            result.provisionFull = hit->provisionFull;
            bits = shared->bits(idx);
            return hit->grouped;
        }
        lock();
        // Read before the examination: a change during it makes the result
        // unusable for the next step.
        const uint64_t changes = m->changeCount();
        examine(m, result);
        const bool grouped = m->getMachineGroup() != nullptr;
        if (shared) {
            shared->store(idx, changes,
                          {result.entry, result.qualified, result.provisionFull, grouped},
                          result.bits);
        }
        bits = result.bits.data();
        return grouped;
    };
    auto takesGroupResult = [&](cmMachine* member, cmMachine* giver) -> bool {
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
    };
    auto patch = [&]() -> bool {
        std::vector<uint32_t> ids;
        std::vector<int> changed;
        bool ok = MachineChangeTime::changedBetween(memo->allChanges, allChanges, ids);
        for (size_t k = 0; ok && k < ids.size(); ++k) {
            const int pos = cycle->position(ids[k]);
            if (pos >= 0) changed.push_back(pos);
        }
        std::sort(changed.begin(), changed.end());
        changed.erase(std::unique(changed.begin(), changed.end()), changed.end());
        ok = ok && changed.size() * 4 <= all.size();
        std::vector<int> lost;  // codes whose first machine has another code now
        bool relines = false;
        for (size_t k = 0; ok && k < changed.size(); ++k) {
            const int pos = changed[k];
            cmMachine* m = all[static_cast<size_t>(pos)];
            const int idx = m->machine_number;
            const int j = memo->entryAt[static_cast<size_t>(pos)];
            if (j < 0 || memo->indexes[static_cast<size_t>(j)] != idx) {
                ok = false;
                break;
            }
            const int source = memo->sources[static_cast<size_t>(j)];
            if (source != pos) {
                // It took its group's result, and takes it again while both
                // are members of one group that are not pending. The machine
                // that gave it stands before it and came first here: changed
                // and still in a group, it ended the patch.
                ok = takesGroupResult(m, all[static_cast<size_t>(source)]);
                continue;
            }
            const char* bits = nullptr;
            bool locked = false;
            const bool grouped = resultOf(
                m, idx,
                [&] {
                    m->lockMachineRead(kBuild);
                    locked = true;
                },
                bits);
            if (locked) m->unlockMachine(kBuild);
            if (grouped) {
                ok = false;
                break;
            }
            const size_t e = static_cast<size_t>(j);
            const int before = memo->values[e];
            const int value = result.entry;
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
                            firstLine(value, m->name().c_str(), step, interactive).c_str();
                        relines = true;
                    }
                }
            }
            if ((memo->provision[e] != 0) != result.provisionFull) {
                memo->provision[e] = result.provisionFull;
                memo->provisions += result.provisionFull ? 1 : -1;
                relines = true;
            }
            if (value != before) memo->sharedValues.reset();
            memo->values[e] = value;
            memo->qualified[e] = result.qualified;
            const size_t w = static_cast<size_t>(idx) / BitVector::kWordBits;
            const uint32_t bit = uint32_t{1} << (static_cast<unsigned>(idx) % BitVector::kWordBits);
            for (int i = 0; i < vectors; ++i) {
                memo->bits[e * vectors + i] = bits[i];
                uint32_t& word = memo->ones[i][w];
                word = bits[i] && value > 0 ? word | bit : word & ~bit;
            }
        }
        if (!ok) {
            memo->valid = false;
            return false;
        }
        for (int code : lost) {
            if (memo->first[code] < 0 || memo->values[memo->first[code]] == -code) continue;
            memo->first[code] = -1;
            for (size_t e = 0; e < memo->values.size(); ++e) {
                if (memo->values[e] != -code) continue;
                memo->first[code] = static_cast<int>(e);
                memo->firstLines[code] =
                    firstLine(-code, all[memo->positions[e]]->name().c_str(), step, interactive)
                        .c_str();
                break;
            }
            relines = true;
        }
        if (relines) {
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
                    memo->lines.emplace_back(true,
                                             all[memo->positions[e]]->name().c_str());
            }
        }
        memo->allChanges = allChanges;
        return true;
    };
    if (replay && memo->allChanges != allChanges) replay = patch();
    bool recording = memo && !replay;
    if (recording) {
        record.entryAt.assign(all.size(), -1);
        record.positions.reserve(all.size());
        record.sources.reserve(all.size());
        record.indexes.reserve(all.size());
        record.values.reserve(all.size());
        record.qualified.reserve(all.size());
        record.bits.reserve(all.size() * static_cast<size_t>(vectors));
        record.provision.reserve(all.size());
        record.first.assign(kCodes + 1, -1);
        record.firstLines.assign(kCodes + 1, std::string());
    }

    auto tallyValue = [&](int value, cmMachine* m) {
        if (value >= 0) return;
        if (value < -kCodes) {
            dprintfx(dbg::ALWAYS, "%s: Warning: machine %s max_total_tasks = %d\n", kBuild,
                     m->name().c_str(), value);
            return;
        }
        const int code = -value;
        if (tally.count[code]++ == 0) {
            const string line = firstLine(value, m->name().c_str(), step, interactive);
            step->staticReasons += line;
            if (recording) {
                record.lines.emplace_back(false, line.c_str());
                // The entry this machine is about to get.
                record.first[code] = static_cast<int>(record.indexes.size());
                record.firstLines[code] = line.c_str();
            }
        }
        if (value == -8 || value == -9) {
            dprintfx(dbg::DISPATCH, "Step %s: machine %s: REQUIREMENTS %s\n", id, m->name().c_str(),
                     value == -8 ? "cannot be determined" : "not met");
        }
        if (value == -8) undetermined = true;
    };

    // The walk's bits, written into the vectors when it ends.
    std::vector<PendingBits> pending;
    pending.reserve(static_cast<size_t>(vectors));
    for (int i = 0; i < vectors; ++i) pending.emplace_back(vec(i).size());
    for (int i = 0; replay && i < vectors; ++i)
        replay = memo->touched[i].size() == pending[i].touched.size();
    const bool filled = replay && memo->dense && step->max_machine_tasks.empty();
    if (filled) {
        if (!memo->sharedValues)
            memo->sharedValues = std::make_shared<const std::vector<int>>(memo->values);
        step->max_machine_tasks.share(memo->sharedValues);
    }
    sizeEntries();
    if (!replay) visited.assign(static_cast<size_t>(M), 0);
    if (replay) {
        if (memo->dense) {
            if (!filled)
                step->max_machine_tasks.copyFrom(memo->values);
            if (geometry)
                std::copy(memo->qualified.begin(), memo->qualified.end(),
                          step->node_qualified.begin());
        } else {
            for (size_t j = 0; j < memo->indexes.size(); ++j) {
                const int oi = memo->indexes[j];
                step->max_machine_tasks.set(oi, memo->values[j]);
                if (geometry) step->node_qualified[oi] = memo->qualified[j];
            }
        }
        for (const auto& [provision, text] : memo->lines) {
            if (provision) {
                step->staticReasons += format(
                    "Step %s cannot run on machine %s because it is a provision_node=FULL node.\n",
                    id, text.c_str());
            } else {
                step->staticReasons += string(text.c_str());
            }
        }
        for (int i = 0; i < vectors; ++i) {
            pending[i].touched = memo->touched[i];
            pending[i].ones = memo->ones[i];
        }
        for (int code = 1; code <= kCodes; ++code) tally.count[code] = memo->counts[code];
        usable = memo->usable;
        totalTasks = memo->totalTasks;
    }
    std::vector<cmMachine*> list;
    for (size_t position = 0; !replay && position < all.size(); ++position) {
        cmMachine* m = all[position];
        const int idx = m->machine_number;
        if (idx < 0 || idx >= M || visited[idx]) continue;
        // With shared examinations a machine is locked only when it is read:
        // examined, its group listed or its REQUIREMENTS evaluated.
        bool locked = false;
        auto lockFirst = [&]() {
            if (locked) return;
            m->lockMachineRead(kBuild);
            locked = true;
        };
        if (!shared) lockFirst();
        bool examined = false;
        if (m->changed_time >= step->vectorMapTime) {
            if (geometry) step->node_qualified[idx] = -1;
            for (int i = 0; i < vectors; ++i) pending[i].put(idx, false);
            examined = true;
        } else if (examineAll || step->max_machine_tasks[idx] == 0) {
            examined = true;
        }
        bool grouped = false;
        const char* bits = nullptr;  // the result's flag per vector
        if (examined) {
            grouped = resultOf(m, idx, lockFirst, bits);
            if (result.provisionFull) {
                step->staticReasons += format(
                    "Step %s cannot run on machine %s because it is a provision_node=FULL node.\n",
                    id, m->name().c_str());
                if (recording) record.lines.emplace_back(true, m->name().c_str());
            }
        } else {
            result.entry = step->max_machine_tasks[idx];
            recording = false;
        }

        // 9. What the examined machine's result gives one machine.
        auto apply = [&](cmMachine* o, bool first) {
            const int oi = o->machine_number;
            visited[oi] = 1;
            int value = result.entry;
            int qualified = result.qualified;
            if (examined && value > 0 && requirements) {
                if (first) lockFirst();
                const int r = o->checkStepRequirements(step);
                if (r == -8 || r == -9) {
                    value = r;
                    qualified = -1;
                }
            }
            tallyValue(value, o);
            if (examined) {
                // A member given the result is filed under its own place.
                const int own = o == m ? static_cast<int>(position)
                                       : (cycle ? cycle->position(o->changed_time.id()) : -1);
                if (own < 0) recording = false;
                if (recording) {
                    record.entryAt[static_cast<size_t>(own)] =
                        static_cast<int>(record.indexes.size());
                    record.positions.push_back(own);
                    record.sources.push_back(static_cast<int>(position));
                    record.indexes.push_back(oi);
                    record.values.push_back(value);
                    record.qualified.push_back(qualified);
                    record.bits.insert(record.bits.end(), bits, bits + vectors);
                    record.provision.push_back(result.provisionFull);
                    record.provisions += result.provisionFull;
                }
                step->max_machine_tasks.set(oi, value);
                for (int i = 0; i < vectors; ++i) pending[i].put(oi, bits[i] && value > 0);
                if (geometry) step->node_qualified[oi] = qualified;
            }
            if (value > 0) {
                totalTasks += value;
                ++usable;
                if (examined && traced) {
                    dprintfx(dbg::PARAMS, "AR: cm_step->max_machine_tasks[%d] = %d\n", oi, value);
                }
            }
        };

        // 8. The members of the examined machine's group take its result.
        cmMachineGroup* group = nullptr;
        if (examined && !hostList && grouped) {
            lockFirst();
            group = m->getMachineGroup();
        }
        // Without REQUIREMENTS a member's share reads only what never changes
        // (its number and name): it is given under the group's lock, with no
        // hold or lock of its own, which in a large group is most of the walk.
        // Traced walks keep the member holds and their lines in order.
        const bool direct = group && !requirements && !traced &&
                            !dprintf_flag_is_set(dbg::LOCKING | dbg::REFCOUNT);
        list.clear();
        list.push_back(m);
        if (direct) apply(m, true);
        if (group) {
            group->get_ref("broadcast vector map");
            group->lock().pr();
            if (!group->isPending(m)) {
                for (cmMachine* o : group->memberList()) {
                    const int oi = o->machine_number;
                    if (o == m || oi < 0 || oi >= M || visited[oi] || group->isPending(o)) continue;
                    if (direct) {
                        apply(o, false);
                        continue;
                    }
                    if (traced)
                        dprintfx(dbg::PARAMS, "broadcast map result to machine %s\n",
                                 o->name().c_str());
                    o->get_ref("broadcast vector map");
                    list.push_back(o);
                }
            }
            group->lock().v();
            group->rel_ref("broadcast vector map");
        }
        if (direct) {
            if (locked) m->unlockMachine(kBuild);
            continue;
        }
        for (size_t k = 0; k < list.size(); ++k) {
            cmMachine* o = list[k];
            if (k > 0) o->lockMachineRead(kBuild);
            apply(o, k == 0);
            if (k > 0) {
                o->unlockMachine(kBuild);
                o->rel_ref("broadcast vector map");
            } else if (locked) {
                o->unlockMachine(kBuild);
            }
        }
    }
    probe->rel_ref(kBuild);
    if (recording && !undetermined) {
        record.valid = true;
        record.machineCount = M;
        record.snapshot = all.size();
        record.allChanges = allChanges;
        for (const PendingBits& b : pending) {
            record.touched.push_back(b.touched);
            record.ones.push_back(b.ones);
        }
        record.counts.assign(tally.count, tally.count + kCodes + 1);
        record.dense = true;
        for (size_t j = 0; j < record.indexes.size() && record.dense; ++j)
            record.dense = record.indexes[j] == static_cast<int>(j);
        record.usable = usable;
        record.totalTasks = totalTasks;
        *memo = std::move(record);
    }
    for (int i = 0; i < vectors; ++i) pending[i].apply(vec(i));

    // 10.
    for (int code = 1; code <= kCodes; ++code) {
        if (tally.count[code] > 0)
            step->staticReasons += summaryLine(-code, tally.count[code], step, interactive);
    }
    step->usableMachineCount = usable;
    if (usable < 1) {
        step->staticReasons += "No machine can be used to run this job step.\n";
    } else {
        const int64_t total = std::min<int64_t>(clusterMax, totalTasks);
        step->staticReasons +=
            format("%d machine%s can run at least %d tasks per machine, %d tasks total.\n", usable,
                   usable == 1 ? "" : "s", perMachineMin, static_cast<int>(total));
    }
    step->vectorMapTime = undetermined ? 0 : now;
    finish();
}
