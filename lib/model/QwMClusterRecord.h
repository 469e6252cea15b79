// What a schedd tells of the clusters of its multi-cluster configuration
// (the multi-cluster query, qwstatus -C): one record per cluster stanza,
// with its name, whether it is the schedd's own cluster, its gateway
// schedds and their port, and its scale-across settings. A field the
// configuration does not give is absent (not sent, and fetch answers
// null), so that a reader shows only what it was told. A plain value
// record: no lock of its own.
//
// Travels as a record of sub-type 80, tagged form, its field numbers those
// of the record's data (docs/wire.md, "Multi-cluster query").
#pragma once

#include <map>

#include "base/String.h"
#include "util/Context.h"

class ClusterStanza;

class QwMClusterRecord : public Context {
  public:
    static constexpr QW_Type kType = 80;
    // Texts.
    static constexpr QW_Specification kName = 3900;
    static constexpr QW_Specification kInboundHosts = 3903;
    static constexpr QW_Specification kOutboundHosts = 3904;
    static constexpr QW_Specification kIncludeUsers = 3905;
    static constexpr QW_Specification kExcludeUsers = 3906;
    static constexpr QW_Specification kIncludeGroups = 3907;
    static constexpr QW_Specification kExcludeGroups = 3908;
    static constexpr QW_Specification kIncludeClasses = 3909;
    static constexpr QW_Specification kExcludeClasses = 3910;
    static constexpr QW_Specification kSecurity = 3912;
    static constexpr QW_Specification kSslCipherList = 3913;
    // Integers (the three marks 1 or 0).
    static constexpr QW_Specification kInboundScheddPort = 3901;
    static constexpr QW_Specification kLocal = 3902;
    static constexpr QW_Specification kSecureScheddPort = 3911;
    static constexpr QW_Specification kAllowScaleAcrossJobs = 3914;
    static constexpr QW_Specification kMainScaleAcrossCluster = 3915;
    static constexpr QW_Specification kFirst = 3900;
    static constexpr QW_Specification kLast = 3915;

    QwMClusterRecord();
    ~QwMClusterRecord() override;

    // Makes received records of sub-type 80 QwMClusterRecords.
    static void registerFactory();
    // A new record (no reference) of what the stanza says: its name, its
    // port, whether it is this cluster's, its inbound and outbound hosts
    // (blank-separated; absent when there are none) and its scale-across
    // settings.
    static QwMClusterRecord* fromStanza(const ClusterStanza& stanza);

    QW_Type sub_type() const override { return kType; }
    const char* type_name() const override { return "QwMClusterRecord"; }

    static bool isText(QW_Specification spec);
    static bool isInteger(QW_Specification spec);
    // A field of the wrong kind, or no field of the record, is not set.
    void setText(QW_Specification spec, const string& value);
    void setInteger(QW_Specification spec, int value);
    bool has(QW_Specification spec) const;
    // The name, "" when absent; whether the record is marked local.
    string name() const;
    bool local() const;

    // The fields set, in number order.
    int encode(QwStream& s) override;
    Element* fetch(QW_Specification spec) override;
    Element* fetch(const char* name) override { return Context::fetch(name); }
    int do_insert(QW_Specification spec, Element* e) override;

  private:
    std::map<QW_Specification, string> texts_;
    std::map<QW_Specification, int> integers_;
};
