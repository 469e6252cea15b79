#include "cm/records/GroupRec.h"

#include <cstdlib>
#include <new>

#include "base/CString.h"
#include "cm/records/ClassRec.h"
#include "cm/records/FindOrMake.h"
#include "cm/records/RecordOrders.h"
#include "cm/records/RecordState.h"
#include "cm/records/UserRec.h"
#include "config/ConfigTypes.h"
#include "log/Log.h"
#include "model/FairShare.h"

int group_name_compare(void* record, void* key) {
    return strcmpx(static_cast<GroupRec*>(record)->name, static_cast<const char*>(key));
}

GroupRec* RecordState::do_get_group(char* name) {
    if (!name) return nullptr;
    return find_or_make(grouppath, name, "No storage for a group record.", "cm/GroupRec",
                        [name] { return new (std::nothrow) GroupRec(name); });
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
    if (!readOwnerStanza(name, config_type::GROUP, {"GroupRec", "group", "Group"},
                         __PRETTY_FUNCTION__)) {
        return 0;
    }
    if (FairShare::isOn) {
        dprintfx(dbg::FAIRSHARE, "FAIRSHARE: GroupRec %s, fair_shares = %d\n", name, fair_shares);
    }
    return 1;
}

AuxClassRec* GroupRec::get_gclass(ClassRec* cls) {
    if (!cls) return nullptr;
    return find_or_make(gclasses, cls->name, "No storage for creation of gclass.", "cm/GroupRec",
                        [cls] { return new (std::nothrow) AuxClassRec(cls, step_prio_compare); });
}

int GroupRec::test_maxqueued(int d) {
    return testMaxQueued(d, name, "group", AT_MAX_QUEUED, "");
}
