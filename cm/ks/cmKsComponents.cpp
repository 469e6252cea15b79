// Reading the machine's components from the control system: a base
// partition with its node cards and I/O nodes, a switch with its port
// connections, a wire. initResources builds a component from its handle;
// updateResources refreshes it in place and answers 5 when the control system
// reports a component the model lacks, so that the manager builds the
// machine again.
#include "cm/ks/cmKsComponents.h"

#include "cm/ks/KsLog.h"

namespace {

// Callers compare with this value exactly and pass it up unchanged, apart from ordinary failure
// codes, which they add up.
constexpr int kMustReinit = 5;
constexpr int kUsableValue = 16;  // code 2010 of a usable base partition

// A base partition that reports state 0 but is not usable is in error.
int correctedState(int state, int usable) {
    // With state 0, a usable value of 16 stays up and any other becomes an error. A state other
    // than up passes through whatever the usable value is.
    return state == KS_BP_UP && usable != kUsableValue ? KS_BP_ERROR : state;
}

const char* yesNo(int flag) {
    return flag ? "Y" : "N";
}

// Frees a node-card list of the bridge when it goes out of scope.
struct NodeCardList {
    // Must not be copied, as both copies would free the same list; the functions here pass it by
    // reference. Node-card handles taken from the list are used only while the holder is in scope.
    rm_handle list = nullptr;
    ~NodeCardList() {
        if (list) ksb::api().rm_free_nodecard_list(list);
    }
};

// The node-card list of base partition bpId and its length: false (logged)
// when the control system gives neither.
bool readNodeCardList(const string& bpId, NodeCardList& cards, int& count) {
    int rc = ksb::api().rm_get_nodecards(bpId.c_str(), &cards.list);
    // The length is asked for only once the list has been obtained. If that second call fails, the
    // caller's holder still frees the list.
    if (rc == 0) rc = ksb::getInt(cards.list, ks_spec::NODECARD_LIST_NUM, count);
    if (rc == 0) return true;
    dprintfx(ksdbg::ALWAYS, "KS: ERROR - Failed to get the node cards of BP %s from DB (rc=%d)\n",
             bpId.c_str(), rc);
    return false;
}

}  // namespace

// Each threshold times its result is 512: 32 I/O nodes give 16, 8 give 64. Counts in between fall
// to the lower threshold, so 20 gives 32 and 7 gives 128. Fewer than 4, including none, gives 512.
int minPartitionSizeFor(int t) {
    if (t >= 32) return 16;
    if (t >= 16) return 32;
    if (t >= 8) return 64;
    if (t >= 4) return 128;
    return 512;
}

// ---------------------------------------------------------------- I/O node

cmKsIONode::~cmKsIONode() = default;

// The values are read into locals and stored only when all reads succeeded, so a failure leaves
// the object unchanged. The other readers here follow the same pattern for their own fields.
int cmKsIONode::initResources(cmKsNodeCard* nc, rm_handle h) {
    static const char* const fn =
        "KsManager::return_codes cmKsIONode::initResources(cmKsNodeCard*, rm_ionode_t*)";
    string ionId, ip;
    int rc = ksb::getText(h, ks_spec::IONODE_ID, ionId);
    rc += ksb::getText(h, ks_spec::IONODE_IP, ip);
    if (rc != 0) {
        dprintfx(ksdbg::ALWAYS, "KS: ERROR in %s when initializing resources.\n", fn);
        return 1;
    }
    id = ionId;
    // Built from the card's full name, which the card therefore has to set before it creates its
    // I/O nodes.
    fullName = nc->fullName + "-" + ionId;
    nodeCardId = nc->id;
    ipAddress = ip;
    dprintfx(ksdbg::COMPONENTS, "KS: ION=%s IP=%s\n", fullName.c_str(), ipAddress.c_str());
    dprintfx(ksdbg::COMPONENTS, "KS: ION=%s: %s in %s\n", fullName.c_str(),
             string(exclusive).c_str(), fn);
    return 0;
}

