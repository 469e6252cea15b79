// Placement of a step by nodes: each Node asks for between its minimum and
// maximum of machines, each machine serves at most one Node, and machines
// are visited in server-list order (machines with virtually preempted steps
// first). Idle machines of one machine group share one resource test per
// Node through a sample allocation kept for the length of one call.
#include <algorithm>
#include <climits>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "cm/placement/Accumulator.h"
#include "cm/placement/FitChecks.h"
#include "cm/placement/MachineExamCache.h"
#include "cm/records/ClassRec.h"
#include "cm/records/MachineIndex.h"
#include "cm/records/cmJob.h"
#include "cm/records/cmMachine.h"
#include "cm/records/cmMachineGroup.h"
#include "cm/records/cmStep.h"
#include "cm/resources/MachineResources.h"
#include "cm/sched/Hard.h"
#include "config/ContextVariables.h"
#include "config/Expression.h"
#include "log/Fatal.h"
#include "log/Log.h"
#include "model/Node.h"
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
// the walk: preferences, rejected machines, adapters, START expressions,
// machine groups, a machine that could serve, a text naming the step.

void putNumber(std::string& key, int64_t v) {
    key.append(reinterpret_cast<const char*>(&v), sizeof v);
}

void putText(std::string& key, std::string_view text) {
    putNumber(key, static_cast<int64_t>(text.size()));
    key.append(text.data(), text.size());
}

bool anySet(const BitVector* v) {
    return v && v->any();
}

// Whether a machine's fit check for the step reads of the step only what
// checkKey holds (the machine's START expression is asked per machine).
bool checksShareable(Hard& hard, cmStep* step, int whatfor) {
    if (whatfor != 0 || !hard.examCycle()) return false;
    if (dprintf_flag_is_set(dbg::DISPATCH | dbg::PARAMS | dbg::LOCKING | dbg::RESERVATION))
        return false;
    if (step->scaleAcross() || step->adapterReqCount() > 0 || !step->rejectedMachines.empty())
        return false;
    return !(step->classRec && step->classRec->start_class);
}

// Everything of the step and Node a machine's fit check reads.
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
    const auto amounts = MachineResources::perTaskAmounts(node);
    putNumber(key, static_cast<int64_t>(amounts.size()));
    for (const auto& [name, amount] : amounts) {
        putText(key, name);
        putNumber(key, amount);
    }
    return key;
}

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

