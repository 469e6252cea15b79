#include "cm/records/OwnerLimits.h"

#include "config/ConfigStanza.h"
#include "config/QwConfig.h"
#include "log/Log.h"
#include "stream/QwStream.h"

namespace {
constexpr uint64_t kQueueDump = 0x4000000;
}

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

int OwnerLimits::readOwnerStanza(const char* name, int type, const Words& words, const char* who) {
    ConfigStanza* st = QwConfig::get_stanza(name, type);
    auto* us = dynamic_cast<UserStanza*>(st);
    if (!us) {
        if (st) st->rel_ref(who);
        // A configuration fault is reported; the record keeps what it had.
        dprintfx(dbg::ALWAYS, "%s: %s stanza is NULL.\n", words.record, words.Owner);
        return 0;
    }
    takeLimits(*us);
    st->rel_ref(who);
    dprintfx(dbg::PARAMS, "%s::%s for %s %s, max_total_tasks = %d\n", words.record, words.record,
             words.owner, name, max_total_tasks);
    dprintfx(dbg::RESERVATION,
             "RES: %s %s: max_reservations = %d, max_reservation_duration = %d, "
             "max_reservation_expiration = %d seconds\n",
             words.record, name, max_reservations, max_reservation_duration,
             i64toi32(max_reservation_expiration));
    return 1;
}

int OwnerLimits::testMaxQueued(int d, const char* name, const char* owner, uint32_t atMaxBit,
                               const char* idleSep) {
    dprintfx(kQueueDump,
             "test_maxqueued(%d): %s %s (%d): %d queued (%d max), %d dependent, %d idle%s (%d "
             "max).\n",
             d, owner, name, (flags & atMaxBit) ? 1 : 0, steps_queued, max_steps_queued,
             dependent_steps_queued, idleSteps(), idleSep, max_steps_idle);
    if (!queuedLimitReached(d)) {
        return 1;
    }
    flags |= atMaxBit;
    return 0;
}
