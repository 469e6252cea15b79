// The central manager's record of one user that owns a step it knows: the
// limits of the user's stanza (else the "default" user stanza), the counters
// they are tested against, and the user's class-user records by class name.
// Made on first use by cm::do_get_user and kept until the daemon ends; used
// under the Queues lock, without a lock of its own.
#pragma once

#include <cstdint>

#include "model/ResourceAmount.h"
#include "util/BTree.h"
#include "util/BTreeManager.h"

class AuxClassRec;
class ClassRec;
class ConfigStanza;
class cmStep;

// The queued-limit test of a user, group or class-user record: with d set
// (the step in question has an unresolved dependency) every queued step
// counts, else the dependent ones do not; full when the queued limit is
// reached, or the idle limit by the queued steps that neither run nor are
// preempted.
bool queued_limit_reached(int d, int steps_queued, int dependent_steps_queued, int running_steps,
                          int sys_preempted, int user_preempted, int max_steps_queued,
                          int max_steps_idle);

class UserRec {
  public:
    // Bits of flags.
    static constexpr uint32_t FAVORED = 0x1;        // the favor-user command's mark
    static constexpr uint32_t AT_MAX_QUEUED = 0x2;  // a step was held back by the limits

    explicit UserRec(const char* name);
    UserRec(const UserRec&) = delete;
    UserRec& operator=(const UserRec&) = delete;
    // Frees the name and the index; the class-user records are not deleted.
    virtual ~UserRec();

    // The values of the user's stanza, else the "default" one; 0 when there
    // is no stanza at all (no configuration): the values stay as they were.
    int readStanza();

    // The user's class-user record of the class, made (and read from the
    // class stanza) on first use.
    AuxClassRec* get_uclass(ClassRec* cls);

    // Logs the user's state, then answers 1 when one more step fits the
    // limits; when full sets AT_MAX_QUEUED and answers 0.
    int test_maxqueued(int d);
    bool atMaxQueued() const { return (flags & AT_MAX_QUEUED) != 0; }
    int idleSteps() const;
    // Releases held-back steps of the user while its limits allow, best
    // first by the dispatch order. The result is not used.
    int check_maxqueued_user();

    // ==== fields, in declaration order
    char* name;
    ResourceAmount<int> steps_running{AMOUNT_USED};
    ResourceAmount<int> cur_total_tasks{AMOUNT_USED};
    int running_steps = 0;
    int max_steps_running = -1;
    int steps_queued = 0;
    int dependent_steps_queued = 0;
    int max_steps_queued = -1;
    int max_steps_idle = -1;
    int total_steps = 0;
    uint32_t flags = 0;
    int max_total_tasks = -1;
    int max_reservations = -1;
    int max_reservation_duration = -1;
    int cur_total_reservations = 0;
    int fair_shares = 0;
    int64_t max_reservation_expiration = -1;
    int sys_preempted_steps_queued = 0;
    int user_preempted_steps_queued = 0;

  private:
    BTree uclasses_tree_;

  public:
    // The user's class-user records, by class name.
    BTreePath<AuxClassRec, char> uclasses;

    static constexpr int kIndexOrder = 32;
};
