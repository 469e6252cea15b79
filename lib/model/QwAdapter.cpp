#include "model/QwAdapter.h"

#include <mutex>

#include "base/CString.h"
#include "config/QwConfig.h"
#include "model/ModelFields.h"
#include "model/QwAdapterManager.h"
#include "stream/QwStream.h"
#include "thread/NamedLock.h"

namespace {

const char* const kConfigCountLock = "config_count_lock";
const char* const kSetConfigCount = "void QwConfig::set_config_count(int)";

void nameSpecifications() {
    static std::once_flag once;
    std::call_once(once, [] {
        Element::add_specification_name(QW_SPEC_ADAPTER_NAME, "QW_ADAPTER_NAME");
        Element::add_specification_name(QW_SPEC_ADAPTER_NETWORK_TYPE, "QW_ADAPTER_NETWORK_TYPE");
        Element::add_specification_name(QW_SPEC_ADAPTER_INTERFACE_ADDRESS,
                                        "QW_ADAPTER_INTERFACE_ADDRESS");
        Element::add_specification_name(QW_SPEC_ADAPTER_INTERFACE_NAME,
                                        "QW_ADAPTER_INTERFACE_NAME");
        Element::add_specification_name(QW_SPEC_ADAPTER_NETWORK_ID, "QW_ADAPTER_NETWORK_ID");
        Element::add_specification_name(QW_SPEC_ADAPTER_READY, "QW_ADAPTER_READY");
        Element::add_specification_name(QW_SPEC_ADAPTER_WINDOW_COUNT, "QW_ADAPTER_WINDOW_COUNT");
        Element::add_specification_name(QW_SPEC_ADAPTER_WINDOW_CONNECTIVITY,
                                        "QW_ADAPTER_WINDOW_CONNECTIVITY");
        Element::add_specification_name(QW_SPEC_ADAPTER_MANAGED, "QW_ADAPTER_MANAGED");
    });
}

}  // namespace

QwAdapter::QwAdapter() : config_count_lock_(1, 0, 0) {
    nameSpecifications();
    config_count_ = QwConfig::global_config_count.load();
}

QwAdapter::QwAdapter(const string& name, const string& networkType) : QwAdapter() {
    name_ = name;
    network_type_ = networkType;
}

QwAdapter::~QwAdapter() = default;

int QwAdapter::configCount() {
    ReadGuard g(config_count_lock_, kConfigCountLock, "int QwAdapter::configCount()");
    return config_count_;
}

void QwAdapter::set_config_count(int count) {
    WriteGuard g(config_count_lock_, kConfigCountLock, kSetConfigCount);
    config_count_ = count;
}

bool QwAdapter::isCurrent() {
    return configCount() == QwConfig::global_config_count.load();
}

void QwAdapter::markCurrent() {
    set_config_count(QwConfig::global_config_count.load());
}

void QwAdapter::markNotCurrent() {
    set_config_count(QwConfig::global_config_count.load() - 1);
}

bool QwAdapter::matchesAdapter(const QwAdapter& other) const {
    return strcmpx(name_.c_str(), other.name_.c_str()) == 0;
}

// A received adapter is one the machine has now.
int QwAdapter::routeValue(QwStream& s) {
    int ok = Context::routeValue(s);
    if (ok && s.decoding()) markCurrent();
    return ok;
}

int QwAdapter::encode(QwStream& s) {
    return route_variable(s, QW_SPEC_ADAPTER_NAME) &&
           route_variable(s, QW_SPEC_ADAPTER_NETWORK_TYPE) &&
           route_variable(s, QW_SPEC_ADAPTER_INTERFACE_ADDRESS) &&
           route_variable(s, QW_SPEC_ADAPTER_INTERFACE_NAME) &&
           route_variable(s, QW_SPEC_ADAPTER_NETWORK_ID);
}

Element* QwAdapter::fetch(QW_Specification spec) {
    switch (spec) {
        case QW_SPEC_ADAPTER_NAME:
            return Element::allocate_string(name_);
        case QW_SPEC_ADAPTER_NETWORK_TYPE:
            return Element::allocate_string(network_type_);
        case QW_SPEC_ADAPTER_INTERFACE_ADDRESS:
            return Element::allocate_string(interface_address_);
        case QW_SPEC_ADAPTER_INTERFACE_NAME:
            return Element::allocate_string(interface_name_);
        case QW_SPEC_ADAPTER_NETWORK_ID:
            return Element::allocate_int64(static_cast<int64_t>(network_id_));
        default:
            return Context::fetch(spec);
    }
}

