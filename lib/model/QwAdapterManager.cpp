/*
 * Extends a switch adapter with a list of other switch adapters, which it walks in order and
 * routes as one extra field after the base adapter's own. That field's specification is handled
 * here in decode and fetch; the others pass to QwSwitchAdapter.
 */
#include "model/QwAdapterManager.h"

#include "stream/QwStream.h"

QwAdapterManager::QwAdapterManager() = default;

QwAdapterManager::QwAdapterManager(const string& name) {
    setAdapterName(name);
    setNetworkType("aggregate");
}

QwAdapterManager::~QwAdapterManager() = default;

int QwAdapterManager::traverse(AdapterFunctor& fn) {
    int visited = 0;
    for (QwSwitchAdapter* a : managed_.records()) {
        // Counted before fn runs, so the adapter that stops the walk is included: a stop at the
        // second of five answers 2.
        ++visited;
        if (!fn(a)) break;
    }
    return visited;
}

int QwAdapterManager::encode(QwStream& s) {
    return QwSwitchAdapter::encode(s) && route_variable(s, QW_SPEC_ADAPTER_MANAGED);
}

// The managed adapters arrive whole: what is not in the list is gone.
int QwAdapterManager::decode(QW_Specification spec, QwStream& s) {
    if (spec != QW_SPEC_ADAPTER_MANAGED) return QwSwitchAdapter::decode(spec, s);
    managed_.clear();
    Element* target = &managed_;
    return Element::route_decode(s, target);
}

Element* QwAdapterManager::fetch(QW_Specification spec) {
    if (spec == QW_SPEC_ADAPTER_MANAGED) return &managed_;  // a record: routing gives nothing back
    return QwSwitchAdapter::fetch(spec);
}
