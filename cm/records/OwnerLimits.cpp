#include "cm/records/OwnerLimits.h"

#include "config/ConfigStanza.h"

bool queued_limit_reached(int d, int steps_queued, int dependent_steps_queued, int running_steps,
                          int sys_preempted, int user_preempted, int max_steps_queued,
                          int max_steps_idle) {
    int n = d ? steps_queued : steps_queued - dependent_steps_queued;
    if (max_steps_queued >= 0 && n >= max_steps_queued) return true;
    return max_steps_idle >= 0 &&
           n - running_steps - sys_preempted - user_preempted >= max_steps_idle;
}

int OwnerLimits::idleSteps() const {
    return steps_queued - running_steps - sys_preempted_steps_queued - user_preempted_steps_queued;
}

bool OwnerLimits::queuedLimitReached(int d) const {
    return queued_limit_reached(d, steps_queued, dependent_steps_queued, running_steps,
                                sys_preempted_steps_queued, user_preempted_steps_queued,
                                max_steps_queued, max_steps_idle);
}

void OwnerLimits::takeLimits(const UserStanza& stanza) {
    max_steps_running = stanza.maxjobs();
    max_steps_queued = stanza.maxqueued();
    max_steps_idle = stanza.maxidle();
    max_total_tasks = stanza.max_total_tasks();
    max_reservations = stanza.max_reservations();
    max_reservation_duration = stanza.max_reservation_duration();
    max_reservation_expiration = stanza.max_reservation_expiration();
    fair_shares = stanza.fair_shares();
}
