// Placement of a step by task geometry: each step Node is one set of tasks
// that must run on one machine, and the sets (rows) are filled in the step's
// task-geometry order. Machines are scanned once; a machine goes to the
// first open row it fits, and one that fits a later row is kept as a
// candidate slot for that row, taken as soon as the rows above it are
// filled. No machine serves two rows.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cm/records/Accumulator.h"
#include "cm/sched/FitChecks.h"
#include "cm/records/ClassRec.h"
#include "cm/records/MachineIndex.h"
#include "cm/records/cmJob.h"
#include "cm/records/cmMachine.h"
#include "cm/records/cmStep.h"
#include "cm/placement/MachineExamCache.h"
#include "cm/resources/ConsumableInventory.h"
#include "cm/sched/Hard.h"
#include "cm/sched/SharedChecks.h"
#include "model/QwRunpolicy.h"
#include "config/ContextVariables.h"
#include "config/Expression.h"
#include "log/Log.h"
#include "model/Node.h"

using namespace fitcheck;

namespace {

const char* const kGeometry =
    "int Hard::schedule_by_task_geometry(cmStep*, Accumulator*, uint64_t, int)";
const char* const kCheck = "int Hard::check_all_nodes(cmStep*, Accumulator*, cmMachine*, int&, int)";
const char* const kSecondary =
    "int Hard::process_secondary_nodes(cmStep*, Accumulator*, Machine_Allocation*, int, int)";
const char* const kMoveDown = "int Hard::move_top_row_down(cmStep*, Accumulator*, int&)";
const char* const kPrefTg = "int Hard::preference_nodes_for_tg(cmStep*, Accumulator*)";
constexpr uint64_t kMethods = 0x40000000000ULL;  // entry and exit of the placement methods

// The Node of row r.
int nodeOfRow(cmStep* step, int r) {
    // With an ordering of {2, 0, 1}, row 0 is Node 2 and row 1 is Node 0. A row past the end of
    // the ordering stands for the Node of the same number, so an empty ordering gives plain Node
    // order.
    return r < step->tgOrdering.size() ? step->tgOrdering[r] : r;
}

// A step without a class record has no master rule. Under the rule, Node 0 is kept for machines
// whose get_master_node_exclusive() is non-zero.
bool masterClass(cmStep* step) {
    return step->classRec && (step->classRec->flags & ClassRec::MASTER_NODE);
}

// Whether the machine already serves a row: a machine runs one set only.
bool placedAlready(Accumulator* p, int nodes, cmMachine* m) {
    // Only the runlists count. A machine that waits in a slot or on a non-preferred list is not
    // placed yet and may still be taken.
    for (int n = 0; n < nodes; ++n) {
        UiLink<Machine_Allocation>* cur = nullptr;
        while (Machine_Allocation* a = p->runlist[n]->next(cur))
            if (a->machine == m) return true;
    }
    return false;
}

// 1 preferred, 0 not (also when it cannot be determined yet); the first
// Node's PREFERENCES text is parsed on its own.
int preferred(cmStep* step, cmMachine* m) {
    const string& text = step->node(0)->preferences();
    // Without a preferences text every machine counts as preferred.
    if (text.empty()) return 1;
    // A text that scan cannot turn into an expression gives rc -1 below, and so ends as
    // undetermined and not preferred.
    Expression* expr = scan(std::string_view(text.c_str(), text.length()));
    int value = 0;
    const int rc = expr ? evaluate_bool(expr, &value, static_cast<Context*>(m),
                                        static_cast<Context*>(step),
                                        static_cast<Context*>(step->job()))
                        : -1;
    if (expr) free_expr(expr);
    if (rc < 0) {
        dprintfx(dbg::DISPATCH, "Step %s has preferences which cannot yet be determined \n",
                 step->id().c_str());
        return 0;
    }
    return value ? 1 : 0;
}

// check_resources for Node n, through the refusals kept for unchanged
// machines while a scan shares them.
int geometryFit(Hard& hard, cmStep* step, int n, Node* node, Machine_Allocation* alloc,
                bool reuse);

// Remembers the row at which a non-preferred machine was set aside. The list grows with -1 as
// filler: index 5 on an empty list makes six entries, five of -1 and then the row.
void setNonPrefRow(Accumulator* p, int idx, int row) {
    if (idx < 0) return;
    while (p->non_pref_row.size() <= idx) p->non_pref_row.insert(-1);
    p->non_pref_row[idx] = row;
}

// The -1 for an unknown machine sets no bound, because preference_nodes_for_tg passes over a
// machine only when this value is greater than its row.
int nonPrefRow(Accumulator* p, int idx) {
    return idx >= 0 && idx < p->non_pref_row.size() ? p->non_pref_row[idx] : -1;
}

// What one placement by task geometry shares within a cycle, as placement
// by nodes does: each Node's fit checks' refusals of unchanged machines
// (under the by-nodes check key: the check is the same), and a scan that
// could not complete its placement, repeated for the next step of its key
// while no machine changed. Set for the length of one call, on the
// dispatch thread.
struct GeometryShare {
    std::vector<MachineExamCache::Checks*> checks;  // per Node
    // True from the start of a scan that may be kept until the scan ends. It tells geometryFit
    // which recorder to put back after a check.
    bool recording = false;
    // Set once a machine with a start expression is checked. The scan's outcome then rests on more
    // than its key, so it is not kept.
    bool spoilt = false;
    SchedulingReasons::Recorder recorder;
};
// Points at a local of schedule_by_task_geometry, set and cleared by the Scope there. While it is
// null, each check runs in full and nothing is kept.
GeometryShare* sharing = nullptr;

void putBytes(std::string& key, const void* p, size_t n) {
    key.append(static_cast<const char*>(p), n);
}

// Everything of the step a scan reads besides the machines: every Node's
// check key, the rows, the master rule, the eligibility map and the first
// row each machine may serve.
std::string geometryKey(cmStep* step, int nodes, MachineIndex& index) {
    std::string key = "geometry";
    putBytes(key, &nodes, sizeof nodes);
    for (int n = 0; n < nodes; ++n) {
        const std::string k = sharedchecks::checkKey(step, step->node(n), &index);
        const size_t size = k.size();
        // The length goes in front of the text so that neighbouring keys cannot run together: "ab"
        // then "c" would otherwise give the same bytes as "a" then "bc".
        putBytes(key, &size, sizeof size);
        key += k;
        const int mn = step->node(n)->minInstances(), mx = step->node(n)->maxInstances();
        putBytes(key, &mn, sizeof mn);
        putBytes(key, &mx, sizeof mx);
    }
    for (int r = 0; r < nodes; ++r) {
        const int n = nodeOfRow(step, r);
        putBytes(key, &n, sizeof n);
    }
    const int master = masterClass(step) ? 1 : 0;
    putBytes(key, &master, sizeof master);
    const int64_t machines = index.serverpath.count();
    putBytes(key, &machines, sizeof machines);
    // The caller asks for a key only when this first map exists, so it is read without a test.
    const BitVector* map = step->nodeMachineMaps[0];
    for (int w = 0; w < map->wordCount(); ++w) {
        const auto word = map->word(w);
        putBytes(key, &word, sizeof word);
    }
    const size_t q = step->node_qualified.size();
    putBytes(key, &q, sizeof q);
    if (q) putBytes(key, step->node_qualified.data(), q * sizeof(int));
    return key;
}

// A missing vector counts as unmarked.
bool anyMarked(const BitVector* v) {
    return v && v->any();
}

// The refusal kept for Node n of an unchanged machine while a scan shares
// them, or null (then the check runs): asked before an allocation is made
// for the machine, which a refusal does not need.
const MachineExamCache::Checks::Refusal* keptRefusal(int n, cmMachine* m, bool reuse) {
    // The cases that give null here are the ones in which geometryFit calls check_resources
    // directly: no sharing, a reuse check, a start expression, or a Node without kept checks.
    if (!sharing || reuse || n >= static_cast<int>(sharing->checks.size())) return nullptr;
    QwRunpolicy* policy = m->runpolicy();
    if (policy && policy->start_expr()) return nullptr;
    // The machine's change count is part of the question, so a refusal recorded before the machine
    // changed does not answer for it now.
    return sharing->checks[static_cast<size_t>(n)]->find(m->machine_number, m->changeCount());
}

int geometryFit(Hard& hard, cmStep* step, int n, Node* node, Machine_Allocation* alloc,
                bool reuse) {
    cmMachine* m = alloc->machine;
    QwRunpolicy* policy = m->runpolicy();
    const bool startExpr = policy && policy->start_expr();
    if (sharing && startExpr) sharing->spoilt = true;  // it reads the step
    // A reuse check bypasses the kept refusals, because those stored below come from checks run
    // with reuse false.
    if (!sharing || reuse || startExpr || n >= static_cast<int>(sharing->checks.size()))
        return hard.check_resources(step, node, alloc, reuse);
    MachineExamCache::Checks* kept = sharing->checks[static_cast<size_t>(n)];
    const uint64_t changes = m->changeCount();
    if (const MachineExamCache::Checks::Refusal* refusal = kept->find(m->machine_number, changes)) {
        // The stored texts are offered again, so a refusal from the cache gives the same reasons
        // as the check that produced it.
        SchedulingReasons::addReasons(refusal->texts);
        return refusal->rc;
    }
    // This check gets a recorder of its own, so that its texts can be stored with this one
    // machine. Afterwards the scan's recorder is put back, or none when the scan is not being
    // recorded.
    SchedulingReasons::Recorder check;
    SchedulingReasons::record(&check);
    const int rc = hard.check_resources(step, node, alloc, false);
    SchedulingReasons::record(sharing->recording ? &sharing->recorder : nullptr);
    if (sharing->recording) {
        // The scan's recorder was set aside during the check, so the texts are copied over to it.
        // This must come before the store below, which moves them out of check.
        sharing->recorder.offered.insert(sharing->recorder.offered.end(), check.offered.begin(),
                                         check.offered.end());
        sharing->recorder.other = sharing->recorder.other || check.other;
    }
    // Only refusals are kept. After a 0 or 1 the check runs again next time, and a check that set
    // other is not stored whatever it returned.
    if (!check.other && (rc == -1 || rc == -2))
        kept->store(m->machine_number, changes, rc, std::move(check.offered));
    return rc;
}

}  // namespace

