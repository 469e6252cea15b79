#include "cm/records/UserRec.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "base/CString.h"
#include "cm/records/ClassRec.h"
#include "cm/records/GroupRec.h"
#include "cm/records/RecordOrders.h"
#include "cm/records/RecordState.h"
#include "config/ConfigStanza.h"
#include "config/ConfigTypes.h"
#include "config/QwConfig.h"
#include "log/Fatal.h"
#include "log/Log.h"
#include "model/FairShare.h"
#include "stream/QwStream.h"

namespace {
constexpr uint64_t kQueueDump = 0x4000000;
}

int user_name_compare(void* record, void* key) {
    const char* a = static_cast<UserRec*>(record)->name;
    const char* b = static_cast<const char*>(key);
    return strcmp(a ? a : "", b ? b : "");
}

UserRec* RecordState::do_get_user(char* name) {
    if (!name) return nullptr;
    UserRec* rec = userpath.locate_value(name);
    if (rec) return rec;
    rec = new (std::nothrow) UserRec(name);
    if (!rec) {
        qwexcept("No storage for a user record.", "cm/UserRec", __LINE__, 1);
        return nullptr;
    }
    // Reading the stanza does not touch the list: the path still stands
    // where the name goes.
    userpath.locate_value(name);
    userpath.insert_element(rec);
    return rec;
}

UserRec::UserRec(const char* userName)
    : name(strdupx(userName ? userName : "")),
      uclasses_tree_(kIndexOrder, auxclass_name_compare),
      uclasses(&uclasses_tree_) {
    if (!readStanza()) {
        dprintfx(dbg::ALWAYS, "UserRec: user %s keeps the built-in limits (none).\n", name);
    }
}

UserRec::~UserRec() {
    free(name);
}

int UserRec::readStanza() {
    const char* who = __PRETTY_FUNCTION__;
    ConfigStanza* st = QwConfig::get_stanza(name, config_type::USER);
    auto* us = dynamic_cast<UserStanza*>(st);
    if (!us) {
        if (st) st->rel_ref(who);
        // A configuration fault is reported; the record keeps what it had.
        dprintfx(dbg::ALWAYS, "UserRec: User stanza is NULL.\n");
        return 0;
    }
    takeLimits(*us);
    st->rel_ref(who);
    dprintfx(dbg::PARAMS, "UserRec::UserRec for user %s, max_total_tasks = %d\n", name,
             max_total_tasks);
    dprintfx(dbg::RESERVATION,
             "RES: UserRec %s: max_reservations = %d, max_reservation_duration = %d, "
             "max_reservation_expiration = %d seconds\n",
             name, max_reservations, max_reservation_duration,
             i64toi32(max_reservation_expiration));
    if (FairShare::isOn) {
        dprintfx(dbg::FAIRSHARE, "FAIRSHARE: UserRec %s: fair_shares = %d\n", name, fair_shares);
    }
    return 1;
}

AuxClassRec* UserRec::get_uclass(ClassRec* cls) {
    if (!cls) return nullptr;
    AuxClassRec* rec = uclasses.locate_value(cls->name);
    if (rec) return rec;
    rec = new (std::nothrow) AuxClassRec(cls, step_uprio_compare);
    if (!rec) {
        qwexcept("No storage for a uclass.", "cm/UserRec", __LINE__, 1);
        return nullptr;
    }
    rec->initialize(this);
    uclasses.locate_value(cls->name);
    uclasses.insert_element(rec);
    return rec;
}

int UserRec::test_maxqueued(int d) {
    dprintfx(kQueueDump,
             "test_maxqueued(%d): user %s (%d): %d queued (%d max), %d dependent, %d idle, (%d "
             "max).\n",
             d, name, (flags & AT_MAX_QUEUED) ? 1 : 0, steps_queued, max_steps_queued,
             dependent_steps_queued, idleSteps(), max_steps_idle);
    if (!queuedLimitReached(d)) {
        return 1;
    }
    flags |= AT_MAX_QUEUED;
    return 0;
}
