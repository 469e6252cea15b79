// The central manager's merged fair-share record of one user or group: the
// sum of the latest contribution of every schedd, each contribution kept by
// schedd name, and the usage turned into shares.
#pragma once

#include <atomic>

#include "base/String.h"
#include "model/FairShareData.h"
#include "model/FairShareHashtable.h"

// The share rates of the central manager, set at configuration and
// reconfiguration (and when the count of Kestrane compute nodes changes).
class cmFairShare {
  public:
    // Processor seconds, compute-node seconds per share; the largest double
    // while the total of shares is 0. Atomic: startd reports change them on
    // listener threads while the dispatch thread computes priorities.
    static std::atomic<double> cpu_per_share;
    static std::atomic<double> cnode_seconds_per_share;
    static std::atomic<int> number_of_processors;
    static std::atomic<int> number_of_KS_cnodes;

    // units * fair_share_interval * 1200 / fair_share_total_shares, or the
    // largest double when the total is 0.
    static double perShare(int units);
    // Sets both rates from the two unit counts and the FairShare settings.
    static void setRates();
};

class cmFairShareData : public FairShareData {
  public:
    // A copy of data as the merged record, with data filed as schedd's
    // contribution.
    cmFairShareData(const string& schedd, FairShareData* data);
    cmFairShareData(const cmFairShareData&) = delete;
    cmFairShareData& operator=(const cmFairShareData&) = delete;
    ~cmFairShareData() override;

    // Replaces schedd's contribution by data, unless data is older than the
    // contribution it would replace. Takes the record's lock.
    void updateExistingRecord(const string& schedd, FairShareData* data, const char* label);
    // Usage in shares at the current rates; answers used_shares.
    int calculate_used_shares();
    // Decays to t (now when 0), then calculate_used_shares().
    int update_shares(long t);
    void printData(const char* label) const;

    // Owned; used only under this record's lock, without the table's own.
    FairShareHashtable* scheddContributions;
    int used_shares = 0;
    int used_ks_shares = 0;
};
