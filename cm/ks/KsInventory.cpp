// The machine inventory: building the machine model from the control system
// (initResources), refreshing it in place (updateResources), wiping it, and
// taking a base partition out of use when the wires in error all point at it.
#include <algorithm>
#include <mutex>
#include <set>
#include <unordered_map>

#include "cm/ks/KsLog.h"
#include "cm/ks/cmKsMachine.h"
#include "cm/ks/cmKsPartition.h"

namespace {

// Kept apart from the plain failure code 1: it tells the caller that the loaded model no longer
// fits the machine, so it has to be wiped and built again instead of updated. A base partition's
// updateResources hands back the same value.
constexpr int kMustReinit = 5;
// The bound also keeps positions small: at 32x32x32 the last index is (32 * 31 + 31) * 32 + 31 =
// 32767, far from overflowing an int.
constexpr int kMaxSide = 32;  // base partitions along one axis

// Guards bindings(). dropComponents and machineGone are called with this lock held, and std::mutex
// is not recursive, so neither may call bindPartition or unbindPartition on the same thread.
std::mutex& bindingMutex() {
    static std::mutex m;
    return m;
}

std::unordered_map<const cmKsMachine*, std::set<cmKsPartition*>>& bindings() {
    // The map is allocated once and not deleted, so a machine destroyed during program exit does
    // not find it already gone.
    static auto* b = new std::unordered_map<const cmKsMachine*, std::set<cmKsPartition*>>;
    return *b;
}

template <class V>
V* lookupIn(const Hashtable<string, V*>& t, const string& key) {
    V* const* p = t.lookup(key);
    return p ? *p : nullptr;
}

// Has to be asked before locIndex, which does not check. On a 4x4x4 machine the outside location
// (4,0,0) would give index 4, the valid position of (0,1,0).
bool inside(const Size3D& loc, const Size3D& size) {
    return loc.x >= 0 && loc.y >= 0 && loc.z >= 0 && loc.x < size.x && loc.y < size.y &&
           loc.z < size.z;
}

// x runs fastest, then y, then z. On a 4x3x2 machine the location (1,2,1) gives (3 * 1 + 2) * 4 +
// 1 = 21, and the last one, (3,2,1), gives 23. bpAt uses the same order, so the two formulas must
// stay alike.
int locIndex(const Size3D& loc, const Size3D& size) {
    return (size.y * loc.z + loc.y) * size.x + loc.x;
}

// The first/next walk of a handle's sub-handles (they live with the parent).
struct Walk {
    rm_handle parent;
    int first;
    int next;
    int i = 0;
    // The first call asks for first and later ones for next, so three calls send first, next,
    // next. The count goes up even when a call fails, so a walk cannot be restarted; callers give
    // up on the first error.
    int get(rm_handle& h) { return ksb::getHandle(parent, i++ == 0 ? first : next, h); }
};

}  // namespace

cmKsMachine::cmKsMachine() = default;

cmKsMachine::~cmKsMachine() {
    releaseRequiredPartitions();
    // A machine that was never loaded (a partition reply's) has only lists.
    if (allocated_ || initialized || !BPs.empty() || !Switches.empty() || !Wires.empty())
        wipeResources();
    else
        clearLists();
    // Comes after the wipe, which still needs the set of bound partitions to make them drop their
    // component pointers.
    unbindAll();
    drainedBPTable.clear();
}

// ---------------------------------------------------------------- lookups

int cmKsMachine::size(int d) const {
    // An unknown dimension gives 0, so a loop over that size simply does not run.
    return d == KS_DIM_X   ? machineSize.x
           : d == KS_DIM_Y ? machineSize.y
           : d == KS_DIM_Z ? machineSize.z
                           : 0;
}

cmKsBP* cmKsMachine::bpAt(int x, int y, int z) const {
    // Only the final index is checked, so each coordinate must already lie within its side: on a
    // 4x4x4 machine (4,0,0) would return the base partition at (0,1,0). Before loading and after a
    // wipe the array is empty and the result is null.
    const size_t i = static_cast<size_t>(x + machineSize.x * (y + machineSize.y * z));
    return i < bpsByPosition.size() ? bpsByPosition[i] : nullptr;
}

