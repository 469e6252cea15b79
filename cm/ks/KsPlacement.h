// The placement of one Kestrane step: the partition it names, a new
// partition of whole base partitions chosen by size or shape (with its
// rotations and connection), a small partition of 16 to 256 compute nodes
// inside one base partition, or a free partition a finished step left
// booted (reuse). The best candidate wins: with reuse on, the one that takes
// least from the reusable partitions that waiting steps want.
//
// The scheduler (cm/sched/KestranePlacement.cpp, Hard::schedule_kestrane)
// makes one per attempt and takes the chosen partition from its slot; the
// reservation selection places a made-up step through the same code with
// whatfor 1. Refusals go to the reasons (KsReasons), each once.
//
// Locks: schedule_kestrane takes "ks_machine.lock" then "ks_part_manager.lock"
// (both write) for the whole placement; the other members expect them held.
// The caller holds the step's write lock.
#pragma once

#include <vector>

#include "base/String.h"
#include "model/Size3D.h"

class KsStep;
class cmKsBP;
class cmKsMachine;
class cmKsNodeCard;
class cmKsPartition;
class cmKsPartitionManager;
struct cmKsQuarter;

class KsPlacement {
  public:
    struct Settings {
        // The partition-reuse setting: 0 keeps no booted partition for a next step.
        int reuse = 1;
        // The cluster's minimum partition size in compute nodes.
        int clusterMinimum = 0;
        // The installed configuration's (KESTRANE_PARTITION_REUSE,
        // KESTRANE_MIN_PARTITION_SIZE).
        static Settings configured();
    };

    KsPlacement(cmKsMachine& machine, cmKsPartitionManager& partitions, Settings settings);
    ~KsPlacement();
    KsPlacement(const KsPlacement&) = delete;
    KsPlacement& operator=(const KsPlacement&) = delete;

    // 0 with the partition in the slot, -1 with the reasons added. whatfor:
    // 0 ordinary placement (now or at a future space), 1 resources chosen for
    // an advance reservation.
    int schedule_kestrane(KsStep* step, int whatfor);
    int schedule_kestrane_by_partition(KsStep* step, cmKsPartition* P, int whatfor);
    int schedule_kestrane_by_size(KsStep* step, int whatfor);
    int schedule_kestrane_by_shapes(KsStep* step, std::vector<Size3D>& shapes, int whatfor);
    int schedule_kestrane_by_shape(KsStep* step, const Size3D& shape, int connection, int whatfor);
    int schedule_kestrane_by_small(KsStep* step, int size, int whatfor);
    int schedule_kestrane_by_reusable_partition(KsStep* step);
    // 0 when the step can run on the reusable partition exactly as it asks.
    int check_kestrane_reusable_partition(KsStep* step, cmKsPartition* P);
    // Keeps the preferred of the candidate and the best so far (each held
    // with one reference by the caller; the other is released); true stops
    // the search.
    bool evaluate_and_compare_kestrane_solutions(cmKsPartition*& current, cmKsPartition*& best,
                                                 const char* caller);

    // The pre-scheduling of the reusable partitions at a cycle's start:
    // begin weighs every reusable partition 2 (answers whether there is
    // one), claim gives the idle step, in queue order, the first unclaimed
    // reusable partition that fits it, end turns the claims into weights
    // (the first claim the highest) and writes them onto the components.
    // Begin takes "ks_part_manager.lock" (read); end "ks_machine.lock".
    bool prescheduleBegin();
    void prescheduleClaim(KsStep* step);
    void prescheduleEnd();

    // The size rules: the requested size (the largest of the machine's and
    // the cluster's minimum and the step's size) and the size allowed for it.
    int requestedSize(int stepSize) const;
    int allowedSize(int requested) const;
    // Compute nodes of one base partition (0 while no inventory is loaded).
    int bpCnodes() const;

    // The chosen partition (the slot holds a reference), and its hand-over
    // (the caller then holds that reference).
    cmKsPartition* partition() const { return slot_; }
    cmKsPartition* takePartition();
    void setPartition(cmKsPartition* p);

  private:
    // A new candidate of whole base partitions (one reference for the caller).
    cmKsPartition* newCandidate(int connection);
    void weigh(cmKsPartition* p) const;
    bool reuseWeighed() const;
    // Small partitions (KsSmallPlacement.cpp).
    std::vector<cmKsBP*> smallCandidates(KsStep* step, int size, int whatfor);
    bool smallSearch(KsStep* step, cmKsBP* bp, int size, int whatfor, int connection,
                     cmKsPartition*& best);
    bool smallOffer(cmKsBP* bp, const std::vector<cmKsNodeCard*>& cards, cmKsNodeCard* ioCard,
                    int ioIndex, int size, int connection, cmKsPartition*& best);

    cmKsMachine& m_;
    cmKsPartitionManager& pm_;
    Settings settings_;
    cmKsPartition* slot_ = nullptr;
    std::vector<cmKsPartition*> reusable_;  // of the pre-scheduling
    int claims_ = 2;
};
