#include "cm/records/GroupRec.h"

#include <cstdlib>
#include <new>

#include "base/CString.h"
#include "cm/records/ClassRec.h"
#include "cm/records/RecordOrders.h"
#include "cm/records/RecordState.h"
#include "cm/records/UserRec.h"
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

int group_name_compare(void* record, void* key) {
    return strcmpx(static_cast<GroupRec*>(record)->name, static_cast<const char*>(key));
}

GroupRec* RecordState::do_get_group(char* name) {
    if (!name) return nullptr;
    GroupRec* rec = grouppath.locate_value(name);
    if (rec) return rec;
    rec = new (std::nothrow) GroupRec(name);
    if (!rec) {
        qwexcept("No storage for a group record.", "cm/GroupRec", __LINE__, 1);
        return nullptr;
    }
    grouppath.locate_value(name);
    grouppath.insert_element(rec);
    return rec;
}

GroupRec::GroupRec(const char* groupName)
    : name(strdupx(groupName ? groupName : "")),
      gclasses_tree_(kIndexOrder, auxclass_name_compare),
      gclasses(&gclasses_tree_) {
    if (!readStanza()) {
        dprintfx(dbg::ALWAYS, "GroupRec: group %s keeps the built-in limits (none).\n", name);
    }
}

GroupRec::~GroupRec() {
    free(name);
}

int GroupRec::readStanza() {
    const char* who = __PRETTY_FUNCTION__;
    ConfigStanza* st = QwConfig::get_stanza(name, config_type::GROUP);
    auto* gs = dynamic_cast<UserStanza*>(st);
    if (!gs) {
        if (st) st->rel_ref(who);
        dprintfx(dbg::ALWAYS, "GroupRec: Group stanza is NULL.\n");
        return 0;
    }
    takeLimits(*gs);
    st->rel_ref(who);
    dprintfx(dbg::PARAMS, "GroupRec::GroupRec for group %s, max_total_tasks = %d\n", name,
             max_total_tasks);
    dprintfx(dbg::RESERVATION,
             "RES: GroupRec %s: max_reservations = %d, max_reservation_duration = %d, "
             "max_reservation_expiration = %d seconds\n",
             name, max_reservations, max_reservation_duration,
             i64toi32(max_reservation_expiration));
    if (FairShare::isOn) {
        dprintfx(dbg::FAIRSHARE, "FAIRSHARE: GroupRec %s, fair_shares = %d\n", name, fair_shares);
    }
    return 1;
}

AuxClassRec* GroupRec::get_gclass(ClassRec* cls) {
    if (!cls) return nullptr;
    AuxClassRec* rec = gclasses.locate_value(cls->name);
    if (rec) return rec;
    rec = new (std::nothrow) AuxClassRec(cls, step_prio_compare);
    if (!rec) {
        qwexcept("No storage for creation of gclass.", "cm/GroupRec", __LINE__, 1);
        return nullptr;
    }
    gclasses.locate_value(cls->name);
    gclasses.insert_element(rec);
    return rec;
}

int GroupRec::test_maxqueued(int d) {
    dprintfx(kQueueDump,
             "test_maxqueued(%d): group %s (%d): %d queued (%d max), %d dependent, %d idle (%d "
             "max).\n",
             d, name, (flags & AT_MAX_QUEUED) ? 1 : 0, steps_queued, max_steps_queued,
             dependent_steps_queued, idleSteps(), max_steps_idle);
    if (!queuedLimitReached(d)) {
        return 1;
    }
    flags |= AT_MAX_QUEUED;
    return 0;
}