std::string placementWalkKey(cmStep* step, Accumulator* placement, int nodes,
                             MachineIndex* index) {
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

int Hard::schedule_by_nodes(cmStep* step, Accumulator* placement, uint64_t, int whatfor) {
    MachineIndex* index = &MachineIndex::the();
    dprintfx(kMethods, "schedule_by_nodes: Entered\n");
    const char* id = step->id().c_str();
    const int nodes = std::min(step->nodeCount(), placement->max_nodes);

    // Preparation.
    int64_t workers = 0;
    int64_t minimums = 0;
    for (int n = 0; n < nodes; ++n) {
        workers += step->node(n)->maxInstances();
        minimums += step->node(n)->minInstances();
    }
    placement->workers = static_cast<int>(clampToInt(workers));
    placement->master = 0;
    if (step->classRec && (step->classRec->flags & ClassRec::MASTER_NODE)) {
        placement->master = 1;
        placement->workers -= 1;
    }
    int nodesToGo = nodes;

    BitVector eligible(NumberOfBits);
    for (int n = 0; n < nodes && n < step->nodeMachineMaps.size(); ++n) {
        BitVector* v = step->nodeMachineMaps[n];
        if (!v) break;
        if (eligible.size() < v->size()) eligible.resize(v->size());
        eligible |= *v;
    }
    const int needed = static_cast<int>(clampToInt(minimums));
    if (eligible.count() < needed) {
        const string text = format("Not enough %s to start step %s, available = %d, needed = %d\n",
                                   "machines", id, eligible.count(), needed);
        reason(text);
        dprintfx(dbg::DISPATCH, "schedule_by_nodes: %s", text.c_str());
        if (!step->scaleAcross()) return -1;
    }

    const Preferences prefs(nodes > 0 ? step->node(0)->preferences() : string(""));
    const int usage = step->stepVars().nodeUsage();
    std::unordered_map<cmMachineGroup*, GroupSample> samples;
    auto releaseSamples = [&]() {
        for (auto& [group, s] : samples) {
            for (Machine_Allocation* a : s.sample)
                if (a) a->rel_ref("by_node, release sampleMachAlloc, cleanup.");
            group->rel_ref("by_node finished, clean selected mg");
        }
        samples.clear();
    };

    Machine_Allocation* probe = nullptr;  // held for the call
    auto newAllocation = [](cmMachine* machine) {
        auto* a = new (std::nothrow) Machine_Allocation;
        if (!a) QW_FATAL("No storage for a Machine_Allocation.");
        a->get_ref(kFn);
        a->machine = machine;
        return a;
    };

    // Scan. The caller holds "serverpath".
    auto& path = whatfor == 1 ? index->reservation_machines.path() : index->serverpath.path();
    BT_Path::NodePath cursor(0, 5);
    bool complete = false;
    bool stopScan = false;
    const bool traced = dprintf_flag_is_set(dbg::DISPATCH);
    // The first pass is for machines with virtually preempted steps; with
    // none among the eligible ones it would only walk the list.
    bool anyPreempted = false;
    if (VirtualPreemptCount::machinesWithAny() > 0) {
        ReadGuard g(index->machine_number_lock, kFn);
        for (int i = eligible.firstSet(0); i >= 0 && i < index->machines.size() && !anyPreempted;
             i = eligible.firstSet(i + 1)) {
            cmMachine* m = index->machines[i];
            anyPreempted = m && m->virtual_preempted != 0;
        }
    }
    MachineExamCache* exams = examCycle();
    const bool repeatable = walkRepeatable(*this, step, placement, nodes, prefs.present, whatfor);
    std::string walkKey;
    const uint64_t changesAtStart = MachineChangeTime::allChanges();
    bool repeated = false;
    // A walk that places its step is not kept, and while the cluster fills
    // the next step of its key most likely gets placed too: it is not
    // recorded. The first walk of the key that places nothing only leads to
    // the next one being recorded.
    bool unrecorded = false;
    SchedulingReasons::Recorder recorder;
    bool spoilt = false;
    MachineExamCache::PlacementWalk fresh;
    if (repeatable) {
        walkKey = placementWalkKey(step, placement, nodes, index);
        MachineExamCache::PlacementWalk& last = exams->placementWalk();
        if (last.valid && last.allChanges == changesAtStart && last.key == walkKey) {
            if (!last.run) last.run = ReasonRun::make(last.reasons);
            SchedulingReasons::addRun(last.run);
            if (last.unusable.any()) *placement->unusable |= last.unusable;
            for (size_t n = 0; n < last.checked.size(); ++n)
                if (last.checked[n].any()) *placement->checkHistory[n] |= last.checked[n];
            repeated = true;
        } else if (exams->placingKey() == walkKey) {
            unrecorded = true;
        } else {
            SchedulingReasons::record(&recorder);
        }
    }
    const bool recording = repeatable && !repeated && !unrecorded;
    if (recording) fresh.checked.resize(static_cast<size_t>(nodes));
    // The fit checks' refusals of unchanged machines, shared within the
    // cycle by the steps whose Nodes have one check key.
    std::vector<MachineExamCache::Checks*> checks;
    if (!repeated && checksShareable(*this, step, whatfor)) {
        for (int n = 0; n < nodes; ++n)
            checks.push_back(&exams->checks(checkKey(step, step->node(n), index)));
    }
    // The machines this key's last walk met first and kept refusals turned
    // down: while they are unchanged this walk meets them alike, so their
    // refusals and marks are taken at once and the walk goes on after them.
    // One Node and no master: each machine then meets that one Node alone.
    MachineExamCache::RefusedLead* lead = nullptr;
    cmMachine* resumeAt = nullptr;
    bool resumed = false;
    if (repeatable && !repeated && !checks.empty() && nodes == 1 && placement->master == 0 &&
        !anyPreempted) {
        lead = &exams->refusedLead(walkKey);
        // The machines kept lead the list still while each is unchanged and
        // no machine that changed since moved ahead of them (a step started
        // elsewhere re-files its machines under their new MACHPRIO).
        const uint64_t now = MachineChangeTime::allChanges();
        size_t kept = lead->unchanged();
        if (kept > 0 && !MachineChangeTime::changedBetween(lead->validAt, now, lead->changedIds))
            kept = 0;
        for (size_t i = 0; kept > 0 && i < lead->changedIds.size(); ++i) {
            // Off the list a machine cannot be met, and its MACHPRIO may
            // change under its own lock alone.
            cmMachine* m = exams->machineOf(lead->changedIds[i]);
            if (!m || !eligible.test(m->machine_number) ||
                !m->flagIsSet(cmMachine::ON_SERVERPATH))
                continue;
            const size_t at = lead->aheadOf(m);
            if (at < kept && lead->machines[at].machine == m) continue;  // one of them
            kept = std::min(kept, at);
        }
        lead->keep(kept);
        lead->validAt = now;
        if (!lead->machines.empty()) {
            cmMachine* last = lead->machines.back().machine;
            if (path.locate_value(cursor, last) == last) {
                resumeAt = path.locate_next(cursor);
                resumed = true;
            } else {
                lead->keep(0);
            }
        }
        if (resumed) {
            lead->offerTexts();
            if (placement->checkHistory[0]) *placement->checkHistory[0] |= lead->checked;
            if (placement->unusable) *placement->unusable |= lead->unusable;
            if (recording && placement->checkHistory[0]) fresh.checked[0] |= lead->checked;
            if (recording && placement->unusable) fresh.unusable |= lead->unusable;
        }
    }
    // Whether every machine met so far was turned down by a kept refusal.
    bool leading = lead != nullptr;
    for (int pass = anyPreempted ? 0 : 1; pass < 2 && !complete && !stopScan && !repeated; ++pass) {
        for (cmMachine* m = resumed ? resumeAt : path.locate_first(cursor);
             m && !complete && !stopScan; m = path.locate_next(cursor)) {
            if ((pass == 0) != (m->virtual_preempted != 0)) continue;
            const int idx = m->machine_number;
            if (idx < 0 || !eligible.test(idx)) continue;
            const char* name = m->name().c_str();
            // This machine's kept refusal, when one turned it down.
            const MachineExamCache::Checks::Refusal* leadRefusal = nullptr;
            uint64_t leadChanges = 0;
            m->lockMachineRead(kFn);
            if (traced) {
                dprintfx(dbg::DISPATCH,
                         "schedule_by_nodes:Step %s is looking at Machine %s, master %d, workers "
                         "%d, virt preempt cnt=%d\n",
                         id, name, placement->master, placement->workers,
                         m->virtual_preempted.value());
            }
            const bool masterMachine = m->get_master_node_exclusive() != 0;
            if ((masterMachine && placement->master == 0) ||
                (!masterMachine && placement->workers == 0)) {
                m->unlockMachine(kFn);
                leading = false;
                continue;
            }
            bool nextMachine = false;
            for (int n = 0; n < nodes && !nextMachine; ++n) {
                if (masterMachine && n != 0) break;
                Node* node = step->node(n);
                if (placement->runlist[n]->size() >= node->maxInstances()) {
                    spoilt = true;
                    dprintfx(dbg::DISPATCH,
                             "schedule_by_nodes: runlist %d = max instance %d, skip\n", n,
                             node->maxInstances());
                    continue;
                }
                BitVector* map = step->nodeMachineMaps[n];
                if (!map || !map->test(idx)) continue;
                const int r = reuse_check(step, placement, n, m);
                if (recording) {
                    if (r != 0)
                        spoilt = true;
                    else if (placement->checkHistory[n])
                        fresh.checked[n].set(idx);
                }
                if (r == -2) {
                    nextMachine = true;
                    break;
                }
                if (r == -1) continue;
                if (traced)
                    dprintfx(dbg::DISPATCH, "Machine %d is in [%d] bit map for step %s\n", idx, n,
                             id);

                const int64_t k = node->initiatorCount();
                const int64_t t = static_cast<int64_t>(placement->taskCount()) + k;
                if (t > step->max_cluster_tasks_virtual) {
                    spoilt = true;
                    if (node->maxInstances() != node->minInstances()) {
                        stopScan = true;
                        break;
                    }
                    dprintfx(dbg::DISPATCH | dbg::RESERVATION,
                             "Hard::schedule_by_nodes: assigned_tasks(%d) exceeded "
                             "max_cluster_tasks_virtual(%d).",
                             static_cast<int>(clampToInt(t)), step->max_cluster_tasks_virtual);
                    if (whatfor == 1) {
                        dprintfx(dbg::DISPATCH | dbg::RESERVATION, " Break.\n");
                        nextMachine = true;
                        break;
                    }
                    // Refused for this Node only, as for a scale-across step.
                    dprintfx(dbg::DISPATCH | dbg::RESERVATION,
                             " Try next type of node for scale-across step.\n");
                    continue;
                }

                // A group sample may stand for an idle machine of its group
                // (the cheap tests first: most machines are in no group).
                // The pending marks of the whole group change under the
                // group's lock as its other members report. Whether a
                // machine is of the sample's kind reads only the machine and
                // the step's key, so a machine that is not is checked as a
                // machine of no group is.
                cmMachineGroup* group = m->getMachineGroup();
                const bool sampleKind = group && (usage == 3 || usage == 4 || m->isExclusive()) &&
                                        m->steps_running.testVirtual(1, 1) != 0 &&
                                        m->exclusive_usage.testVirtual(1, 1) != 0;
                if (recording) {
                    // A START expression reads the step; a group sample is shared.
                    QwRunpolicy* policy = m->runpolicy();
                    if (sampleKind || (policy && policy->start_expr())) spoilt = true;
                }
                bool sampleable = sampleKind;
                if (sampleable) {
                    group->lock().pr();
                    sampleable = !group->isPending(m);
                    group->lock().v();
                }
                // A machine that is only tested uses the call's probe; an
                // allocation of its own is made once it is chosen (a sample
                // keeps its allocation, chosen or not).
                Machine_Allocation* alloc = nullptr;
                if (sampleable || whatfor == 1) {
                    alloc = newAllocation(m);
                } else {
                    if (!probe) probe = newAllocation(nullptr);
                    probe->machine = m;
                    probe->free_machine_slots = 0;
                    probe->num_tasks = 1;
                    probe->pref_level = 0;
                    probe->affinity_tasks = 0;
                    alloc = probe;
                }
                auto drop = [&]() {
                    if (alloc != probe) alloc->rel_ref(kFn);
                };
                int rc = 0;
                bool fromSample = false;
                if (sampleable) {
                    auto it = samples.find(group);
                    if (it != samples.end() && it->second.qualified[n] != kUndecided) {
                        Machine_Allocation* s = it->second.sample[n];
                        if (s) {
                            alloc->free_machine_slots = s->free_machine_slots;
                            alloc->num_tasks = s->num_tasks;
                            alloc->pref_level = s->pref_level;
                        }
                        rc = it->second.qualified[n];
                        fromSample = true;
                        dprintfx(
                            dbg::DISPATCH,
                            "by_nodes: pick from mg %s, sampleMachAllocs[%d] ==> %s, rc = %d\n",
                            group->name().c_str(), n, name, rc);
                    }
                }
                if (whatfor == 1) {
                    rc = 0;
                } else if (!fromSample) {
                    // A kept refusal stands for the check while the machine is
                    // unchanged; a START expression reads the step, a group
                    // sample is shared: those machines are checked every time.
                    MachineExamCache::Checks* kept = nullptr;
                    if (!checks.empty() && r == 0 && !sampleKind) {
                        QwRunpolicy* policy = m->runpolicy();
                        if (!(policy && policy->start_expr())) kept = checks[n];
                    }
                    const uint64_t changes = kept ? m->changeCount() : 0;
                    const MachineExamCache::Checks::Refusal* refusal =
                        kept ? kept->find(idx, changes) : nullptr;
                    if (refusal) {
                        SchedulingReasons::addReasons(refusal->texts);
                        rc = refusal->rc;
                        leadRefusal = refusal;
                        leadChanges = changes;
                    } else if (kept) {
                        SchedulingReasons::Recorder check;
                        SchedulingReasons::record(&check);
                        rc = check_resources(step, node, alloc, false);
                        SchedulingReasons::record(recording ? &recorder : nullptr);
                        if (recording) {
                            recorder.offered.insert(recorder.offered.end(), check.offered.begin(),
                                                    check.offered.end());
                            recorder.other = recorder.other || check.other;
                        }
                        if (!check.other && (rc == -1 || rc == -2)) {
                            kept->store(idx, changes, rc, std::move(check.offered));
                            leadRefusal = kept->find(idx, changes);
                            leadChanges = changes;
                        }
                    } else {
                        rc = check_resources(step, node, alloc, r == 1);
                    }
                    if (sampleable) {
                        auto [it, fresh] = samples.try_emplace(group);
                        if (fresh) {
                            it->second.qualified.assign(nodes, kUndecided);
                            it->second.sample.assign(nodes, nullptr);
                            group->get_ref("selected by_node");
                        }
                        if (it->second.sample[n])
                            it->second.sample[n]->rel_ref("by_node, release sampleMachAlloc.");
                        it->second.qualified[n] = rc;
                        it->second.sample[n] = alloc;
                        alloc->get_ref("by_node, save to mach group");
                        dprintfx(
                            dbg::DISPATCH,
                            "by_nodes: save to   mg %s, sampleMachAllocs[%d] <== %s, rc = %d\n",
                            group->name().c_str(), n, name, rc);
                    }
                }

                if (recording && (rc == 0 || rc == 1)) spoilt = true;
                if (rc != 0 && rc != 1) {
                    if (rc == -2 && placement->unusable) {
                        placement->unusable->set(idx);
                        if (recording) fresh.unusable.set(idx);
                    }
                    drop();
                    if (rc == -2) {
                        nextMachine = true;
                        break;
                    }
                    continue;
                }
                dprintfx(dbg::DISPATCH, "Machine %s is marked reusable for step %s.\n", name, id);
                if (placement->reusable[n]) placement->reusable[n]->set(idx);
                if (rc == 1) {
                    drop();
                    continue;
                }
                if (alloc == probe) {
                    alloc = newAllocation(m);
                    *alloc = *probe;
                    alloc->free_machine_slots = probe->free_machine_slots;
                }
                if (traced) {
                    dprintfx(dbg::DISPATCH,
                             "Machine %d is reserved for step %s node %d, master %d, worker %d\n",
                             idx, id, n, placement->master, placement->workers);
                }
                int preferred = 1;
                if (prefs.present) {
                    const int v = prefs.evaluate(m, step);
                    if (v < 0) {
                        dprintfx(dbg::DISPATCH,
                                 "Step %s has preferences which cannot yet be determined \n", id);
                        preferred = 0;
                    } else {
                        preferred = v;
                    }
                    dprintfx(dbg::DISPATCH, "Step %s has preferences %s, i = %d \n", id,
                             step->node(0)->preferences().c_str(), preferred);
                }

                if (masterMachine) {
                    placement->runlist[n]->insert_first(alloc);
                    placement->master -= 1;
                } else if (preferred) {
                    placement->runlist[n]->insert_last(alloc);
                    placement->incrementTaskCount(static_cast<int>(k));
                    placement->workers -= 1;
                } else {
                    placement->non_pref_list[n]->insert_last(alloc);
                    continue;
                }
                for (int e = 0; e < n; ++e)
                    removeMachineAllocation(*placement->non_pref_list[e], m, kFn);
                if (placement->runlist[n]->size() >= node->maxInstances()) --nodesToGo;
                if (nodesToGo <= 0 && placement->master == 0) complete = true;
                nextMachine = true;
                break;
            }
            m->unlockMachine(kFn);
            if (leading) {
                if (leadRefusal)
                    lead->add(m, idx, leadChanges, leadRefusal->rc, leadRefusal->texts);
                else
                    leading = false;
            }
        }
    }

    if (repeatable && !repeated) {
        std::string& placing = exams->placingKey();
        if (complete || stopScan)
            placing = walkKey;
        else if (placing == walkKey)
            placing.clear();
    }
    if (recording) {
        SchedulingReasons::record(nullptr);
        MachineExamCache::PlacementWalk& last = exams->placementWalk();
        last.valid = false;
        if (!spoilt && !recorder.other && !complete && !stopScan &&
            MachineChangeTime::allChanges() == changesAtStart) {
            fresh.valid = true;
            fresh.key = std::move(walkKey);
            fresh.allChanges = changesAtStart;
            fresh.reasons = std::move(recorder.offered);
            last = std::move(fresh);
        }
    }

    // Completion.
    releaseSamples();
    if (probe) probe->rel_ref(kFn);
    bool ok = complete;
    if (!complete && placement->master == 0) {
        ok = (prefs.present ? preference_nodes(step, placement, whatfor)
                            : minimum_nodes(step, placement)) == 0;
    }
    if (ok) {
        dprintfx(kMethods, "schedule_by_nodes: Exiting(%d)\n", 0);
        return 0;
    }
    int available = 0;
    for (int n = 0; n < nodes; ++n) available += placement->runlist[n]->size();
    const string text = format("Not enough %s to start step %s, available = %d, needed = %d\n",
                               "machines", id, available, needed);
    reason(text);
    dprintfx(dbg::DISPATCH, "Hard::schedule_by_nodes: %s", text.c_str());
    for (int n = 0; n < nodes; ++n) {
        const int reusable = placement->reusable[n] ? placement->reusable[n]->count() : 0;
        dprintfx(dbg::DISPATCH,
                 "by_nodes: Node %d has %d reusable machines, requires %d as minimal.\n", n,
                 reusable, step->node(n)->minInstances());
        if (reusable < step->node(n)->minInstances()) {
            dprintfx(dbg::DISPATCH, "\tNo need to try next fabric.\n");
            dprintfx(kMethods, "schedule_by_nodes: Exiting(%d)\n", -1);
            return -1;
        }
    }
    dprintfx(kMethods, "schedule_by_nodes: Exiting(%d)\n", 1);
    return 1;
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
