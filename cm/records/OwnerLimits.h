// What a user record and a group record share: the limits their stanzas
// set for the steps of one owner, and the counters they are tested against.
#pragma once

#include <cstdint>

#include "model/ResourceAmount.h"

class UserStanza;

// The queued-limit test of a user, group or class-user record: with d set
// (the step in question has an unresolved dependency) every queued step
// counts, else the dependent ones do not; full when the queued limit is
// reached, or the idle limit by the queued steps that neither run nor are
// preempted.
bool queued_limit_reached(int d, int steps_queued, int dependent_steps_queued, int running_steps,
                          int sys_preempted, int user_preempted, int max_steps_queued,
                          int max_steps_idle);

class OwnerLimits {
  public:
    // The queued steps that neither run nor are preempted.
    int idleSteps() const;
    // queued_limit_reached over this owner's counters and limits.
    bool queuedLimitReached(int d) const;

    ResourceAmount<int> steps_running{AMOUNT_USED};
    ResourceAmount<int> cur_total_tasks{AMOUNT_USED};
    int running_steps = 0;
    int max_steps_running = -1;
    int steps_queued = 0;
    int dependent_steps_queued = 0;
    int max_steps_queued = -1;
    int max_steps_idle = -1;
    int total_steps = 0;
    uint32_t flags = 0;  // the bits are the owning record's
    int max_total_tasks = -1;
    int max_reservations = -1;
    int max_reservation_duration = -1;
    int cur_total_reservations = 0;
    int fair_shares = 0;
    int64_t max_reservation_expiration = -1;
    int sys_preempted_steps_queued = 0;
    int user_preempted_steps_queued = 0;

  protected:
    OwnerLimits() = default;
    ~OwnerLimits() = default;
    // The limits of the owner's stanza (a user or a group stanza).
    void takeLimits(const UserStanza& stanza);

    // How the owning record names itself and its owner in its log lines.
    struct Words {
        const char* record;  // "UserRec"
        const char* owner;   // "user"
        const char* Owner;   // "User"
    };
    // Takes the limits of the owner's stanza of the config type (else the
    // "default" one) and logs them; 0 when there is no stanza at all (no
    // configuration): the values stay as they were. who is the caller, for
    // the stanza's reference log.
    int readOwnerStanza(const char* name, int type, const Words& words, const char* who);
    // Logs the owner's queue counters, then answers 1 when one more step fits
    // the limits; when full sets atMaxBit in flags and answers 0. idleSep is
    // what the log line puts after "idle" (the user's and the group's lines
    // differ there).
    int testMaxQueued(int d, const char* name, const char* owner, uint32_t atMaxBit,
                      const char* idleSep);
};
