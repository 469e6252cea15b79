// The placement of a Kestrane step on a partition it names, or on a new
// partition of whole base partitions chosen by size or by shape; the reuse
// attempt comes first and small partitions have a method of their own
// (KsReusePlacement.cpp, KsSmallPlacement.cpp).
#include "cm/ks/KsPlacement.h"

#include <algorithm>

#include "cm/ks/KsLog.h"
#include "cm/ks/KsReasons.h"
#include "cm/ks/KsStep.h"
#include "cm/ks/cmKsMachine.h"
#include "cm/ks/cmKsPartition.h"
#include "cm/ks/cmKsPartitionManager.h"
#include "config/QwCluster.h"
#include "config/QwConfig.h"
#include "model/VirtualSpaces.h"
#include "thread/NamedLock.h"

namespace {

constexpr int kMaxSide = 11;  // the longest side the wiring tables hold
constexpr uint64_t kTrace = ksdbg::ENTRY;

// A reason formatted, added once, and logged under mask 0x100000 as
// "KS: <method>: <reason>" when a method is given.
void refuse(const string& text, const char* method = nullptr) {
    if (method) dprintfx(ksdbg::LOADING, "KS: %s: %s", method, text.c_str());
    KsReasons::add(text);
}

void logRequest(KsStep* step, const KsRequest& r) {
    // The mask is tested once up front, so the step id and the formatting below cost nothing when
    // DECISIONS is off.
    if (!dprintf_flag_is_set(ksdbg::DECISIONS)) return;
    dprintfx(ksdbg::DECISIONS, "KS: schedule_kestrane(%s) step requests the following:\n",
             step->ksStepId().c_str());
    dprintfx(ksdbg::DECISIONS, "KS:    - Partition : \"%s\"\n", r.partition.c_str());
    dprintfx(ksdbg::DECISIONS, "KS:    - Size      : %d compute nodes\n", r.size);
    dprintfx(ksdbg::DECISIONS, "KS:    - Shape     : %dx%dx%d BPs\n", r.shape.x, r.shape.y,
             r.shape.z);
    dprintfx(ksdbg::DECISIONS, "KS:    - Connection: %s\n", connectionName(r.connection));
    dprintfx(ksdbg::DECISIONS, "KS:    - Rotate    : %s\n", r.rotate ? "TRUE" : "FALSE");
    dprintfx(ksdbg::DECISIONS, "KS:    - Req       : %s\n", r.requirements.c_str());
}

}  // namespace

// Reads the cluster's reuse switch and minimum size. With no configuration, or one without a
// cluster, s keeps the defaults of its type.
KsPlacement::Settings KsPlacement::Settings::configured() {
    Settings s;
    if (QwConfig* cfg = QwConfig::current()) {
        if (QwCluster* c = cfg->cluster()) {
            s.reuse = c->kestrane_partition_reuse();
            s.clusterMinimum = c->kestrane_min_partition_size();
        }
        // Gives back the reference obtained with current(). It sits outside the cluster test so
        // that a configuration without a cluster is released too.
        cfg->rel_ref("KsPlacement::Settings::configured");
    }
    return s;
}

KsPlacement::KsPlacement(cmKsMachine& machine, cmKsPartitionManager& partitions, Settings s)
    : m_(machine), pm_(partitions), settings_(s) {}

// Drops the reference slot_ may still hold on the last partition found.
KsPlacement::~KsPlacement() {
    setPartition(nullptr);
}

// Moves the partition out of the slot together with its reference: the count does not change, and
// the caller must call rel_ref or hand the reference on. Returns null when the slot is empty.
cmKsPartition* KsPlacement::takePartition() {
    cmKsPartition* p = slot_;
    slot_ = nullptr;
    return p;
}

// The slot holds a reference of its own, so a caller that owned one before the call still owns it
// afterwards and must release it separately. Passing the partition already in the slot changes no
// count.
void KsPlacement::setPartition(cmKsPartition* p) {
    if (p == slot_) return;
    if (p) p->get_ref(nullptr);
    if (slot_) slot_->rel_ref(nullptr);
    slot_ = p;
}

// Compute nodes in one base partition, for example 8x8x8 = 512. It is 0 while a side of bpSize is
// 0, which callers must test before dividing by it.
int KsPlacement::bpCnodes() const {
    return m_.bpSize.x * m_.bpSize.y * m_.bpSize.z;
}

