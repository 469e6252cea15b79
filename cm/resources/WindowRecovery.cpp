// cmStep: the preempted-window books of the switch adapters rebuilt after a
// restart from the steps' preemption links. What a step, its preemptor and
// its preempted steps hold is read under each step's lock in turn (never two
// steps at once, never a machine lock meanwhile); the books are then changed
// under each machine's lock, one machine at a time. Steps are thus locked
// before machines, as everywhere else.
#include <algorithm>
#include <optional>
#include <vector>

#include "cm/records/RecordState.h"
#include "cm/records/cmMachine.h"
#include "cm/records/cmStep.h"
#include "cm/resources/StepResources.h"
#include "cm/resources/SwitchWindows.h"
#include "log/Log.h"
#include "model/Node.h"
#include "model/NodeMachineUsage.h"
#include "model/QwAdapter.h"

namespace {

constexpr uint64_t kWindows = 0x20000;

// What one step holds, read under its lock: its usages and, per node entry,
// the machine and the tasks there.
struct Holding {
    // Copied along with the rest, so that messages and book entries can name the step after its
    // lock is dropped.
    string id;
    std::vector<QwNetworkUsage> usages;
    // One pair per usage entry, so a machine that two nodes use appears twice and both pairs
    // count.
    std::vector<std::pair<cmMachine*, int>> entries;

