// The books of switch-adapter windows when a step starts by preemption: how
// many windows of which preempted step the preemptor uses on each adapter,
// the windows its victims free beyond its need (the adapters' free-preempted
// counts), and the preempted steps whose windows it uses (its list of the
// steps it preempted), so that the windows can be given back or passed on
// when the preemptor is given up, ends, or those steps resume.
//
// Both records run inside the admission, the collection lock held, the
// preemptor, its handed-over steps and (admitted) its direct victims
// write-locked by the caller; so are the preemptor's machines when it is
// admitted. The machines of victims and handed-over steps that the
// preemptor does not use are locked here, so that no window book is
// touched without its machine's lock.
#include <algorithm>
#include <set>
#include <vector>

#include "cm/records/RecordState.h"
#include "cm/records/StepMachineUsages.h"
#include "cm/records/cmMachine.h"
#include "cm/records/cmStep.h"
#include "cm/resources/StepResources.h"
#include "cm/resources/SwitchWindows.h"
#include "cm/timeline/JobStartPreemptCollection.h"
#include "cm/timeline/PreemptResourcesTracker.h"
#include "log/Log.h"
#include "model/Node.h"
#include "model/NodeMachineUsage.h"
#include "model/QwAdapter.h"
#include "model/QwNetworkUsage.h"
#include "model/QwWindowIds.h"
#include "model/Step.h"

namespace {

constexpr uint64_t kPreemptWindows = 0x2000000;

using PRT = PreemptResourcesTracker;
// The adapters a record touched, in address order.
using Touched = std::set<QwSwitchAdapter*>;

bool kestrane(const cmStep* s) {
    return s->JobIsKestrane != 0 || s->jobType() == Step::JOB_KESTRANE;
}

bool userSpace(const cmStep* s) {
    for (const QwNetworkUsage& u : s->networkUsages)
        if (u.mode_value == 0) return true;
    return false;
}

cmMachine* machineOf(NodeMachineUsage* usage) {
    return usage ? dynamic_cast<cmMachine*>(usage->machine()) : nullptr;
}

// The switch adapters of m that a usage's windows count on: network id 0
// every one that keeps preempted-window books; a network chosen by type
// none; another id the first switch adapter of that id, none when it keeps
// no such books. IP usages take no windows.
std::vector<QwSwitchAdapter*> matching(cmMachine& m, const QwNetworkUsage& u) {
    std::vector<QwSwitchAdapter*> out;
    if (!u.takesWindows() || u.network_id == QwNetworkUsage::BY_TYPE) return out;
    for (QwAdapter* a : m.adapters().records()) {
        if (!a || !a->isType(adapter_kind::SWITCH)) continue;
        auto* sw = static_cast<QwSwitchAdapter*>(a);
        if (u.network_id != 0 && sw->networkId() != u.network_id) continue;
        if (sw->preemptedWindowAccounting()) out.push_back(sw);
        if (u.network_id != 0) break;
    }
    return out;
}

// Every (machine, usage, adapter, windows) of the step: each node, each
// machine of it, each usage, each adapter it counts on; the windows of the
// usage for the step's tasks there.
template <class F>
void forEachWindow(cmStep* s, F f) {
    for_each_machine_usage(s, [&](Node* node, NodeMachineUsage* usage, cmMachine* m) {
        const int tasks = StepResources::tasksOn(node, usage);
        for (const QwNetworkUsage& u : s->networkUsages)
            for (QwSwitchAdapter* a : matching(*m, u)) f(*m, u, *a, u.windowsFor(tasks));
    });
}

// Puts the id on the step's list of the steps it preempted, once.
void listPreempted(cmStep* step, const string& id) {
    for (int i = 0; i < step->preemptedSteps.size(); ++i)
        if (step->preemptedSteps[i] == id) return;
    step->preemptedSteps[step->preemptedSteps.size()] = id;
    step->preemptDependencyMark = 1;
}

// The free pass over a step whose windows the preemptor may use: on each
// adapter the preemptor uses what it still needs of them, the rest lowers
// its demand below 0 (a surplus). compact: the log line of a handed-over
// step's usage of a given network.
void freePass(cmStep* p, cmStep* v, Touched& touched, bool compact) {
    forEachWindow(v, [&](cmMachine&, const QwNetworkUsage& u, QwSwitchAdapter& a, int free) {
        QwWindowIds& w = a.windowIds();
        const int demand = w.demand();
        const int used = demand > 0 ? std::min(demand, free) : 0;
        // Two usages of the step on one adapter add up.
        if (demand > 0)
            w.setPreemptingStepUsedPreemptedWindow(
                p->id(), v->id(),
                w.getPreemptingUsingPreemptedWindowCount(p->id(), v->id()) + used);
        w.addDemand(-static_cast<int64_t>(free));
        touched.insert(&a);
        dprintfx(
            kPreemptWindows,
            compact && u.network_id != 0
                ? "Record Preemption:: Step %s free %d window count on network %s,Preemptor %s "
                  "used %d from it.\n"
                : "Record Preemption:: Step %s free %d window count on network %s, Preemptor "
                  "%s used %d from it.\n",
            v->id().c_str(), free, a.adapterName().c_str(), p->id().c_str(), used);
    });
}

// The machines of the steps that the lock table does not hold yet.
void lockOthers(const std::vector<cmStep*>& steps, MachineLockTable& table) {
    for (cmStep* s : steps)
        if (s) PRT::lockMachinesOf(s, &table, false);
}

// A table that already names the preemptor's machines, which the caller
// holds (admitted) or which are locked here.
void enterPreemptor(cmStep* p, MachineLockTable& table, bool held) {
    if (!held) {
        PRT::lockMachinesOf(p, &table, false);
        return;
    }
    for (int i = 0; i < p->nodeCount(); ++i) {
        Node* node = p->node(i);
        for (int j = 0; node && j < node->machineCount(); ++j)
            if (cmMachine* m = machineOf(node->usage(j)))
                if (!table.contains(m->name())) table.insert(m->name(), nullptr);
    }
}

}  // namespace

