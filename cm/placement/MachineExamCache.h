// What the eligibility map learnt of the machines within one dispatch cycle.
// Thousands of waiting steps often share one shape (class, job type, Nodes,
// consumable requests); the examination of a machine depends only on the
// machine and on that shape, so within a cycle the steps of one shape share
// it. Each result remembers the machine's change count it was computed at and
// is used only while the count is unchanged; the machine's REQUIREMENTS are
// not part of it (they are evaluated per step).
//
// The cache also holds the cycle's snapshot of the machine index, one
// reference per machine for the whole cycle instead of one per step.
//
// Used by the dispatch thread alone (the cycle's owner); the machines' change
// counts are read atomically.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/BitVector.h"
#include "cm/placement/SchedulingReasons.h"

class MachineIndex;
class cmMachine;

class MachineExamCache {
  public:
    // What examining one machine found for a shape.
    struct Result {
        int entry = 0;
        int qualified = -1;          // task geometry: the position served first
        bool provisionFull = false;  // stopped at a provision_node=FULL machine
        bool grouped = false;        // the machine belonged to a machine group
    };

    // The results of one shape, by machine index.
    class Shape {
      public:
        explicit Shape(int vectors) : vectors_(vectors) {}
        // The result computed at the machine's change count, or null.
        const Result* find(int index, uint64_t changes) const {
            if (index < 0 || static_cast<size_t>(index) >= stamps_.size()) return nullptr;
            return stamps_[index] == changes + 1 ? &results_[index] : nullptr;
        }
        // The vector flags of the result at the index (one per vector).
        const char* bits(int index) const { return &bits_[static_cast<size_t>(index) * vectors_]; }
        void store(int index, uint64_t changes, const Result& r, const std::vector<char>& bits);

        // What a whole walk over the machines gave (a build that examined
        // every machine for a step without REQUIREMENTS): the next such
        // step of the shape gets the same, with the machines changed since
        // the walk began (MachineChangeTime::allChanges) examined again and
        // their results put in place of the old ones. A member that took
        // its group's result keeps it while it is still a member that is
        // not pending and the machine that gave it is unchanged.
        struct Walk {
            bool valid = false;
            int machineCount = 0;
            size_t snapshot = 0;  // machines in the snapshot
            uint64_t allChanges = 0;
            // Per snapshot position, the entry the machine got, or -1.
            std::vector<int> entryAt;
            // Per entry, in walk order.
            std::vector<int> positions;  // in the snapshot
            // The snapshot position of the machine whose result the entry
            // took: its own, or the one that gave its group's result.
            std::vector<int> sources;
            std::vector<int> indexes;    // machine numbers
            std::vector<int> values;
            // The values as one copy steps share, made when first wanted.
            std::shared_ptr<const std::vector<int>> sharedValues;
            std::vector<int> qualified;
            std::vector<char> bits;       // the examination's flag per vector
            std::vector<char> provision;  // a provision_node=FULL stop
            bool dense = false;           // indexes[j] == j for every entry
            std::vector<std::vector<uint32_t>> touched, ones;  // per vector, as words
            // The lines added on the way: a text, or (provision) the name of
            // a provision_node=FULL machine, whose line names the step.
            std::vector<std::pair<bool, std::string>> lines;
            std::vector<int> counts;   // per reason code
            std::vector<int> first;    // per reason code, its first entry or -1
            std::vector<std::string> firstLines;  // per reason code, its line
            int provisions = 0;
            int usable = 0;
            int64_t totalTasks = 0;
        };
        Walk walk;

      private:
        int vectors_;
        std::vector<uint64_t> stamps_;  // change count + 1; 0 empty
        std::vector<Result> results_;
        std::vector<char> bits_;
    };

    MachineExamCache() = default;
    ~MachineExamCache();
    MachineExamCache(const MachineExamCache&) = delete;
    MachineExamCache& operator=(const MachineExamCache&) = delete;

    // The machines of the index below its current count, in index order,
    // each held; machines added since the last call join the snapshot.
    // machineCount gets the index's count.
    const std::vector<cmMachine*>& machines(MachineIndex& index, int& machineCount);
    // The snapshot position of the machine whose change id is given
    // (MachineChangeTime::id), or -1 for a machine outside the snapshot.
    int position(uint32_t changeId) const {
        auto it = positions_.find(changeId);
        return it == positions_.end() ? -1 : it->second;
    }
    // The snapshot's machine whose change id is given, or null.
    cmMachine* machineOf(uint32_t changeId) const {
        const int at = position(changeId);
        return at < 0 ? nullptr : machines_[static_cast<size_t>(at)];
    }

    // The shape of the key (made empty on first use) with the vector count.
    Shape& shape(const std::string& key, int vectors);

    // The most starters any machine of the snapshot has: what no machine
    // can offer a step more free task slots than. Read under each machine's
    // lock when first asked, then kept up to date from the machines the
    // change log names (a machine's starters change only with a change of
    // its own); read again in full when the log no longer covers the time
    // since, or the snapshot grew.
    int startersBound();
    // The snapshot positions of the machines that answer to the name (their
    // own or an alias, QwMachine::nameCompare), in snapshot order. Read
    // under each machine's lock when first asked, then kept up to date from
    // the machines the change log names; read again in full when the log no
    // longer covers the time since, or the snapshot grew.
    const std::vector<int>& positionsNamed(const std::string& name);

