// A consumable resource of a machine or of the cluster (memory, CPUs, a
// licence): its name, its initial amount (the total), two flags and one use
// counter per multiprogramming level. QwResourceList is a machine's list of
// them, found by name.
//
// Travels as a record of sub-type 192 with its name, initial amount and flags
// (docs/wire.md, "Machines"); the use counters are the central manager's own
// and never travel.
#pragma once

#include <cstdint>

#include "base/String.h"
#include "model/QwRecordList.h"
#include "model/ResourceAmount.h"
#include "util/Context.h"
#include "util/SimpleVector.h"

constexpr QW_Type QW_RESOURCE = 192;

constexpr QW_Specification QW_SPEC_RESOURCE_NAME = 25241;
constexpr QW_Specification QW_SPEC_RESOURCE_INITIAL = 25242;
constexpr QW_Specification QW_SPEC_RESOURCE_FLAGS = 25243;

class QwResource : public Context {
  public:
    using Amount = ResourceAmountUnsigned<unsigned long, long>;

    enum Flags : int {
        CHANGED = 0x1,  // the initial amount was changed since the configuration set it
        ALL = 0x2,      // the configuration gave the amount as ALL (what the machine has)
    };

    QwResource();
    QwResource(const string& name, uint64_t initial, int flags = 0);
    ~QwResource() override;

    QW_Type sub_type() const override { return QW_RESOURCE; }
    const char* type_name() const override { return "QwResource"; }

    const string& name() const { return name_; }
    void set_name(const string& name) { name_ = name; }
    uint64_t initial() const { return initial_; }
    // Sets the initial amount (the total the use counters are measured by).
    void initial(uint64_t amount) { initial_ = amount; }
    int flags() const { return flags_; }
    void set_flags(int flags) { flags_ = flags; }
    // What a preempted step does with the resource: PREEMPTABLE (2) is
    // given back when the step is preempted and taken again when it
    // resumes, which is what the central manager does with every resource;
    // the resumption's test asks only such resources.
    static constexpr int PREEMPTABLE = 2;
    int resourceType() const { return type_; }
    void setResourceType(int type) { type_ = type; }
    bool flagIsSet(int flag) const { return (flags_ & flag) != 0; }
    void setFlag(int flag) { flags_ |= flag; }
    void clearFlag(int flag) { flags_ &= ~flag; }

    // Use counters, one per multiprogramming level (at least one).
    int mplCount() const { return usage_.size(); }
    void setMplCount(int n);
    // The counter of level mpl; the first one for a level outside the list.
    Amount& usage(int mpl = 0);
    // The largest real use over the levels.
    uint64_t get_max_used() const;

    // The resolution of a placement in progress (scratch of the central
    // manager, never encoded): the units the requirements it resolved so
    // far take of the resource (resolved), and the units the machines it
    // has chosen take (future). The resource list's initResolveResources
    // and initFuture clear them.
    uint64_t resolved() const { return resolved_; }
    void addResolved(int64_t units);
    uint64_t future() const { return future_; }
    void addFuture(int64_t units);
    void initResolve() { resolved_ = 0; }
    void initFuture() { future_ = 0; }

    int encode(QwStream& s) override;
    Element* fetch(QW_Specification spec) override;
    Element* fetch(const char* name) override;
    int do_insert(QW_Specification spec, Element* e) override;
    // The name as a string element, the key of list entries.
    Element* key();
    int matches(Element* key);
    int enableRoute() { return 1; }

  private:
    string name_;
    uint64_t initial_ = 0;
    int flags_ = 0;
    int type_ = PREEMPTABLE;  // never travels
    SimpleVector<Amount> usage_;
    uint64_t resolved_ = 0;
    uint64_t future_ = 0;
};

class QwResourceList : public QwRecordList<QwResource> {
  public:
    // The first resource of that name (names compare exactly), or null.
    QwResource* find(const char* name) const;
    QwResource* find(const string& name) const { return find(name.c_str()); }
    // A new resolution: no requirement has taken units of any resource yet.
    void initResolveResources();
    // A new placement: its machines take no units of any resource yet.
    void initFuture();
};