// Refreshes just the partition that holds the node and that partition's state; the identity and
// address stay as initResources set them.
int cmKsIONode::updateResources(rm_handle h) {
    static const char* const fn =
        "KsManager::return_codes cmKsIONode::updateResources(rm_ionode_t*)";
    string partition;
    int state = 0;
    int rc = ksb::getText(h, ks_spec::IONODE_PARTITION_ID, partition);
    rc += ksb::getInt(h, ks_spec::IONODE_PARTITION_STATE, state);
    if (rc != 0) {
        dprintfx(ksdbg::ALWAYS, "KS: ERROR - Failed to get ionode info from the Bridge API.\n");
        return 1;
    }
    currentPartitionId = partition;
    // The member gets the converted state, while the log lines use the raw number.
    currentPartitionState = rm_to_KsPartitionState_t(state);
    dprintfx(
        ksdbg::COMPONENTS, "KS: updateResources() IONode=%s IP=%s currentPartitionId/State=%s/%s\n",
        fullName.c_str(), ipAddress.c_str(), currentPartitionId.c_str(), partitionStateName(state));
    if (state != 0)
        dprintfx(ksdbg::ALWAYS, "QW: KS: ION=%s PT=%s(%s)\n", fullName.c_str(), partition.c_str(),
                 partitionStateName(state));
    dprintfx(ksdbg::COMPONENTS, "KS: ION=%s: %s in %s\n", fullName.c_str(),
             string(exclusive).c_str(), fn);
    return 0;
}

// ---------------------------------------------------------------- node card

cmKsNodeCard::~cmKsNodeCard() = default;

// Compares the short id, not the full name, which is enough because the search stays within one
// card.
cmKsIONode* cmKsNodeCard::findIONode(const string& ionId) const {
    for (cmKsIONode* ion : ioNodeVec)
        if (ion->id == ionId) return ion;
    return nullptr;
}

void cmKsNodeCard::logCounters(const char* fn) {
    dprintfx(ksdbg::COMPONENTS, "KS: NC=%s: ex: %s in %s\n", fullName.c_str(),
             string(exclusive).c_str(), fn);
    dprintfx(ksdbg::COMPONENTS, "KS: NC=%s: ru: %s in %s\n", fullName.c_str(),
             string(stepsRunning).c_str(), fn);
}

// Needs bp->id to be set already, as the card's full name and the names of its I/O nodes are
// derived from it.
int cmKsNodeCard::initResources(cmKsBP* bp, rm_handle h) {
    static const char* const fn =
        "KsManager::return_codes cmKsNodeCard::initResources(cmKsBP*, rm_nodecard_t*)";
    string ncId;
    int q = KS_QUARTER_NAV, ions = 0, st = 0, flag = 0;
    int rc = ksb::getText(h, ks_spec::NODECARD_ID, ncId);
    rc += ksb::getInt(h, ks_spec::NODECARD_QUARTER, q);
    rc += ksb::getInt(h, ks_spec::NODECARD_IONODES, ions);
    rc += ksb::getInt(h, ks_spec::NODECARD_STATE, st);
    rc += ksb::getByte(h, ks_spec::NODECARD_SDB, flag);
    if (rc != 0) {
        dprintfx(ksdbg::ALWAYS, "KS: ERROR in %s when initializing resources.\n", fn);
        logCounters(fn);
        return 1;
    }
    id = ncId;
    fullName = bp->id + "-" + ncId;
    bpId = bp->id;
    ksNodeCardQuarter(q);
    ioNodeCount = ions;
    ksNodeCardState(st);
    sdb = flag;
    rm_handle ion = nullptr;
    for (int j = 0; j < ions; ++j) {
        // The list is walked with a cursor: the first code yields the first element, and the other
        // code the one after the last read. The elements therefore have to be fetched in order,
        // from 0.
        int code = j == 0 ? ks_spec::NODECARD_FIRST_IONODE : ks_spec::NODECARD_NEXT_IONODE;
        if (ksb::getHandle(h, code, ion) != 0 || !ion) {
            dprintfx(ksdbg::ALWAYS, "KS: ERROR - Failed to get the next ionode of NC %s from DB\n",
                     fullName.c_str());
            break;
        }
        auto* node = new cmKsIONode;
        node->initResources(this, ion);
        // The same object goes into both containers; findIONode searches ioNodeVec, so a node
        // missing there would look unknown at the next update.
        ioNodes.add(node);
        ioNodeVec.push_back(node);
    }
    dprintfx(ksdbg::ALWAYS, "QW: KS: NC=%s Quarter = %d ionodeCount = %d\n", fullName.c_str(),
             quarter, ioNodeCount);
    logCounters(fn);
    return 0;
}

