/*
 * Holds the process-wide fair-share settings in atomics, which set() fills from a cluster record
 * or the defaults, and derives the decay time constant and the record keys that the usage records
 * work with.
 */
#include "model/FairShare.h"

#include <ctime>

#include "config/QwCluster.h"
#include "log/Log.h"

namespace {
constexpr int kDefaultInterval = 168;
}

std::atomic<int> FairShare::isOn{0};
std::atomic<int> FairShare::fair_share_interval{kDefaultInterval};
std::atomic<int> FairShare::fair_share_total_shares{0};

void FairShare::configure(const QwCluster* cluster) {
    if (!cluster) {
        set(kDefaultInterval, 0);
        return;
    }
    set(cluster->fair_share_interval(), cluster->fair_share_total_shares());
}

void FairShare::set(int interval, int totalShares) {
    fair_share_interval = interval;
    // A negative total counts as 0, which switches fair share off.
    fair_share_total_shares = totalShares < 0 ? 0 : totalShares;
    isOn = fair_share_total_shares > 0 ? 1 : 0;
}

string FairShare::formKey(const string& name, int type) {
    return (type == USER ? string("USER_") : string("GROUP_")) + name;
}

double FairShare::decaySeconds() {
    // With the default interval of 168 this is 201600 seconds, a third of 168 hours, so a usage
    // falls to exp(-3), about 5 percent, over one interval.
    return static_cast<double>(fair_share_interval.load()) * 1200.0;
}

void FairShare::printData(const char* label) {
    const char* who = label ? label : __PRETTY_FUNCTION__;
    dprintfx(dbg::FAIRSHARE, "FAIRSHARE: %s: fair_share_on=%s, fair_share_interval=%d hours\n", who,
             isOn ? "true" : "false", fair_share_interval.load());
    dprintfx(dbg::FAIRSHARE, "FAIRSHARE: %s: fair_share_total_shares=%d\n", who,
             fair_share_total_shares.load());
}

string FairShare::timeText(int64_t t) {
    if (t <= 0) return string();
    time_t when = static_cast<time_t>(t);
    char buf[64];
    if (!ctime_r(&when, buf)) return string();
    string text(buf);
    text.strip();
    return text;
}
