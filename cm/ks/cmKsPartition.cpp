// Reading a partition record: from a partition handle of the control system,
// by its name, or as a copy of a requested or reserved partition; its
// defaults as this daemon defines it; its drain check; and the claims on the
// names of the records that live.
#include "cm/ks/cmKsPartition.h"

#include <algorithm>
#include <mutex>
#include <unordered_map>

#include "cm/ks/KsLog.h"
#include "cm/ks/cmKsMachine.h"

namespace {

// Created on first use, so a record built during static initialisation finds it ready.
std::mutex& claimsMutex() {
    static std::mutex m;
    return m;
}

// The map is deliberately not deleted, so records destroyed while the program exits can still
// release their names. Callers hold claimsMutex while they use the reference.
std::unordered_map<std::string, int>& claimCounts() {
    static auto* c = new std::unordered_map<std::string, int>;
    return *c;
}

const char* const kInitFn = "int cmKsPartition::initResources(rm_partition_t*)";

// The whole option text must equal one of the letters; anything else, an empty text included,
// means KS_HPC.
int typeFromLetter(const string& letter) {
    if (letter == "s") return KS_HTC_SMP;
    if (letter == "d") return KS_HTC_DUAL;
    if (letter == "v") return KS_HTC_VN;
    if (letter == "l") return KS_HTC_LINUX_SMP;
    return KS_HPC;
}

// The I/O node locations of a base partition by its I/O nodes (psets).
std::vector<string> ioNodeLocations(int psets) {
    std::vector<string> out;
    auto name = [](int nc, int j) { return string(qw_format("N%02d-J%02d", nc, j)); };
    switch (psets) {
        case 4:
        case 8:
            // Spreads the I/O nodes evenly over 16 node cards. With psets 4 the step is 16 / 4 =
            // 4, giving N00-J00, N04-J00, N08-J00 and N12-J00; with 8 the step is 2, from N00-J00
            // to N14-J00.
            for (int nc = 0; nc < 16; nc += 16 / psets) out.push_back(name(nc, 0));
            break;
        case 16:
            for (int nc = 0; nc < 16; ++nc) out.push_back(name(nc, 0));
            break;
        case 32:
            // More I/O nodes than node cards, so each card gets two: N00-J00, N00-J01, N01-J00 and
            // so on.
            for (int nc = 0; nc < 16; ++nc) {
                out.push_back(name(nc, 0));
                out.push_back(name(nc, 1));
            }
            break;
        // Any other number gives an empty list, and the caller then adds no names.
        default:
            break;
    }
    return out;
}

// Frees a partition handle of the bridge when it goes out of scope.
struct PartitionHandle {
    rm_handle h = nullptr;
    ~PartitionHandle() {
        if (h) ksb::api().rm_free_partition(h);
    }
};

}  // namespace

// ---------------------------------------------------------------- claims

void KsPartitionClaims::claim(const std::string& name) {
    if (name.empty()) return;
    std::lock_guard<std::mutex> g(claimsMutex());
    // Several records may carry the same name, for example a copy and its source, so claims are
    // counted. With two claims, one release leaves the count at 1 and the name still claimed; the
    // second removes it.
    ++claimCounts()[name];
}

void KsPartitionClaims::release(const std::string& name) {
    if (name.empty()) return;
    std::lock_guard<std::mutex> g(claimsMutex());
    auto it = claimCounts().find(name);
    // Releasing a name that holds no claim changes nothing.
    if (it == claimCounts().end()) return;
    // The entry has to go at 0, because claimed() tests whether the name is present and not its
    // count.
    if (--it->second <= 0) claimCounts().erase(it);
}

bool KsPartitionClaims::claimed(const std::string& name) {
    std::lock_guard<std::mutex> g(claimsMutex());
    return claimCounts().count(name) > 0;
}

void insert_unique(const string& value, std::vector<string>& v) {
    // A linear search that keeps the order of first insertion; a value already present is not
    // moved.
    if (std::find(v.begin(), v.end(), value) == v.end()) v.push_back(value);
}

// ---------------------------------------------------------------- record

cmKsPartition::cmKsPartition(cmKsMachine* machine) : ks_mach(machine) {
    if (ks_mach) ks_mach->bindPartition(this);
}

cmKsPartition::~cmKsPartition() {
    // machineGone sets the pointer to null, so a record that outlives its machine does not call
    // into it here.
    if (ks_mach) ks_mach->unbindPartition(this);
    KsPartitionClaims::release(name.str());
}