// Refreshes the card and, when there is reason to, its I/O nodes. It answers 1 when a value cannot
// be read and 5 when an I/O node is reported that the model lacks.
int cmKsNodeCard::updateResources(rm_handle h) {
    static const char* const fn =
        "KsManager::return_codes cmKsNodeCard::updateResources(rm_nodecard_t*)";
    string partition;
    int pstate = 0, st = 0, ions = 0, flag = 0;
    int rc = ksb::getText(h, ks_spec::NODECARD_PARTITION_ID, partition);
    rc += ksb::getInt(h, ks_spec::NODECARD_PARTITION_STATE, pstate);
    rc += ksb::getInt(h, ks_spec::NODECARD_STATE, st);
    rc += ksb::getInt(h, ks_spec::NODECARD_IONODES, ions);
    rc += ksb::getByte(h, ks_spec::NODECARD_SDB, flag);
    if (rc != 0) {
        dprintfx(ksdbg::ALWAYS, "KS: ERROR - Failed to get node card state from the Bridge API.\n");
        return 1;
    }
    // Saved before the new values overwrite them, because the test below compares old with new.
    const int oldState = state, oldCount = ioNodeCount, oldSdb = sdb;
    ioNodeCount = ions;
    ksNodeCardState(st);
    currentPartitionId = partition;
    currentPartitionState(pstate);
    sdb = flag;
    // The old state and flag count too, so a card that has just recovered is read once more. If
    // state goes from 1 to 0, this update still refreshes the I/O nodes; at the next one both are
    // 0 and, with nothing else changed, the reading is skipped and the nodes keep their last
    // values.
    const bool unhealthy = st != 0 || oldState != 0 || flag || oldSdb || ions != oldCount;
    if (unhealthy && ions > 0) {
        rm_handle ion = nullptr;
        for (int j = 0; j < ions; ++j) {
            int code = j == 0 ? ks_spec::NODECARD_FIRST_IONODE : ks_spec::NODECARD_NEXT_IONODE;
            string ionId;
            if (ksb::getHandle(h, code, ion) != 0 || !ion ||
                ksb::getText(ion, ks_spec::IONODE_ID, ionId) != 0) {
                dprintfx(ksdbg::ALWAYS,
                         "KS: ERROR - Failed to get the next ionode of NC %s from DB\n",
                         fullName.c_str());
                return 1;
            }
            // Matched by id and not by place in the list, so the order in which the control system
            // reports the nodes does not matter.
            cmKsIONode* node = findIONode(ionId);
            if (!node) {
                dprintfx(ksdbg::ALWAYS, "ERROR in %s: failed to locate ionode %s! Must re-init.\n",
                         fn, ionId.c_str());
                return kMustReinit;
            }
            node->updateResources(ion);
        }
    }
    // Cards whose partition state is 0 stay out of the permanent log.
    if (pstate != 0)
        dprintfx(ksdbg::ALWAYS, "QW: KS: NC=%s SDB=%s PT=%s(%s)\n", fullName.c_str(), yesNo(sdb),
                 partition.c_str(), partitionStateName(pstate));
    logCounters(fn);
    return 0;
}

// ---------------------------------------------------------------- base partition

cmKsBP::~cmKsBP() {
    // The table and the list hold the same cards, so the table is emptied first and never refers
    // to cards the list has already let go.
    nodeCardTable.clear();
    nodeCards.clear();
}

// The list is filled by wireBPsAndSwitches, so before that step the answer is null, as it is for a
// dimension without a switch.
cmKsSwitch* cmKsBP::getSwitch(int d) const {
    for (cmKsSwitch* s : switches)
        if (s->dimension == d) return s;
    return nullptr;
}

