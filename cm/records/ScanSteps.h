// A visitor over the central manager's steps: check_step decides whether a
// step is selected, process_step acts on a selected one. The scans of the
// queues (cm::scan_steps, ClassRec::scan) hand each step to update_step_list,
// which keeps the selected ones, each with a reference, in a list; the
// widening passes make the steps that must move together (the steps of a
// recurring job, a coscheduled set) be selected together or not at all; the
// action pass runs process_step over the list. The priority rebalance and
// the user commands derive from it.
//
// No routine takes a lock of its own: the scans hold the queue lock,
// check_step and process_step take the step's lock themselves, and callers
// take the queue lock around an action pass that moves steps.
#pragma once

#include "util/Vector.h"

class Context;
class cmStep;

class ScanSteps {
  public:
    virtual ~ScanSteps() = default;
    // Non-zero when the step is selected; every step by default.
    virtual int check_step(cmStep* step);
    // The action on a selected step; nothing by default.
    virtual void process_step(cmStep* step);

    // Asks command's check about step; when it accepts, takes a reference
    // on the step (no label) and appends it to steps. Answers the check's
    // result. All three must be given: anything else is a program error.
    static int update_step_list(cmStep* step, Vector<cmStep*>* steps, ScanSteps* command);
    // The same with the argument types of the index scan callbacks: the
    // record, the list (a Vector<cmStep*>) and the scan object.
    static int update_context_list(Context* record, void* steps, void* command);
    static int update_list(cmStep* step, void* steps, void* command);

    // For each entry in order (the size read anew each time): process_step
    // when check_step still selects it and it is not Terminated; in every
    // case the entry's reference is released. The entries stay; the caller
    // empties the list.
    void process_step_list(Vector<cmStep*>* steps);

    // Widening: a listed step of a recurring job (its recurring mark set)
    // brings every step of its job, in the job's order, at the place of the
    // first one listed, when check_step answers exactly 1 for each of them;
    // otherwise none of the job's steps stays. Steps of other jobs keep
    // their places. The list's references are replaced by new ones.
    void check_for_recurring_steps(Vector<cmStep*>* steps);
    // The same for the coscheduled steps of a job (step-variables flag 0x20).
    void check_for_coschedule_steps(Vector<cmStep*>* steps);
};
