// The central manager's record of one group that owns a step it knows: the
// limits of the group's stanza (else the "default" group stanza), the
// counters they are tested against, and the group's class-group records by
// class name. Made on first use by cm::do_get_group and kept until the
// daemon ends; used under the Queues lock, without a lock of its own.
#pragma once

#include <cstdint>

#include "model/ResourceAmount.h"
#include "util/BTree.h"
#include "util/BTreeManager.h"

class AuxClassRec;
class ClassRec;
class cmStep;

class GroupRec {
  public:
    // Bit of flags: a step was held back by the group's limits.
    static constexpr uint32_t AT_MAX_QUEUED = 0x1;

    explicit GroupRec(const char* name);
    GroupRec(const GroupRec&) = delete;
    GroupRec& operator=(const GroupRec&) = delete;
    // Frees the name and the index; the class-group records are not deleted.
    virtual ~GroupRec();

    // As UserRec::readStanza, from the group stanzas.
    int readStanza();

    // The group's class-group record of the class, made on first use (no
    // owner, no limits).
    AuxClassRec* get_gclass(ClassRec* cls);

    // As UserRec::test_maxqueued, with the group's own bit.
    int test_maxqueued(int d);
    bool atMaxQueued() const { return (flags & AT_MAX_QUEUED) != 0; }
    int idleSteps() const;
    // Releases held-back steps of the group while its limits allow.
    int check_maxqueued_group();

    // ==== fields, in declaration order
    char* name;
    ResourceAmount<int> steps_running{AMOUNT_USED};
    ResourceAmount<int> cur_total_tasks{AMOUNT_USED};
    int running_steps = 0;
    int max_steps_running = -1;
    int steps_queued = 0;
    int max_steps_queued = -1;
    int dependent_steps_queued = 0;
    int max_steps_idle = -1;
    int total_steps = 0;
    uint32_t flags = 0;
    int max_total_tasks = -1;
    int max_reservations = -1;
    int max_reservation_duration = -1;
    int cur_total_reservations = 0;
    int fair_shares = 0;
    int sys_preempted_steps_queued = 0;
    int user_preempted_steps_queued = 0;
    int64_t max_reservation_expiration = -1;

  private:
    BTree gclasses_tree_;

  public:
    // The group's class-group records, by class name.
    BTreePath<AuxClassRec, char> gclasses;

    static constexpr int kIndexOrder = 32;
};
