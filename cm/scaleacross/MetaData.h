// The scale-across messages: the small records the central managers of a
// multi-cluster send each other about one step (or, with an empty step id,
// about the dispatch cycle as a whole) inside MetaCmd (transaction 172). The
// main cluster sends orders (MetaOrder and its subclasses), the local
// clusters responses (MetaResponse and its subclasses). Each travels only by
// the fast path: in a list, its key (the integer element 0), its type number
// and its body, which is its base's body followed by its own fields. The
// byte forms are in docs/wire.md, "Scale-across messages".
//
// Decoding trusts nothing of the peer: lists are emptied first, their counts
// and strings are held to the stream's limits, and a carried message of a
// type that is not a plain message fails the read.
#pragma once

#include <cstdint>

#include "base/String.h"
#include "cm/scaleacross/MetaResourceAllocation.h"
#include "util/Context.h"
#include "util/ContextList.h"
#include "util/Vector.h"

class QwMCluster;

class MetaData : public Context {
  public:
    static constexpr QW_Type kType = 160;
    static constexpr QW_Specification kStepId = 121001;

    MetaData() = default;
    // Releases the source cluster.
    ~MetaData() override;
    MetaData(const MetaData&) = delete;
    MetaData& operator=(const MetaData&) = delete;

    static Context* createNew() { return new MetaData; }
    // Registers the factory of every message type (158, 160 to 175) and of
    // the task allocations (156, 157), and the field names of the logs.
    static void registerFactories();

    QW_Type sub_type() const override { return kType; }
    const char* type_name() const override;
    int encode(QwStream&) override { return 0; }
    // The step id.
    int routeFastPath(QwStream& s) override;

    // List operations: the key is a new integer element 0, nothing matches,
    // every message travels.
    Element* key() const;
    int matches(Element*) const { return 0; }
    int enableRoute() const { return 1; }

    virtual bool isOrder() const { return false; }
    virtual bool isResponse() const { return false; }
    // An order or a response that wraps another message.
    virtual bool isWrapper() const { return false; }

    // "step " and the id, or "[dispatch cycle]" (and an empty second part)
    // for an empty id, as the logs show them.
    const char* forWhat() const { return _step_id.empty() ? "[dispatch cycle]" : "step "; }
    const char* forWhich() const { return _step_id.empty() ? "" : _step_id.c_str(); }

    // The cluster a carried message came from (a reference; not on the wire).
    QwMCluster* sourceCluster() const { return source_; }
    void setSourceCluster(QwMCluster* cluster);

    string _step_id;

  private:
    QwMCluster* source_ = nullptr;
};

class MetaOrder : public MetaData {
  public:
    static constexpr QW_Type kType = 161;
    static Context* createNew() { return new MetaOrder; }
    QW_Type sub_type() const override { return kType; }
    bool isOrder() const override { return true; }
};

class MetaResponse : public MetaData {
  public:
    static constexpr QW_Type kType = 170;
    static Context* createNew() { return new MetaResponse; }
    QW_Type sub_type() const override { return kType; }
    bool isResponse() const override { return true; }
};

// What ForScheduling orders and responses share: one carried message (may be
// none), sent as its type number (0 for none) and, when there is one, its body.
class CarriedMessage {
  public:
    CarriedMessage() = default;
    ~CarriedMessage();
    CarriedMessage(const CarriedMessage&) = delete;
    CarriedMessage& operator=(const CarriedMessage&) = delete;

    MetaData* get() const { return carried_; }
    // Releases the message held (if any) and holds m (if any) with a reference.
    void set(MetaData* m);
    int route(QwStream& s, QW_Specification spec, const char* where);

  private:
    MetaData* carried_ = nullptr;
};

// A ForScheduling order or response over its base: the carried message
// follows the base's body.
template <class Base>
class ForScheduling : public Base {
  public:
    bool isWrapper() const override { return true; }
    MetaData* metaData() const { return carried_.get(); }
    void setMetaData(MetaData* m) { carried_.set(m); }

  protected:
    int routeWithCarried(QwStream& s, QW_Specification spec, const char* where) {
        return Base::routeFastPath(s) && carried_.route(s, spec, where);
    }

  private:
    CarriedMessage carried_;
};

class MetaOrderForScheduling : public ForScheduling<MetaOrder> {
  public:
    static constexpr QW_Type kType = 162;
    static constexpr QW_Specification kMetaData = 124001;
    static Context* createNew() { return new MetaOrderForScheduling; }
    QW_Type sub_type() const override { return kType; }
    int routeFastPath(QwStream& s) override;
};

// Defined and decodable; no cluster sends it.
class MetaOrderUnassignResources : public MetaOrder {
  public:
    static constexpr QW_Type kType = 163;
    static Context* createNew() { return new MetaOrderUnassignResources; }
    QW_Type sub_type() const override { return kType; }
};

