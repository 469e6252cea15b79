#include "cm/records/FairShareRecord.h"

#include <cfloat>
#include <climits>
#include <cmath>
#include <string>

#include "log/Log.h"
#include "model/FairShare.h"
#include "stream/QwStream.h"

std::atomic<double> cmFairShare::cpu_per_share{DBL_MAX};
std::atomic<double> cmFairShare::cnode_seconds_per_share{DBL_MAX};
std::atomic<int> cmFairShare::number_of_processors{0};
std::atomic<int> cmFairShare::number_of_KS_cnodes{0};

double cmFairShare::perShare(int units) {
    int total = FairShare::fair_share_total_shares;
    if (total == 0) return DBL_MAX;
    return static_cast<double>(units) * FairShare::fair_share_interval * 1200.0 / total;
}

void cmFairShare::setRates() {
    cpu_per_share = perShare(number_of_processors);
    cnode_seconds_per_share = perShare(number_of_KS_cnodes);
}

namespace {

// usage / rate truncated toward 0, within int (usages are never negative).
int shares(double usage, double rate) {
    double q = std::trunc(usage / rate);
    if (!(q > 0)) return 0;
    if (q >= INT_MAX) return INT_MAX;
    return static_cast<int>(q);
}

}  // namespace

cmFairShareData::cmFairShareData(const string& schedd, FairShareData* data)
    : FairShareData(*data), scheddContributions(nullptr) {
    setLabel(string("CM::") + fsKey());
    scheddContributions = new FairShareHashtable(string("CM::HashtableFor") + fsKey());
    std::string label = "Insert object " + data->label().str() + " from " + schedd.str() +
                        " into " + scheddContributions->name().str() + " of object " +
                        this->label().str();
    scheddContributions->do_insert(schedd, data, label.c_str());
}

cmFairShareData::~cmFairShareData() {
    delete scheddContributions;
    dprintfx(dbg::FAIRSHARE, "FAIRSHARE: %s: scheddContributions deleted.\n", label().c_str());
}

void cmFairShareData::updateExistingRecord(const string& schedd, FairShareData* data,
                                           const char* label) {
    const char* who = __PRETTY_FUNCTION__;
    writeLock(who);
    dprintfx(dbg::FAIRSHARE, "FAIRSHARE: %s: Update existing %s with %s from schedd %s\n",
             label ? label : who, this->label().c_str(), data->label().c_str(), schedd.c_str());
    printData("Existing Record");
    FairShareData* old = scheddContributions->do_find(schedd);
    if (old) {
        std::string text = "Remove Old Contribution From " + schedd.str();
        old->printUsage(text.c_str());
        if (data->timeStamp() < old->timeStamp()) {
            data->printUsage("Newly Received Data is Outdated");
            unlock(who);
            return;
        }
        minus(*old);
    }
    std::string text = "Add New Contribution From " + schedd.str();
    data->printUsage(text.c_str());
    // Filing data may release the old contribution; it is no longer needed.
    scheddContributions->do_insert(schedd, data, who);
    plus(*data);
    update_shares(0);
    unlock(who);
}

int cmFairShareData::calculate_used_shares() {
    if (cmFairShare::cpu_per_share > 0) used_shares = shares(cpu(), cmFairShare::cpu_per_share);
    if (cmFairShare::cnode_seconds_per_share > 0) {
        used_ks_shares = shares(ksu(), cmFairShare::cnode_seconds_per_share);
    }
    return used_shares;
}

int cmFairShareData::update_shares(long t) {
    update(t);
    return calculate_used_shares();
}

void cmFairShareData::printData(const char* label) const {
    const char* who = label ? label : __PRETTY_FUNCTION__;
    std::string when = FairShare::timeText(timeStamp()).str();
    dprintfx(dbg::FAIRSHARE, "FAIRSHARE: %s: %s: Cpu: %lf, Time Stamp: %d(%s), used_shares: %d\n",
             who, this->label().c_str(), cpu(), i64toi32(timeStamp()), when.c_str(), used_shares);
    dprintfx(dbg::FAIRSHARE,
             "FAIRSHARE: %s: %s: Ksu: %lf, Time Stamp: %d(%s), used_ks_shares: %d\n", who,
             this->label().c_str(), ksu(), i64toi32(timeStamp()), when.c_str(), used_ks_shares);
}