// The largest of the machine minimum, the cluster minimum and the step's own size wins: with
// minimums 32 and 128, a step asking for 64 is sized as 128.
int KsPlacement::requestedSize(int stepSize) const {
    return std::max({m_.min_ks_partition, settings_.clusterMinimum, stepSize});
}

// Rounds R up to a size that can be allocated. With 512 nodes per base partition, 100 becomes 128,
// 300 becomes 512, and 600 becomes (600 + 511) / 512 * 512 = 1024. Without a base partition size,
// an R above 256 comes back unchanged.
int KsPlacement::allowedSize(int R) const {
    for (int small : {16, 32, 64, 128, 256})
        if (R <= small) return small;
    // Larger requests take whole base partitions; the requested size (with the
    // minimums in it) is what is rounded, so that no minimum is lost.
    const int B = bpCnodes();
    return B > 0 ? (R + B - 1) / B * B : R;
}

// Weights are also wanted with reuse switched off, as long as the manager lists partitions that
// are terminating and available.
bool KsPlacement::reuseWeighed() const {
    return settings_.reuse != 0 || !pm_.terminatingAndAvailable().empty();
}

void KsPlacement::weigh(cmKsPartition* p) const {
    if (reuseWeighed()) p->compute_reuse_weight_vector();
}

// Returns a partition that already carries one reference, owned by the caller. It is marked as
// neither in the database nor created here, and as not small; the wiring, shape and node count are
// left for the caller to fill in.
cmKsPartition* KsPlacement::newCandidate(int connection) {
    auto* p = new cmKsPartition(&m_);
    p->get_ref(nullptr);
    p->initialized = false;
    p->inDatabase = false;
    p->createdHere = false;
    p->usable = true;
    p->connection = connection;
    p->small = 0;
    return p;
}

// ---------------------------------------------------------------- the step's placement

