// The parameter record of the modify request (ModifyJob, 35): which attribute
// of which step changes, and to what. The command fills it, the central
// manager reads it, changes its copy of the step and forwards the same record
// to the step's schedd, which reads it with this class too. Byte form:
// docs/wire.md ("Modify requests").
#pragma once

#include <cstdint>
#include <vector>

#include "api/CmdParms.h"
#include "base/String.h"
#include "util/Vector.h"

namespace api_type {
constexpr QW_Type MODIFY_PARMS = 230;
}  // namespace api_type

namespace modify_spec {
constexpr QW_Specification TYPES = 93001;
constexpr QW_Specification VALUE = 93002;  // one field per value, in order
constexpr QW_Specification TEXTS = 93003;
constexpr QW_Specification STEPS = 93004;
constexpr QW_Specification TRAILER = 93005;
}  // namespace modify_spec

// One value of the request: an integer (32 or 64 bits) or a text.
struct ModifyValue {
    // QW_INTEGER, QW_INT64 or QW_STRING; 0 for an element of another kind
    // that a peer sent in its place.
    QW_Type type = QW_INTEGER;
    int64_t number = 0;
    string text;

    static ModifyValue ofInt(int v) { return {QW_INTEGER, v, string()}; }
    static ModifyValue ofInt64(int64_t v) { return {QW_INT64, v, string()}; }
    static ModifyValue ofText(const string& t) { return {QW_STRING, 0, t}; }
    bool isNumber() const { return type == QW_INTEGER || type == QW_INT64; }
};

class QwModifyParms : public CmdParms {
  public:
    // The modify types: entry 0 of the type list.
    enum Type : int {
        CONSUMABLE_CPUS = 1,
        CONSUMABLE_MEMORY = 2,
        WCLIMIT_ADD_MIN = 3,
        JOB_CLASS = 4,
        ACCOUNT_NO = 5,
        PREEMPTABLE = 6,
        SYSPRIO = 7,
        KS_SIZE = 8,
        KS_SHAPE = 9,
        KS_CONNECTION = 10,
        KS_PARTITION = 11,
        KS_ROTATE = 12,
        KS_REQUIREMENTS = 13,
        RESOURCES = 14,
        NODE_RESOURCES = 15,
        CLUSTER_OPTION = 16,
        DSTG_RESOURCES = 17,
        KS_PARTITION_TYPE = 18,
        KS_USER_LIST = 19,
        STARTDATE = 20,
        WALL_CLOCK_LIMIT = 21,
    };
    static constexpr int FIRST_TYPE = CONSUMABLE_CPUS;
    static constexpr int LAST_TYPE = WALL_CLOCK_LIMIT;
    // The name log lines give a type; "UNKNOWN" outside the types.
    static const char* typeName(int type);

    QwModifyParms() = default;
    QW_Type sub_type() const override { return api_type::MODIFY_PARMS; }
    const char* type_name() const override { return "QwModifyParms"; }

    // Entry 0 is the modify type; the central manager ORs change bits into
    // entries 0 and 1 before it forwards the record.
    Vector<int>& types() { return types_; }
    std::vector<ModifyValue>& values() { return values_; }
    // A second list of texts that the central manager does not read.
    Vector<string>& texts() { return texts_; }
    // Entry 0 names the step to change.
    Vector<string>& steps() { return steps_; }
    const string& trailer() const { return trailer_; }
    void setTrailer(const string& t) { trailer_ = t; }

    int encode(QwStream& s) override;
    Element* fetch(QW_Specification spec) override;
    Element* fetch(const char* name) override { return CmdParms::fetch(name); }
    int do_insert(QW_Specification spec, Element* e) override;

  private:
    Vector<int> types_{0, 5};
    std::vector<ModifyValue> values_;
    Vector<string> texts_{0, 5};
    Vector<string> steps_{0, 5};
    string trailer_;
};