// Finds the cable that leads from this base partition into its switch of dimension d, or null. It
// depends on the ends having been attached by wireBPsAndSwitches.
cmKsWire* cmKsBP::toSwitchWire(int d) const {
    for (cmKsWire* w : outWires)
        if (cmKsSwitch* s = w->toSwitch(); s && s->dimension == d) return w;
    return nullptr;
}

// The opposite direction of toSwitchWire: the cable by which a switch of dimension d reaches this
// base partition.
cmKsWire* cmKsBP::fromSwitchWire(int d) const {
    for (cmKsWire* w : inWires)
        if (cmKsSwitch* s = w->fromSwitch(); s && s->dimension == d) return w;
    return nullptr;
}

// The key is the card's short id as the control system reports it, without the base partition's
// prefix.
cmKsNodeCard* cmKsBP::findNodeCard(const string& ncId) const {
    auto it = nodeCardTable.find(ncId);
    return it == nodeCardTable.end() ? nullptr : it.value();
}

// Sets the count and the size derived from it together, so that the two cannot drift apart. A
// total of 32 sets the minimum to 16.
void cmKsBP::setIONodeTotal(int total) {
    ionode_count = total;
    min_partition_size = minPartitionSizeFor(total);
}

// Builds the base partition together with its node cards and their I/O nodes. The node cards come
// through a separate bridge call that takes the id, so the id is stored before they are read.
int cmKsBP::initResources(rm_handle h) {
    string bpIdText;
    Size3D loc;
    int flag = 0, st = 0, usable = 0;
    int rc = ksb::getText(h, ks_spec::BP_ID, bpIdText);
    rc += ksb::getSize(h, ks_spec::BP_LOC, loc);
    rc += ksb::getByte(h, ks_spec::BP_SDB, flag);
    rc += ksb::getInt(h, ks_spec::BP_STATE, st);
    rc += ksb::getInt(h, ks_spec::BP_USABLE_2010, usable);
    if (rc != 0) {
        dprintfx(ksdbg::ALWAYS, "KS: ERROR - Failed to get BP info from DB\n");
        return rc;
    }
    sdb = flag;
    basePartitionState(correctedState(st, usable));
    id = bpIdText;
    rm_loc = loc;
    // A first value only: ordering along the torus later changes position, while rm_loc keeps the
    // reported location and serves as the key of rmToQWloc.
    position = loc;

    NodeCardList cards;
    int count = 0;
    if (!readNodeCardList(id, cards, count)) return 1;
    int total = 0;
    rm_handle nch = nullptr;
    for (int i = 0; i < count; ++i) {
        int code = i == 0 ? ks_spec::FIRST_NODECARD : ks_spec::NEXT_NODECARD;
        if (ksb::getHandle(cards.list, code, nch) != 0 || !nch) {
            dprintfx(ksdbg::ALWAYS,
                     "KS: ERROR - Failed to get the next node card of BP %s from DB\n", id.c_str());
            return 1;
        }
        auto* nc = new cmKsNodeCard;
        nc->initResources(this, nch);
        // initResources stores no partition, so this update supplies the card's current partition
        // and its state at once instead of leaving them unset until the next load.
        nc->updateResources(nch);
        // The quarter is used as an array index, so a card outside 0 to 3 is left without one; it
        // still joins the card list and the totals.
        if (nc->quarter >= 0 && nc->quarter <= 3) {
            nc->quarterOf = &quarters[nc->quarter];
            quarters[nc->quarter].addNodeCard(nc);
        }
        nodeCards.add(nc);
        nodeCardTable.insert(nc->id, nc);
        total += nc->ioNodeCount;
    }
    setIONodeTotal(total);
    dprintfx(ksdbg::ALWAYS,
             "QW: KS: BP=%s rm_loc = (%d,%d,%d) nodecard_count = %d ionode_count = %d "
             "min_partition_size = %d\n",
             id.c_str(), rm_loc.x, rm_loc.y, rm_loc.z, count, ionode_count, min_partition_size);
    return 0;
}