int KsPlacement::schedule_kestrane(KsStep* step, int whatfor) {
    const char* const fn = "int Hard::schedule_kestrane(cmStep*, Accumulator*, int)";
    dprintfx(kTrace, "schedule_kestrane: Entered\n");
    const KsRequest req = step->ksRequest();
    logRequest(step, req);
    // Both write locks are held until the method returns, through the searches and the control
    // system calls made below. The machine lock is taken first; code that needs both must keep
    // this order, or two threads can block each other.
    WriteGuard machineLock(m_.recordLock(), "ks_machine.lock", fn);
    WriteGuard partitionLock(pm_.lock, fn);

    // A reusable MESH partition set aside while a TORUS is looked for.
    cmKsPartition* setAside = nullptr;
    // Stays -1 on the paths below that refuse the request without calling another scheduling
    // method.
    int rc = -1;
    bool placed = false;
    // Reuse is tried for KS_HPC steps when whatfor is not 1. The interfering partitions noted on
    // the step are cleared even if the attempt itself is then skipped, because a partition is
    // named or the current virtual space is not 0.
    if (settings_.reuse != 0 && whatfor != 1 && req.partitionType == KS_HPC) {
        step->ksClearInterferingPartitions();
        if (virtual_spaces().current() == 0 && req.partition.empty() &&
            schedule_kestrane_by_reusable_partition(step) == 0) {
            cmKsPartition* p = partition();
            // A step that prefers a torus does not settle at once for a reusable mesh above 128
            // nodes: a 512-node mesh is set aside and the search goes on, while a 128-node mesh is
            // accepted as it is.
            if (req.connection == KS_PREFER_TORUS && p->cnodeCount > 128 &&
                p->connection == KS_MESH) {
                // Taking it out of the slot keeps its reference here, so the search below can fill
                // the slot without releasing this partition.
                setAside = takePartition();
            } else {
                rc = 0;
                placed = true;
            }
        }
    }
    if (!placed) {
        const string id = step->ksStepId();
        if (!req.partition.empty()) {
            dprintfx(ksdbg::DECISIONS, "KS: Scheduling kestrane step %s by Partition = \"%s\"\n",
                     id.c_str(), req.partition.c_str());
            // Must be asked before getPartition, which can enter a new empty entry under this
            // name; afterwards a known name and a mistyped one would look alike.
            const bool known = pm_.findPartition(req.partition) != nullptr;
            cmKsPartition* P = pm_.getPartition(req.partition);
            if (P->initialized) {
                dprintfx(ksdbg::DECISIONS,
                         "KS: Partition \"%s\" is found in cmKsPartitionManager.\n",
                         req.partition.c_str());
            } else if (P->loadResources() == 0) {
                dprintfx(ksdbg::DECISIONS,
                         "KS: Partition \"%s\" successfully loaded from database.\n",
                         req.partition.c_str());
            } else {
                // firstUnknownRequest picks the mask, so the message goes out under ALWAYS or
                // under DECISIONS depending on the step and the partition name.
                dprintfx(pm_.firstUnknownRequest(id, req.partition) ? ksdbg::ALWAYS
                                                                    : ksdbg::DECISIONS,
                         "KS: ERROR in %s: step %s requests partition %s but it is not found.\n",
                         fn, id.c_str(), req.partition.c_str());
                refuse(string::format(
                    "Requested partition %s is not known to the Kestrane control system\n",
                    req.partition.c_str()));
                // An entry made only to be read is not kept empty in the table.
                if (!known) pm_.removePartition(req.partition);
                // The entry may just have been removed from the table, so P must not be used
                // again; the test below then leaves rc at -1.
                P = nullptr;
            }
            if (P && P->initialized) rc = schedule_kestrane_by_partition(step, P, whatfor);
        } else if (req.size > 0) {
            dprintfx(ksdbg::DECISIONS, "KS: Scheduling kestrane step %s by size = %d c-nodes\n",
                     id.c_str(), req.size);
            rc = schedule_kestrane_by_size(step, whatfor);
        } else if (req.shape.x > 0) {
            dprintfx(ksdbg::DECISIONS,
                     "KS: Scheduling kestrane step %s by shape = %dx%dx%d BPs, rotate = %s\n",
                     id.c_str(), req.shape.x, req.shape.y, req.shape.z, req.rotate ? "YES" : "NO");
            std::vector<Size3D> shapes;
            // With rotation, the valid orientations are tried in preference order. The texts
            // explaining rejected orientations become reasons just when no orientation is left, so
            // one usable rotation keeps them out.
            if (req.rotate) {
                std::vector<std::string> texts;
                m_.addValidRotationsOf(req.shape, shapes, &texts);
                m_.sortShapesByRotationPreference(shapes);
                if (shapes.empty())
                    for (const std::string& t : texts) refuse(string(t.c_str()));
            } else {
                // The shape is passed on unchecked here; schedule_kestrane_by_shape tests it
                // against the table limit and the machine.
                shapes.push_back(req.shape);
            }
            rc = schedule_kestrane_by_shapes(step, shapes, whatfor);
        } else {
            dprintfx(ksdbg::ALWAYS,
                     "KS: ERROR in %s: step %s does not request to be scheduled by "
                     "partition/size/shape\n",
                     fn, id.c_str());
            refuse("Job did not request partition/size/shape\n");
        }
    }
    // The mesh set aside is used when the search failed, and also when it found just another mesh:
    // reusing a partition is preferred to making a new one of the same connection. If a TORUS was
    // found, it stays in the slot.
    if (setAside) {
        if (rc != 0 || (partition() && partition()->connection == KS_MESH)) {
            dprintfx(ksdbg::DECISIONS,
                     "KS: TORUS not found for PREFER_TORUS step %s. Reusable MESH partition %s can "
                     "be used.\n",
                     step->ksStepId().c_str(), setAside->name.c_str());
            setPartition(setAside);
        }
        // Drops the reference that came from takePartition. If the mesh was chosen, the slot has
        // its own by now. Either way a partition is in place, hence rc = 0 even after a failed
        // search.
        setAside->rel_ref(nullptr);
        rc = 0;
    }
    dprintfx(kTrace, "schedule_kestrane: Exiting(%d)\n", rc);
    return rc;
}

// ---------------------------------------------------------------- by name