cmKsBP* cmKsMachine::originLineBP(int d, int p) const {
    // Walks the line through the origin along one axis. Any d other than X or Y is taken as Z.
    return d == KS_DIM_X ? bpAt(p, 0, 0) : d == KS_DIM_Y ? bpAt(0, p, 0) : bpAt(0, 0, p);
}

cmKsBP* cmKsMachine::findBP(const string& id) const {
    return lookupIn(bpTable, id);
}
cmKsSwitch* cmKsMachine::findSwitch(const string& id) const {
    return lookupIn(switchTable, id);
}
cmKsWire* cmKsMachine::findWire(const string& id) const {
    return lookupIn(wireTable, id);
}

// ---------------------------------------------------------------- partitions bound

void cmKsMachine::bindPartition(cmKsPartition* p) {
    std::lock_guard<std::mutex> g(bindingMutex());
    // The bindings form a set, so binding the same partition twice leaves one entry, and a single
    // unbindPartition removes it.
    bindings()[this].insert(p);
}

void cmKsMachine::unbindPartition(cmKsPartition* p) {
    std::lock_guard<std::mutex> g(bindingMutex());
    auto it = bindings().find(this);
    if (it != bindings().end()) it->second.erase(p);
}

void cmKsMachine::unbindAll() {
    std::lock_guard<std::mutex> g(bindingMutex());
    auto it = bindings().find(this);
    if (it == bindings().end()) return;
    for (cmKsPartition* p : it->second) p->machineGone();
    // The entry must go with the machine. The map is keyed by address, and a later machine created
    // at the same address would otherwise inherit these partitions.
    bindings().erase(it);
}

// ---------------------------------------------------------------- wipe

int cmKsMachine::wipeResources() {
    dprintfx(ksdbg::ALWAYS, "QW: KS: cmKsMachine::wipeResources() of KS machine start\n");
    {
        // The component pointers of partitions built on this model go with it.
        std::lock_guard<std::mutex> g(bindingMutex());
        // The partitions stay in the set: they lose their component pointers but remain bound, and
        // can be built on the reloaded model. The lock ends with this block, before
        // releaseRequiredPartitions below, so a partition that dies there is free to call
        // unbindPartition.
        auto it = bindings().find(this);
        if (it != bindings().end())
            for (cmKsPartition* p : it->second) p->dropComponents();
    }
    // The arrays and tables hold plain pointers into the component lists, so they are emptied
    // before clearLists lets the components go.
    bpsByPosition.clear();
    rmToQWloc.clear();
    sizeToShapes.clear();
    for (auto& byConnection : sizeToWirings)
        for (auto& byDimension : byConnection) byDimension.clear();
    wireIndexToWire_X.clear();
    wireIndexToWire_Y.clear();
    wireIndexToWire_Z.clear();
    allocated_ = false;
    bpTable.clear();
    switchTable.clear();
    wireTable.clear();
    drainedBPTable.clear();
    releaseRequiredPartitions();
    clearLists();
    // Opens the way for initResources, which refuses to run while this is set or while any of the
    // three lists still has entries.
    initialized = false;
    dprintfx(ksdbg::ALWAYS, "QW: KS: cmKsMachine::wipeResources() of KS machine end\n");
    return 0;
}

// ---------------------------------------------------------------- init

