/*
 * Finds or makes user records by name and gives each its limits and class-user records. On a miss
 * do_get_user builds a UserRec, whose constructor reads the stanza; get_uclass works the same way
 * one level down, keyed by class name.
 */
#include "cm/records/UserRec.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "base/CString.h"
#include "cm/records/ClassRec.h"
#include "cm/records/FindOrMake.h"
#include "cm/records/GroupRec.h"
#include "cm/records/RecordOrders.h"
#include "cm/records/RecordState.h"
#include "config/ConfigTypes.h"
#include "log/Log.h"
#include "model/FairShare.h"

// A null on either side counts as an empty name, so strcmp never receives a null pointer.
int user_name_compare(void* record, void* key) {
    const char* a = static_cast<UserRec*>(record)->name;
    const char* b = static_cast<const char*>(key);
    return strcmp(a ? a : "", b ? b : "");
}

UserRec* RecordState::do_get_user(char* name) {
    if (!name) return nullptr;
    return find_or_make(userpath, name, "No storage for a user record.", "cm/UserRec",
                        [name] { return new (std::nothrow) UserRec(name); });
}

// The name is copied before readStanza runs, which looks the stanza up by it. uclasses works on
// uclasses_tree_, so the tree must stay declared ahead of it to be constructed first.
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
    if (!readOwnerStanza(name, config_type::USER, {"UserRec", "user", "User"},
                         __PRETTY_FUNCTION__)) {
        return 0;
    }
    if (FairShare::isOn) {
        dprintfx(dbg::FAIRSHARE, "FAIRSHARE: UserRec %s: fair_shares = %d\n", name, fair_shares);
    }
    return 1;
}

AuxClassRec* UserRec::get_uclass(ClassRec* cls) {
    if (!cls) return nullptr;
    return find_or_make(uclasses, cls->name, "No storage for a uclass.", "cm/UserRec", [this, cls] {
        // A failed nothrow allocation gives null instead of an exception, hence the test before
        // initialize.
        auto* rec = new (std::nothrow) AuxClassRec(cls, step_uprio_compare);
        if (rec) rec->initialize(this);
        return rec;
    });
}

int UserRec::test_maxqueued(int d) {
    return testMaxQueued(d, name, "user", AT_MAX_QUEUED, ",");
}
