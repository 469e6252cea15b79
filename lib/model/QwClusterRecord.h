// What a central manager tells of its own cluster to any client that asks
// (the cluster query, 18): the cluster's name, its central managers and the
// one that answered, the dispatch interval, the scheduler type, the Kestrane
// switch and whether a Kestrane machine is present, the MACHPRIO and
// SYSPRIO expressions as texts, the floating resources and the resources
// the cluster schedules by. A plain value record: no lock of its own.
//
// Travels as a record of sub-type 78, tagged form (docs/wire.md, "Cluster
// query").
#pragma once

#include <cstdint>
#include <vector>

#include "base/String.h"
#include "util/Context.h"

class QwClusterRecord : public Context {
  public:
    static constexpr QW_Type kType = 78;
    static constexpr QW_Specification kSpecName = 78001;
    static constexpr QW_Specification kSpecCentralManagers = 78002;
    static constexpr QW_Specification kSpecServingCm = 78003;
    static constexpr QW_Specification kSpecNegotiatorInterval = 78004;
    static constexpr QW_Specification kSpecSchedulerType = 78005;
    static constexpr QW_Specification kSpecKestraneSupport = 78006;
    static constexpr QW_Specification kSpecKestranePresent = 78007;
    static constexpr QW_Specification kSpecMachprio = 78008;
    static constexpr QW_Specification kSpecSysprio = 78009;
    // The floating resources: names, totals and available amounts (the
    // amounts as decimal texts, 64 bits), entry by entry.
    static constexpr QW_Specification kSpecFloatingNames = 78010;
    static constexpr QW_Specification kSpecFloatingTotals = 78011;
    static constexpr QW_Specification kSpecFloatingAvailable = 78012;
    // SCHEDULE_BY_RESOURCES: the resource names, as configured.
    static constexpr QW_Specification kSpecScheduleByResources = 78013;

    QwClusterRecord();
    ~QwClusterRecord() override;

    // Makes received records of sub-type 78 QwClusterRecords.
    static void registerFactory();

    QW_Type sub_type() const override { return kType; }
    const char* type_name() const override { return "QwClusterRecord"; }

    // The name of the cluster's multi-cluster record; "" without one.
    string name;
    // The configured central managers, primary first.
    std::vector<string> centralManagers;
    // The central manager that answered the query.
    string servingCm;
    // Seconds between dispatch cycles; 0 or less: cycles only on request.
    int negotiatorInterval = 0;
    // 0 hold-and-defer, 1 backfill, 2 the external scheduler.
    int schedulerType = 0;
    int kestraneSupport = 0;
    int kestranePresent = 0;
    // The expressions as the configuration reads back; "" when none is set.
    string machprio;
    string sysprio;
    // The cluster's floating consumable resources as the last dispatch
    // cycle left them.
    struct Floating {
        string name;
        uint64_t total = 0;
        uint64_t available = 0;
    };
    std::vector<Floating> floating;
    // The consumable resources the cluster schedules by (its
    // SCHEDULE_BY_RESOURCES list); empty when none is set.
    std::vector<string> scheduleByResources;

    int encode(QwStream& s) override;
    Element* fetch(QW_Specification spec) override;
    Element* fetch(const char* name) override { return Context::fetch(name); }
    int do_insert(QW_Specification spec, Element* e) override;
};