int cmKsMachine::readSizes(rm_handle ks, Size3D& mach, Size3D& bp, int counts[3], bool init) {
    const uint64_t report = init ? ksdbg::ALWAYS : ksdbg::DECISIONS;
    int rc = ksb::getSize(ks, ks_spec::MACHINE_SIZE, mach);
    if (rc != 0) {
        dprintfx(ksdbg::ALWAYS, "KS: ERROR - failed to read machine size from bridge (rc=%d)\n",
                 rc);
        return 1;
    }
    dprintfx(report, "KS: Mach size from bridge  = %dx%dx%d BPs\n", mach.x, mach.y, mach.z);
    if ((rc = ksb::getSize(ks, ks_spec::BP_SIZE, bp)) != 0) {
        dprintfx(ksdbg::ALWAYS, "KS: ERROR - failed to read BP size from bridge (rc=%d)\n", rc);
        return 1;
    }
    dprintfx(report, "KS: BP size from bridge    = %dx%dx%d c-nodes\n", bp.x, bp.y, bp.z);
    if ((rc = ksb::getInt(ks, ks_spec::BP_NUM, counts[0])) != 0) {
        dprintfx(ksdbg::ALWAYS, "KS: ERROR - failed to read BPCount from bridge (rc=%d)\n", rc);
        return 1;
    }
    dprintfx(report, "KS: BP count from bridge   = %d BPs\n", counts[0]);
    if ((rc = ksb::getInt(ks, ks_spec::SWITCH_NUM, counts[1])) != 0) {
        dprintfx(ksdbg::ALWAYS, "KS: ERROR - failed to read SwitchCount from bridge (rc=%d)\n", rc);
        return 1;
    }
    dprintfx(report, "KS: SW count from bridge   = %d Switches\n", counts[1]);
    if ((rc = ksb::getInt(ks, ks_spec::WIRE_NUM, counts[2])) != 0) {
        dprintfx(ksdbg::ALWAYS, "KS: ERROR - failed to read WireCount from bridge (rc=%d)\n", rc);
        return 1;
    }
    dprintfx(report, "KS: Wire count from bridge = %d Wires\n", counts[2]);
    return 0;
}

int cmKsMachine::initResources(rm_handle ks, int mode) {
    dprintfx(ksdbg::ALWAYS, "KS: starting initialization of KS Machine resources\n");
    if (initialized) {
        dprintfx(
            ksdbg::ALWAYS,
            "KS: ERROR - resources already initialized. Perhaps wipeResources() not invoked?\n");
        return 1;
    }
    if (!BPs.empty() || !Switches.empty() || !Wires.empty()) {
        dprintfx(
            ksdbg::ALWAYS,
            "KS: ERROR - BPs/Switches/Wires not empty. Perhaps wipeResources() not invoked?\n");
        return 1;
    }
    Size3D mach, bp;
    int counts[3] = {0, 0, 0};
    if (readSizes(ks, mach, bp, counts, true) != 0) return 1;
    // The sizes divide below and size every table: refuse what the model
    // cannot represent before using them.
    if (bp.x < 1 || bp.y < 1 || bp.z < 1 || bp.x > 8 || bp.y > 8 || bp.z > 8) {
        dprintfx(ksdbg::ALWAYS,
                 "KS: ERROR - BP size %dx%dx%d c-nodes cannot be represented (each side 1 to 8)\n",
                 bp.x, bp.y, bp.z);
        return 1;
    }
    if (mach.x < 1 || mach.y < 1 || mach.z < 1 || mach.x > kMaxSide || mach.y > kMaxSide ||
        mach.z > kMaxSide) {
        dprintfx(
            ksdbg::ALWAYS,
            "KS: ERROR - machine size %dx%dx%d BPs cannot be represented (each side 1 to %d)\n",
            mach.x, mach.y, mach.z, kMaxSide);
        return 1;
    }
    bpSize = bp;
    machineSize = mach;
    fullBpSize = Size3D{8, 8, 8};
    // Tells how many base partitions make up one of full size along each axis. With 4x4x4 compute
    // nodes that is 2x2x2, so a machine of 4x4x4 base partitions counts as 2x2x2 full ones. The
    // check above is what keeps these values at 1 or more; a side of 16 would give 0 and the next
    // line would divide by it.
    bpsPerFullSize = Size3D{8 / bp.x, 8 / bp.y, 8 / bp.z};
    fullSizeMachine =
        Size3D{mach.x / bpsPerFullSize.x, mach.y / bpsPerFullSize.y, mach.z / bpsPerFullSize.z};
    // initBPs writes into rmToQWloc-translated slots of bpsByPosition without growing either
    // array, so both must have their full size once this call is done.
    if (allocDataStructures(mode) != 0) {
        dprintfx(ksdbg::ALWAYS,
                 "KS: ERROR - Failed to allocate KS data structures in cmKsMachine\n");
        return 1;
    }
    if (counts[0] != bpCount()) {
        dprintfx(ksdbg::ALWAYS, "KS: ERROR - machine size mismatch (BPs_in_KS=%d rmbpnum=%d)\n",
                 bpCount(), counts[0]);
        return 1;
    }
    // The chain stops at the first failure and leaves what was built so far in the lists. Another
    // attempt is then refused by the check at the top until wipeResources has run.
    if (initBPs(ks, counts[0]) != 0 || initSwitches(ks, counts[1]) != 0 ||
        initWires(ks, counts[2]) != 0)
        return 1;
    if (setupDataStructures(mode) != 0) {
        dprintfx(ksdbg::ALWAYS, "KS: ERROR - Failed to setup KS data structures in cmKsMachine\n");
        return 1;
    }
    // Set last, so a failure in any earlier step leaves the machine marked as not loaded.
    initialized = true;
    return 0;
}