Element* QwAdapter::fetch(const char* name) {
    if (stricmp(name, "adapter_name") == 0) return Element::allocate_string(name_);
    if (stricmp(name, "network_type") == 0) return Element::allocate_string(network_type_);
    return Context::fetch(name);
}

int QwAdapter::do_insert(QW_Specification spec, Element* e) {
    switch (spec) {
        case QW_SPEC_ADAPTER_NAME:
            return model_fields::read(e, name_);
        case QW_SPEC_ADAPTER_NETWORK_TYPE:
            return model_fields::read(e, network_type_);
        case QW_SPEC_ADAPTER_INTERFACE_ADDRESS:
            return model_fields::read(e, interface_address_);
        case QW_SPEC_ADAPTER_INTERFACE_NAME:
            return model_fields::read(e, interface_name_);
        case QW_SPEC_ADAPTER_NETWORK_ID:
            return model_fields::read(e, network_id_);
        default:
            return Context::do_insert(spec, e);
    }
}

Element* QwAdapter::key() {
    return Element::allocate_string(name_);
}

int QwAdapter::matches(Element* key) {
    return model_fields::keyIs(key, name_) ? 1 : 0;
}

QwSwitchAdapter::QwSwitchAdapter() = default;

QwSwitchAdapter::QwSwitchAdapter(const string& name, uint64_t networkId, int windows)
    : QwAdapter(name, "switch") {
    setNetworkId(networkId);
    window_count_ = windows;
}

QwSwitchAdapter::~QwSwitchAdapter() = default;

int QwSwitchAdapter::freeWindows() const {
    const int64_t left = static_cast<int64_t>(window_count_) - window_ids_.inUse();
    return left > 0 ? static_cast<int>(left) : 0;
}

bool QwSwitchAdapter::acceptsWindows(int64_t need, bool preempted) {
    int64_t available = freeWindows();
    if (preempted || window_ids_.considerFlag()) available += window_ids_.freePreemptedCount();
    return need <= available;
}

int QwSwitchAdapter::encode(QwStream& s) {
    return QwAdapter::encode(s) && route_variable(s, QW_SPEC_ADAPTER_READY) &&
           route_variable(s, QW_SPEC_ADAPTER_WINDOW_COUNT) &&
           route_variable(s, QW_SPEC_ADAPTER_WINDOW_CONNECTIVITY);
}

Element* QwSwitchAdapter::fetch(QW_Specification spec) {
    switch (spec) {
        case QW_SPEC_ADAPTER_READY:
            return Element::allocate_int(ready_);
        case QW_SPEC_ADAPTER_WINDOW_COUNT:
            return Element::allocate_int(window_count_);
        case QW_SPEC_ADAPTER_WINDOW_CONNECTIVITY:
            return Element::allocate_float(window_connectivity_);
        default:
            return QwAdapter::fetch(spec);
    }
}

int QwSwitchAdapter::do_insert(QW_Specification spec, Element* e) {
    switch (spec) {
        case QW_SPEC_ADAPTER_READY:
            return model_fields::read(e, ready_);
        case QW_SPEC_ADAPTER_WINDOW_COUNT:
            return model_fields::read(e, window_count_);
        case QW_SPEC_ADAPTER_WINDOW_CONNECTIVITY:
            return model_fields::read(e, window_connectivity_);
        default:
            return QwAdapter::do_insert(spec, e);
    }
}

namespace {

template <class T>
Context* make() {
    return new T;
}

}  // namespace

void register_adapter_factories() {
    ContextFactory::add_context_allocator(adapter_kind::ADAPTER, make<QwAdapter>);
    ContextFactory::add_context_allocator(adapter_kind::SWITCH, make<QwSwitchAdapter>);
    ContextFactory::add_context_allocator(adapter_kind::MANAGER, make<QwAdapterManager>);
    ContextFactory::add_context_allocator(adapter_kind::AGGREGATE, make<QwAggregateAdapter>);
    ContextFactory::add_context_allocator(adapter_kind::STRIPED, make<QwStripedAdapter>);
}
