// The scheduler's debug inventory of consumable resources and of the classes'
// free nodes and initiators, printed at the start of a dispatch cycle when
// its debug categories are on.
#include <vector>

#include "cm/records/ClassRec.h"
#include "cm/records/RecordState.h"
#include "cm/records/cmMachine.h"
#include "cm/resources/ConsumableInventory.h"
#include "cm/resources/MachineResources.h"
#include "cm/sched/Scheduler.h"
#include "log/Log.h"
#include "model/QwAdapter.h"
#include "thread/NamedLock.h"
#include "util/BTreeManager.h"

namespace {

// The two inventory masks below each contain these bits plus one more of their own, and all three
// include the kCons bit that the CONS lines are printed under.
constexpr uint64_t kConsumable = 0x400020000ULL;
constexpr uint64_t kClusterInventory = 0x400120000ULL;
constexpr uint64_t kMachineInventory = 0x402020000ULL;
constexpr uint64_t kCons = 0x400000000ULL;

void printResource(QwResource* r, uint64_t used) {
    const uint64_t total = r->initial();
    // Both values are unsigned, so usage above the total must be caught before subtracting: total
    // 4 with used 6 gives avail 0, where 4 - 6 would wrap to a huge number.
    const uint64_t avail = total < used ? 0 : total - used;
    const char* mark = ClusterResources::scheduledBy(r->name()) ? " " : "(NOT scheduling by)";
    dprintfx(kCons, "CONS| \t%s:  avail=%lld, total=%lld %s\n", r->name().c_str(),
             static_cast<long long>(avail), static_cast<long long>(total), mark);
    // An idle resource gets the summary line alone; the text form of its usage is built only when
    // something is in use.
    if (used != 0) {
        string usage = static_cast<string>(r->usage());
        dprintfx(kCons, "CONS| %s\n", usage.c_str());
    }
}

}  // namespace

void Scheduler::consumableResourceInventoryForCluster() {
    if (!dprintf_flag_is_set(kConsumable)) return;
    dprintfx(kCons, "CONS| Consumable Resource inventory for cluster:\n");
    // Floating resources report their real usage, whereas the machine version below passes
    // get_max_used(), so the two avail figures rest on different measures.
    for (QwResource* r : ClusterResources::floating().records())
        printResource(r, r->usage().getReal());
}

void Scheduler::consumableResourceInventoryForMachine(cmMachine* m) {
    if (!m || !dprintf_flag_is_set(kConsumable)) return;
    dprintfx(kCons, "CONS| Consumable Resource inventory for machine %s: \n", m->name().c_str());
    for (QwResource* r : m->resources().records()) printResource(r, r->get_max_used());
}

void Scheduler::printResourceInventoryForCluster() {
    const char* const fn = "static void Scheduler::printResourceInventoryForCluster()";
    if (!dprintf_flag_is_set(kClusterInventory)) return;
    // Runs before the classpath lock is taken, so that lock is not held while resources are
    // printed. It tests kConsumable again for itself.
    consumableResourceInventoryForCluster();
    dprintfx(dbg::ALWAYS, "QW: Resource inventory: \n");
    BTreeManager<ClassRec, char>& classes = RecordState::the().classpath;
    // Held until the function returns, because locate_first and locate_next share the position in
    // p and the records are read during the walk.
    WriteGuard g(classes.lock(), "classpath", fn);
    BT_Path::NodePath p(0, 5);
    for (ClassRec* c = classes.path().locate_first(p); c; c = classes.path().locate_next(p))
        dprintfx(kClusterInventory, "\t\tClass (%s):  # of node(s) %d, # of init(s) %d\n", c->name,
                 c->num_node_avail.getReal(), c->num_init_avail.getReal());
}

void Scheduler::printResourceInventoryForMachine(cmMachine* m) {
    if (!m || !dprintf_flag_is_set(kMachineInventory)) return;
    // The vector is local but holds pointers, so the adapters read below are the machine's own.
    std::vector<QwAdapter*> adapters = m->adapters().records();
    if (!adapters.empty()) {
        dprintfx(kMachineInventory, "adapter list size is %d\n", static_cast<int>(adapters.size()));
        for (QwAdapter* a : adapters)
            dprintfx(
                kMachineInventory, "adapter_name %s, type %s, use count=%d, x=%d, isCurrent=%d\n",
                a->adapterName().c_str(), a->networkType().c_str(), 0, 0, a->isCurrent() ? 1 : 0);
    }
    // These are real counts, not virtual ones; exclusive_usage is a counter shown as a letter, so
    // 2 prints T and 0 prints F.
    dprintfx(kMachineInventory,
             "Running steps = %d, Running tasks/dstg = %d/%d, exclusiveUse = %c\n",
             m->steps_running.getReal(), m->initiator_usage.getReal(),
             m->dstg_initiator_usage.getReal(), m->exclusive_usage.getReal() > 0 ? 'T' : 'F');
    consumableResourceInventoryForMachine(m);
}