int KsPlacement::schedule_kestrane_by_partition(KsStep* step, cmKsPartition* P, int whatfor) {
    // The tests run before anything is changed, and the slot is filled last, so a refusal leaves
    // the slot as it was. For a type other than KS_HPC, a failure in the later steps can come
    // after some control system calls have already taken effect.
    const char* const method = "schedule_kestrane_by_partition";
    dprintfx(kTrace, "schedule_kestrane_by_partition: Entered\n");
    // Common exit for refusals: adds the reason, traces the exit and returns -1. Pass logged as
    // false when the caller has written its own log line, as the first test does to include the
    // step id.
    auto fail = [&](const string& text, bool logged) {
        refuse(text, logged ? method : nullptr);
        dprintfx(kTrace, "schedule_kestrane_by_partition: Exiting(%d)\n", -1);
        return -1;
    };
    // Points into P->name, so it is valid as long as P lives and its name is not reassigned.
    const char* const name = P->name.c_str();
    const KsRequest req = step->ksRequest();
    const string owner = step->ksOwner();
    // Partitions with createdHere set are reached through the reuse attempt, not by name.
    if (P->createdHere) {
        dprintfx(ksdbg::LOADING,
                 "KS: %s: step %s explicitly requests reusable partition \"%s\". Not allowed.\n",
                 method, step->ksStepId().c_str(), name);
        return fail(
            string::format("Explicitly requested reusable partition %s. Not allowed.\n", name),
            false);
    }
    // The user check is waived when whatfor is 1.
    if (whatfor != 1 && !P->checkUser(owner))
        return fail(
            string::format("User \"%s\" is not allowed to use requested partition \"%s\".\n",
                           owner.c_str(), name),
            true);
    // A job name without a running step marks a job from outside. A partition running a known step
    // passes this test and is left to the requirements test below.
    if (!P->runningJob.empty() && !P->runningStep)
        return fail(string::format("Requested partition %s is busy running an external job %s.\n",
                                   name, P->runningJob.c_str()),
                    true);
    if (P->small && P->nodeCards.empty())
        return fail(
            string::format("Requested small partition \"%s\" has no nodecards assigned.\n", name),
            true);
    if (P->small && P->bps.size() != 1)
        return fail(
            string::format("Requested small partition \"%s\" has %d BPs assigned (must have "
                           "1).\n",
                           name, static_cast<int>(P->bps.size())),
            true);
    // The requirements are set up on P's resources first, because the test on the next line is
    // made against P.
    m_.initializeRequirementsOnResources(P);
    if (m_.test_schedule_with_requirements(step, P, false, whatfor, whatfor == 1) != 0)
        return fail(string::format("Partition \"%s\" needs component that is not usable at the "
                                   "moment.\n",
                                   name),
                    true);
    if (req.partitionType != KS_HPC) {
        // The control system is changed only for a step being placed now: a
        // placement at a later instant, or for a reservation, may never run.
        const bool now = whatfor == 0 && virtual_spaces().current() == 0;
        // When now is false, the type is not changed and the partition is still accepted, as the
        // left side of && ends the test.
        if (now && P->setPartitionTypeForHTC(req.partitionType) != 0)
            return fail(
                string::format("Failed to set specified boot type to partition \"%s\".\n", name),
                true);
        // Users, owner and image are renewed just on a free partition. One in another state gets
        // its type set above and is then used without being booted here.
        if (now && P->state == KS_PARTITION_FREE) {
            int brc = P->ClearUsers();
            if (brc == 0) {
                // Without a user list, the step's owner is the one user added. Otherwise the names
                // are added in order up to the first failure, and the word ALL is skipped: {ALL,
                // u1} adds u1 alone.
                if (req.users.empty()) {
                    brc = P->addUser(owner);
                } else {
                    for (const string& u : req.users) {
                        if (u == "ALL") continue;
                        if ((brc = P->addUser(u)) != 0) break;
                    }
                }
            }
            // A chain on brc: each call runs just if the ones before it succeeded. createPartition
            // comes last, so the partition is not booted before its users, owner and image are
            // set.
            if (brc == 0) brc = P->setOwner(owner);
            if (brc == 0) brc = P->SetImageForHTC();
            if (brc == 0) brc = P->createPartition();
            if (brc != 0)
                return fail(string::format(
                                "Failed to boot partition \"%s\" in the specified mode.\n", name),
                            true);
            // Reached when the whole chain succeeded, so the step does not record a mode for a
            // partition that failed to boot.
            step->ksSetHtcMode(P->partitionType);
        }
    } else {
        weigh(P);
    }
    // The slot takes its own reference here; P was borrowed from the caller and nothing is
    // released.
    setPartition(P);
    dprintfx(ksdbg::LOADING, "KS: %s: partition \"%s\" is available for step \"%s\".\n", method,
             name, step->ksStepId().c_str());
    dprintfx(kTrace, "schedule_kestrane_by_partition: Exiting(%d)\n", 0);
    return 0;
}

