// The usage of one user or group: processor seconds and Kestrane compute-node
// seconds, decayed to the record's time stamp. Schedds send their tables of
// these records to the central manager, which merges them.
//
// The record lock (the Context's record lock) guards the usages and the time
// stamp; the reference count has its own lock. See docs/wire.md, "Fair share
// and clusters", for the byte forms.
#pragma once

#include <cstdint>

#include "base/String.h"
#include "util/Context.h"

class FairShareData : public Context {
  public:
    static constexpr QW_Type kType = 140;
    // Field numbers of the tagged form.
    static constexpr QW_Specification kSpecName = 108010;
    static constexpr QW_Specification kSpecType = 108011;
    static constexpr QW_Specification kSpecCpu = 108012;
    static constexpr QW_Specification kSpecKsu = 108013;
    static constexpr QW_Specification kSpecTimeStamp = 108014;

    // An empty user record, for decoding.
    FairShareData();
    // tag is a number of the caller's, kept with the record (-1: none).
    FairShareData(const string& name, double cpu, int64_t timeStamp, int type, int tag, double ksu);
    // A copy of the values (fresh locks, count 0).
    FairShareData(const FairShareData& other);
    FairShareData& operator=(const FairShareData&) = delete;
    ~FairShareData() override;

    static Context* createNew() { return new FairShareData; }
    // Makes records of type 140 read from peers FairShareData records.
    static void registerFactory();
    // Gives the field numbers their names in logs.
    static void registerSpecificationNames();

    QW_Type sub_type() const override { return kType; }
    const char* type_name() const override { return "FairShareData"; }

    const string& name() const { return name_; }
    // The table key, FairShare::formKey(name, type).
    const string& fsKey() const { return key_; }
    const string& label() const { return label_; }
    void setLabel(const string& label) { label_ = label; }
    int fsType() const { return type_; }
    int tag() const { return tag_; }
    double cpu() const { return cpu_; }
    double ksu() const { return ksu_; }
    int64_t timeStamp() const { return timeStamp_; }
    // Sets name and type together, so the key follows.
    void setName(const string& name, int type);
    void setUsage(double cpu, double ksu, int64_t timeStamp);

    // List operations: a new string element of the name; no record matches
    // another; every record travels.
    Element* key() const;
    int matches(Element*) const { return 0; }
    int enableRoute() const { return 1; }

    // Adds (subtracts) the other record's usages, both taken at the later of
    // the two time stamps; a usage never falls below 0.
    void plus(const FairShareData& other);
    void minus(const FairShareData& other);
    // Decays the usages to time t (now when t is 0 or less); a time before the
    // time stamp changes nothing.
    void update(int64_t t);
    // The usages this record would have at time t, left unchanged.
    double cpuAt(int64_t t) const;
    double ksuAt(int64_t t) const;

    // "FAIRSHARE: label: <label>: Cpu: ..., Ksu: ..., Time Stamp: ..." lines.
    void printUsage(const char* label) const;

    // Reference counts traced at the reference category.
    int get_ref(const char* label) override;
    int rel_ref(const char* label) override;

    // The record lock, traced at the lock category.
    void writeLock(const char* label);
    void unlock(const char* label);

    int encode(QwStream& s) override;
    // Decoding ends with verify_content().
    int routeValue(QwStream& s) override;
    Element* fetch(QW_Specification spec) override;
    Element* fetch(const char* name) override { return Context::fetch(name); }
    int do_insert(QW_Specification spec, Element* e) override;
    // A decoded record must have a name, type 0 or 1 and finite usages of 0
    // or more.
    int verify_content() override;
    // Name, type, CPU usage, Kestrane usage, time stamp.
    int routeFastPath(QwStream& s) override;

    void contextReadLock(QwStream*) override { recordLock_.pr(); }
    void contextLock(QwStream*) override { recordLock_.p(); }
    void contextUnLock(QwStream*) override { recordLock_.v(); }

  private:
    string name_;
    string key_;
    string label_;
    int type_ = 0;
    int tag_ = -1;
    double cpu_ = 0;
    double ksu_ = 0;
    int64_t timeStamp_ = 0;
};