int cmKsMachine::initBPs(rm_handle ks, int count) {
    // The base partitions built here are held until they are in the list, so
    // that nothing placed in the array or the tables outlives a failure.
    KsRefList<cmKsBP> built;
    std::set<std::string> ids;
    // Starts at the volume of a whole base partition, 512 for 8x8x8, and can only go down as base
    // partitions report smaller minimums.
    int m = bpSize.volume();
    bool failed = false;
    Walk walk{ks, ks_spec::FIRST_BP, ks_spec::NEXT_BP};
    for (int i = 0; i < count && !failed; ++i) {
        rm_handle h = nullptr;
        if (walk.get(h) != 0 || !h) {
            dprintfx(ksdbg::ALWAYS, "KS: ERROR - Failed to get the next BP from DB\n");
            failed = true;
            break;
        }
        auto* bp = new cmKsBP;
        built.add(bp);
        if (bp->initResources(h) != 0) {
            dprintfx(ksdbg::ALWAYS, "KS: ERROR - Failed to initialize BP\n");
            failed = true;
            break;
        }
        // The id is the key of bpTable, where two base partitions cannot both be found under one
        // id; updateResources also compares the size of that table with the reported count.
        if (!ids.insert(bp->id.str()).second) {
            dprintfx(ksdbg::ALWAYS, "KS: ERROR - BP id %s is reported twice\n", bp->id.c_str());
            failed = true;
            break;
        }
        m = std::min(m, bp->min_partition_size);
        if (!inside(bp->rm_loc, machineSize)) {
            dprintfx(ksdbg::ALWAYS,
                     "KS: ERROR - BP %s at %dx%dx%d lies outside the machine of %dx%dx%d BPs\n",
                     bp->id.c_str(), bp->rm_loc.x, bp->rm_loc.y, bp->rm_loc.z, machineSize.x,
                     machineSize.y, machineSize.z);
            failed = true;
            break;
        }
        cmKsBP*& slot = bpsByPosition[static_cast<size_t>(
            rmToQWloc[static_cast<size_t>(locIndex(bp->rm_loc, machineSize))])];
        // A doubled location is just reported here. The count equals the number of slots, so two
        // base partitions in one slot leave another slot empty, and the check after the loop then
        // fails the load.
        if (slot)
            dprintfx(ksdbg::ALWAYS,
                     "KS: ERROR - BPs %s and %s are reported at one location %dx%dx%d\n",
                     slot->id.c_str(), bp->id.c_str(), bp->rm_loc.x, bp->rm_loc.y, bp->rm_loc.z);
        slot = bp;
    }
    if (!failed) {
        min_ks_partition = m;
        const int n = bpCount();
        for (int i = 0; i < n; ++i) {
            cmKsBP* bp = bpsByPosition[static_cast<size_t>(i)];
            if (!bp) {
                const int X = machineSize.x, Y = machineSize.y;
                dprintfx(ksdbg::ALWAYS,
                         "KS: ERROR - inconsistent rm locations. Missing BP at %dx%dx%d.\n", i % X,
                         (i / X) % Y, i / (X * Y));
                failed = true;
                break;
            }
            // The list is filled in position order, not in the order of the bridge's reports, so
            // BPs and bpsByPosition run in parallel after a successful load.
            BPs.add(bp);
            bpTable.insert(bp->id, bp);
        }
    }
    // A reference count of 1 means that built alone holds the base partition, which then goes when
    // this function returns. Without this step the array would keep pointing at it.
    if (failed) {
        // Slots of base partitions that go with the held references are emptied.
        for (cmKsBP*& slot : bpsByPosition)
            if (slot && slot->display_ref() <= 1) slot = nullptr;
        return 1;
    }
    return 0;
}