// The name has to change through this method: the destructor releases whatever name holds at that
// time, so a direct assignment would leave the old claim standing and release one that was not
// made.
void cmKsPartition::setName(const string& n) {
    if (n == name) return;
    // The new name is claimed before the old one is released, so at no moment is the record
    // without a claim.
    KsPartitionClaims::claim(n.str());
    KsPartitionClaims::release(name.str());
    name = n;
}

// These vectors hold pointers to objects found in the machine, so they are emptied and nothing is
// deleted. The id lists are separate and stay.
void cmKsPartition::dropComponents() {
    bps.clear();
    wires.clear();
    nodeCards.clear();
    ioNodes.clear();
}

// Drops each pointer into the machine but keeps the id lists and the name, so the record can still
// be identified. From here on isOnDrain returns false.
void cmKsPartition::machineGone() {
    dropComponents();
    ks_mach = nullptr;
}

// Empties what initResources appends to, but keeps the name and its claim, so the record can be
// read again by name.
int cmKsPartition::wipeResources() {
    dprintfx(ksdbg::DECISIONS, "KS: PT: cmKsPartition::wipeResources() of partition %s\n",
             name.c_str());
    wireIds.clear();
    bpIds.clear();
    nodeCardIds.clear();
    ioNodeNames.clear();
    // The users are read again with the rest: kept, they would be listed twice.
    users.clear();
    dropComponents();
    switches.clear();
    initialized = false;
    return 0;
}

// ---------------------------------------------------------------- reading

int cmKsPartition::readBPs(rm_handle h, int count, string& usage, cmKsBP*& lastFound) {
    // lastFound ends as the last base partition known to the machine; readNodeCards looks for its
    // cards there. That is enough because initResources rejects a record that has node cards and a
    // number of base partitions other than one.
    for (int i = 0; i < count; ++i) {
        rm_handle bph = nullptr;
        string bpId;
        // The state is read and not kept, yet a failure to read it fails the whole record.
        int ignored = 0;
        int rc = ksb::getHandle(
            h, i == 0 ? ks_spec::PARTITION_FIRST_BP : ks_spec::PARTITION_NEXT_BP, bph);
        if (rc == 0)
            rc = ksb::getText(bph, ks_spec::BP_ID, bpId) +
                 ksb::getInt(bph, ks_spec::BP_STATE, ignored);
        if (rc != 0) return 1;
        if (ks_mach) {
            if (cmKsBP* bp = ks_mach->findBP(bpId)) {
                bps.push_back(bp);
                lastFound = bp;
            } else {
                // An unknown base partition is logged and its id kept, but it is no error by
                // itself; initResources fails only when none of them was found.
                dprintfx(ksdbg::ALWAYS,
                         "KS: ERROR in %s: bp \"%s\" not found in internal structs\n", kInitFn,
                         bpId.c_str());
            }
        }
        bpIds.push_back(bpId);
        usage += bpId + " ";
    }
    return 0;
}

int cmKsPartition::readSwitches(rm_handle h, int count) {
    for (int i = 0; i < count; ++i) {
        rm_handle sh = nullptr;
        if (ksb::getHandle(
                h, i == 0 ? ks_spec::PARTITION_FIRST_SWITCH : ks_spec::PARTITION_NEXT_SWITCH, sh) !=
            0)
            return 1;
        // The object belongs to this function until switches.add; before that, a failed read has
        // to delete it.
        auto* s = new cmKsSwitch;
        if (s->initResources(sh) != 0 || s->updateResources(sh) != 0) {
            delete s;
            return 1;
        }
        switches.add(s);
    }
    return 0;
}

// Derives the cables a partition uses from the connections inside its switches. For a connection
// from port A to port B, the partition uses the machine's wire that ends at A and the one that
// starts at B. It needs the machine's switches, so initResources calls it only with a machine and
// after readSwitches.
void cmKsPartition::resolveWires() {
    for (KsSwitch* ps : switches) {
        cmKsSwitch* ms = ks_mach->findSwitch(ps->id);
        if (!ms) {
            dprintfx(ksdbg::ALWAYS,
                     "KS: ERROR in %s: switch \"%s\" of partition \"%s\" not found in internal "
                     "structures!\n",
                     kInitFn, ps->id.c_str(), name.c_str());
            // A switch the machine does not know adds no wires, but the record still loads.
            continue;
        }
        auto add = [&](cmKsWire* w) {
            // A wire between two switches of the partition turns up twice, as an out wire of one
            // and an in wire of the other, and must be listed once.
            if (std::find(wires.begin(), wires.end(), w) != wires.end()) return;
            wires.push_back(w);
            wireIds.push_back(w->id);
            dprintfx(ksdbg::WIRES, "KS: PT: wire_id=%s\n", w->id.c_str());
        };
        for (cmKsWire* w : ms->outWires)
            for (KsPortConnection* c : ps->portConnections)
                if (w->fromPort == c->toPort) add(w);
        for (cmKsWire* w : ms->inWires)
            for (KsPortConnection* c : ps->portConnections)
                if (w->toPort == c->fromPort) add(w);
    }
}

