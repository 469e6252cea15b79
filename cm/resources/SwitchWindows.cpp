/*
 * Answers which adapters a network usage falls on and how many switch windows it needs there,
 * without changing a machine. Window counts are summed in 64 bits and clamped to int at the end.
 * The instance count combines both questions: it selects adapters for each usage, adds up the need
 * per adapter, and lets the adapter with the least room decide. The preemption setting is read
 * from the current cluster at each call.
 */
#include "cm/resources/SwitchWindows.h"

#include <algorithm>
#include <climits>

#include "base/CString.h"
#include "cm/records/cmMachine.h"
#include "cm/records/cmStep.h"
#include "cm/resources/StepResources.h"
#include "config/QwCluster.h"
#include "config/QwConfig.h"
#include "model/Node.h"
#include "model/NodeMachineUsage.h"
#include "model/QwAdapter.h"
#include "model/QwMachine.h"

namespace {

// The comparison ignores case, and a type that is neither of the two names counts as a switch
// network.
int kindOfType(const string& type) {
    if (stricmp(type.c_str(), "ethernet") == 0) return QwNetworkUsage::ETHERNET;
    if (stricmp(type.c_str(), "multilink") == 0) return QwNetworkUsage::MULTILINK;
    return QwNetworkUsage::SWITCH;
}

int clampInt(int64_t v) {
    return static_cast<int>(std::clamp<int64_t>(v, 0, INT32_MAX));
}

}  // namespace

std::vector<QwAdapter*> SwitchWindows::select(QwMachine& m, const QwNetworkUsage& u) {
    std::vector<QwAdapter*> out;
    for (QwAdapter* a : m.adapters().records()) {
        if (!a) continue;
        // Handled before the switch test below, since an adapter chosen by type need not be a
        // switch adapter.
        if (u.network_id == QwNetworkUsage::BY_TYPE) {
            if (kindOfType(a->networkType()) != u.kind) continue;
            out.push_back(a);
            break;
        }
        if (!a->isType(adapter_kind::SWITCH)) continue;
        // Id 0 has no break: the usage is placed on every switch adapter, while a specific id
        // stops at its first match.
        if (u.network_id == 0) {
            out.push_back(a);
        } else if (a->networkId() == u.network_id) {
            out.push_back(a);
            break;
        }
    }
    return out;
}

std::vector<QwSwitchAdapter*> SwitchWindows::accounted(QwMachine& m) {
    std::vector<QwSwitchAdapter*> out;
    for (QwAdapter* a : m.adapters().records()) {
        if (!a || !a->isType(adapter_kind::SWITCH)) continue;
        // The cast relies on the type test just above.
        auto* sw = static_cast<QwSwitchAdapter*>(a);
        if (sw->preemptedWindowAccounting()) out.push_back(sw);
    }
    return out;
}

// A usage for 2 instances of 1 window each with 4 tasks needs 8 windows; usages of id 0 and of the
// adapter's own id add up.
int SwitchWindows::windowsOn(const std::vector<QwNetworkUsage>& usages, const QwSwitchAdapter& a,
                             int tasks) {
    int64_t sum = 0;
    for (const QwNetworkUsage& u : usages) {
        if (!u.takesWindows()) continue;
        if (u.network_id != 0 && u.network_id != a.networkId()) continue;
        sum += u.windowsFor(tasks);
    }
    return clampInt(sum);
}

int SwitchWindows::stepWindowsOn(cmStep* step, cmMachine* m, const QwSwitchAdapter& a) {
    int64_t sum = 0;
    for (int i = 0; step && i < step->nodeCount(); ++i) {
        Node* node = step->node(i);
        for (int j = 0; node && j < node->machineCount(); ++j) {
            NodeMachineUsage* usage = node->usage(j);
            if (!usage || usage->machine() != m) continue;
            sum += windowsOn(step->networkUsages, a, StepResources::tasksOn(node, usage));
        }
    }
    return clampInt(sum);
}

// If two usages need 2 and 4 windows per instance on the same adapter, the need is 6, and 16 free
// windows serve 16 / 6 = 2 instances.
int SwitchWindows::instancesServed(QwMachine& m, const std::vector<QwNetworkUsage>& usages,
                                   int tasksPerInstance, bool asEmpty) {
    int64_t served = INT32_MAX;
    // Windows one instance takes on each adapter, summed over the usages
    // placed there.
    std::vector<std::pair<QwSwitchAdapter*, int64_t>> perAdapter;
    for (const QwNetworkUsage& u : usages) {
        std::vector<QwAdapter*> chosen = select(m, u);
        if (chosen.empty()) return 0;
        for (QwAdapter* a : chosen) {
            if (!a->isType(adapter_kind::SWITCH)) continue;
            auto* sw = static_cast<QwSwitchAdapter*>(a);
            // Tested before the window question, so even a usage that takes no windows needs its
            // switch adapter ready.
            if (!sw->isReady()) return 0;
            if (!u.takesWindows() || u.network_id == QwNetworkUsage::BY_TYPE) continue;
            auto it = std::find_if(perAdapter.begin(), perAdapter.end(),
                                   [&](const auto& p) { return p.first == sw; });
            if (it == perAdapter.end()) {
                perAdapter.emplace_back(sw, 0);
                it = perAdapter.end() - 1;
            }
            // An instance without tasks is reckoned as having one.
            it->second += u.windowsFor(std::max(tasksPerInstance, 1));
        }
    }
    for (const auto& [sw, need] : perAdapter) {
        // Skipping a need of 0 also keeps the division below from dividing by zero.
        if (need <= 0) continue;
        const int64_t free = asEmpty ? std::max(sw->windowCount(), 0) : sw->freeWindows();
        // An instance needs its windows on each adapter listed, so the smallest quotient counts. A
        // negative one becomes 0 in the clamp.
        served = std::min(served, free / need);
    }
    return clampInt(served);
}

int SwitchWindows::preemptionSupport() {
    return QwConfig::this_cluster ? QwConfig::this_cluster->preemption_support() : 0;
}

// Without a cluster the setting reads 0, so the answer is true.
bool SwitchWindows::isAdptPmpt() {
    return preemptionSupport() != 3;
}