int cmKsMachine::initSwitches(rm_handle ks, int count) {
    Walk walk{ks, ks_spec::FIRST_SWITCH, ks_spec::NEXT_SWITCH};
    for (int i = 0; i < count; ++i) {
        rm_handle h = nullptr;
        if (walk.get(h) != 0 || !h) {
            dprintfx(ksdbg::ALWAYS, "KS: ERROR - Failed to get the next Switch from DB\n");
            return 1;
        }
        auto* s = new cmKsSwitch;
        if (s->initResources(h) != 0) {
            dprintfx(ksdbg::ALWAYS, "KS: ERROR - Failed to initialize Switch\n");
            delete s;
            return 1;
        }
        // Checked before the switch enters the list, so the duplicate can still be deleted here.
        // Switches added earlier stay where they are when this returns 1.
        if (findSwitch(s->id)) {
            dprintfx(ksdbg::ALWAYS, "KS: ERROR - Switch id %s is reported twice\n", s->id.c_str());
            delete s;
            return 1;
        }
        Switches.add(s);
        switchTable.insert(s->id, s);
    }
    return 0;
}

int cmKsMachine::initWires(rm_handle ks, int count) {
    Walk walk{ks, ks_spec::FIRST_WIRE, ks_spec::NEXT_WIRE};
    for (int i = 0; i < count; ++i) {
        rm_handle h = nullptr;
        if (walk.get(h) != 0 || !h) {
            dprintfx(ksdbg::ALWAYS, "KS: ERROR - Failed to get the next Wire from DB\n");
            return 1;
        }
        auto* w = new cmKsWire;
        if (w->initResources(h) != 0) {
            dprintfx(ksdbg::ALWAYS, "KS: ERROR - Failed to initialize Wire\n");
            delete w;
            return 1;
        }
        // The same rule as for switches: a wire joins the list and the table together, and only
        // after its data was read and its id proved new. Up to that point it belongs to this loop,
        // which deletes it on failure.
        if (findWire(w->id)) {
            dprintfx(ksdbg::ALWAYS, "KS: ERROR - Wire id %s is reported twice\n", w->id.c_str());
            delete w;
            return 1;
        }
        Wires.add(w);
        wireTable.insert(w->id, w);
    }
    return 0;
}

// ---------------------------------------------------------------- update

