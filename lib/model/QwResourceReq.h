// A requirement of a task (or of a node) for a consumable resource: the
// resource's name and the amount wanted, one amount per multiprogramming
// entry. Callers select the entry they work with (set_mpl_id) and read it.
// The scheduler also keeps, per virtual space, what it found of the
// requirement there (a state from 0 to 3); the entry selected is the
// current space's. The states are the scheduler's own: they never travel.
// A placement's resolution of the floating resources marks the selected
// entry resolved or short, and keeps a saved copy an undo restores.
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

    // The state of space (0 for a space never set).
    int reqState(int space) const;
    // Sets the state of space (growing the states; negative space is ignored).
    void setReqState(int space, int state);
    int reqStateCount() const { return _req_state.size(); }
    // The resolution's states: not resolved, resolved (its units taken),
    // short (not enough of the resource).
    enum ReqState : int { REQ_NOT_RESOLVED = 0, REQ_RESOLVED = 1, REQ_SHORT = 2 };
    // The state of the selected entry, and setting it.
    int reqState() const { return reqState(mplId_); }
    void setReqState(int state) { setReqState(mplId_, state); }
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
    SimpleVector<int> _req_state;
    std::vector<int> savedState_;
};
