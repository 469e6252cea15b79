/*
 * Does the arithmetic for cluster-wide consumable resources over one process-wide list that all of
 * ClusterResources shares. The task counts only read the list, while resolveResources books
 * amounts in each resource's resolved counter and undoResolveResources takes them back. A whole
 * placement is tested in separate future counters. Configuration edits the list in place and then
 * publishes a snapshot, the one part here guarded by a mutex. At the end, a step's requirements
 * are added to or taken from the usage of machine or cluster resources.
 */
#include "cm/resources/ConsumableInventory.h"

#include <strings.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "cm/records/cmMachine.h"
#include "cm/resources/MachineResources.h"
#include "log/Log.h"
#include "model/Node.h"
#include "model/QwResourceReq.h"
#include "model/Task.h"
#include "util/BTreeManager.h"

namespace {

constexpr uint64_t kCons = 0x400000000ULL;

}  // namespace

// Returns the live list, made on the first call. No lock is taken here, so callers must serialise
// their own access.
QwResourceList& ClusterResources::floating() {
    static QwResourceList list;
    return list;
}

std::vector<std::string>& ClusterResources::schedulingBy() {
    static std::vector<std::string> names;
    return names;
}

// The answer is the smallest quotient over the floating resources a task needs. With 10 in total,
// 3 used and 2 per task, 7 are free and 3 tasks fit; with whole set, usage is ignored and 5 fit.
// INT_MAX means that no floating resource limits the node.
int ClusterResources::floatingTasks(const Node* node, bool whole) {
    int64_t tasks = INT_MAX;
    for (const auto& [name, want] : MachineResources::perTaskAmounts(node)) {
        if (want <= 0) continue;
        QwResource* r = floating().find(name.c_str());
        if (!r) continue;
        // Unsigned amounts near their top are taken as all there is, so no
        // subtraction wraps and no quotient exceeds what an int holds.
        const uint64_t total = r->initial();
        // usage(0) is read only when mplCount is not zero; without a space, nothing counts as
        // used.
        const uint64_t used = whole || r->mplCount() == 0 ? 0 : r->usage(0).getVirtual();
        const uint64_t free = used >= total ? 0 : total - used;
        const uint64_t fit = free / static_cast<uint64_t>(want);
        tasks = std::min<int64_t>(tasks, fit > static_cast<uint64_t>(INT_MAX)
                                             ? INT_MAX
                                             : static_cast<int64_t>(fit));
    }
    return static_cast<int>(tasks);
}

// Answers for several nodes together, each with a least number of tasks. Tasks beyond the least
// ones are charged at the largest amount any of the nodes takes, so the answer errs on the low
// side when amounts differ.
int ClusterResources::floatingTasks(const std::vector<std::pair<const Node*, int64_t>>& nodes,
                                    bool whole) {
    // Per resource: the units the least tasks take, and the largest amount
    // per task, in 128 bits so that no product wraps.
    struct Need {
        unsigned __int128 least = 0;
        uint64_t most = 0;
    };
    std::map<std::string, Need> needs;
    int64_t leastTasks = 0;
    for (const auto& [node, least] : nodes) {
        const int64_t tasks = std::max<int64_t>(0, least);
        leastTasks = std::min<int64_t>(INT_MAX, leastTasks + tasks);
        for (const auto& [name, want] : MachineResources::perTaskAmounts(node)) {
            // Only positive amounts of known resources get an entry, so most is at least 1 in the
            // divisions below and the second find meets a name already found once.
            if (want <= 0 || !floating().find(name.c_str())) continue;
            Need& n = needs[name];
            n.least += static_cast<unsigned __int128>(tasks) * static_cast<uint64_t>(want);
            n.most = std::max<uint64_t>(n.most, static_cast<uint64_t>(want));
        }
    }
    int64_t tasks = INT_MAX;
    for (const auto& [name, n] : needs) {
        QwResource* r = floating().find(name.c_str());
        const uint64_t total = r->initial();
        const uint64_t used = whole || r->mplCount() == 0 ? 0 : r->usage(0).getVirtual();
        const uint64_t free = used >= total ? 0 : total - used;
        unsigned __int128 fit = 0;
        // Say one node has 2 least tasks of 3 units and another has 1 of 5: least is 11, most is
        // 5, leastTasks is 3. With 21 free the result is 3 + 10 / 5 = 5; with 9 free it is 9 / 5 =
        // 1.
        if (n.least <= free)
            fit = static_cast<unsigned __int128>(leastTasks) + (free - n.least) / n.most;
        else
            fit = free / n.most;  // below the least tasks: they take n.most at most each
        tasks = std::min<int64_t>(
            tasks, fit > static_cast<unsigned __int128>(INT_MAX) ? INT_MAX : static_cast<int64_t>(fit));
    }
    return static_cast<int>(tasks);
}

bool ClusterResources::isFloating(const string& name) {
    return floating().find(name) != nullptr;
}