// ---------------------------------------------------------------- by size and shape

int KsPlacement::schedule_kestrane_by_size(KsStep* step, int whatfor) {
    dprintfx(kTrace, "schedule_kestrane_by_size: Entered\n");
    const string id = step->ksStepId();
    const int R = requestedSize(step->ksRequest().size);
    const int B = bpCnodes();
    int rc = -1;
    if (B <= 0) {
        // No inventory yet: nothing can be sized against the machine.
        refuse("The Kestrane machine's inventory is not loaded.\n", "schedule_kestrane_by_size");
    } else {
        // n is the number of whole base partitions, and 0 means a part of one. With 512 nodes
        // each, a request for 600 gives A = 1024 and n = 2, while 100 gives A = 128 and n = 0,
        // which goes to the small partition method.
        const int A = allowedSize(R);
        const int n = A / B;
        // Compared after rounding: on a machine of two 512-node base partitions, a request for
        // 1100 rounds to 1536, so n = 3 and it is refused. The message shows the unrounded R.
        if (n > m_.bpCount()) {
            const string text = string::format(
                "request more c-nodes than this machine physically contains (step req %d, ks has "
                "%d).\n",
                R, B * m_.bpCount());
            dprintfx(ksdbg::LOADING, "KS: schedule_kestrane_by_size: step %s %s", id.c_str(),
                     text.c_str());
            KsReasons::add(text);
        } else if (n > 0) {
            std::vector<Size3D> shapes;
            const auto& listed = m_.sizeToShapes;
            // sizeToShapes is indexed by the number of base partitions. If n lies past its end,
            // shapes stays empty and schedule_kestrane_by_shapes returns -1.
            if (static_cast<size_t>(n) < listed.size())
                for (const Size3D& s : listed[static_cast<size_t>(n)])
                    m_.addValidRotationsOf(s, shapes);
            // The order matters: the shapes are tried from the front, and the search can end at
            // the first solution.
            m_.sortShapesByRotationPreference(shapes);
            // Used in the log line alone; the search works from the shapes.
            const int rep = static_cast<size_t>(n) < listed.size() && !listed[n].empty()
                                ? listed[n].front().volume() * B
                                : A;
            dprintfx(ksdbg::DECISIONS,
                     "KS: schedule_kestrane_by_size: step %s, size req=%d, allowed=%d, rep=%d "
                     "c-nodes\n",
                     id.c_str(), R, A, rep);
            rc = schedule_kestrane_by_shapes(step, shapes, whatfor);
        } else {
            dprintfx(ksdbg::DECISIONS,
                     "KS: schedule_kestrane_by_size: step = %s, size req = %d, actual = %d c-nodes "
                     "(small partition)\n",
                     id.c_str(), R, A);
            rc = schedule_kestrane_by_small(step, A, whatfor);
        }
    }
    dprintfx(kTrace, "schedule_kestrane_by_size: Exiting(%d)\n", rc);
    return rc;
}