// Refreshes the existing cards from a newly read list and works out the I/O node total again. It
// creates no cards: an unknown id answers 5. Otherwise the answer is 0 or a sum of failures.
int cmKsBP::rereadNodeCards(const char* fn) {
    NodeCardList cards;
    int count = 0;
    if (!readNodeCardList(id, cards, count)) return 1;
    int failures = 0, total = 0;
    rm_handle nch = nullptr;
    for (int i = 0; i < count; ++i) {
        int code = i == 0 ? ks_spec::FIRST_NODECARD : ks_spec::NEXT_NODECARD;
        int hrc = ksb::getHandle(cards.list, code, nch);
        string ncId;
        // The id is read only through a handle that was really obtained; without one, irc is set
        // to 1 and the walk ends below.
        int irc = hrc == 0 && nch ? ksb::getText(nch, ks_spec::NODECARD_ID, ncId) : 1;
        if (hrc != 0 || irc != 0 || !nch) {
            // Without the handle the rest of the list cannot be walked.
            failures += (hrc != 0 ? hrc : 0) + (irc != 0 ? 1 : 0);
            break;
        }
        cmKsNodeCard* nc = findNodeCard(ncId);
        if (!nc) {
            dprintfx(ksdbg::ALWAYS, "ERROR in %s: failed to locate nodecard %s! Must re-init.\n",
                     fn, ncId.c_str());
            return kMustReinit;
        }
        // The demand to build the machine again ends the walk at once, since refreshing the
        // remaining cards of a model about to be replaced gains nothing.
        if (nc->updateResources(nch) == kMustReinit) return kMustReinit;
        total += nc->ioNodeCount;
    }
    setIONodeTotal(total);
    return failures;
}

// Refreshes the base partition from h, and its node cards only if needed, because they cost a
// further bridge call for each base partition.
int cmKsBP::updateResources(rm_handle h, int mode) {
    static const char* const fn = "KsManager::return_codes cmKsBP::updateResources(rm_BP_t*, int)";
    string partition;
    int st = 0, memory = 0, pstate = 0, flag = 0, flag2008 = 0, usable = 0;
    int rc = ksb::getInt(h, ks_spec::BP_STATE, st);
    rc += ksb::getInt(h, ks_spec::BP_CNODE_MEMORY, memory);
    rc += ksb::getText(h, ks_spec::BP_PARTITION_ID, partition);
    rc += ksb::getInt(h, ks_spec::BP_PARTITION_STATE, pstate);
    rc += ksb::getByte(h, ks_spec::BP_SDB, flag);
    rc += ksb::getByte(h, ks_spec::BP_FLAG_2008, flag2008);
    rc += ksb::getInt(h, ks_spec::BP_USABLE_2010, usable);
    // Corrected before it is stored or tested, so a base partition that reports up but is not
    // usable also has its node cards read again below.
    st = correctedState(st, usable);
    const int oldState = state, oldSdb = sdb;
    // After a failed read the previous values stay in place and the node cards are not touched;
    // the caller sees the non-zero sum.
    if (rc == 0) {
        currentPartitionId = partition;
        basePartitionState(st);
        // Cleared at each successful update, so a mark set earlier does not outlive it.
        linkErrors = false;
        basePartitionCnodeMemory(memory);
        currentPartitionState(pstate);
        sdb = flag;
        // As with the node cards, the old state and flag are included so that a recovery is still
        // picked up. Mode 2 forces the reading even for a healthy base partition.
        if (st != 0 || oldState != 0 || flag || oldSdb || mode == 2) {
            int nrc = rereadNodeCards(fn);
            if (nrc == kMustReinit) return kMustReinit;
            rc += nrc;
        }
    }
    dprintfx(ksdbg::ALWAYS, "QW: KS: BP=%s SDB=%s PT=%s(%s)\n", id.c_str(), yesNo(sdb),
             partition.c_str(), partitionStateName(pstate));
    return rc;
}

// ---------------------------------------------------------------- switch

cmKsSwitch::~cmKsSwitch() = default;