namespace {

// The requirement of each name that one task of the node takes, as
// MachineResources::perTaskAmounts chooses it: the node's own first, then
// the first of its tasks' that names it.
std::vector<QwResourceReq*> perTaskRequirements(Node* node) {
    std::vector<QwResourceReq*> out;
    if (!node) return out;
    auto add = [&](QwResourceReq* r) {
        if (!r) return;
        // The first requirement of a name wins and amounts are not added up: if the node asks for
        // 4 and its task for 2 of the same resource, 4 counts.
        for (QwResourceReq* had : out)
            if (had->name() == r->name()) return;
        out.push_back(r);
    };
    for (int i = 0; i < node->resourceReqCount(); ++i) add(node->resourceReq(i));
    for (int t = 0; t < node->tasksCount(); ++t) {
        Task* task = node->task(t);
        for (int i = 0; task && i < task->resourceReqCount(); ++i) add(task->resourceReq(i));
    }
    return out;
}

// What the resource has free over the current virtual spaces.
uint64_t freeNow(QwResource* r) {
    // Amounts booked as resolved or future are not subtracted here; callers that care about them
    // do it themselves.
    const uint64_t total = r->initial();
    const uint64_t used = r->mplCount() == 0 ? 0 : r->usage(0).getVirtual();
    return used >= total ? 0 : total - used;
}

// amount x tasks, saturating.
uint64_t unitsFor(int64_t amount, int64_t tasks) {
    // Callers read 0 as nothing to take and skip the requirement.
    if (amount <= 0 || tasks <= 0) return 0;
    uint64_t units = 0;
    if (__builtin_mul_overflow(static_cast<uint64_t>(amount), static_cast<uint64_t>(tasks),
                               &units))
        return UINT64_MAX;
    return units;
}

}  // namespace

// Covers every requirement, including the repeated names that perTaskRequirements leaves out.
// resolveResources passes over anything still marked REQ_RESOLVED, so a stale mark would keep it
// from booking that amount.
void ClusterResources::initializeResourceReqState(Node* node) {
    if (!node) return;
    for (int i = 0; i < node->resourceReqCount(); ++i)
        if (QwResourceReq* r = node->resourceReq(i)) r->resetReqState();
    for (int t = 0; t < node->tasksCount(); ++t) {
        Task* task = node->task(t);
        for (int i = 0; task && i < task->resourceReqCount(); ++i)
            if (QwResourceReq* r = task->resourceReq(i)) r->resetReqState();
    }
}

// Answers how many requirements this call booked, or -1 when at least one was short. After -1 the
// ones that did fit stay booked, so the caller has to give them back with undoResolveResources and
// the same tasks value.
int ClusterResources::resolveResources(Node* node, int64_t tasks) {
    if (floating().count() == 0) return 0;
    int resolved = 0;
    bool short_ = false;
    for (QwResourceReq* req : perTaskRequirements(node)) {
        if (req->reqState() == QwResourceReq::REQ_RESOLVED) continue;
        QwResource* r = floating().find(req->name().c_str());
        const uint64_t need = unitsFor(req->amount(), tasks);
        if (!r || need == 0) continue;
        const uint64_t free = freeNow(r);
        // Earlier bookings are not in the usage yet, so they come off here. With 10 free and 6
        // resolved, 4 are left, and 3 tasks of 2 units are short.
        const uint64_t left = r->resolved() >= free ? 0 : free - r->resolved();
        if (need > left) {
            req->setReqState(QwResourceReq::REQ_SHORT);
            short_ = true;
            // Goes on after a shortage so that the remaining requirements get their state too.
            continue;
        }
        r->addResolved(static_cast<int64_t>(std::min<uint64_t>(need, INT64_MAX)));
        req->setReqState(QwResourceReq::REQ_RESOLVED);
        ++resolved;
    }
    return short_ ? -1 : resolved;
}

void ClusterResources::undoResolveResources(Node* node, int64_t tasks) {
    for (QwResourceReq* req : perTaskRequirements(node)) {
        // Gives back only what was resolved since the state was saved; a requirement already
        // resolved in the saved state keeps its booking. This must precede the restoring loops
        // below, which overwrite the states tested here.
        if (req->reqState() == QwResourceReq::REQ_RESOLVED &&
            req->savedReqState() != QwResourceReq::REQ_RESOLVED) {
            if (QwResource* r = floating().find(req->name().c_str()))
                r->addResolved(
                    -static_cast<int64_t>(std::min<uint64_t>(unitsFor(req->amount(), tasks), INT64_MAX)));
        }
    }
    if (!node) return;
    for (int i = 0; i < node->resourceReqCount(); ++i)
        if (QwResourceReq* r = node->resourceReq(i)) r->restoreReqState();
    for (int t = 0; t < node->tasksCount(); ++t) {
        Task* task = node->task(t);
        for (int i = 0; task && i < task->resourceReqCount(); ++i)
            if (QwResourceReq* r = task->resourceReq(i)) r->restoreReqState();
    }
}