void JobStartPreemptCollection::recordPreemptionWindowInfo(cmStep* step,
                                                           std::vector<cmStep*>& handedOverSteps,
                                                           bool admitted) {
    const char* const label =
        "void JobStartPreemptCollection::recordPreemptionWindowInfo(cmStep*, "
        "std::vector<cmStep*, std::allocator<cmStep*> >&, bool)";
    if (!step || kestrane(step)) return;
    StartingCMStepContainer* c = nullptr;
    if (admitted) {
        Position at = findStartingStep(step);
        if (at == starting_.end()) return;
        c = *at;
        if (c->directDependencies.empty() && handedOverSteps.empty()) return;
    } else if (handedOverSteps.empty()) {
        return;
    }
    step->ensureNetworkUsages();

    std::vector<cmStep*> others(handedOverSteps.begin(), handedOverSteps.end());
    if (c)
        for (PreemptPendingPosition v : c->directDependencies) others.push_back((*v)->step);
    MachineLockTable locks;
    enterPreemptor(step, locks, admitted);
    lockOthers(others, locks);

    // What the preemptor needs, adapter by adapter.
    Touched touched;
    forEachWindow(step, [&](cmMachine&, const QwNetworkUsage&, QwSwitchAdapter& a, int n) {
        a.windowIds().addDemand(n);
        touched.insert(&a);
        dprintfx(kPreemptWindows,
                 "Record Preemption:: Preemptor Step %s, need %d window count on Network %s.\n",
                 step->id().c_str(), n, a.adapterName().c_str());
    });

    // Its direct victims: a suspended one hands its own windows over, one
    // that is vacated or removed passes on those it used of others.
    std::vector<cmStep*> passingOn;
    if (c) {
        for (PreemptPendingPosition at : c->directDependencies) {
            cmStep* v = (*at)->step;
            if (!v || !userSpace(v)) continue;
            bool handsOver = false;
            bool passesOn = false;
            if ((*at)->getPreemptMethod() == PRT::TERMINATE) {
                v->windowAccountingMark = 0;
                passesOn = v->usingPreemptedWindows != 0;
            } else {
                handsOver = SwitchWindows::isAdptPmpt();
            }
            if (!handsOver && !passesOn) continue;
            step->usingPreemptedWindows = 1;
            if (handsOver) {
                listPreempted(step, v->id());
                dprintfx(kPreemptWindows, "Record Preemption:: Step %s window count used by %s.\n",
                         v->id().c_str(), step->id().c_str());
            }
            if (passesOn) passingOn.push_back(v);
            freePass(step, v, touched, false);
        }
    }

    // Preempted steps whose windows pass to the preemptor.
    for (cmStep* q : handedOverSteps) {
        if (!q || !userSpace(q)) continue;
        step->usingPreemptedWindows = 1;
        listPreempted(step, q->id());
        dprintfx(kPreemptWindows, "Record Preemption:: Step %s window count used by %s.\n",
                 q->id().c_str(), step->id().c_str());
        q->setPreemptingStepId(step->id());
        freePass(step, q, touched, true);
    }

    // What the victims free beyond the need is free for other preemptors;
    // the demand is 0 again between two records.
    const bool traced = dprintf_flag_is_set(kPreemptWindows);
    for (QwSwitchAdapter* a : touched) {
        QwWindowIds& w = a->windowIds();
        if (w.demand() < 0) w.addFreePreempted(-static_cast<int64_t>(w.demand()));
        w.setDemand(0);
        if (traced) {
            string info;
            w.printInfo(info);
            dprintfx(kPreemptWindows, "Network %s window information.\n", a->adapterName().c_str());
            dprintfx(kPreemptWindows, "%s\n", info.c_str());
        }
    }

    // A vacated victim's own preemptor records move to the preemptor, and
    // the steps it preempted become the preemptor's.
    RecordState* records = RecordState::installed();
    for (cmStep* v : passingOn) {
        v->windowAccountingMark = 1;
        for (int i = 0; i < v->nodeCount(); ++i) {
            Node* node = v->node(i);
            for (int j = 0; node && j < node->machineCount(); ++j) {
                NodeMachineUsage* usage = node->usage(j);
                if (cmMachine* m = machineOf(usage))
                    v->releaseNetwork(m, StepResources::tasksOn(node, usage), true);
            }
        }
        v->usingPreemptedWindows = 0;
        v->windowAccountingMark = 0;
        for (int i = 0; i < v->preemptedSteps.size(); ++i) {
            string id = v->preemptedSteps[i];
            if (cmStep* f = records ? records->global_steppath.find_r(&id) : nullptr) {
                f->setPreemptingStepId(step->id());
                f->rel_ref(label);
            }
            listPreempted(step, id);
        }
        v->preemptedSteps.resize(0);
        v->preemptDependencyMark = 0;
    }

    PRT::unlockMachinesOf(locks);
    if (traced) {
        std::string text =
            "Step " + std::string(step->id().c_str()) + " using follow steps window count\n";
        for (int i = 0; i < step->preemptedSteps.size(); ++i)
            text += std::string(step->preemptedSteps[i].c_str()) + "\n";
        dprintfx(kPreemptWindows, "%s", text.c_str());
    }
}