    // The last walk of a placement by nodes over the server list that no
    // machine could serve and that read nothing of the step but its key
    // (cm/sched/PlaceByNodes.cpp): the next step of the same key gets the same
    // refusals while no machine changed (MachineChangeTime::allChanges).
    struct PlacementWalk {
        bool valid = false;
        std::string key;
        uint64_t allChanges = 0;
        std::vector<ReasonText> reasons;           // offered, in walk order
        std::shared_ptr<const ReasonRun> run;      // the reasons as one run, once repeated
        BitVector unusable;                // machines refused for the step
        std::vector<BitVector> checked;    // per Node, the machines marked checked
        std::vector<BitVector> reusable;   // per Node, the machines that could serve it
        int rowsFilled = 0;                // rows the walk filled (task geometry)
    };
    PlacementWalk& placementWalk() { return placementWalk_; }
    // The key of the last such walk that placed its step or stopped early
    // (empty when that key's last walk did neither): its next walk is not
    // worth recording.
    std::string& placingKey() { return placingKey_; }

    // The machines a walk of a placement key met first in server-list order
    // and turned down by kept refusals (Checks), for a step of one Node and
    // no master (cm/sched/PlaceByNodes.cpp). While the cluster fills, each walk of
    // the key passes the same full machines before it places its step; the
    // next walk takes the refusals and marks of the unchanged ones in one
    // piece and goes on after the last of them.
    struct RefusedLead {
        struct Machine {
            cmMachine* machine = nullptr;
            int index = -1;
            uint64_t changes = 0;  // the machine's change count at the refusal
            int rc = 0;
            size_t textsEnd = 0;  // offered texts up to this machine's last
        };
        std::vector<Machine> machines;
        // MachineChangeTime::allChanges() when the machines kept were last
        // found to be the first ones of the list: a machine changed since
        // may have moved ahead of some of them.
        uint64_t validAt = 0;
        std::vector<uint32_t> changedIds;  // scratch for the change log's ids
        std::vector<ReasonText> offered;  // in walk order, repeats kept
        // The machine numbers kept, and those of them refused for the step.
        BitVector checked;
        BitVector unusable;
        // The texts of the first runMachines machines as one run, once wanted.
        std::shared_ptr<const ReasonRun> run;
        size_t runMachines = 0;

        // The leading machines whose change counts are unchanged.
        size_t unchanged() const;
        // How many lead the list still: the unchanged ones up to the first
        // that m, changed meanwhile and not kept, now stands before.
        size_t aheadOf(cmMachine* m) const;
        // Keeps the first count machines and their texts.
        void keep(size_t count);
        void add(cmMachine* m, int index, uint64_t changes, int rc,
                 const std::vector<ReasonText>& texts);
        // Offers the texts of every machine kept to the reasons list: a run
        // of most of them, made again once the machines added since it was
        // made are more than an eighth of all, then the rest one by one.
        void offerTexts();
    };
    // The lead of the walk key, empty on first use. Only a few keys are kept
    // at a time: each holds up to one entry per machine.
    RefusedLead& refusedLead(const std::string& key);

    // What the fit check of one machine gave a Node of a step key when it
    // refused the machine with texts that name no step: the refusal and the
    // texts, kept per machine index with the machine's change count.
    class Checks {
      public:
        struct Refusal {
            int rc = 0;
            std::vector<ReasonText> texts;
        };
        const Refusal* find(int index, uint64_t changes) const {
            if (index < 0 || static_cast<size_t>(index) >= stamps_.size()) return nullptr;
            return stamps_[index] == changes + 1 ? &refusals_[index] : nullptr;
        }
        void store(int index, uint64_t changes, int rc, std::vector<ReasonText> texts) {
            if (index < 0) return;
            if (static_cast<size_t>(index) >= stamps_.size()) {
                stamps_.resize(index + 1, 0);
                refusals_.resize(index + 1);
            }
            stamps_[index] = changes + 1;
            refusals_[index].rc = rc;
            refusals_[index].texts = std::move(texts);
        }

      private:
        std::vector<uint64_t> stamps_;  // change count + 1; 0 empty
        std::vector<Refusal> refusals_;
    };
    Checks& checks(const std::string& key) { return checks_[key]; }

  private:
    std::vector<cmMachine*> machines_;
    int covered_ = 0;  // index slots taken into the snapshot
    std::unordered_map<uint32_t, int> positions_;  // change id -> snapshot position
    std::unordered_map<std::string, std::unique_ptr<Shape>> shapes_;
    PlacementWalk placementWalk_;
    std::string placingKey_;
    std::unordered_map<std::string, Checks> checks_;
    std::unordered_map<std::string, RefusedLead> leads_;
    int startersBound_ = -1;
    uint64_t boundAt_ = 0;      // MachineChangeTime::allChanges() when it was read
    size_t boundMachines_ = 0;  // the snapshot's size then
    std::vector<uint32_t> changedIds_;
    // The names index: name -> positions, and per position the names filed.
    std::unordered_map<std::string, std::vector<int>> named_;
    std::vector<std::vector<std::string>> namesAt_;
    bool namesRead_ = false;
    uint64_t namesAt_Changes_ = 0;
    size_t namesMachines_ = 0;
    void fileNames(int position);
    void unfileNames(int position);
};