// Adds up the needs of all nodes before comparing, since nodes that fit singly may not fit
// together: two nodes needing 6 each fail against 10 free. The sums live in the shared resources,
// so calls must not overlap.
bool ClusterResources::placementFits(const std::vector<std::pair<Node*, int64_t>>& tasksByNode) {
    QwResourceList& list = floating();
    if (list.count() == 0) return true;
    list.initFuture();
    bool any = false;
    for (const auto& [node, tasks] : tasksByNode) {
        for (QwResourceReq* req : perTaskRequirements(node)) {
            QwResource* r = list.find(req->name().c_str());
            const uint64_t need = unitsFor(req->amount(), tasks);
            if (!r || need == 0) continue;
            r->addFuture(static_cast<int64_t>(std::min<uint64_t>(need, INT64_MAX)));
            any = true;
        }
    }
    if (!any) return true;
    for (QwResource* r : list.records())
        if (r && r->future() > freeNow(r)) return false;
    return true;
}

// Makes the list match the configuration. A resource that stays keeps its record and so its usage,
// which may then exceed a lowered total; the free amount computed elsewhere is 0 in that case.
void ClusterResources::configure(const std::vector<FloatingResource>& configured) {
    QwResourceList& list = floating();
    // Collected first and removed afterwards, so that the list does not change while its records
    // are being walked.
    std::vector<QwResource*> gone;
    for (QwResource* r : list.records()) {
        if (!r) continue;
        bool kept = false;
        for (const FloatingResource& f : configured) kept = kept || f.name == r->name().c_str();
        if (!kept) gone.push_back(r);
    }
    for (QwResource* r : gone) list.remove(r);
    for (const FloatingResource& f : configured) {
        // A negative total counts as 0, because the cast to unsigned would turn it into a huge
        // amount.
        const uint64_t total = f.total < 0 ? 0 : static_cast<uint64_t>(f.total);
        if (QwResource* r = list.find(f.name.c_str())) {
            r->initial(total);
        } else {
            list.append(new QwResource(string(f.name.c_str()), total));
        }
        dprintfx(kCons, "CONS: floating resource %s, total %llu\n", f.name.c_str(),
                 static_cast<unsigned long long>(total));
    }
    publishFloating();
}

namespace {

std::mutex& publishedLock() {
    static std::mutex m;
    return m;
}

std::vector<ClusterResources::Published>& published() {
    static std::vector<ClusterResources::Published> p;
    return p;
}

}  // namespace

// Takes the snapshot from real usage, unlike the task counts, which use virtual usage. Later
// changes of usage show only after the next call.
void ClusterResources::publishFloating() {
    std::vector<Published> now;
    for (QwResource* r : floating().records()) {
        if (!r) continue;
        const uint64_t used = r->usage().getReal();
        now.push_back({r->name().str(), r->initial(), used >= r->initial() ? 0 : r->initial() - used});
    }
    // The new vector is built before locking and the old contents are freed after unlocking, so
    // the lock covers just the swap.
    std::lock_guard<std::mutex> g(publishedLock());
    published().swap(now);
}

std::vector<ClusterResources::Published> ClusterResources::publishedFloating() {
    // The copy returned is made while the lock is held, so the caller can read it without locking.
    std::lock_guard<std::mutex> g(publishedLock());
    return published();
}

// Compares without regard to case; with no names configured the answer is false.
bool ClusterResources::scheduledBy(const string& name) {
    const auto& names = schedulingBy();
    return std::any_of(names.begin(), names.end(), [&](const std::string& n) {
        return strcasecmp(n.c_str(), name.c_str()) == 0;
    });
}

// A machine's own resource hides the cluster's of the same name. The cluster is asked only if the
// machine gave nothing and the scope allows it, so MACHINE_ONLY never falls back.
QwResource* ConsumableInventory::StepResources::find(const string& name) const {
    QwResource* r = nullptr;
    if ((scope_ & (MACHINE_THEN_CLUSTER | MACHINE_ONLY)) && machine_)
        r = machine_->resources().find(name);
    if (!r && (scope_ & (MACHINE_THEN_CLUSTER | CLUSTER_ONLY)) && cluster_)
        r = cluster_->find(name);
    return r;
}

// Counts one requirement into or out of the usage of the resource that find picks. Every path
// answers true, also for a null requirement or an unknown resource, neither of which changes any
// usage.
bool ConsumableInventory::StepResources::operator()(QwResourceReq* req) {
    if (!req) return true;
    req->set_mpl_id(0);
    QwResource* r = find(req->name());
    if (!r) return true;
    // count x amount in 64 bits: a requirement is never negative and the
    // product is held below the counter's top instead of wrapping.
    const int64_t each = std::max<int64_t>(req->amount(), 0);
    const int64_t times = std::max(count_, 0);
    unsigned long amount = 0;
    // Testing times first keeps the division from dividing by zero. 4 times 3 gives 12; a product
    // past INT64_MAX is capped there, alike for increase and decrease, so the same requirement and
    // count give equal amounts both ways.
    if (each > 0 && times > 0)
        amount = each > INT64_MAX / times ? static_cast<unsigned long>(INT64_MAX)
                                          : static_cast<unsigned long>(each * times);
    if (increase_) {
        r->usage().increaseRequirement(amount);
    } else {
        r->usage().decreaseRequirement(amount);
    }
    return true;
}
