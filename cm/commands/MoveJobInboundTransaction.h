// MoveJob (143), for administrators: an idle job moves to another cluster.
// Every step of the job must be free to move; they get the move hold (which
// keeps them from being dispatched until the schedd performs the move or a
// release of type 3 clears it) and the job's schedd gets the MoveJob order
// with the request's record. Answers 0, -1 (not an administrator, or the job
// is interactive or a scale-across job of a main cluster), -2 (no such job)
// or -32 (a step is not idle, or the job is being moved already).
//
// A request relayed from another cluster names that cluster; a refusal of
// the move check is also sent back to it, only ever to the central manager
// that the configuration's stanza of that cluster names.
#pragma once

#include <memory>

#include "base/String.h"
#include "cm/commands/UserCommand.h"
#include "trans/OutboundTransAction.h"

class QwMoveJobParms;
class cmMachine;

class MoveJobInboundTransaction : public UserCommand {
  public:
    using UserCommand::UserCommand;
    // Releases the selection, then hands the work left to the dispatch thread.
    ~MoveJobInboundTransaction() override;

    void do_command() override;
    int check_step(cmStep* step) override;
    // The move check and the marking, under the Queues lock: 0, or the
    // check's result with nothing changed.
    int process_step_list(Vector<cmStep*>* steps, QwMoveJobParms* parms);

    // The answer to a move to a cluster the configuration does not name.
    static constexpr int UNKNOWN_CLUSTER = -33;

  private:
    Vector<cmStep*> steps_{0, 5};
};

// The MoveJob order to the job's schedd: the request's record (3 and 2 in
// the route word's variants), answered by one int whose value is not
// judged. Sent at most four times while the schedd is up; when it is given
// up the steps lose the move hold again.
class MoveJobOutboundTransaction : public OutboundTransAction {
  public:
    // Copies the record; holds a reference on each step.
    MoveJobOutboundTransaction(QwMoveJobParms* parms, cmMachine* schedd,
                               Vector<cmStep*>* steps);
    ~MoveJobOutboundTransaction() override;

    void do_command() override;
    int reInit(int failures) override;
    void givenUp(int failures) override;

    static constexpr int retryLimit = 3;

  private:
    void giveUp();

    QwMoveJobParms* parms_;
    cmMachine* schedd_;
    int retryCount_ = 0;
    bool undone_ = false;
    Vector<cmStep*> steps_{0, 5};
};

// The outcome of a relayed request for the central manager of the cluster it
// came from: MoveJob (143) with the variants 2 and 1, carrying the request's
// number, the result and the message. Queued only on a central manager that
// the cluster's stanza names; answered by one int (not judged).
class CmdReturnDataOutboundTransaction : public OutboundTransAction {
  public:
    CmdReturnDataOutboundTransaction(int command, int result, const string& message);
    void do_command() override;

    // Queues the outcome for the central manager of cluster: false (logged)
    // when the configuration has no such cluster or it names no central
    // manager.
    static bool sendTo(const string& cluster, int command, int result, const string& message);

  private:
    int command_;
    int result_;
    string message_;
};