// Returns 0 when every row is filled. Otherwise it returns 1 if each Node saw at least
// maxInstances reusable machines, and -1 if one did not. A full placement that fails the floating
// resources check also gives -1.
int Hard::schedule_by_task_geometry(cmStep* step, Accumulator* placement, uint64_t, int whatfor) {
    dprintfx(kMethods, "schedule_by_task_geometry: Entered\n");
    const int nodes = std::min(step->nodeCount(), placement->max_nodes);
    placement->top_row = 0;
    placement->workers = nodes;
    placement->master = 0;
    // Under the master rule one row is set apart from the workers: four Nodes give master 1 and
    // workers 3. If Node 0 is also row 0, the top row starts at 1, since no worker machine will
    // fill row 0.
    if (masterClass(step)) {
        placement->master = 1;
        placement->workers -= 1;
        if (nodes > 0 && nodeOfRow(step, 0) == 0) placement->top_row = 1;
    }
    // Counts the master's row as well as the workers' rows, so four Nodes start at 4 with or
    // without the master rule.
    int rowsToGo = nodes;
    // A new resolution of the floating resources for this placement.
    ClusterResources::floating().initFuture();
    resetResolution(step, nodes);
    MachineIndex& index = MachineIndex::the();
    BTreePath<cmMachine, cmMachine>& path =
        whatfor == 1 ? index.reservation_machines.path() : index.serverpath.path();
    BitVector* map = step->nodeMachineMaps.size() > 0 ? step->nodeMachineMaps[0] : nullptr;
    FirmReservation firm;
    // A run for a reservation leaves firm unbound.
    if (whatfor != 1) firm.bound = stepReservationMachines(step, firm.machines, firm.id);
    bool complete = false;
    BT_Path::NodePath cursor(0, 5);
    const bool anyPreempted = VirtualPreemptCount::machinesWithAny() > 0;
    GeometryShare share;
    // Takes the recorder and the sharing pointer away on every return. Both refer to share, a
    // local declared before the scope and so destroyed after it; left set, they would dangle.
    struct Scope {
        explicit Scope(GeometryShare* s) { sharing = s; }
        ~Scope() {
            if (sharing && sharing->recording) SchedulingReasons::record(nullptr);
            sharing = nullptr;
        }
    };
    std::optional<Scope> scope;
    std::string walkKey;
    uint64_t changesAtStart = 0;
    bool repeated = false;
    const bool prefs = nodes > 0 && !step->node(0)->preferences().empty();
    if (map && nodes > 0 && sharedchecks::checksShareable(*this, step, whatfor)) {
        // One entry per Node, in Node order, because keptRefusal and geometryFit look the checks
        // up by Node number.
        for (int n = 0; n < nodes; ++n)
            share.checks.push_back(
                &examCycle()->checks(sharedchecks::checkKey(step, step->node(n), &index)));
        scope.emplace(&share);
        // A scan may be repeated or recorded only if nothing but its key decides it. Preferences
        // and virtually preempted machines rule it out, and so do marks already in the placement's
        // vectors, which would get into the copies kept for later steps.
        bool fresh = !prefs && !anyPreempted && !anyMarked(placement->unusable);
        for (int n = 0; fresh && n < nodes; ++n)
            fresh = !anyMarked(placement->checkHistory[n]) && !anyMarked(placement->reusable[n]);
        if (fresh) {
            walkKey = geometryKey(step, nodes, index);
            changesAtStart = MachineChangeTime::allChanges();
            MachineExamCache::PlacementWalk& last = examCycle()->placementWalk();
            // Both must match: the key covers the step's side and the change total covers the
            // machines. One changed machine anywhere forces a new scan.
            if (last.valid && last.allChanges == changesAtStart && last.key == walkKey) {
                if (!last.run) last.run = ReasonRun::make(last.reasons);
                SchedulingReasons::addRun(last.run);
                // The marks are merged into the placement's own vectors, so the caller finds the
                // same unusable, checked and reusable machines as after a real scan.
                if (placement->unusable && last.unusable.any())
                    *placement->unusable |= last.unusable;
                for (int n = 0; n < nodes && n < static_cast<int>(last.checked.size()); ++n)
                    if (placement->checkHistory[n] && last.checked[n].any())
                        *placement->checkHistory[n] |= last.checked[n];
                for (int n = 0; n < nodes && n < static_cast<int>(last.reusable.size()); ++n)
                    if (placement->reusable[n] && last.reusable[n].any())
                        *placement->reusable[n] |= last.reusable[n];
                // Only the count is restored, for the message below: 5 Nodes with 3 rows filled
                // leave 2 to go. The runlists stay empty, which is enough because a kept scan is
                // one that failed.
                rowsToGo = nodes - last.rowsFilled;
                repeated = true;
            } else {
                share.recording = true;
                SchedulingReasons::record(&share.recorder);
            }
        }
    }
    // Pass 0 runs only if some machine is virtually preempted, and it offers those machines first.
    // Pass 1 offers the rest. A repeated scan skips both passes.
    for (int pass = anyPreempted ? 0 : 1; map && !repeated && pass < 2 && !complete; ++pass) {
        for (cmMachine* m = path.locate_first(cursor); m && !complete;
             m = path.locate_next(cursor)) {
            if ((pass == 0) != (m->virtual_preempted != 0)) continue;
            const int idx = m->machine_number;
            // The map is the step's eligibility map, and machines outside it are passed over
            // before they are locked.
            if (idx < 0 || !map->test(idx)) continue;
            // Every branch from here reaches the unlock at the foot of the loop. A continue added
            // in between would leave the machine locked.
            m->lockMachineRead(kGeometry);
            dprintfx(dbg::DISPATCH,
                     "schedule_by_task_geometry:Step %s is looking at Machine %s, master %d, "
                     "workers %d, virt preempt cnt=%d\n",
                     step->id().c_str(), m->name().c_str(), placement->master,
                     placement->workers, m->virtual_preempted.value());
            // A machine's role decides which count it is held against. Once the rows of that role
            // are filled, further machines of the role are skipped without a check, while the scan
            // goes on for the other role.
            const bool masterMachine = m->get_master_node_exclusive() != 0;
            if ((masterMachine ? placement->master : placement->workers) == 0) {
                // No row left for this machine's role.
            } else if (firm.excludes(m)) {
                firm.refuse(m, "schedule_by_task_geometry");
            } else {
                complete = check_all_nodes(step, placement, m, rowsToGo, whatfor) == 1;
            }
            m->unlockMachine(kGeometry);
        }
    }
    if (share.recording) {
        // Kept when the scan could not complete the placement: while no
        // machine changes, the next step of the key meets the same machines
        // and fails the same way, whatever rows and candidates the scan held
        // (the caller keeps none of them from a failed placement), with the
        // same refusals and the same machines that could serve.
        SchedulingReasons::record(nullptr);
        // Cleared so that Scope does not take the recorder off a second time.
        share.recording = false;
        MachineExamCache::PlacementWalk& last = examCycle()->placementWalk();
        // The scan kept before is dropped even if this one turns out not to be worth keeping,
        // since the cycle has room for one.
        last.valid = false;
        // If a machine changed while the scan ran, its result belongs to no single state of the
        // machines and must not be repeated.
        const bool keep = !complete && !share.spoilt && !share.recorder.other &&
                          MachineChangeTime::allChanges() == changesAtStart;
        if (keep) {
            MachineExamCache::PlacementWalk fresh;
            fresh.valid = true;
            fresh.key = std::move(walkKey);
            fresh.allChanges = changesAtStart;
            fresh.reasons = std::move(share.recorder.offered);
            if (placement->unusable) fresh.unusable = *placement->unusable;
            // A Node without a vector leaves a default one at its place. The any() tests in the
            // repeat pass over it, and the Node numbers stay aligned.
            fresh.checked.resize(static_cast<size_t>(nodes));
            fresh.reusable.resize(static_cast<size_t>(nodes));
            for (int n = 0; n < nodes; ++n) {
                if (placement->checkHistory[n]) fresh.checked[n] = *placement->checkHistory[n];
                if (placement->reusable[n]) fresh.reusable[n] = *placement->reusable[n];
            }
            // Rows filled rather than rows left, which the repeat turns back with its own Node
            // count.
            fresh.rowsFilled = nodes - rowsToGo;
            last = std::move(fresh);
        }
    }
    // Machines outside the step's preferences get their chance only here, after every machine has
    // been scanned. The master's row must already be filled, because this pass counts its
    // placements as workers.
    if (!complete && placement->master == 0 && nodes > 0 &&
        !step->node(0)->preferences().empty())
        complete = preference_nodes_for_tg(step, placement) == 0;
    if (complete) {
        // Its machines together within the floating resources.
        if (whatfor != 1 && !floatingPlacementFits(step, placement, nodes)) {
            dprintfx(kMethods, "schedule_by_task_geometry: Exiting(%d)\n", -1);
            return -1;
        }
        dprintfx(kMethods, "schedule_by_task_geometry: Exiting(%d)\n", 0);
        return 0;
    }
    reason(format("Not enough %s to start step %s, available = %d, needed = %d\n", "machines",
                  step->id().c_str(), nodes - rowsToGo, nodes));
    // Decides between 1 and -1. A single Node whose reusable machines are fewer than its
    // maxInstances is enough for -1, and a Node without a vector counts as 0.
    for (int n = 0; n < nodes; ++n) {
        const int usable = placement->reusable[n] ? placement->reusable[n]->count() : 0;
        dprintfx(dbg::DISPATCH,
                 "by_task_geo: Node %d has %d reusable machines, requires %d as minimal.\n", n,
                 usable, step->node(n)->maxInstances());
        if (usable < step->node(n)->maxInstances()) {
            dprintfx(dbg::DISPATCH, "\tNo need to try next fabric.\n");
            dprintfx(kMethods, "schedule_by_task_geometry: Exiting(%d)\n", -1);
            return -1;
        }
    }
    dprintfx(kMethods, "schedule_by_task_geometry: Exiting(%d)\n", 1);
    return 1;
}

