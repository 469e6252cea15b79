// A requirement of a task (or of a node) for a consumable resource: the
// resource's name and the amount wanted, one amount per multiprogramming
// entry. Callers select the entry they work with (set_mpl_id) and read it.
#pragma once

#include <cstdint>
#include <vector>

#include "base/String.h"
#include "model/ModelRoute.h"
#include "util/Context.h"
#include "util/SimpleVector.h"

class QwResourceReq : public Context {
  public:
    QwResourceReq();
    QwResourceReq(const string& name, int64_t amount);
    ~QwResourceReq() override;
    // A new requirement (no reference) of the same name and amounts.
    QwResourceReq* clone() const;

    QW_Type sub_type() const override;
    const char* type_name() const override { return "QwResourceReq"; }

    const string& name() const { return name_; }
    void setName(const string& name) { name_ = name; }

    // Selects the multiprogramming entry that amount() reads; an id outside
    // the entries selects nothing (amount() answers 0).
    void set_mpl_id(int id) { mplId_ = id; }
    int mpl_id() const { return mplId_; }
    int mplCount() const { return amounts_.size(); }
    // The amount of the selected entry.
    int64_t amount() const;
    int64_t amount(int mpl) const;
    // Sets the amount of entry mpl (growing the entries; negative mpl is ignored).
    void setAmount(int mpl, int64_t value);

    // The resolution state, one entry per multiprogramming entry (scratch
    // of the central manager, never encoded): whether the requirement is
    // resolved in the resolution in progress, and the state it had before
    // that resolution began (the saved state), which an undo restores.
    enum ReqState : int { REQ_SHORT = -1, REQ_NOT_RESOLVED = 0, REQ_RESOLVED = 1 };
    // The state of the selected entry (REQ_NOT_RESOLVED outside the entries).
    int reqState() const;
    void setReqState(int state);
    // Every entry's state back to REQ_NOT_RESOLVED, and the selected entry's
    // copied into its saved state.
    void resetReqState();
    // The selected entry's state from its saved state.
    void restoreReqState();
    int savedReqState() const;

    int routeValue(QwStream& s) override { return model_route::checkedRouteValue(*this, s); }
    int encode(QwStream& s) override;
    Element* fetch(QW_Specification spec) override;
    int do_insert(QW_Specification spec, Element* e) override;
    int verify_content() override;

  private:
    string name_;
    SimpleVector<int64_t> amounts_;
    int mplId_ = 0;
    std::vector<int> reqState_;
    std::vector<int> savedState_;
};
