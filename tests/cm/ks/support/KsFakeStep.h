// A step as the Kestrane room sees it, with every answer the test's to set.
#pragma once

#include <set>
#include <string>

#include "cm/ks/KsStep.h"
#include "cm/ks/cmKsComponents.h"

namespace kstest {

struct FakeStep : KsStep {
    string id = "node01.1.0";
    string owner = "alice";
    string reservation;
    bool starting = false;
    bool hasClass = true;
    KsRequest request;
    cmKsPartition* own = nullptr;
    // Base partitions the class may not use, and those the requirements refuse.
    std::set<std::string> classRefuses;
    std::set<std::string> requirementsRefuse;
    int htcMode = -1;
    int interferingCleared = 0;

    string ksStepId() const override { return id; }
    string ksOwner() const override { return owner; }
    string ksReservationId() const override { return reservation; }
    bool ksStarting() const override { return starting; }
    KsRequest ksRequest() const override { return request; }
    cmKsPartition* ksOwnPartition() const override { return own; }
    bool ksRequirementsSatisfied(cmKsBP* bp) override {
        return requirementsRefuse.count(bp->id.str()) == 0;
    }
    bool canUse(const string& bpId) const override {
        return hasClass && classRefuses.count(bpId.str()) == 0;
    }
    void ksClearInterferingPartitions() override { ++interferingCleared; }
    void ksSetHtcMode(int mode) override { htcMode = mode; }
};

}  // namespace kstest
