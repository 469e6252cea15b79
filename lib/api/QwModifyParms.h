// The record of the modify-job request (ModifyJob, 35): which attribute of
// which job step changes to what. The commands fill it through qw_modify
// and the central manager reads it with the same class; the byte form is in
// docs/wire.md ("Job-control requests").
#pragma once

#include <cstdint>

#include "api/CmdParms.h"
#include "base/String.h"
#include "util/SimpleVector.h"
#include "util/Vector.h"

namespace api_type {
constexpr QW_Type MODIFY_PARMS = 230;
}  // namespace api_type

namespace modify_spec {
constexpr QW_Specification TYPES = 92201;    // array of ints: entry 0 the modify type
constexpr QW_Specification VALUE = 92202;    // one field a value, in order
constexpr QW_Specification STRINGS = 92203;  // array of strings, not read by the daemon
constexpr QW_Specification STEPS = 92204;    // array of strings: entry 0 the step
constexpr QW_Specification TRAILER = 92205;  // string, not read by the daemon
}  // namespace modify_spec

class QwModifyParms : public CmdParms {
  public:
    // The modify types (entry 0 of the type list).
    enum Type {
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

    QwModifyParms() = default;
    ~QwModifyParms() override;
    QW_Type sub_type() const override { return api_type::MODIFY_PARMS; }
    const char* type_name() const override { return "QwModifyParms"; }

    SimpleVector<int>& types() { return types_; }
    // The values, owned by the record: an int, a 64-bit int or a string each.
    const SimpleVector<Element*>& values() const { return values_; }
    void addValue(Element* value) { values_.insert(value); }
    // Value i becomes value (the record owns it; the old one is given back).
    void setValue(int i, Element* value);
    Vector<string>& strings() { return strings_; }
    Vector<string>& steps() { return steps_; }
    const string& trailer() const { return trailer_; }

    int encode(QwStream& s) override;
    Element* fetch(QW_Specification spec) override;
    Element* fetch(const char* name) override { return CmdParms::fetch(name); }
    int do_insert(QW_Specification spec, Element* e) override;

  private:
    SimpleVector<int> types_;
    SimpleVector<Element*> values_;
    Vector<string> strings_;
    Vector<string> steps_;
    string trailer_;
};
