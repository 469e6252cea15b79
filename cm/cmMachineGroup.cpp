/*
 * Counts the holders of a machine group: it starts with none, get_ref and rel_ref change the count
 * under the reference lock, and the release that brings it to 0 deletes the group.
 */
#include "cm/cmMachineGroup.h"

#include <cstdlib>

#include "log/Log.h"

cmMachineGroup::cmMachineGroup() : name_("UNKNOWN"), group_lock_(1, 0, 0), ref_lock_(1, 0, 0) {
    dprintfx(dbg::PARAMS, "new cmMachineGroup %p\n", static_cast<void*>(this));
}

cmMachineGroup::~cmMachineGroup() = default;

int cmMachineGroup::get_ref(const char* label) {
    ref_lock_.p();
    int count = ref_count_.fetch_add(1, std::memory_order_acq_rel) + 1;
    ref_lock_.v();
    dprintfx(dbg::REFCOUNT, "+REF(cmMachineGroup): %s: count incremented to %d, label %s.\n",
             name_.c_str(), count, label ? label : "NULL");
    return count;
}

int cmMachineGroup::rel_ref(const char* label) {
    // Copied before the count drops: from then on another holder's release may delete the group
    // and its name.
    string name = name_;
    ref_lock_.p();
    int count = ref_count_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    ref_lock_.v();
    dprintfx(dbg::REFCOUNT, "-REF(cmMachineGroup): %s: count decremented to %d, label %s.\n",
             name.c_str(), count, label ? label : "NULL");
    if (count < 0) abort();
    if (count == 0) delete this;
    return count;
}
