/*
 * Sorts machines into groups of like machines as their reports arrive. groupMachine first tests
 * the machine's present group, then the other groups in the table, and founds a group only when
 * none takes it. The table lock is given up between these stages, so later stages check again what
 * earlier ones saw. References keep a group alive while it is out of the table.
 */
#include "cm/Hard.h"

#include <algorithm>
#include <iterator>
#include <vector>

#include "cm/cm.h"
#include "cm/cmMachine.h"
#include "cm/cmMachineGroup.h"
#include "log/Log.h"
#include "thread/NamedLock.h"

Hard::~Hard() = default;

void Hard::do_dispatching() {}

namespace {

constexpr uint64_t kGroupingLog = dbg::PARAMS;
const char* const kFn = "void Hard::groupMachine(cmMachine*)";

// Logging both the request and the acquisition shows a thread stuck on a group in the log, as a
// request with no acquisition after it.
void lockGroup(cmMachineGroup* g) {
    dprintfx(dbg::LOCKING, "%s: Requesting lock for machine group %p.\n", kFn,
             static_cast<void*>(g));
    g->lock().p();
    dprintfx(dbg::LOCKING, "%s: Acquired lock for machine group %p.\n", kFn, static_cast<void*>(g));
}

void lockGroupShared(cmMachineGroup* g) {
    dprintfx(dbg::LOCKING, "%s: Requesting shared lock for machine group %p.\n", kFn,
             static_cast<void*>(g));
    g->lock().pr();
    dprintfx(dbg::LOCKING, "%s: Acquired shared lock for machine group %p.\n", kFn,
             static_cast<void*>(g));
}

// Serves both the exclusive and the shared lock, as v() gives back either.
void unlockGroup(cmMachineGroup* g) {
    g->lock().v();
    dprintfx(dbg::LOCKING, "%s: Released lock for machine group %p.\n", kFn, static_cast<void*>(g));
}

// Takes the group's lock itself, so callers hold the table lock and the machine lock but not this
// one.
void joinGroup(cmMachineGroup* g, cmMachine* m) {
    lockGroup(g);
    g->addMachine(m);
    unlockGroup(g);
}

}  // namespace

void Hard::groupMachine(cmMachine* m) {
    cm* d = cm::thecm;
    if (!m || !d) return;
    dprintfx(kGroupingLog, "grouping machine %s entered \n", m->name().c_str());
    // Held until the end, so two calls for the same machine run one after the other and its group
    // cannot be changed by a second call halfway.
    m->lockMachine(kFn);

    cmMachineGroup* old = m->getMachineGroup();
    int oldNumber = 0;
    std::vector<int> tried;
    cmMachineGroup* found = nullptr;
    cmMachineGroup* reuse = nullptr;
    bool regroup = true;

    // 1, 2. The machine's group, while it still matches. The membership the
    // test reads changes under the group's lock, so it is asked under it.
    if (old) {
        lockGroup(old);
        const bool stays = old->isIn(m);
        if (stays) {
            old->unsetPending(m);
            unlockGroup(old);
            regroup = false;
        } else {
            // This reference is taken while the group is still locked and listed. Stage 4 may give
            // up the table's reference, and without this one the group could be gone before stage
            // 5 founds it again.
            old->get_ref("Hard::groupMachine, 1_isIn, begin of mg reuse protection..");
            old->delMachine(m);
            oldNumber = old->number();
            // The old group has just refused the machine, so its number counts as tried and stage
            // 5 does not ask it again.
            tried.push_back(oldNumber);
            unlockGroup(old);
        }
    }

    if (regroup) {
        // 3. Another group that takes the machine.
        {
            // A read lock is enough because joining changes a group, not the table; other threads
            // can search at the same time.
            ReadGuard g(d->machine_groups_lock, "globalMachineGroup_lock, canGroup others?", kFn);
            for (auto it = d->machine_groups.begin(); it != d->machine_groups.end(); ++it) {
                cmMachineGroup* group = it.value();
                if (old && group->number() == oldNumber) continue;
                tried.push_back(group->number());
                if (group->canGroup(m)) {
                    joinGroup(group, m);
                    found = group;
                    break;
                }
            }
        }

        // 4. An old group left empty leaves the table; it may found again.
        if (old) {
            WriteGuard g(d->machine_groups_lock, "globalMachineGroup_lock, current group reusable?",
                         kFn);
            lockGroupShared(old);
            const int members = old->countAll();
            const int number = old->number();
            unlockGroup(old);
            // The number is compared too because another thread may have emptied this group, taken
            // it out and founded it again under a new number; it is then no longer ours to remove.
            if (members == 0 && number == oldNumber) {
                if (cmMachineGroup** entry = d->machine_groups.lookup(number)) {
                    // The pointer is copied out first, as `entry` points into the table and must
                    // not be used after the erase.
                    cmMachineGroup* listed = *entry;
                    d->machine_groups.erase(number);
                    listed->rel_ref(
                        "Hard::groupMachine, 2.2_regroup, remove from global machine group path.");
                }
                if (!found) reuse = old;
            }
        }

        // 5. Groups added meanwhile, else a group of the machine's own.
        if (!found) {
            // Held over both the second search and the insertion, so two threads cannot each miss
            // the other's new group and found two alike.
            WriteGuard g(d->machine_groups_lock, "globalMachineGroup_lock, try reuse/new.", kFn);
            std::vector<int> numbers;
            for (auto it = d->machine_groups.begin(); it != d->machine_groups.end(); ++it)
                numbers.push_back(it.key());
            // set_difference needs both ranges sorted. With groups 3, 5 and 8 listed and 3 and 5
            // tried, only 8 is asked.
            std::sort(numbers.begin(), numbers.end());
            std::sort(tried.begin(), tried.end());
            std::vector<int> untried;
            std::set_difference(numbers.begin(), numbers.end(), tried.begin(), tried.end(),
                                std::back_inserter(untried));
            for (int n : untried) {
                cmMachineGroup* group = *d->machine_groups.lookup(n);
                if (group->canGroup(m)) {
                    joinGroup(group, m);
                    found = group;
                    break;
                }
            }
            if (!found) {
                // Two machines leaving the same group can both reach this point with it in
                // `reuse`. The first gives it a new number through init, so the second sees a
                // number other than oldNumber and makes a fresh group.
                cmMachineGroup* group =
                    (reuse && reuse->number() == oldNumber) ? reuse : new cmMachineGroup;
                // init comes before the insertion because the table files the group under the
                // number it has afterwards.
                group->init(*m);
                joinGroup(group, m);
                d->machine_groups.insert(group->number(), group);
                // The table's own reference, given back by the rel_ref in stage 4 when the group
                // leaves the table.
                group->get_ref(
                    "Hard::groupMachine, 2.2_regroup, new/reuse a mg, add it to/back global "
                    "machine group path.");
            }
        }

        // 6.
        if (old) old->rel_ref("Hard::groupMachine, 2_group, end of mg reuse protection.");
    }

    // 7. The summaries are built again for the next comparison.
    m->cleanAllSummary();
    m->unlockMachine(kFn);
    dprintfx(kGroupingLog, "grouping machine %s exiting.\n", m->name().c_str());
}
