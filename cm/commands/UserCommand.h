// The base of the central manager's handlers of user commands about job
// steps (hold, priority, cancel, favor, preempt, move, start): the name
// lists a request carries, the selection of steps by host, job, step and
// user lists, the step visitor through which each handler accepts and
// changes steps, and what every handler shares (decoding the request's
// record, the requester, the reply, the requeue of a changed step).
//
// One object per request: the command table's driver makes it, runs
// do_command once on a listener thread holding the thread-control lock, and
// releases it. The requester is the connection's verified user
// (QwUserCommand); every owner and administrator decision rests on it.
//
// Locks: the selection runs before the Queues lock is taken, under the
// index locks only ("global_steppath", a job's step-list lock); the action
// pass takes the Queues lock (write), then, where the handler says so, the
// job-start collection's lock, then the step's write lock.
#pragma once

#include <vector>

#include <memory>

#include "api/QwUserCommand.h"
#include "base/String.h"
#include "cm/records/ScanSteps.h"
#include "util/Element.h"
#include "util/Vector.h"

class CmdParms;
class CommandServices;
class cmMachine;
class cmStep;

class UserCommand : public QwUserCommand, public ScanSteps {
  public:
    UserCommand(QwStream* stream, Machine* machine);
    ~UserCommand() override;

    // Append the steps one list selects to the vector, each with a
    // reference (for the action pass, which releases them).
    void scan_hostlist(Vector<cmStep*>* steps);
    void scan_cmdjoblist(Vector<cmStep*>* steps);
    void scan_cmdsteplist(Vector<cmStep*>* steps);
    void scan_userlist(Vector<cmStep*>* steps);
    // Releases the reference of every entry; the vector is left as it is.
    void release_refs(Vector<cmStep*>* steps);

    // The selection of hold and cancel: the user list (host-filtered when
    // hosts are named too), else the host list alone, else the job and step
    // lists (host-filtered when hosts are named). False when no list names
    // anything: the request is of no known type.
    bool select_by_lists(Vector<cmStep*>* steps);
    // A step named twice (in the job list and the step list, or by a user
    // named twice) is kept once, at its first place; the extra references
    // are released.
    static void drop_duplicates(Vector<cmStep*>* steps);

    // The host filter of check_step: true when the filter is off or the
    // step's job was submitted from a host of hostList (byte for byte).
    bool passes_host_filter(cmStep* step);

    Vector<string> userList{0, 5};
    Vector<string> hostList{0, 5};
    Vector<string> stepList{0, 5};
    Vector<string> jobList{0, 5};
    int commandType = 0;
    int commandValue = 0;
    int stepFound = 0;
    int hostFilter = 0;

    // What a selection met, for the answer of a request that changes
    // nothing: a step past the host filter, and one the requester may not
    // change. Set by the step checks, never cleared by the scans.
    int anyStepFound = 0;
    int anyStepRefused = 0;

    // The answers of a request whose selection changes no step (besides
    // each handler's own -1): no step matches, the requester may change
    // none of those that match, none of them is in a state the request
    // can change.
    static constexpr int NO_SUCH_STEP = -2;
    static constexpr int NOT_PERMITTED = -3;
    static constexpr int NOTHING_TO_CHANGE = -4;
    // The answer for a selection of selected steps: 0 when there is one,
    // else refusedCode when a step met was refused, NOTHING_TO_CHANGE when
    // steps were met, NO_SUCH_STEP when none was.
    int selectionAnswer(int selected, int refusedCode) const;

  protected:
    struct ParmsRelease {
        void operator()(Element* e) const { Element::discard(e); }
    };
    template <class P>
    using Parms = std::unique_ptr<P, ParmsRelease>;

    // Reads the request's record, which must be a P; null (logged) when it
    // does not read or is of another class.
    template <class P>
    Parms<P> decodeParms() {
        return Parms<P>(dynamic_cast<P*>(decodeRecord(P().sub_type())));
    }
    Element* decodeRecord(int subType);

    // The receipt lines of the common sequence: the handler's line at mask,
    // then the banner "@@@ " and the transaction's name.
    void logReceipt(uint64_t mask, const char* line, const char* banner);
    // The record read, the requester set from the connection: false (the
    // handler's error line logged) when either fails; the request then ends
    // without a reply.
    bool accept(CmdParms* parms, const char* errorLine);
    // Copies the four lists of a selecting record.
    template <class P>
    void copyLists(P& parms) {
        userList = parms.users();
        hostList = parms.hosts();
        stepList = parms.steps();
        jobList = parms.jobs();
    }

    // Writes the reply (one int and the end of the record); answers the
    // send result.
    int reply(int value);

    // Takes the Queues lock (write) and gives it back, with the traces of
    // the common sequence under the handler's label.
    void lockQueues(const char* label);
    void unlockQueues(const char* label);
    // After the reply: with answer 0 the selected steps (coscheduled sets
    // whole) go through process_step_list under the Queues lock and true is
    // answered; else their references are given back and false answered.
    bool processSelection(Vector<cmStep*>* steps, int answer, const char* label);

    // Moves a step whose ordering fields change out of its queues and its
    // class records, runs change, files it again and marks work pending.
    // The caller holds the Queues lock and the step's write lock.
    template <class F>
    void requeue(cmStep* step, F change) {
        leaveQueues(step);
        change();
        enterQueues(step);
    }
    void leaveQueues(cmStep* step);
    void enterQueues(cmStep* step);

  public:
    // A step whose holds were cleared (and that is out of the state queues):
    // when it is now on no hold and Idle, it leaves its class records'
    // not-queued queues and counts anew (add_to_user); with recalculate its
    // system priority is evaluated first. The caller holds the Queues lock
    // and the step's write lock and files the step again.
    static void countAgainWhenFree(cmStep* step, bool recalculate);

  protected:
    // Every step of the global step index, each with a reference: the index
    // is held only for the walk, the references keep the steps alive while
    // their checks take the steps' locks.
    static std::vector<cmStep*> allSteps(const char* label);
    // Brackets a queue change with the queue dump of category 0x4000000.
    void showQueues(cmStep* step, const char* heading);

    // The daemon's services.
    static CommandServices& services();
    // Marks work for the dispatch thread.
    static void setPendingWork();
    // Whether the step is completed or removed (6, 8, 10, 12, 13).
    static bool completedOrRemoved(cmStep* step);
};
