// The state of one machine in one step, as the step's machine status list
// holds it: the state, the messages about it, and the resource usage of the
// step's starter and of the step there (eighteen 64-bit values each, in the
// order of the operating system's usage report).
#pragma once

#include <cstdint>

#include "base/String.h"
#include "model/ModelRoute.h"
#include "util/Context.h"
#include "util/Vector.h"

class Status : public model_route::CheckedRecord {
  public:
    static constexpr int RUSAGE_FIELDS = 18;

    // The machine's state in the step; the names are stateName's.
    enum state_code : int {
        IDLE = 0,
        PENDING = 1,
        STARTING = 2,
        RUNNING = 3,
        COMPLETED = 4,
        REJECTED = 5,
        REMOVED = 6,
        VACATED = 7,
        PREEMPTED = 8,
    };

    Status();
    ~Status() override;

    QW_Type sub_type() const override;
    const char* type_name() const override { return "Status"; }

    int state() const { return state_; }
    void setState(int s) { state_ = s; }
    // "IDLE", "PENDING", ...; "UNKNOWN" for a state of no name.
    const char* stateName() const;
    Vector<string>& messages() { return messages_; }
    int64_t* starterRusage() { return starter_; }
    int64_t* stepRusage() { return step_; }

    int encode(QwStream& s) override;
    Element* fetch(QW_Specification spec) override;
    Element* fetch(const char* name) override { return Context::fetch(name); }
    int do_insert(QW_Specification spec, Element* e) override;
    // The compact form: state, the number of messages and each, then the
    // starter's and the step's usage.
    int routeFastPath(QwStream& s) override;

  private:
    int state_ = IDLE;
    Vector<string> messages_;
    int64_t starter_[RUSAGE_FIELDS] = {};
    int64_t step_[RUSAGE_FIELDS] = {};
};