int KsPlacement::schedule_kestrane_by_shapes(KsStep* step, std::vector<Size3D>& shapes,
                                             int whatfor) {
    dprintfx(kTrace, "schedule_kestrane_by_shapes: Entered\n");
    const int conn = step->ksRequest().connection;
    // KS_PREFER_TORUS is split into two single-connection passes here, because
    // schedule_kestrane_by_shape refuses anything but KS_MESH and KS_TORUS.
    std::vector<int> passes;
    if (conn == KS_PREFER_TORUS)
        passes = {KS_TORUS, KS_MESH};
    else
        passes = {conn};
    cmKsPartition* best = nullptr;
    bool stop = false;
    for (int c : passes) {
        if (best || stop) break;  // MESH only when no TORUS was found at all
        for (const Size3D& s : shapes) {
            if (stop) break;
            if (schedule_kestrane_by_shape(step, s, c, whatfor) != 0) continue;
            // The result is moved out of the slot with its reference, so the next shape's result
            // cannot release it. The comparison then consumes it: current is either kept as best
            // or released, and is null afterwards.
            cmKsPartition* current = takePartition();
            stop = evaluate_and_compare_kestrane_solutions(current, best,
                                                           "schedule_kestrane_by_shapes");
        }
    }
    int rc = -1;
    if (best) {
        setPartition(best);
        // setPartition took a reference for the slot, so the one held through best is given back.
        best->rel_ref(nullptr);
        rc = 0;
    } else {
        dprintfx(ksdbg::LOADING,
                 "KS: schedule_kestrane_by_shapes: no free resources available for step %s\n",
                 step->ksStepId().c_str());
    }
    dprintfx(kTrace, "schedule_kestrane_by_shapes: Exiting(%d)\n", rc);
    return rc;
}

int KsPlacement::schedule_kestrane_by_shape(KsStep* step, const Size3D& shape, int connection,
                                            int whatfor) {
    dprintfx(ksdbg::LOADING, "KS: schedule_kestrane_by_shape(%s, shape=%dx%dx%d, conn=%s)\n",
             step->ksStepId().c_str(), shape.x, shape.y, shape.z, connectionName(connection));
    // This and the two tests that follow guard the table lookups below: connection and side - 1
    // are used as indexes there, and a side of 0 would turn into a huge index once cast to size_t.
    if (shape.x > kMaxSide || shape.y > kMaxSide || shape.z > kMaxSide) {
        dprintfx(ksdbg::LOADING,
                 "KS: schedule_kestrane_by_shape: shape %dx%dx%d does not fit maximal QW lookup "
                 "table size %d\n",
                 shape.x, shape.y, shape.z, kMaxSide);
        refuse(
            string::format("Shape %dx%dx%d does not fit maximal supported configuration "
                           "(side<=%d).\n",
                           shape.x, shape.y, shape.z, kMaxSide));
        return -1;
    }
    if (connection != KS_MESH && connection != KS_TORUS) {
        dprintfx(ksdbg::LOADING,
                 "KS: schedule_kestrane_by_shape: don't know how to handle connection %s in this "
                 "method\n",
                 connectionName(connection));
        refuse(string::format("Requested connection %s can not be handled (internal error).\n",
                              connectionName(connection)));
        return -1;
    }
    const Size3D& ms = m_.machineSize;
    if (shape.x < 1 || shape.y < 1 || shape.z < 1 || shape.x > ms.x || shape.y > ms.y ||
        shape.z > ms.z) {
        const string text = string::format("shape %dx%dx%d does not fit machine %dx%dx%d.\n",
                                           shape.x, shape.y, shape.z, ms.x, ms.y, ms.z);
        dprintfx(ksdbg::LOADING, "KS: schedule_kestrane_by_shape: %s", text.c_str());
        KsReasons::add(text);
        return -1;
    }
    // Each list holds the candidate cablings of one dimension for a given side length; a side of 1
    // is at index 0.
    auto& solX = m_.sizeToWirings[connection][KS_DIM_X][static_cast<size_t>(shape.x - 1)];
    auto& solY = m_.sizeToWirings[connection][KS_DIM_Y][static_cast<size_t>(shape.y - 1)];
    auto& solZ = m_.sizeToWirings[connection][KS_DIM_Z][static_cast<size_t>(shape.z - 1)];
    if (dprintf_flag_is_set(ksdbg::DECISIONS)) {
        for (size_t i = 0; i < solX.size(); ++i)
            dprintfx(ksdbg::DECISIONS, "KS: solX[%d]=%s\n", static_cast<int>(i),
                     solX[i].toString(true).c_str());
        for (size_t i = 0; i < solY.size(); ++i)
            dprintfx(ksdbg::DECISIONS, "KS: solY[%d]=%s\n", static_cast<int>(i),
                     solY[i].toString(true).c_str());
        for (size_t i = 0; i < solZ.size(); ++i)
            dprintfx(ksdbg::DECISIONS, "KS: solZ[%d]=%s\n", static_cast<int>(i),
                     solZ[i].toString(true).c_str());
    }
    // Applies to a TORUS when whatfor is 1. The same value must go to check_solution and
    // setWiring, so that the wiring checked is the wiring built.
    const bool split = whatfor == 1 && connection == KS_TORUS;
    const int B = bpCnodes();
    cmKsPartition* best = nullptr;
    bool stop = false;
    // A mask the line search found no cabling for has no base partitions.
    auto solved = [](const cmKsWiring& w) { return !w.bpIds.empty(); };
    // Tries the combinations of one solved cabling per dimension: 2 in X, 3 in Y and 1 in Z give
    // up to 6 checks. Once stop is set, the remaining turns of the three loops fall through
    // without checking anything.
    for (cmKsWiring& x : solX) {
        if (stop || !solved(x)) continue;
        for (cmKsWiring& y : solY) {
            if (stop || !solved(y)) continue;
            for (cmKsWiring& z : solZ) {
                if (stop || !solved(z)) continue;
                if (m_.check_solution(x, y, z, step, whatfor, split) != 0) continue;
                cmKsPartition* current = newCandidate(connection);
                current->setWiring(x, y, z, split);
                current->setDefaultParameters();
                // Set after setDefaultParameters, so that the values of this search stand whatever
                // the defaults are. A 1x2x1 shape with 512 nodes per base partition gets a
                // cnodeCount of 1024.
                current->connection = connection;
                current->shape = shape;
                current->cnodeCount = shape.volume() * B;
                // Must come before the comparison: with reuse on, an empty weight vector is read
                // as interfering with nothing and would end the search at this candidate.
                weigh(current);
                stop = evaluate_and_compare_kestrane_solutions(current, best,
                                                               "schedule_kestrane_by_shape");
            }
        }
    }
    // The slot is not touched on failure; the caller must go by the return value and not by what
    // the slot holds.
    if (!best) return -1;
    setPartition(best);
    best->rel_ref(nullptr);
    return 0;
}