// Records node cards and their I/O nodes by name and, when a machine is bound, by pointer too. It
// has to run after readBPs, which supplies both lastFound and the first base partition id used in
// the log text.
int cmKsPartition::readNodeCards(rm_handle h, int count, cmKsBP* lastFound, string& usage,
                                 int& total) {
    const string firstBP = bpIds.empty() ? string() : bpIds.front();
    for (int i = 0; i < count; ++i) {
        rm_handle nch = nullptr;
        string ncId;
        int rc = ksb::getHandle(
            h, i == 0 ? ks_spec::PARTITION_FIRST_NODECARD : ks_spec::PARTITION_NEXT_NODECARD, nch);
        if (rc == 0) rc = ksb::getText(nch, ks_spec::NODECARD_ID, ncId);
        if (rc != 0) return 1;
        nodeCardIds.push_back(ncId);
        usage += firstBP + "-" + ncId + " ";
        cmKsNodeCard* nc = nullptr;
        if (ks_mach && lastFound) {
            nc = lastFound->findNodeCard(ncId);
            if (nc) {
                nodeCards.push_back(nc);
            } else {
                dprintfx(ksdbg::ALWAYS, "KS: ERROR in %s: nodecard %s not found in BP %s\n",
                         kInitFn, ncId.c_str(), lastFound->id.c_str());
                // Unlike an unknown base partition, an unknown node card fails the record at once.
                return 1;
            }
        }
        // Two figures are read: reported goes only to the log, while n drives the loop and the
        // total.
        int reported = 0, n = 0;
        if (ksb::getInt(nch, ks_spec::NODECARD_IONODES, reported) != 0 ||
            ksb::getInt(nch, ks_spec::NODECARD_IONODE_NUM, n) != 0)
            return 1;
        // Added before the loop, so an I/O node whose handle comes back null is counted although
        // it gets no name.
        total += n;
        for (int j = 0; j < n; ++j) {
            rm_handle ionh = nullptr;
            string ionId;
            if (ksb::getHandle(
                    nch, j == 0 ? ks_spec::NODECARD_FIRST_IONODE : ks_spec::NODECARD_NEXT_IONODE,
                    ionh) != 0)
                return 1;
            if (!ionh) continue;
            if (ksb::getText(ionh, ks_spec::IONODE_ID, ionId) != 0) return 1;
            dprintfx(ksdbg::COMPONENTS,
                     "KS: PT: ionode_count=%d IONodes=%d IONodeNum=%d NC=%s ION=%s\n", total,
                     reported, n, ncId.c_str(), ionId.c_str());
            // Card "N04" with I/O node "J00" is kept as "N04-J00"; the base partition id is added
            // only in the log text.
            const string location = ncId + "-" + ionId;
            ioNodeNames.push_back(location);
            usage += firstBP + "-" + location + " ";
            // Without a machine the name is all that can be kept.
            if (!nc) continue;
            cmKsIONode* ion = nc->findIONode(ionId);
            if (!ion) {
                dprintfx(ksdbg::ALWAYS, "KS: ERROR in %s: ION %s not found in NC %s\n", kInitFn,
                         ionId.c_str(), ncId.c_str());
                return 1;
            }
            ioNodes.push_back(ion);
            dprintfx(ksdbg::COMPONENTS, "KS: PT: ION: %s added to partition %s\n",
                     ion->fullName.c_str(), name.c_str());
        }
    }
    return 0;
}

int cmKsPartition::readUsers(rm_handle h, int count) {
    for (int i = 0; i < count; ++i) {
        string user;
        if (ksb::getText(h, i == 0 ? ks_spec::PARTITION_FIRST_USER : ks_spec::PARTITION_NEXT_USER,
                         user) != 0)
            return 1;
        users.push_back(user);
    }
    return 0;
}