// Offers one machine, read-locked by the caller, to the rows in order and stops at the first it
// fits. Returns 1 when that completes the placement and 0 otherwise. rowsToGo is lowered for each
// row filled, including those that move_top_row_down fills in turn.
int Hard::check_all_nodes(cmStep* step, Accumulator* placement, cmMachine* m, int& rowsToGo,
                          int whatfor) {
    const char* id = step->id().c_str();
    const char* name = m->name().c_str();
    const int idx = m->machine_number;
    const int nodes = std::min(step->nodeCount(), placement->max_nodes);
    dprintfx(dbg::DISPATCH, "Check_all_nodes: Machine %s, step %s, top row %d\n", name, id,
             placement->top_row);
    const bool prefs = nodes > 0 && !step->node(0)->preferences().empty();
    const int prefer = prefs ? preferred(step, m) : 1;
    if (prefs)
        dprintfx(dbg::DISPATCH, "Step %s has preferences %s, prefer = %d \n", id,
                 step->node(0)->preferences().c_str(), prefer);
    const bool masterMachine = m->get_master_node_exclusive() != 0;
    const bool needsMaster = masterClass(step);
    // The first row this machine may serve. A value of 2 makes the loop pass over rows 0 and 1; a
    // machine with no entry gets 0 and may serve any row.
    const int qualified =
        idx >= 0 && static_cast<size_t>(idx) < step->node_qualified.size()
            ? step->node_qualified[idx]
            : 0;
    // A machine serves one row only.
    if (placedAlready(placement, nodes, m)) return 0;
    for (int r = 0; r < nodes; ++r) {
        const int n = nodeOfRow(step, r);
        Node* node = step->node(n);
        // A Node that has its maxInstances takes no further machine.
        if (placement->runlist[n]->size() >= node->maxInstances()) {
            dprintfx(dbg::DISPATCH, "Check_all_nodes: Runlist for n %d = max instance %d\n", n,
                     node->maxInstances());
            continue;
        }
        // A master machine may serve Node 0 and nothing else. Other machines pass over Node 0 only
        // under the master rule; without it, Node 0 is a worker row like the rest.
        if (masterMachine ? n != 0 : (needsMaster && n == 0)) continue;
        dprintfx(dbg::DISPATCH,
                 "Check_all_nodes: Machine %s, step %s, node qualified %d, seq %d \n", name, id,
                 qualified, r);
        if (r < qualified) continue;
        const int reuse = reuse_check(step, placement, n, m);
        // -2 gives up on the machine for all rows and -1 only for this one. A 1 asks for the fit
        // check in its reuse form.
        if (reuse == -2) return 0;
        if (reuse == -1) continue;
        dprintfx(dbg::DISPATCH,
                 "Check_all_nodes: Machine %d is in [%d] bit map for step %s and index is %d\n",
                 idx, 0, id, r);
        if (whatfor != 1) {
            if (const MachineExamCache::Checks::Refusal* kept = keptRefusal(n, m, reuse == 1)) {
                SchedulingReasons::addReasons(kept->texts);
                // A refusal of -2 holds for the whole step, so the machine is marked unusable and
                // the later rows are not tried. With -1 the next row may still fit.
                if (kept->rc == -2) {
                    if (placement->unusable) placement->unusable->set(idx);
                    return 0;
                }
                continue;
            }
        }
        Machine_Allocation* alloc = newMachineAllocation(m, kCheck);
        // A run for a reservation makes no fit check: every machine that got this far counts as
        // fitting.
        const int rc = whatfor == 1 ? 0 : geometryFit(*this, step, n, node, alloc, reuse == 1);
        if (rc == -2) {
            alloc->rel_ref(kCheck);
            if (placement->unusable) placement->unusable->set(idx);
            return 0;
        }
        // Of the codes left, 0 fits now and 1 only marks the machine as reusable. Anything else
        // refuses this row, and the allocation made for it is released.
        if (rc != 0 && rc != 1) {
            alloc->rel_ref(kCheck);
            continue;
        }
        dprintfx(dbg::DISPATCH, "Machine %s is marked reusable for step %s.\n", name, id);
        // Marked for 0 and 1 alike, before the two part ways, because the final choice between
        // returning 1 and -1 counts these marks.
        if (placement->reusable[n]) placement->reusable[n]->set(idx);
        if (rc == 1) {
            alloc->rel_ref(kCheck);
            continue;
        }
        dprintfx(dbg::DISPATCH,
                 "Check_all_nodes: Machine %d is reserved for step %s node %d, master %d, "
                 "worker %d, seq %d\n",
                 idx, id, n, placement->master, placement->workers, r);
        // Only the top row is filled straight away. A worker that fits a later row goes to
        // process_secondary_nodes instead: with top row 1, a fit for row 3 becomes a candidate. A
        // master machine does not wait for the top row.
        if (r == placement->top_row || masterMachine) {
            // Preferences do not apply to a master machine.
            if (!prefs || masterMachine || prefer) {
                // The reference that came with the new allocation passes to the runlist, so there
                // is no release on this path. The same holds for the non-preferred list below.
                --rowsToGo;
                if (masterMachine) {
                    // The master goes to the front of the runlist; workers are added at the end.
                    placement->runlist[n]->insert_first(alloc);
                    placement->master -= 1;
                } else {
                    placement->runlist[n]->insert_last(alloc);
                    placement->incrementTaskCount(node->initiatorCount());
                    placement->workers -= 1;
                    placement->top_row = r + 1;
                }
                for (int k = 0; k < n; ++k)
                    removeMachineAllocation(*placement->non_pref_list[k], m, kCheck);
                // Both counts have to be spent: a placement whose worker rows are full still waits
                // for its master.
                if (placement->master == 0 && rowsToGo <= 0) return 1;
                // Filling the master's row leaves top_row where it was, so no waiting candidate
                // has become usable.
                if (masterMachine) return 0;
                // The top row has just moved on, and candidates saved earlier may now fill the new
                // one and the rows after it.
                return move_top_row_down(step, placement, rowsToGo);
            }
            placement->non_pref_list[0]->insert_last(alloc);
            // The row is kept so that preference_nodes_for_tg will not use the machine for an
            // earlier row.
            setNonPrefRow(placement, idx, r);
            dprintfx(dbg::DISPATCH,
                     "Check_all_nodes: Step %s has preference - machine %s is saved in non pref. "
                     "list, seq %d, list size %d\n",
                     id, name, r, placement->non_pref_list[0]->size());
            return 0;
        }
        process_secondary_nodes(step, placement, alloc, prefer, r);
        // From here the allocation is held by its slots alone.
        alloc->rel_ref(kCheck);
        return 0;
    }
    return 0;
}