// Stores only the id of the base partition; the pointer to it is set later by wireBPsAndSwitches,
// once the base partitions can be looked up.
int cmKsSwitch::initResources(rm_handle h) {
    string swId, bp;
    int dim = KS_DIM_NAV;
    int rc = ksb::getText(h, ks_spec::SWITCH_ID, swId);
    rc += ksb::getText(h, ks_spec::SWITCH_BP_ID, bp);
    rc += ksb::getInt(h, ks_spec::SWITCH_DIM, dim);
    if (rc != 0) {
        dprintfx(ksdbg::ALWAYS, "KS: ERROR - Failed to get Switch info from DB\n");
        return rc;
    }
    id = swId;
    bpId = bp;
    ksSwitchDimension(dim);
    dprintfx(ksdbg::WIRES, "KS: switch_id=%s bp_id=%s dim=%s (in init)\n", id.c_str(), bpId.c_str(),
             dimensionName(dim));
    return 0;
}

// Refreshes the state and rebuilds the list of port connections. If a connection cannot be read,
// the state is already the new one and the list holds the connections read before it.
int cmKsSwitch::updateResources(rm_handle h) {
    int st = 0, count = 0;
    int rc = ksb::getInt(h, ks_spec::SWITCH_STATE, st);
    rc += ksb::getInt(h, ks_spec::SWITCH_CONN_NUM, count);
    if (rc != 0) {
        dprintfx(ksdbg::ALWAYS, "KS: ERROR - could not get switch state from the Bridge API.\n");
        return rc;
    }
    ksSwitchState(st);
    // The list is rebuilt from nothing at each update, so connections that no longer exist
    // disappear and the others are not entered twice.
    portConnections.clear();
    // Asked once, before the loop, and used for each connection. The lines are printed under the
    // other category, so both have to be on.
    const bool detail = dprintf_flag_is_set(ksdbg::DECISIONS);
    if (detail)
        dprintfx(ksdbg::WIRES, "KS: switch_id=%s state=%s (in update)\n", id.c_str(),
                 enum_to_string(static_cast<ks_switch_state_t>(st)));
    for (int i = 0; i < count; ++i) {
        int to = 0, from = 0, pstate = 0;
        string partition;
        int code = i == 0 ? ks_spec::SWITCH_FIRST_CONN : ks_spec::SWITCH_NEXT_CONN;
        // The call fills the target port before the source port. Both are plain integers, so
        // exchanging them would compile and silently reverse the connection.
        rc = ksb::getConnection(h, code, to, from, partition, pstate);
        if (rc != 0) {
            dprintfx(ksdbg::ALWAYS,
                     "KS: ERROR - Failed to get the next Switch Connection from DB\n");
            return rc;
        }
        auto* c = new KsPortConnection;
        c->fromSwitchPort(from);
        c->toSwitchPort(to);
        c->partitionId = partition;
        c->currentPartitionState(pstate);
        portConnections.add(c);
        if (detail)
            dprintfx(ksdbg::WIRES, "KS:   conn: from=%s to=%s partId=%s partState=%s\n",
                     portName(from), portName(to), partition.c_str(), partitionStateName(pstate));
    }
    return 0;
}

// ---------------------------------------------------------------- wire

cmKsWire::~cmKsWire() = default;

// Gives the base partition at whose place the wire starts: the starting end itself, or the one its
// starting switch belongs to. For a switch not yet attached to a base partition it is null.
cmKsBP* cmKsWire::fromBP() const {
    if (isFromBP()) return static_cast<cmKsBP*>(from);
    cmKsSwitch* s = fromSwitch();
    return s ? s->bp : nullptr;
}

// Either end will do when both are switches, since wireBPsAndSwitches rejects a wire between
// different dimensions. Before the ends are attached there is no switch to ask, and the answer is
// KS_DIM_NAV.
int cmKsWire::ksDimension() const {
    if (cmKsSwitch* s = fromSwitch()) return s->dimension;
    if (cmKsSwitch* s = toSwitch()) return s->dimension;
    dprintfx(ksdbg::ALWAYS,
             "KS: ERROR in %s: Wire %s doesn't have a switch in at least one of its two ends\n",
             "KsSwitchDimension_t cmKsWire::ksDimension() const", id.c_str());
    return KS_DIM_NAV;
}