// Sets the compute node count, shape and I/O node count from what the readers gathered. C is the
// number of compute nodes in one base partition. It needs a bound machine and, for a partition
// that is not small, at least one entry in bps.
void cmKsPartition::computeSize(int psets, int total) {
    const int C = ks_mach->bpSize.volume();
    if (small) {
        // A psets value the control system did not give is taken from the
        // base partition's own I/O nodes; without either the size stays 0.
        int per = psets;
        if (per <= 0 && !bps.empty()) per = bps.front()->ionode_count;
        // A small partition gets the share of a base partition that its I/O nodes represent: with
        // C = 512, 4 I/O nodes and 16 per base partition, 512 * 4 / 16 = 128. Multiplying first
        // keeps the integer division from cutting the share to 0.
        cnodeCount = per > 0 ? C * total / per : 0;
        if (per <= 0)
            dprintfx(ksdbg::ALWAYS,
                     "KS: ERROR in %s: small partition %s has no I/O nodes per base partition\n",
                     kInitFn, name.c_str());
    } else {
        cnodeCount = C * static_cast<int>(bps.size());
        // bps cannot be empty here: initResources has already failed a record that has a machine
        // but no known base partition.
        const Size3D p0 = bps.front()->position;
        Size3D s{0, 0, 0};
        for (cmKsBP* bp : bps) {
            const Size3D& p = bp->position;
            // Each extent counts the base partitions on the line through the first one along that
            // axis. For (0,0,0), (1,0,0), (0,1,0) and (1,1,0) the shape is 2 x 2 x 1; the last
            // shares only z with the first and adds to none. The first counts itself on all three
            // axes, so no extent is 0.
            s.x += p.y == p0.y && p.z == p0.z;
            s.y += p.x == p0.x && p.z == p0.z;
            s.z += p.x == p0.x && p.y == p0.y;
        }
        shape = s;
    }
    // Used when the node cards gave no I/O nodes. Two base partitions with C = 512 and psets 8
    // give 8 * 1024 / 512 = 16. The names added are locations within one base partition, so that
    // case adds 8 names for a count of 16.
    if (total == 0 && psets > 0 && C > 0) {
        total = psets * cnodeCount / C;
        for (const string& loc : ioNodeLocations(psets)) ioNodeNames.push_back(loc);
    }
    ioNodeCount = total;
}

