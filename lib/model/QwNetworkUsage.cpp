/*
 * Works out how many adapter windows a usage takes for a number of tasks and renders the usage as
 * one line of text.
 */
#include "model/QwNetworkUsage.h"

#include <algorithm>
#include <climits>
#include <cstdio>

int QwNetworkUsage::windowsFor(int tasks) const {
    if (tasks <= 0 || instances <= 0 || windows_per_instance <= 0) return 0;
    // The cast comes first to make the product 64-bit: two 16-bit factors and a 32-bit one stay
    // below 2^61.
    const int64_t w = static_cast<int64_t>(instances) * windows_per_instance * tasks;
    return static_cast<int>(std::min<int64_t>(w, INT32_MAX));
}

string QwNetworkUsage::to_string() const {
    char buf[256];
    snprintf(buf, sizeof buf,
             "protocol=%s network=%llu kind=%d instances=%d windows=%d mode=%d ordinal=%d "
             "exclusive=%d",
             protocol.c_str(), static_cast<unsigned long long>(network_id), kind, instances,
             windows_per_instance, mode_value, ordinal, exclusive ? 1 : 0);
    return string(buf);
}
