// The network adapters of a machine. Every adapter has a name, a network
// type ("ethernet", "multilink", ...), an interface name and address and a
// network id; a switch adapter adds whether it is ready and its windows (the
// count and their connectivity). Adapter managers (QwAdapterManager.h) group
// switch adapters.
//
// The adapter type test isType(kind) answers for the kinds of the class and
// of the classes it derives from:
//   66 any adapter          (QwAdapter)
//   67 switch adapter       (QwSwitchAdapter)
//   93 adapter manager      (QwAdapterManager)
//   95 aggregate adapter    (QwAggregateAdapter)
//   99 striped adapter      (QwStripedAdapter)
// Each kind is also the record's sub-type on the wire (docs/wire.md,
// "Machines").
//
// An adapter is current while its configuration count equals the process's
// global configuration count; a received adapter becomes current, one marked
// not current and not reported again is scrubbed from the machine.
#pragma once

#include <cstdint>

#include "base/String.h"
#include "model/QwWindowIds.h"
#include "thread/Semaphore.h"
#include "util/Context.h"
#include "util/Hashtable.h"

namespace adapter_kind {
constexpr int ADAPTER = 66;
constexpr int SWITCH = 67;
constexpr int MANAGER = 93;
constexpr int AGGREGATE = 95;
constexpr int STRIPED = 99;
}  // namespace adapter_kind

constexpr QW_Specification QW_SPEC_ADAPTER_NAME = 25261;
constexpr QW_Specification QW_SPEC_ADAPTER_NETWORK_TYPE = 25262;
constexpr QW_Specification QW_SPEC_ADAPTER_INTERFACE_ADDRESS = 25263;
constexpr QW_Specification QW_SPEC_ADAPTER_INTERFACE_NAME = 25264;
constexpr QW_Specification QW_SPEC_ADAPTER_NETWORK_ID = 25265;
constexpr QW_Specification QW_SPEC_ADAPTER_READY = 25266;
constexpr QW_Specification QW_SPEC_ADAPTER_WINDOW_COUNT = 25267;
constexpr QW_Specification QW_SPEC_ADAPTER_WINDOW_CONNECTIVITY = 25268;
constexpr QW_Specification QW_SPEC_ADAPTER_MANAGED = 25269;

class QwSwitchAdapter;

// What a traversal of an adapter manager applies to each switch adapter it
// manages; answering 0 stops the traversal.
class AdapterFunctor {
  public:
    virtual ~AdapterFunctor() = default;
    virtual int operator()(QwSwitchAdapter* adapter) = 0;
};

class QwAdapter : public Context {
  public:
    QwAdapter();
    explicit QwAdapter(const string& name, const string& networkType = "ethernet");
    ~QwAdapter() override;

    QW_Type sub_type() const override { return adapter_kind::ADAPTER; }
    const char* type_name() const override { return "QwAdapter"; }
    // The adapter type test (see above).
    virtual bool isType(int kind) const { return kind == adapter_kind::ADAPTER; }

    const string& adapterName() const { return name_; }
    void setAdapterName(const string& name) { name_ = name; }
    const string& networkType() const { return network_type_; }
    void setNetworkType(const string& type) { network_type_ = type; }
    const string& interfaceAddress() const { return interface_address_; }
    void setInterfaceAddress(const string& address) { interface_address_ = address; }
    const string& interfaceName() const { return interface_name_; }
    void setInterfaceName(const string& name) { interface_name_ = name; }
    uint64_t networkId() const { return network_id_; }
    void setNetworkId(uint64_t id) { network_id_ = id; }

    // The configuration count, under the adapter's "config_count_lock".
    int configCount();
    void set_config_count(int count);
    // Current: the count equals the global configuration count.
    bool isCurrent();
    void markCurrent();
    void markNotCurrent();

    // Whether this adapter stands for the same adapter as other (same name).
    virtual bool matchesAdapter(const QwAdapter& other) const;

    int routeValue(QwStream& s) override;
    int encode(QwStream& s) override;
    Element* fetch(QW_Specification spec) override;
    Element* fetch(const char* name) override;
    int do_insert(QW_Specification spec, Element* e) override;
    Element* key();
    int matches(Element* key);
    int enableRoute() { return 1; }

  private:
    string name_;
    string network_type_;
    string interface_address_;
    string interface_name_;
    uint64_t network_id_ = 0;
    int config_count_ = 0;
    Semaphore config_count_lock_;
};

class QwSwitchAdapter : public QwAdapter {
  public:
    QwSwitchAdapter();
    QwSwitchAdapter(const string& name, uint64_t networkId, int windows = 0);
    ~QwSwitchAdapter() override;

    QW_Type sub_type() const override { return adapter_kind::SWITCH; }
    const char* type_name() const override { return "QwSwitchAdapter"; }
    bool isType(int kind) const override {
        return kind == adapter_kind::SWITCH || QwAdapter::isType(kind);
    }

    int isReady() const { return ready_; }
    void setReady(int ready) { ready_ = ready; }
    int windowCount() const { return window_count_; }
    void setWindowCount(int count) { window_count_ = count; }
    float windowConnectivity() const { return window_connectivity_; }
    void setWindowConnectivity(float c) { window_connectivity_ = c; }
    // The central manager's books of the windows (not encoded).
    QwWindowIds& windowIds() { return window_ids_; }
    const QwWindowIds& windowIds() const { return window_ids_; }
    // Windows not held by steps, never below 0.
    int freeWindows() const;
    // Whether a step can have need windows here: the free ones, and the
    // free-preempted ones (windows suspended steps keep) as well when
    // preempted is given or the window list's consider flag is set. Both
    // together count those once.
    bool acceptsWindows(int64_t need, bool preempted);
    // Whether the adapter's windows are counted in the preempted-window
    // books: a switch adapter of its own, not one standing for others.
    virtual bool preemptedWindowAccounting() const { return true; }

    int encode(QwStream& s) override;
    Element* fetch(QW_Specification spec) override;
    int do_insert(QW_Specification spec, Element* e) override;

  private:
    int ready_ = 1;
    int window_count_ = 0;
    float window_connectivity_ = 0;
    QwWindowIds window_ids_;
};

// Adapters in a hash table by pointer hash their name.
template <>
struct hashfunction<QwAdapter*> {
    uint64_t operator()(QwAdapter* a) const {
        if (!a) return 0;
        const string& n = a->adapterName();
        return hashText(n.c_str(), static_cast<size_t>(n.length()));
    }
};

// Registers the adapter record classes with the record factories, so that
// received adapters are made of their own class.
void register_adapter_factories();