// Expects empty lists, since the readers append; loadResources wipes the record first for that
// reason. Returns 0 or a non-zero error value, and sets initialized only when every part was read.
int cmKsPartition::initResources(rm_handle h) {
    string id, owner_, mloader, letter, cn, io, desc;
    int st = 0, conn = 0, smallFlag = 0, psets = -2, bpCount = 0, swCount = 0, ncCount = 0,
        userCount = 0;
    int rc = ksb::getText(h, ks_spec::PARTITION_ID, id);
    rc += ksb::getInt(h, ks_spec::PARTITION_STATE, st);
    rc += ksb::getInt(h, ks_spec::PARTITION_CONNECTION, conn);
    rc += ksb::getText(h, ks_spec::PARTITION_OWNER, owner_);
    rc += ksb::getByte(h, ks_spec::PARTITION_SMALL, smallFlag);
    rc += ksb::getText(h, ks_spec::PARTITION_MLOADER_IMG, mloader);
    rc += ksb::getText(h, ks_spec::PARTITION_OPTIONS, letter);
    rc += ksb::getText(h, ks_spec::PARTITION_CNLOAD_IMG, cn);
    rc += ksb::getText(h, ks_spec::PARTITION_IOLOAD_IMG, io);
    rc += ksb::getInt(h, ks_spec::PARTITION_PSETS_PER_BP, psets);
    rc += ksb::getText(h, ks_spec::PARTITION_DESCRIPTION, desc);
    rc += ksb::getInt(h, ks_spec::PARTITION_BP_NUM, bpCount);
    rc += ksb::getInt(h, ks_spec::PARTITION_SWITCH_NUM, swCount);
    rc += ksb::getInt(h, ks_spec::PARTITION_NODECARD_NUM, ncCount);
    rc += ksb::getInt(h, ks_spec::PARTITION_USER_NUM, userCount);
    // Nothing has been stored yet, so a failure up to here leaves the record as it was.
    if (rc != 0) {
        dprintfx(ksdbg::ALWAYS, "KS: ERROR in %s: failure reading partition data\n", kInitFn);
        return rc;
    }
    setName(id);
    state = rm_to_KsPartitionState_t(st);
    connection = rm_to_KsConnection_t(conn);
    owner = owner_;
    small = smallFlag;
    mloaderImage = mloader;
    // The handle supplies only the current image, so older ones from an earlier definition must
    // not linger.
    for (string& older : olderImages) older.clear();
    cnLoadImage = cn;
    ioLoadImage = io;
    description = desc;
    partitionType = typeFromLetter(letter);
    // A partition defined by this daemon is recognised by its description alone, the same text
    // setDefaultParameters writes, so the mark survives a fresh read from the control system.
    createdHere = description == kOurDescription;

    string usage;
    cmKsBP* lastFound = nullptr;
    // The order matters: node cards need the base partitions and wires need the switches. The
    // first failing reader stops those after it, but the summary line below is still logged.
    int errors = readBPs(h, bpCount, usage, lastFound);
    if (errors == 0) errors = readSwitches(h, swCount);
    if (errors == 0 && ks_mach) resolveWires();
    int total = 0;
    if (errors == 0) errors = readNodeCards(h, ncCount, lastFound, usage, total);
    if (errors == 0) errors = readUsers(h, userCount);
    dprintfx(ksdbg::ALWAYS,
             "QW: KS: PT=%s small=%s QW's=%s ST=%s conn=%s mode=%s owner=%s psets/bp=%d BPNum=%d "
             "SwitchNum=%d "
             "NcNum=%d Use: %s\n",
             name.c_str(), small ? "T" : "F", createdHere ? "T" : "F", partitionStateName(state),
             connectionName(connection), enum_to_string(static_cast<ks_node_mode_t>(nodeMode)),
             owner.c_str(), psets, bpCount, swCount, ncCount, usage.c_str());
    // Node cards make sense only within a single base partition, so 2 base partitions with 4 node
    // cards are refused. With a machine bound, at least one base partition must also be known to
    // it.
    if ((bpCount != 1 && ncCount > 0) || (ks_mach && bps.empty())) {
        dprintfx(ksdbg::ALWAYS, "KS: ERROR in %s: Partition %s has BPNum=%d and NodeCardNum=%d\n",
                 kInitFn, name.c_str(), bpCount, ncCount);
        ++errors;
    }
    if (errors != 0) {
        dprintfx(ksdbg::ALWAYS, "KS: ERROR in %s: failure reading partition data\n", kInitFn);
        return errors;
    }
    initialized = true;
    inDatabase = true;
    // Without a machine the size of a base partition is unknown, so counts and shape keep their
    // earlier values.
    if (ks_mach) computeSize(psets, total);
    return 0;
}

int cmKsPartition::loadResources() {
    PartitionHandle handle;
    int rc = ksb::api().rm_get_partition(name.c_str(), &handle.h);
    if (rc != 0) {
        // Keeps the destructor from freeing a handle after a failed call.
        handle.h = nullptr;
        dprintfx(ksdbg::ALWAYS,
                 "KS: ERROR in %s: Unable to read partition data from database "
                 "(rm_get_partition(%s) rmrc=%d)\n",
                 "int cmKsPartition::loadResources()", name.c_str(), rc);
        return 1;
    }
    // Wiped only once the new data is in hand, so a failed read leaves the old contents in place.
    wipeResources();
    return initResources(handle.h);
}

