// One class entry of a machine's run policy, as the startd reports it: the
// class name, the most starters the class may use on the machine, its state
// bits and the starters it uses now.
//
// State bits: DRAINED (0x2) and DRAINING (0x4) make the class's maximum 0 on
// the machine; those two and FLUSHING (0x8) count starters in use above the
// maximum as draining.
//
// Travels as a record of sub-type 191 (docs/wire.md, "Machines").
#pragma once

#include "base/String.h"
#include "model/NamedRecord.h"

constexpr QW_Type QW_RUNCLASS = 191;

constexpr QW_Specification QW_SPEC_RUNCLASS_NAME = 25221;
constexpr QW_Specification QW_SPEC_RUNCLASS_MAX = 25222;
constexpr QW_Specification QW_SPEC_RUNCLASS_STATE = 25223;
constexpr QW_Specification QW_SPEC_RUNCLASS_INUSE = 25224;

class QwRunclass : public NamedRecord {
  public:
    enum State : int {
        DRAINED = 0x2,
        DRAINING = 0x4,
        FLUSHING = 0x8,
    };

    QwRunclass();
    QwRunclass(const string& name, int max, int state = 0, int inuse = 0);
    ~QwRunclass() override;

    QW_Type sub_type() const override { return QW_RUNCLASS; }
    const char* type_name() const override { return "QwRunclass"; }

    const string& name() const { return name_; }
    int max() const { return max_; }
    int state() const { return state_; }
    int inuse() const { return inuse_; }
    void set_name(const string& name) { name_ = name; }
    void set_max(int max) { max_ = max; }
    void set_state(int state) { state_ = state; }
    void set_inuse(int inuse) { inuse_ = inuse; }

    // The class may not start anything here (its maximum counts as 0).
    bool closed() const { return (state_ & (DRAINED | DRAINING)) != 0; }
    // Starters in use above the maximum are draining.
    bool draining() const { return (state_ & (DRAINED | DRAINING | FLUSHING)) != 0; }

    int encode(QwStream& s) override;
    Element* fetch(QW_Specification spec) override;
    int do_insert(QW_Specification spec, Element* e) override;

  private:
    int max_ = 0;
    int state_ = 0;
    int inuse_ = 0;
};