// Saves the allocation as a candidate for the given row and for the rows after it, up to and
// including the first that had no candidate. If row 2 already has one and row 3 has none, the
// machine gets a slot in both and the walk stops at row 3.
int Hard::process_secondary_nodes(cmStep* step, Accumulator* placement, Machine_Allocation* alloc,
                                  int prefer, int row) {
    const char* id = step->id().c_str();
    const int nodes = std::min(step->nodeCount(), placement->max_nodes);
    const bool needsMaster = masterClass(step);
    dprintfx(dbg::DISPATCH,
             "Process_secondary_nodes: Step %s, master %d, worker %d, seq %d, top row %d, prefer "
             "%d\n",
             id, placement->master, placement->workers, row, placement->top_row, prefer);
    for (int r = row; r < nodes; ++r) {
        const int n = nodeOfRow(step, r);
        if (needsMaster && n == 0) continue;
        // Read before the insertion, after which the list is never empty.
        const bool wasEmpty = placement->slots[n] == nullptr;
        // Each slot holds a reference of its own, which is why the caller can drop its reference
        // right after this call.
        alloc->get_ref(kSecondary);
        auto* slot = new Slot;
        slot->machine_index = static_cast<unsigned>(std::max(0, alloc->machine->machine_number));
        slot->machine = alloc->machine;
        // move_top_row_down and preference_nodes_for_tg take only slots with key 0.
        slot->key = 0;
        slot->preferred = static_cast<unsigned>(prefer);
        slot->allocation = alloc;
        slot->order_insert(&placement->slots[n]);
        placement->num_slot[n] += 1;
        // The bound is the number of rows from the top row to this one, since each row above can
        // use up one candidate. With top row 1 and r 3 it is 3, for rows 1, 2 and 3. What
        // within_bound returns is taken off the count.
        placement->num_slot[n] -=
            Slot::within_bound(&placement->slots[n], r - placement->top_row + 1);
        dprintfx(dbg::DISPATCH,
                 "Process_secondary_nodes: Step %s, n %d, r %d, num_slot %d, seq %d, top row "
                 "%d\n",
                 id, n, r, placement->num_slot[n], row, placement->top_row);
        if (wasEmpty) break;
    }
    return 0;
}