int cmKsMachine::updateResources(rm_handle ks, int mode) {
    dprintfx(ksdbg::ALWAYS, "KS: starting update of KS Machine resources\n");
    Size3D mach, bp;
    int counts[3] = {0, 0, 0};
    if (readSizes(ks, mach, bp, counts, false) != 0) return 1;
    // Sizes and counts are compared before anything is changed, since the position arrays were
    // laid out for the old ones. Equal counts do not prove equal components: one switch exchanged
    // for another keeps the count, and is noticed later when its id is not found.
    if (mach != machineSize) {
        dprintfx(
            ksdbg::ALWAYS,
            "KS: orig mach size %dx%dx%d BPs doesn't match %dx%dx%d from bridge. Will re-init!\n",
            machineSize.x, machineSize.y, machineSize.z, mach.x, mach.y, mach.z);
        return kMustReinit;
    }
    if (bp != bpSize) {
        dprintfx(
            ksdbg::ALWAYS,
            "KS: orig BP size %dx%dx%d c-nodes doesn't match %dx%dx%d from bridge. Must re-init!\n",
            bpSize.x, bpSize.y, bpSize.z, bp.x, bp.y, bp.z);
        return kMustReinit;
    }
    if (counts[0] != BPs.count()) {
        dprintfx(ksdbg::ALWAYS,
                 "KS: orig BP count %d doesn't match %d from bridge. Must re-init!\n", BPs.count(),
                 counts[0]);
        return kMustReinit;
    }
    if (counts[1] != Switches.count()) {
        dprintfx(ksdbg::ALWAYS,
                 "KS: orig switch count %d doesn't match %d from bridge. Must re-init!\n",
                 Switches.count(), counts[1]);
        return kMustReinit;
    }
    if (counts[2] != Wires.count()) {
        dprintfx(ksdbg::ALWAYS,
                 "KS: orig wire count %d doesn't match %d from bridge. Must re-init!\n",
                 Wires.count(), counts[2]);
        return kMustReinit;
    }
    if (static_cast<uint64_t>(counts[0]) != bpTable.size()) return kMustReinit;
    // The first non-zero result skips the remaining kinds and goes to the caller as it is.
    // Components refreshed before that keep their new values, so after a failure the model can be
    // partly updated.
    int rc = updateBPs(ks, counts[0], mode);
    if (rc == 0) rc = updateSwitches(ks, counts[1]);
    if (rc == 0) rc = updateWires(ks, counts[2]);
    if (rc != 0) return rc;
    dprintfx(ksdbg::ALWAYS, "KS: update of KS Machine resources ended successfully\n");
    return 0;
}

int cmKsMachine::updateBPs(rm_handle ks, int count, int mode) {
    int m = bpSize.volume();
    Walk walk{ks, ks_spec::FIRST_BP, ks_spec::NEXT_BP};
    for (int i = 0; i < count; ++i) {
        rm_handle h = nullptr;
        Size3D loc;
        if (walk.get(h) != 0 || !h || ksb::getSize(h, ks_spec::BP_LOC, loc) != 0) {
            dprintfx(ksdbg::ALWAYS, "KS: ERROR - Failed to get the next BP from DB\n");
            return 1;
        }
        cmKsBP* bp = nullptr;
        // Base partitions are matched by location, switches and wires by id. A location outside
        // the machine leaves bp null and ends, like an empty slot, in a request to build the model
        // again.
        if (inside(loc, machineSize))
            bp = bpsByPosition[static_cast<size_t>(
                rmToQWloc[static_cast<size_t>(locIndex(loc, machineSize))])];
        if (!bp) {
            dprintfx(ksdbg::ALWAYS, "KS: ERROR - Failed to locate BP at %dx%dx%d. Must re-init!\n",
                     loc.x, loc.y, loc.z);
            return kMustReinit;
        }
        const int rc = bp->updateResources(h, mode);
        // The request for a new build is passed through unchanged; any other failure becomes 1.
        if (rc == kMustReinit) return kMustReinit;
        if (rc != 0) {
            dprintfx(ksdbg::ALWAYS, "KS: ERROR - Failed to update BP\n");
            return 1;
        }
        m = std::min(m, bp->min_partition_size);
    }
    // Assigned after the whole walk, so a failed update leaves the previous minimum in force.
    min_ks_partition = m;
    dprintfx(ksdbg::COMPONENTS, "KS: min_ks_partition == %d\n", min_ks_partition);
    return 0;
}

int cmKsMachine::updateSwitches(rm_handle ks, int count) {
    Walk walk{ks, ks_spec::FIRST_SWITCH, ks_spec::NEXT_SWITCH};
    for (int i = 0; i < count; ++i) {
        rm_handle h = nullptr;
        string swId;
        if (walk.get(h) != 0 || !h || ksb::getText(h, ks_spec::SWITCH_ID, swId) != 0) {
            dprintfx(ksdbg::ALWAYS, "KS: ERROR - Failed to get the next switch from DB\n");
            return 1;
        }
        // An id that is not in the table means the machine has changed although its counts still
        // match, so the model must be rebuilt, not extended here.
        cmKsSwitch* s = findSwitch(swId);
        if (!s) {
            dprintfx(ksdbg::ALWAYS, "KS: ERROR - Failed to locate Switch %s. Must re-init!\n",
                     swId.empty() ? "NULL" : swId.c_str());
            return kMustReinit;
        }
        if (s->updateResources(h) != 0) {
            dprintfx(ksdbg::ALWAYS, "KS: ERROR - Failed to update Switch\n");
            return 1;
        }
    }
    return 0;
}

