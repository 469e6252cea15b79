// The orders about one step that the step record itself queues to the
// step's schedd: JobTerminate (133) when a step is removed or vacated and
// JobEligible (235) when it becomes eligible. Their base, the outbound step
// order, holds a reference on the step and tells the step when it is queued
// and done with, so that a terminated step can purge what is still in flight.
#pragma once

#include "base/String.h"
#include "trans/AllCommands.h"
#include "trans/OutboundTransAction.h"

class cmStep;
class MachineQueue;

class OutboundStepTransAction : public OutboundTransAction {
  public:
    // Takes a reference on the step (no label) when there is one.
    OutboundStepTransAction(AllCommands number, SocketType type, cmStep* step);
    // Releases it.
    ~OutboundStepTransAction() override;

    // The base's answer, then the step lists the order (its answer).
    int enqueued(MachineQueue* queue) override;
    // The step drops the order first, then the base.
    void dequeued() override;
    // Sent again after up to four failed attempts; the orders that know
    // their schedd's state decide better later.
    int reInit(int failures) override;
    // The step: a step's orders reach its schedd in the order they were
    // queued, other steps' orders need not wait for them.
    const void* deliveryKey() const override;

    cmStep* step() const { return step_; }

  protected:
    cmStep* step_;
};

// Transaction 133: the step id, the requesting user, the type (0 remove,
// 1 vacate, 2 vacate and user hold, 3 vacate and system hold), an end of
// record. The acknowledgement must be 1, else the order is sent again.
class JobTerminateCommand : public OutboundStepTransAction {
  public:
    JobTerminateCommand(cmStep* step, const string& user, int type);
    void do_command() override;
    // It reads only the step's id, which never changes, and under the
    // step's lock: it goes without waiting for control (for a cycle).
    void set_thread_control() override {}
    const string& user() const { return user_; }
    int type() const { return type_; }

  private:
    string user_;
    int type_;
};

// Transaction 235: the step id, the step's eligible time (32 bits), an end
// of record; nothing is read back. It is a notice: it yields to the step's
// and the other steps' orders. While it waits unsent it holds the step's eligible mark, so that
// the step queues no other (cmStep::eligible); it gives the mark up as it
// goes, and when it is to be sent again it takes it back, unless a newer
// one holds it: then this one is dropped, the newer tells the newer time.
class JobEligibleCommand : public OutboundStepTransAction {
  public:
    // Queued by cmStep::eligible, which took the step's mark for it.
    explicit JobEligibleCommand(cmStep* step);
    void do_command() override;
    bool isNotice() const override { return true; }
    int reInit(int failures) override;
    void dequeued() override;

  private:
    bool holdsMark_ = true;
};

