// The process's fair-share settings and the key of a fair-share record.
//
// Usage decays exponentially: after dt seconds a usage is multiplied by
// exp(-dt / (fair_share_interval * 1200)). A cluster whose processors are all
// busy all the time then settles at processors * fair_share_interval * 1200
// processor seconds, which is what the central manager divides among the
// total of shares.
#pragma once

#include <atomic>
#include <cstdint>

#include "base/String.h"

class QwCluster;

class FairShare {
  public:
    // Record types.
    static constexpr int USER = 0;
    static constexpr int GROUP = 1;

    // Whether fair share is configured (the total of shares is above 0).
    static std::atomic<int> isOn;
    // Hours; the decay's time scale (see above).
    static std::atomic<int> fair_share_interval;
    static std::atomic<int> fair_share_total_shares;

    // Copies the settings of a cluster record; a null record turns fair
    // share off and puts the interval and total back to their defaults.
    static void configure(const QwCluster* cluster);
    static void set(int interval, int totalShares);

    // "USER_" + name for type 0, "GROUP_" + name for every other type.
    static string formKey(const string& name, int type);

    // The decay's time constant in seconds; 0 or below: usages do not decay.
    static double decaySeconds();

    // Logs the settings under label (the caller's name when null).
    static void printData(const char* label);

    // Local time text of a time stamp, without a newline ("" for 0 or less).
    static string timeText(int64_t t);
};