int cmKsMachine::updateWires(rm_handle ks, int count) {
    std::vector<string> fromIds, toIds;
    Walk walk{ks, ks_spec::FIRST_WIRE, ks_spec::NEXT_WIRE};
    for (int i = 0; i < count; ++i) {
        rm_handle h = nullptr;
        string wireId;
        if (walk.get(h) != 0 || !h || ksb::getText(h, ks_spec::WIRE_ID, wireId) != 0) {
            dprintfx(ksdbg::ALWAYS, "KS: ERROR - Failed to get the next Wire from DB\n");
            return 1;
        }
        cmKsWire* w = findWire(wireId);
        if (!w) {
            dprintfx(ksdbg::ALWAYS, "KS: ERROR - Failed to locate wire %s. Must re-init!\n",
                     wireId.empty() ? "NULL" : wireId.c_str());
            return kMustReinit;
        }
        if (w->updateResources(h) != 0) {
            dprintfx(ksdbg::ALWAYS, "KS: ERROR - Failed to update Wire\n");
            return 1;
        }
        // Read after the wire's own update, so it is the newly reported state that counts. The two
        // vectors grow together: entries with the same index are the two ends of one wire.
        if (w->state == KS_WIRE_ERROR) {
            fromIds.push_back(w->fromComponentId);
            toIds.push_back(w->toComponentId);
        }
    }
    // The search waits for the end of the walk because it has to compare all wires in error with
    // each other. A walk that breaks off early returns before this point and marks no base
    // partition.
    if (!fromIds.empty()) find_bad_midplane_by_wires(fromIds, toIds);
    return 0;
}

// ---------------------------------------------------------------- bad midplane

void cmKsMachine::find_bad_midplane_by_wires(std::vector<string> fromIds,
                                             std::vector<string> toIds) {
    // The midplane of a component id is its characters 2 to 9 ("X_R001" names
    // R001); an id shorter than that names none.
    auto midplane = [](const string& id) {
        const std::string s = id.str();
        return s.size() > 2 ? s.substr(2, 8) : std::string();
    };
    const size_t n = std::min(fromIds.size(), toIds.size());
    // One wire alone points at both of its ends equally, so nothing can be concluded from it.
    if (n < 2) return;
    const std::string a = midplane(fromIds[0]), b = midplane(toIds[0]);
    std::string suspect;
    for (size_t i = 1; i < n; ++i) {
        const std::string f = midplane(fromIds[i]), t = midplane(toIds[i]);
        const bool fIn = f == a || f == b, tIn = t == a || t == b;
        // This wire joins the same midplanes as the first and does not help to tell them apart. If
        // that is true of every wire, suspect stays empty and nothing is marked.
        if (fIn && tIn) continue;
        // A wire touching neither end of the first one cannot share a midplane with it. The
        // function returns at once, without marking anything, even if an earlier wire had already
        // named a suspect.
        if (!fIn && !tIn) {
            dprintfx(ksdbg::ALWAYS,
                     "KS: ERROR - Quernwright has detected multiple midplanes with link card "
                     "errors.  Please resolve "
                     "this hardware problem as scheduling is affected.  \n");
            return;
        }
        // The end shared with the first wire is the suspect. With wires R000 to R001 and R001 to
        // R010, the second has R001 among the first wire's ends and R010 not, so suspect becomes
        // R001.
        suspect = fIn ? f : t;
    }
    if (suspect.empty()) return;
    dprintfx(ksdbg::ALWAYS,
             "KS: ERROR - Detected errors in link card for midplane %s.  This midplane will not be "
             "used for "
             "scheduling\n",
             suspect.c_str());
    // The name must be the id of a base partition for the marks to be set. One that matches none
    // has been logged above but changes nothing.
    if (cmKsBP* bp = findBP(string(suspect))) {
        bp->basePartitionState(KS_BP_ERROR);
        bp->linkErrors = true;
    }
}