// Fills rows from the saved candidates for as long as the top row has a usable one. If row 2 has
// machine 7 and row 3 has machines 7 and 9, row 2 takes 7; row 3 then drops its spent 7 and takes
// 9. Returns 1 when nothing is left to fill, otherwise 0.
int Hard::move_top_row_down(cmStep* step, Accumulator* placement, int& rowsToGo) {
    const char* id = step->id().c_str();
    const int nodes = std::min(step->nodeCount(), placement->max_nodes);
    const bool needsMaster = masterClass(step);
    const bool prefs = nodes > 0 && !step->node(0)->preferences().empty();
    dprintfx(dbg::DISPATCH, "Move_top_row_down: Step %s, master %d, worker %d, top row %d\n", id,
             placement->master, placement->workers, placement->top_row);
    while (placement->top_row < nodes) {
        const int r = placement->top_row;
        const int n = nodeOfRow(step, r);
        // Node 0's row belongs to the master machine, which check_all_nodes places, so the top row
        // steps over it without counting it as filled here.
        if (needsMaster && n == 0) {
            ++placement->top_row;
            continue;
        }
        // A candidate whose machine has since taken another row is spent.
        Slot*& head = placement->slots[n];
        while (head && placedAlready(placement, nodes, head->machine)) {
            Slot* spent = head;
            // head refers to the array entry, so this moves the list itself on. The spent slot is
            // cut off before delete_list, which would otherwise take the remaining candidates with
            // it.
            head = spent->next;
            spent->next = nullptr;
            spent->delete_list();
            placement->num_slot[n] -= 1;
        }
        // With no usable candidate the row stays on top and waits for the scan to bring a machine.
        if (!head || head->key != 0) return 0;
        Machine_Allocation* a = head->allocation;
        // The slot stays in its list and keeps its reference, so the runlist or the non-preferred
        // list needs another.
        a->get_ref(kMoveDown);
        // A machine outside the preferences does not fill the row. It is set aside for
        // preference_nodes_for_tg, and the row stays open for a preferred machine still to come.
        if (prefs && !head->preferred) {
            placement->non_pref_list[0]->insert_last(a);
            setNonPrefRow(placement, static_cast<int>(head->machine_index), r);
            dprintfx(dbg::DISPATCH,
                     "Move_top_row_down: Step %s has preference - machine %s is saved in non "
                     "pref. list, list size %d, more %d, m %d\n",
                     id, head->machine->name().c_str(), placement->non_pref_list[0]->size(),
                     rowsToGo, n);
            return 0;
        }
        placement->runlist[n]->insert_last(a);
        placement->incrementTaskCount(step->node(n)->initiatorCount());
        ++placement->top_row;
        placement->workers -= 1;
        --rowsToGo;
        dprintfx(dbg::DISPATCH,
                 "Move_top_row_down: Moving one row down  - Step %s node %d, master %d, worker "
                 "%d, nodes_to_go %d, more %d, top row %d\n",
                 id, n, placement->master, placement->workers, rowsToGo, rowsToGo,
                 placement->top_row);
        if (placement->master == 0 && rowsToGo <= 0) return 1;
    }
    return 0;
}