    int64_t windowsOn(cmMachine* m, const QwSwitchAdapter& a, int* visits = nullptr) const {
        int64_t sum = 0;
        for (const auto& [em, tasks] : entries) {
            if (em != m) continue;
            sum += SwitchWindows::windowsOn(usages, a, tasks);
            if (visits) ++*visits;
        }
        return sum;
    }
};

// Copies everything by value while the step is locked, so the later work on the machines needs no
// step lock. With a machine given in only, entries for other machines are left out; with null, all
// are kept.
Holding readHolding(cmStep* s, cmMachine* only, const char* fn) {
    Holding h;
    cmStep::writeLock(s, fn, __LINE__);
    // Must come before the copy of networkUsages below, so that the copy is not taken before the
    // usages are in place.
    s->ensureNetworkUsages();
    h.id = s->id();
    h.usages = s->networkUsages;
    for (int i = 0; i < s->nodeCount(); ++i) {
        Node* node = s->node(i);
        for (int j = 0; node && j < node->machineCount(); ++j) {
            NodeMachineUsage* usage = node->usage(j);
            auto* m = usage ? dynamic_cast<cmMachine*>(usage->machine()) : nullptr;
            if (!m || (only && m != only)) continue;
            h.entries.emplace_back(m, StepResources::tasksOn(node, usage));
        }
    }
    cmStep::unlock(s, fn, __LINE__);
    return h;
}

// Reads the step's live usages, so recover calls it under the step's lock and after
// ensureNetworkUsages.
bool hasModeZeroUsage(cmStep* s) {
    for (const QwNetworkUsage& u : s->networkUsages)
        if (u.mode_value == 0) return true;
    return false;
}

// The rebuild, for every machine of the step (only == null) or one machine.
void recover(cmStep* self, cmMachine* only, const char* fn) {
    // With setting 3 suspended steps keep their windows, so there are no books to rebuild.
    if (SwitchWindows::preemptionSupport() == 3) return;
    const int st = self->state();
    const bool preempted = st == Step::PREEMPTED || st == Step::PREEMPT_PENDING;
    // A cheap way out before any lock is taken: a step that is neither preempted nor a preemptor
    // has no part in the books.
    if (!preempted && self->preemptedSteps.size() == 0) return;
    {
        cmStep::writeLock(self, fn, __LINE__);
        self->ensureNetworkUsages();
        // The links are tested again now that the lock is held, together with the usages, which
        // are only read under it. Without a usage of mode 0 the books stay untouched.
        const bool relevant =
            (preempted || self->preemptedSteps.size() > 0) && hasModeZeroUsage(self);
        cmStep::unlock(self, fn, __LINE__);
        if (!relevant) return;
    }
    BTreeManager<cmStep, string>& steps = RecordState::the().global_steppath;

    // Phase 1: the steps, one lock at a time.
    Holding mine = readHolding(self, only, fn);
    std::optional<Holding> preemptor;
    std::vector<Holding> victims;
    // A preempted step looks only at its preemptor, any other step only at those it preempted. So
    // preemptor and victims are never both filled, which the sum in phase 2 relies on.
    if (preempted) {
        string pid = self->preemptingStepId();
        if (!pid.empty()) {
            // The reference that comes with a found step is dropped once its holding has been
            // copied. A step that is not found is treated as if there were no preemptor.
            if (cmStep* p = steps.find_r(&pid)) {
                preemptor = readHolding(p, only, fn);
                p->rel_ref(fn);
            }
        }
    } else {
        std::vector<string> ids;
        for (int i = 0; i < self->preemptedSteps.size(); ++i)
            ids.push_back(self->preemptedSteps[i]);
        // Victims that are not found are left out and provide no windows. The lock of each is
        // dropped before the next is taken.
        for (string& id : ids) {
            if (cmStep* v = steps.find_r(&id)) {
                victims.push_back(readHolding(v, only, fn));
                v->rel_ref(fn);
            }
        }
    }

    // Phase 2: the machines, one at a time.
    std::vector<cmMachine*> machines;
    // Only the step's own machines are visited, each once; those used by the preemptor or the
    // victims alone do not matter here.
    for (const auto& e : mine.entries)
        if (std::find(machines.begin(), machines.end(), e.first) == machines.end())
            machines.push_back(e.first);
    for (cmMachine* m : machines) {
        m->lockMachine(fn);
        // Before the startd has reported, the step is put on the machine's list with a reference
        // of its own, and this machine's books are left alone. A call for one given machine skips
        // this test and goes on to the books.
        if (!only && !m->flagIsSet(cmMachine::STARTD_SEEN)) {
            dprintfx(kWindows, "Adding step %s to preemption_recovery_steps_list.\n",
                     mine.id.c_str());
            self->get_ref(fn);
            m->preemption_recovery_steps.insert_last(self);
            m->unlockMachine(fn);
            continue;
        }
        // Adapters without preempted-window accounting are passed over.
        for (QwSwitchAdapter* a : SwitchWindows::accounted(*m)) {
            QwWindowIds& w = a->windowIds();
            const char* net = a->adapterName().c_str();
            const int64_t using_ = mine.windowsOn(m, *a);
            if (using_ > 0 || !mine.entries.empty())
                dprintfx(kWindows,
                         "%s: Step %s, add %d window to USING on machine %s network %s.\n", fn,
                         mine.id.c_str(), static_cast<int>(using_), m->name().c_str(), net);
            int64_t need = 0;
            if (preemptor) {
                for (const auto& [pm, tasks] : preemptor->entries) {
                    if (pm != m) continue;
                    // What the preemptor needs here, less what the books already show it using of
                    // preempted windows: a need of 8 with 3 recorded leaves 5 for this step to
                    // fill in.
                    need += SwitchWindows::windowsOn(preemptor->usages, *a, tasks);
                    need -= w.getUsingPreemptedWindowCount(preemptor->id);
                    dprintfx(kWindows,
                             "%s: Step %s's Preemptor %s, residual %d window need Step %s to "
                             "fill in on machine %s network %s.\n",
                             fn, mine.id.c_str(), preemptor->id.c_str(), static_cast<int>(need),
                             mine.id.c_str(), m->name().c_str(), net);
                }
            }
            int64_t provide = 0;
            for (const Holding& v : victims) {
                const int64_t p = v.windowsOn(m, *a);
                provide += p;
                dprintfx(
                    kWindows,
                    "%s: Step %s's preempted step provide %d window on machine %s network %s\n", fn,
                    mine.id.c_str(), static_cast<int>(p), m->name().c_str(), net);
            }
            // A step that holds no windows on this adapter has nothing to add to its books.
            if (using_ == 0) continue;
            // A preempted step holding 6 windows whose preemptor still needs 5 adds 6 - 5 = 1 as
            // free. A preemptor holding 6 with victims providing 4 adds 2. The second term is at
            // most using_ and is 0 whenever there are victims, so the change is never negative.
            const int64_t change = std::max<int64_t>(using_ - provide, 0) -
                                   std::min<int64_t>(using_, std::max<int64_t>(need, 0));
            w.addFreePreempted(change);
            dprintfx(kWindows,
                     "%s: Step %s free %d window on preempted free window conut on network %s\n",
                     fn, mine.id.c_str(), static_cast<int>(change), net);
            if (need > 0 && preemptor) {
                // Never more than this step holds: with 6 held and 5 needed it is 5, with 3 held
                // it is 3. The same number was already left out of the free count above, so no
                // window is counted both as free and as used.
                const int used = static_cast<int>(std::min(using_, need));
                w.setPreemptingStepUsedPreemptedWindow(preemptor->id, mine.id, used);
                dprintfx(kWindows,
                         "%s: Step %s using %d preempted free count from it's preempted step on "
                         "network %s\n",
                         fn, mine.id.c_str(), used, net);
            }
        }
        m->unlockMachine(fn);
    }
}

}  // namespace

// Covers all the step's machines; those whose startd has not reported get the step on their list
// instead.
void cmStep::recoveryStepWindowResources() {
    recover(this, nullptr, "void cmStep::recoveryStepWindowResources()");
}

// Rebuilds the books of this one machine at once, whether or not its startd is marked as seen, and
// never puts the step on the machine's list.
void cmStep::recoveryStepWindowResourcesOnMachine(cmMachine* machine) {
    if (!machine) return;
    recover(this, machine, "void cmStep::recoveryStepWindowResourcesOnMachine(cmMachine*)");
}
