/*
 * Keeps, for one dispatch cycle, what was learnt of the machines so that later steps can reuse it.
 * machines() builds a snapshot that only grows, and positions in it serve as keys for the starters
 * bound and the names index. Both of those replay the change log since their last read and start
 * over when the log falls short or the snapshot grew, so machines() has to run first. Shapes and
 * refused leads are filed by key, and their entries count only while a machine's change count
 * stands still.
 */
#include "cm/placement/MachineExamCache.h"

#include <algorithm>

#include "cm/records/MachineIndex.h"
#include "cm/records/RecordOrders.h"
#include "cm/records/cmMachine.h"
#include "thread/NamedLock.h"

namespace {
const char* const kSnapshot = "MachineExamCache snapshot";
}

// Gives back the one reference machines() took per snapshot entry, under the same tag.
MachineExamCache::~MachineExamCache() {
    for (cmMachine* m : machines_) m->rel_ref(kSnapshot);
}

const std::vector<cmMachine*>& MachineExamCache::machines(MachineIndex& index, int& machineCount) {
    // Count and slots are read under one guard. With covered_ at 10 and a count of 12, only slots
    // 10 and 11 are visited.
    ReadGuard g(index.machine_number_lock, kSnapshot);
    machineCount = index.machine_count;
    // Numbers are handed out once and a slot is filed with its number, so
    // the slots below covered_ hold nothing new.
    for (int i = covered_; i < machineCount && i < index.machines.size(); ++i) {
        cmMachine* m = index.machines[i];
        if (!m) continue;
        // The reference keeps the machine alive after the guard is gone, since the snapshot
        // outlives this call.
        m->get_ref(kSnapshot);
        // The size before the push is the position the machine is about to get, 0 for the first.
        positions_[m->changed_time.id()] = static_cast<int>(machines_.size());
        machines_.push_back(m);
    }
    if (machineCount > covered_) covered_ = machineCount;
    return machines_;
}

int MachineExamCache::startersBound() {
    // Taken before any machine is read: a change that lands during the reading is then newer than
    // boundAt_ and is looked at again next time.
    const uint64_t now = MachineChangeTime::allChanges();
    auto starters = [](cmMachine* m) {
        m->lockMachineRead(kSnapshot);
        const int n = m->max_starters;
        m->unlockMachine(kSnapshot);
        return n;
    };
    bool full = startersBound_ < 0 || boundMachines_ != machines_.size();
    if (!full && now != boundAt_) {
        if (MachineChangeTime::changedBetween(boundAt_, now, changedIds_)) {
            // Replaying changes can only raise the bound. If the machine with the most starters
            // drops from 8 to 4, the bound stays 8 until a full read, which is still a valid upper
            // limit.
            for (uint32_t id : changedIds_)
                if (cmMachine* m = machineOf(id))
                    startersBound_ = std::max(startersBound_, starters(m));
        } else {
            full = true;
        }
    }
    if (full) {
        startersBound_ = 0;
        for (cmMachine* m : machines_) startersBound_ = std::max(startersBound_, starters(m));
        boundMachines_ = machines_.size();
    }
    boundAt_ = now;
    return startersBound_;
}

// Expects the position's name list to be empty, as unfileNames() or the reset in positionsNamed()
// leaves it.
void MachineExamCache::fileNames(int position) {
    cmMachine* m = machines_[static_cast<size_t>(position)];
    std::vector<std::string>& names = namesAt_[static_cast<size_t>(position)];
    m->lockMachineRead(kSnapshot);
    names.push_back(m->name().c_str());
    for (const string& a : m->aliases()) names.push_back(a.c_str());
    m->unlockMachine(kSnapshot);
    std::sort(names.begin(), names.end());
    // An alias equal to the machine's own name would otherwise file the position twice under it.
    names.erase(std::unique(names.begin(), names.end()), names.end());
    for (const std::string& n : names) {
        std::vector<int>& at = named_[n];
        // Inserting in sorted place keeps snapshot order even when a low position is filed again
        // after higher ones.
        at.insert(std::lower_bound(at.begin(), at.end(), position), position);
    }
}

// Works from the names recorded at filing, because the machine may answer to other names by now.
void MachineExamCache::unfileNames(int position) {
    std::vector<std::string>& names = namesAt_[static_cast<size_t>(position)];
    for (const std::string& n : names) {
        auto it = named_.find(n);
        if (it == named_.end()) continue;
        std::vector<int>& at = it->second;
        at.erase(std::remove(at.begin(), at.end(), position), at.end());
        if (at.empty()) named_.erase(it);
    }
    names.clear();
}