class MetaOrderAssignResources : public MetaOrder {
  public:
    static constexpr QW_Type kType = 164;
    static constexpr QW_Specification kAllocation = 126001;
    static Context* createNew() { return new MetaOrderAssignResources; }
    ~MetaOrderAssignResources() override;
    QW_Type sub_type() const override { return kType; }
    // The allocation's body; sent without one, an empty allocation goes,
    // and a received one always replaces the one held.
    int routeFastPath(QwStream& s) override;
    MetaResourceAllocation* allocation() const { return allocation_; }
    // Holds a with a reference, releasing the one held.
    void setAllocation(MetaResourceAllocation* a);

  private:
    MetaResourceAllocation* allocation_ = nullptr;
};

class MetaOrderStartStep : public MetaOrder {
  public:
    static constexpr QW_Type kType = 165;
    static constexpr QW_Specification kDispatchTime = 128001;
    static Context* createNew() { return new MetaOrderStartStep; }
    QW_Type sub_type() const override { return kType; }
    // 32 bits on the wire: narrowed when sent, sign-extended when read.
    int routeFastPath(QwStream& s) override;
    int64_t _dispatch_time = 0;
};

class MetaOrderScheduleMaxSubStep : public MetaOrder {
  public:
    static constexpr QW_Type kType = 166;
    static constexpr QW_Specification kProposed = 129001;
    static Context* createNew() { return new MetaOrderScheduleMaxSubStep; }
    QW_Type sub_type() const override { return kType; }
    int routeFastPath(QwStream& s) override;
    Vector<int> _proposed_start_time_deltas{0, 5};
};

class MetaOrderSynchronize : public MetaOrder {
  public:
    static constexpr QW_Type kType = 167;
    static Context* createNew() { return new MetaOrderSynchronize; }
    QW_Type sub_type() const override { return kType; }
};

class MetaOrderUnSynchronize : public MetaOrder {
  public:
    static constexpr QW_Type kType = 168;
    static Context* createNew() { return new MetaOrderUnSynchronize; }
    QW_Type sub_type() const override { return kType; }
};

class MetaOrderSchedulingAid : public MetaOrder {
  public:
    static constexpr QW_Type kType = 169;
    static constexpr QW_Specification kDelta = 132001;
    static Context* createNew() { return new MetaOrderSchedulingAid; }
    QW_Type sub_type() const override { return kType; }
    int routeFastPath(QwStream& s) override;
    int _time_delta_to_prior_T_NOW = 0;
};

class MetaResponseForScheduling : public ForScheduling<MetaResponse> {
  public:
    static constexpr QW_Type kType = 171;
    static constexpr QW_Specification kMetaData = 125001;
    static Context* createNew() { return new MetaResponseForScheduling; }
    QW_Type sub_type() const override { return kType; }
    int routeFastPath(QwStream& s) override;
};

class MetaResponseStepArrived : public MetaResponse {
  public:
    static constexpr QW_Type kType = 172;
    static Context* createNew() { return new MetaResponseStepArrived; }
    QW_Type sub_type() const override { return kType; }
};

class MetaResponseMaxSubStep : public MetaResponse {
  public:
    static constexpr QW_Type kType = 173;
    static constexpr QW_Specification kMaxSubSteps = 134001;
    static Context* createNew() { return new MetaResponseMaxSubStep; }
    MetaResponseMaxSubStep() { _max_sub_steps.setRefcount(true); }
    QW_Type sub_type() const override { return kType; }
    int routeFastPath(QwStream& s) override;
    // Each offer with a reference of the list's.
    ContextList<MetaResourceAllocation> _max_sub_steps;
};

class MetaResponseSchedulingAid : public MetaResponse {
  public:
    static constexpr QW_Type kType = 174;
    static constexpr QW_Specification kConsume = 135001;
    static constexpr QW_Specification kRelease = 135002;
    static constexpr QW_Specification kFlags = 135003;
    // The local cluster's MAX_TOP_DOGS limit (global or of the step's class)
    // is reached and the aid is empty.
    static constexpr int MAX_TOP_DOGS_REACHED = 1;
    // The first protocol version whose peers send and read _flags.
    static constexpr int kFlagsVersion = 181;
    static Context* createNew() { return new MetaResponseSchedulingAid; }
    QW_Type sub_type() const override { return kType; }
    int routeFastPath(QwStream& s) override;
    Vector<int> _resource_consume_time_deltas{0, 5};
    Vector<int> _resource_release_time_deltas{0, 5};
    int _flags = 0;
};

class MetaResponseSynchronize : public MetaResponse {
  public:
    static constexpr QW_Type kType = 175;
    static Context* createNew() { return new MetaResponseSynchronize; }
    QW_Type sub_type() const override { return kType; }
};