// Copies a partition by looking up each id of the source in this record's machine, so the pointers
// belong to that machine. The source must be another record, because the lists are emptied before
// they are read. On false the lists may be partly filled, while the name and the plain fields are
// still the old ones.
bool cmKsPartition::initializeFromKsPartition(KsPartition* source) {
    static const char* const fn = "cmKsPartition::initializeFromKsPartition()";
    // Only logged: without a machine the copy fails at the first wire or base partition id, and a
    // source with neither passes.
    if (!ks_mach) dprintfx(ksdbg::ALWAYS, "%s ERROR: ks_mach == NULL\n", fn);
    wireIds.clear();
    bpIds.clear();
    nodeCardIds.clear();
    ioNodeNames.clear();
    dropComponents();
    for (const string& wireId : source->wireIds) {
        cmKsWire* w = ks_mach ? ks_mach->findWire(wireId) : nullptr;
        if (!w) {
            dprintfx(ksdbg::ALWAYS, "%s ERROR: wire \"%s\" not found in ks_mach\n", fn,
                     wireId.c_str());
            return false;
        }
        wireIds.push_back(w->id);
        wires.push_back(w);
    }
    for (const string& bpId : source->bpIds) {
        cmKsBP* bp = ks_mach ? ks_mach->findBP(bpId) : nullptr;
        if (!bp) {
            dprintfx(ksdbg::ALWAYS, "%s ERROR: bp \"%s\" not found in ks_mach\n", fn, bpId.c_str());
            return false;
        }
        bpIds.push_back(bp->id);
        bps.push_back(bp);
        for (const string& ncId : source->nodeCardIds) {
            // The card is looked up in the base partition at hand, so each listed card must exist
            // in every base partition of the source.
            cmKsNodeCard* nc = bp->findNodeCard(ncId);
            if (!nc) {
                dprintfx(ksdbg::ALWAYS, "%s ERROR: nc \"%s\" not found in bp \"%s\" of ks_mach\n",
                         fn, ncId.c_str(), bpId.c_str());
                return false;
            }
            nodeCardIds.push_back(nc->id);
            nodeCards.push_back(nc);
            for (const string& location : source->ioNodeNames) {
                // A location names its node card too ("N04-J00"); either form is taken.
                cmKsIONode* found = nullptr;
                for (cmKsIONode* ion : nc->ioNodeVec)
                    if (ion->id == location || nc->id + "-" + ion->id == location) found = ion;
                if (!found) {
                    dprintfx(ksdbg::ALWAYS,
                             "%s ERROR: IONode \"%s\" not found in NC \"%s\" of ks_mach\n", fn,
                             location.c_str(), ncId.c_str());
                    return false;
                }
                ioNodeNames.push_back(location);
                ioNodes.push_back(found);
            }
        }
    }
    // Goes through setName so that this record takes a claim of its own; the source keeps its
    // claim, and the name stays claimed until both are gone.
    setName(source->name);
    state = source->state;
    connection = source->connection;
    nodeMode = source->nodeMode;
    owner = source->owner;
    mloaderImage = source->mloaderImage;
    for (int i = 0; i < 3; ++i) olderImages[i] = source->olderImages[i];
    description = source->description;
    small = source->small;
    cnodeCount = source->cnodeCount;
    shape = source->shape;
    cnLoadImage = source->cnLoadImage;
    ioLoadImage = source->ioLoadImage;
    partitionType = source->partitionType;
    smpMloaderImage = source->smpMloaderImage;
    smpCnLoadImage = source->smpCnLoadImage;
    smpIoLoadImage = source->smpIoLoadImage;
    initialized = true;
    return true;
}

// Fills in what a partition needs when this daemon defines it, leaving name, components and size
// to the caller.
void cmKsPartition::setDefaultParameters() {
    owner = "root";
    state = KS_PARTITION_FREE;
    // Without a machine the images keep their present values.
    if (ks_mach) {
        mloaderImage = ks_mach->images[KsMachine::MLOADER];
        olderImages[0] = ks_mach->images[KsMachine::OLDER_1];
        olderImages[1] = ks_mach->images[KsMachine::OLDER_2];
        olderImages[2] = ks_mach->images[KsMachine::OLDER_3];
        cnLoadImage = ks_mach->images[KsMachine::CN_LOAD];
        ioLoadImage = ks_mach->images[KsMachine::IO_LOAD];
        smpMloaderImage = ks_mach->images[KsMachine::SMP_MLOADER];
        smpCnLoadImage = ks_mach->images[KsMachine::SMP_CN_LOAD];
        smpIoLoadImage = ks_mach->images[KsMachine::SMP_IO_LOAD];
    }
    // The text initResources compares with to set createdHere when the partition is read back.
    description = kOurDescription;
    partitionType = KS_HPC;
    createdHere = true;
}

// One unusable base partition is enough to rule out the whole partition, and the search stops
// there. The marks are read from the machine's own objects, so a new reading of the drain file
// shows here without reloading the record. With no machine or no base partitions the answer is
// false.
bool cmKsPartition::isOnDrain(const KsClassCheck* step) const {
    if (!ks_mach) return false;
    for (cmKsBP* bp : bps) {
        if (bp->drainedMark) {
            dprintfx(ksdbg::DECISIONS, "KS: BP \"%s\" of partition \"%s\" is on drain list\n",
                     bp->id.c_str(), name.c_str());
            return true;
        }
        // A null step limits the check to the drain marks. A base partition closed to the job
        // class gives the same true as a drained one; only the log tells them apart.
        if (step && !step->canUse(bp->id)) {
            dprintfx(ksdbg::DECISIONS,
                     "KS: BP \"%s\" of partition \"%s\" cannot be used by job class.\n",
                     bp->id.c_str(), name.c_str());
            return true;
        }
    }
    return false;
}