namespace {
int coordinate(const Size3D& p, int d) {
    return d == KS_DIM_X ? p.x : d == KS_DIM_Y ? p.y : p.z;
}
}  // namespace

// Sorts by dimension, then by the starting place along it, then by port: port 5 at place 1 comes
// before port 0 at place 2. The other two coordinates are not compared, so the order is meant for
// wires of one line; wires of parallel lines can rank as equal. It depends on positions, so a list
// sorted before the base partitions are reordered would no longer be in order.
bool cmKsWire::operator<(const cmKsWire& other) const {
    const int d = ksDimension(), od = other.ksDimension();
    if (d != od) return d < od;
    const cmKsBP* a = fromBP();
    const cmKsBP* b = other.fromBP();
    // A wire without a starting base partition gets -1 and sorts ahead of place 0.
    const int ca = a ? coordinate(a->position, d) : -1;
    const int cb = b ? coordinate(b->position, d) : -1;
    if (ca != cb) return ca < cb;
    return fromPort < other.fromPort;
}

// Reads the wire's id and, for each end, the component and port. The ends remain ids here, because
// the components they name are looked up only in wireBPsAndSwitches.
int cmKsWire::initResources(rm_handle h) {
    string wireId, fromId, toId;
    rm_handle fromRec = nullptr, toRec = nullptr;
    int fromP = KS_PORT_NAV, toP = KS_PORT_NAV;
    int rc = ksb::getText(h, ks_spec::WIRE_ID, wireId);
    // The wire does not give its ends directly: each is a port record of its own, from which the
    // component id and port number are then read.
    rc += ksb::getHandle(h, ks_spec::WIRE_FROM_PORT, fromRec);
    rc += ksb::getHandle(h, ks_spec::WIRE_TO_PORT, toRec);
    rc += ksb::getText(fromRec, ks_spec::PORT_COMPONENT_ID, fromId);
    rc += ksb::getInt(fromRec, ks_spec::PORT_ID, fromP);
    rc += ksb::getText(toRec, ks_spec::PORT_COMPONENT_ID, toId);
    rc += ksb::getInt(toRec, ks_spec::PORT_ID, toP);
    if (rc != 0) {
        dprintfx(ksdbg::ALWAYS, "KS: ERROR - Failed to get Wire info from DB\n");
        return rc;
    }
    id = wireId;
    fromComponentId = fromId;
    // The control system's port number is converted before it is stored, so fromPort and toPort
    // hold the model's own values, which the sort order and cablingAt compare.
    fromPort = rm_to_KsPort_t(fromP);
    toComponentId = toId;
    toPort = rm_to_KsPort_t(toP);
    dprintfx(ksdbg::COMPONENTS, "KS: initResources() Wire id = %s from %s:%d to %s:%d\n",
             id.c_str(), fromComponentId.c_str(), fromPort, toComponentId.c_str(), toPort);
    return 0;
}

// Refreshes what changes while the machine runs; the ends are left alone, so the line lists and
// indices remain valid. On a failed read the wire keeps its previous state and partition.
int cmKsWire::updateResources(rm_handle h) {
    string partition;
    int st = 0, pstate = 0;
    int rc = ksb::getInt(h, ks_spec::WIRE_STATE, st);
    rc += ksb::getText(h, ks_spec::WIRE_PARTITION_ID, partition);
    rc += ksb::getInt(h, ks_spec::WIRE_PARTITION_STATE, pstate);
    if (rc != 0) {
        dprintfx(ksdbg::ALWAYS, "KS: ERROR - Failed to get wire state from the Bridge API.\n");
        return rc;
    }
    ksWireState(st);
    currentPartitionId = partition;
    currentPartitionState(pstate);
    if (dprintf_flag_is_set(ksdbg::WIRES))
        dprintfx(ksdbg::WIRES,
                 "KS: updateResources() Wire=%s from %s:%d to %s:%d curPart=%s state=%d\n",
                 id.c_str(), fromComponentId.c_str(), fromPort, toComponentId.c_str(), toPort,
                 currentPartitionId.c_str(), partitionState);
    return 0;
}