// ---------------------------------------------------------------- comparing candidates

bool KsPlacement::evaluate_and_compare_kestrane_solutions(cmKsPartition*& current,
                                                          cmKsPartition*& best,
                                                          const char* caller) {
    // Moves the caller's reference from current to best and releases the former best. No count is
    // raised, and current is nulled so that the caller cannot release it twice.
    auto replaceBest = [&] {
        if (best && best != current) best->rel_ref(nullptr);
        best = current;
        current = nullptr;
    };
    // With reuse off, the first solution wins. Its weights are ignored, even if they were computed
    // because of terminating partitions. Returning true tells the caller to stop searching.
    if (settings_.reuse == 0) {
        dprintfx(ksdbg::DECISIONS, "KS: %s: solution found!\n", caller);
        replaceBest();
        return true;
    }
    if (current->reuseWeightVector.empty()) {
        dprintfx(ksdbg::DECISIONS,
                 "KS: %s: cur solution not interfering with reusable partitions! Will use it.\n",
                 caller);
        replaceBest();
        return true;
    }
    const std::string cur = current->reuse_weight_vector_string();
    // The first candidate that interferes is remembered, and the search goes on for one that
    // interferes less or not at all.
    if (!best) {
        dprintfx(ksdbg::DECISIONS, "KS: %s: cur reuse_weight_vector=%s; remembered cur.\n", caller,
                 cur.c_str());
        replaceBest();
        return false;
    }
    const std::string prev = best->reuse_weight_vector_string();
    // The comparison is asked of best with current as its argument, and true means that current is
    // preferred. Swapping the two would change which candidate is kept.
    if (best->compare_reuse_weight_vector(current)) {
        dprintfx(ksdbg::DECISIONS,
                 "KS: %s: cur reuse_weight_vector %s pref. to prev %s; remember cur.\n", caller,
                 cur.c_str(), prev.c_str());
        replaceBest();
    } else {
        dprintfx(ksdbg::DECISIONS,
                 "KS: %s: cur reuse_weight_vector %s not pref. to prev %s; ignore cur.\n", caller,
                 cur.c_str(), prev.c_str());
        // The losing candidate's reference is dropped here, so callers have nothing to clean up
        // after either outcome.
        current->rel_ref(nullptr);
        current = nullptr;
    }
    return false;
}