// The returned list belongs to the index, so a later call that files names again may change or
// drop it.
const std::vector<int>& MachineExamCache::positionsNamed(const std::string& name) {
    static const std::vector<int> none;
    const uint64_t now = MachineChangeTime::allChanges();
    bool full = !namesRead_ || namesMachines_ != machines_.size();
    if (!full && now != namesAt_Changes_) {
        if (MachineChangeTime::changedBetween(namesAt_Changes_, now, changedIds_)) {
            // The same id may be logged repeatedly; one refiling per machine is enough, as it
            // reads the current names.
            std::sort(changedIds_.begin(), changedIds_.end());
            changedIds_.erase(std::unique(changedIds_.begin(), changedIds_.end()),
                              changedIds_.end());
            for (uint32_t id : changedIds_) {
                const int at = position(id);
                if (at < 0) continue;
                unfileNames(at);
                fileNames(at);
            }
        } else {
            full = true;
        }
    }
    if (full) {
        named_.clear();
        namesAt_.assign(machines_.size(), {});
        for (size_t i = 0; i < machines_.size(); ++i) fileNames(static_cast<int>(i));
        namesRead_ = true;
        namesMachines_ = machines_.size();
    }
    namesAt_Changes_ = now;
    auto it = named_.find(name);
    return it == named_.end() ? none : it->second;
}

// The vector count matters only when the key is new; an existing shape keeps the count it was made
// with.
MachineExamCache::Shape& MachineExamCache::shape(const std::string& key, int vectors) {
    std::unique_ptr<Shape>& s = shapes_[key];
    if (!s) s = std::make_unique<Shape>(vectors);
    return *s;
}

void MachineExamCache::Shape::store(int index, uint64_t changes, const Result& r,
                                    const std::vector<char>& bits) {
    if (index < 0) return;
    const size_t i = static_cast<size_t>(index);
    if (i >= stamps_.size()) {
        // At least doubles, so rising indexes do not resize each time: index 4 with 4 slots gives
        // max(5, 8) = 8.
        const size_t n = std::max(i + 1, stamps_.size() * 2);
        stamps_.resize(n, 0);
        results_.resize(n);
        bits_.resize(n * static_cast<size_t>(vectors_), 0);
    }
    // Shifted by one so that a change count of 0 is stored as 1 and differs from an empty slot.
    stamps_[i] = changes + 1;
    results_[i] = r;
    for (int v = 0; v < vectors_; ++v)
        bits_[i * static_cast<size_t>(vectors_) + v] =
            v < static_cast<int>(bits.size()) ? bits[v] : 0;
}

// Stops at the first changed machine; unchanged ones behind it do not count, since a lead must be
// an unbroken start of the list.
size_t MachineExamCache::RefusedLead::unchanged() const {
    size_t n = 0;
    while (n < machines.size() && machines[n].machine->changeCount() == machines[n].changes) ++n;
    return n;
}

size_t MachineExamCache::RefusedLead::aheadOf(cmMachine* m) const {
    // Kept in list order: the first one m stands before.
    auto at = std::partition_point(machines.begin(), machines.end(), [m](const Machine& e) {
        return machine_prio_compare(e.machine, m) < 0;
    });
    return static_cast<size_t>(at - machines.begin());
}

void MachineExamCache::RefusedLead::keep(size_t count) {
    if (count >= machines.size()) return;
    for (size_t i = count; i < machines.size(); ++i) {
        checked.clear(machines[i].index);
        unusable.clear(machines[i].index);
    }
    // Machines with 2, 0 and 3 texts have textsEnd 2, 2 and 5, so keeping two machines cuts the
    // texts from offset 2 on.
    offered.erase(offered.begin() + static_cast<std::ptrdiff_t>(
                                        count == 0 ? 0 : machines[count - 1].textsEnd),
                  offered.end());
    machines.resize(count);
    // A run covering no more than the kept machines still matches their texts and stays.
    if (runMachines > count) {
        run.reset();
        runMachines = 0;
    }
}

void MachineExamCache::RefusedLead::add(cmMachine* m, int index, uint64_t changes, int rc,
                                        const std::vector<ReasonText>& texts) {
    // Texts go in first, so that offered.size() below is the end of this machine's own texts.
    offered.insert(offered.end(), texts.begin(), texts.end());
    machines.push_back(Machine{m, index, changes, rc, offered.size()});
    checked.set(index);
    if (rc == -2) unusable.set(index);
}

void MachineExamCache::RefusedLead::offerTexts() {
    const size_t n = machines.size();
    if (n == 0) return;
    // With 16 machines and a run of 14, 2 * 8 = 16 is not above 16 and the run stays; at 17, 24 is
    // above 17 and it is rebuilt. A run of no machines is always rebuilt, which keeps runMachines
    // - 1 below in range.
    if (!run || (n - runMachines) * 8 > n) {
        run = ReasonRun::make(offered);
        runMachines = n;
    }
    SchedulingReasons::addRun(run);
    if (runMachines == n) return;
    const size_t from = machines[runMachines - 1].textsEnd;
    SchedulingReasons::addReasons(std::vector<ReasonText>(
        offered.begin() + static_cast<std::ptrdiff_t>(from), offered.end()));
}

MachineExamCache::RefusedLead& MachineExamCache::refusedLead(const std::string& key) {
    constexpr size_t kLeads = 16;
    auto it = leads_.find(key);
    if (it != leads_.end()) return it->second;
    // A new key beyond the limit drops every lead, so references returned earlier must not be used
    // after such a call.
    if (leads_.size() >= kLeads) leads_.clear();
    return leads_[key];
}
