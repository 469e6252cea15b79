// Adapters that stand for several switch adapters: an adapter manager holds
// the switch adapters it manages and walks them with an AdapterFunctor. An
// aggregate adapter spreads work over its adapters; a striped adapter uses
// them together under one name. Both are switch adapters themselves.
#pragma once

#include "model/QwAdapter.h"
#include "model/QwRecordList.h"

class QwAdapterManager : public QwSwitchAdapter {
  public:
    QwAdapterManager();
    explicit QwAdapterManager(const string& name);
    ~QwAdapterManager() override;

    QW_Type sub_type() const override { return adapter_kind::MANAGER; }
    const char* type_name() const override { return "QwAdapterManager"; }
    bool isType(int kind) const override {
        return kind == adapter_kind::MANAGER || QwSwitchAdapter::isType(kind);
    }

    QwRecordList<QwSwitchAdapter>& managed() { return managed_; }
    // Its windows are those of the adapters it manages.
    bool preemptedWindowAccounting() const override { return false; }
    void addAdapter(QwSwitchAdapter* adapter) { managed_.append(adapter); }
    // Applies fn to each managed adapter in order until fn answers 0;
    // answers the number of adapters visited.
    int traverse(AdapterFunctor& fn);

    int encode(QwStream& s) override;
    int decode(QW_Specification spec, QwStream& s) override;
    Element* fetch(QW_Specification spec) override;

  private:
    QwRecordList<QwSwitchAdapter> managed_;
};

class QwAggregateAdapter : public QwAdapterManager {
  public:
    QwAggregateAdapter() = default;
    explicit QwAggregateAdapter(const string& name) : QwAdapterManager(name) {}
    QW_Type sub_type() const override { return adapter_kind::AGGREGATE; }
    const char* type_name() const override { return "QwAggregateAdapter"; }
    bool isType(int kind) const override {
        return kind == adapter_kind::AGGREGATE || QwAdapterManager::isType(kind);
    }
};

class QwStripedAdapter : public QwAdapterManager {
  public:
    QwStripedAdapter() = default;
    explicit QwStripedAdapter(const string& name) : QwAdapterManager(name) {}
    QW_Type sub_type() const override { return adapter_kind::STRIPED; }
    const char* type_name() const override { return "QwStripedAdapter"; }
    bool isType(int kind) const override {
        return kind == adapter_kind::STRIPED || QwAdapterManager::isType(kind);
    }
};