// Fills the rows the scan left open, in row order, first from their own slots and then from the
// machines set aside as not preferred. Returns 0 when every row has its minInstances, otherwise
// -1.
int Hard::preference_nodes_for_tg(cmStep* step, Accumulator* placement) {
    const char* id = step->id().c_str();
    const int nodes = std::min(step->nodeCount(), placement->max_nodes);
    // Counts from all rows again, because the loop also takes off those the scan has already
    // filled.
    int rowsToGo = nodes;
    dprintfx(dbg::DISPATCH, "preference_nodes_for_tg: - Step %s, nodes_to_go %d\n", id, rowsToGo);
    // Once a row stays open, later rows are no longer filled from their slots.
    bool earlierFilled = true;
    for (int r = 0; r < nodes && rowsToGo > 0; ++r) {
        const int n = nodeOfRow(step, r);
        Node* node = step->node(n);
        if (placement->runlist[n]->size() >= node->minInstances()) {
            --rowsToGo;
            continue;
        }
        dprintfx(dbg::DISPATCH,
                 "preference_nodes_for_tg: - Step %s, seq %d, n %d, nodes_to_go %d, "
                 "non_pref_list size %d\n",
                 id, r, n, rowsToGo, placement->non_pref_list[0]->size());
        // A slot of this row whose machine serves no row yet.
        Slot* slot = placement->slots[n];
        while (slot && (slot->key != 0 || placedAlready(placement, nodes, slot->machine)))
            slot = slot->next;
        if (earlierFilled && slot) {
            // The slot keeps its own reference, so the runlist gets a new one.
            slot->allocation->get_ref(kPrefTg);
            placement->runlist[n]->insert_last(slot->allocation);
            placement->incrementTaskCount(node->initiatorCount());
            placement->workers -= 1;
            if (placement->runlist[n]->size() >= node->minInstances()) --rowsToGo;
            dprintfx(dbg::DISPATCH,
                     "preference_nodes_for_tg : get node from slot - Step %s node %d, worker %d, "
                     "nodes_to_go %d\n",
                     id, n, placement->workers, rowsToGo);
            continue;
        }
        // With neither a slot nor a set-aside machine this row cannot be filled, so the placement
        // has failed and the later rows need no look.
        if (placement->non_pref_list[0]->empty()) break;
        int i = 0;
        UiLink<Machine_Allocation>* cur = nullptr;
        while (Machine_Allocation* a = placement->non_pref_list[0]->next(cur)) {
            dprintfx(dbg::DISPATCH,
                     "preference_nodes_for_tg: - Step %s, list size %d, i %d, machine %s\n", id,
                     placement->non_pref_list[0]->size(), i++, a->machine->name().c_str());
            // A machine set aside at row 3 may serve row 3 or a later one, but not row 1.
            if (nonPrefRow(placement, a->machine->machine_number) > r) continue;
            if (placedAlready(placement, nodes, a->machine)) continue;
            // The machine moves from one list to the other without a new reference. The walk has
            // to stop after this, because cur may refer to the link just removed.
            placement->non_pref_list[0]->delete_elem(a);
            placement->runlist[n]->insert_last(a);
            placement->incrementTaskCount(node->initiatorCount());
            placement->workers -= 1;
            break;
        }
        // Each row lowers the count at most once, so a row left open here keeps it above 0 and the
        // result is -1.
        if (placement->runlist[n]->size() >= node->minInstances())
            --rowsToGo;
        else
            earlierFilled = false;
    }
    return rowsToGo <= 0 ? 0 : -1;
}