void JobStartPreemptCollection::recordPreemptedResumeByPreemption(
    cmStep* step, std::vector<cmStep*>& handedOverSteps, bool admitted) {
    const char* const fn =
        "void JobStartPreemptCollection::recordPreemptedResumeByPreemption(cmStep*, "
        "std::vector<cmStep*, std::allocator<cmStep*> >&, bool)";
    if (!step || kestrane(step) || step->state() != Step::PREEMPTED) return;
    StartingCMStepContainer* c = nullptr;
    if (admitted) {
        Position at = findStartingStep(step);
        if (at == starting_.end()) return;
        c = *at;
    }
    // The handed-over steps do not resume now: their windows go back to the
    // free-preempted counts.
    for (cmStep* q : handedOverSteps)
        if (q) q->emptyPreemptedStep();
    if (!c) return;

    std::vector<cmStep*> victims;
    for (PreemptPendingPosition v : c->directDependencies) victims.push_back((*v)->step);
    MachineLockTable locks;
    enterPreemptor(step, locks, true);
    lockOthers(victims, locks);
    for (PreemptPendingPosition at : c->directDependencies) {
        cmStep* v = (*at)->step;
        if (!v || !userSpace(v)) continue;
        if ((*at)->getPreemptMethod() == PRT::TERMINATE) {
            v->windowAccountingMark = 0;
            continue;
        }
        if (!SwitchWindows::isAdptPmpt()) continue;
        // A suspended victim's windows wait in the free-preempted counts for
        // its own resume.
        forEachWindow(v, [&](cmMachine& m, const QwNetworkUsage&, QwSwitchAdapter& a, int n) {
            a.windowIds().addFreePreempted(n);
            dprintfx(kPreemptWindows,
                     "%s: Step %s, increase %d window count on network %s machine %s\n", fn,
                     v->id().c_str(), n, a.adapterName().c_str(), m.name().c_str());
        });
    }
    PRT::unlockMachinesOf(locks);
}
