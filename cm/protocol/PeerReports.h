// The reports of schedds and startds that change neither a step's state nor
// a machine record (byte forms: docs/wire.md, "Fair-share data, step limits
// and checkpoint updates"):
//   sendFairShareData (153, schedd)  its fair-share table, merged into the
//                                    central manager's; answered with the
//                                    fair-share interval (0: fair share is
//                                    off, -1: the table did not arrive)
//   StepLimitCmd (90, startd)        a step passed a wall-clock limit;
//                                    answered 1 when the step is known and
//                                    runs somewhere, else 0; the startd of
//                                    the step's first machine then gets the
//                                    step-limit order back
//   CkptUpdate (93, schedd)          a checkpoint of a step began or ended;
//                                    the step's wall-clock limits wait for it
// Each runs holding the global thread-control lock. CkptUpdate takes the
// Queues lock, then the step's write lock; the fair-share data takes the
// central manager's table lock inside its merge.
#pragma once

#include "base/String.h"
#include "model/CkptUpdateData.h"
#include "model/CkptUpdateInboundTransaction.h"
#include "trans/InboundTransAction.h"

class FairShareHashtable;
class Step;

class SendFairShareDataInboundTransaction : public InboundTransAction {
  public:
    using InboundTransAction::InboundTransAction;
    // Destroys the received table.
    ~SendFairShareDataInboundTransaction() override;
    void do_command() override;

  private:
    string sender_;
    FairShareHashtable* table_ = nullptr;  // owned
};

class StepLimitInboundTransaction : public InboundTransAction {
  public:
    static constexpr int HARD_WALL_CLOCK = 2;

    using InboundTransAction::InboundTransAction;
    void do_command() override;

  private:
    string stepId_;
    int limitType_ = 0;
    string limitName_;
};

// The central manager's checkpoint update: a starting checkpoint takes the
// step out of the wall-clock limit queues, an ending one moves the step's
// expected end and soft-limit end later by the checkpoint's duration and
// files it in them again.
class CmCkptUpdateData : public CkptUpdateData {
  public:
    int processCkptStart(Step* step) override;
    int processCkptEnd(Step* step) override;
};

class CmCkptUpdateInboundTransaction : public CkptUpdateInboundTransaction {
  public:
    using CkptUpdateInboundTransaction::CkptUpdateInboundTransaction;
    // The banner; the sending schedd is marked heard from (and up) unless
    // it is fenced.
    void log_trans_start() override;
    void do_command() override;
};
