// The admission of new jobs (Admission.cpp): the reading of the jobs a
// schedd sends, and their filing on the dispatch thread. It works on the
// daemon's parts (RecordState, QueueState, PendingWork, DispatchState) and
// hands scale-across its share through ProtocolServices.
#pragma once

#include "base/String.h"
#include "trans/AllCommands.h"
#include "util/UiList.h"
#include "util/Vector.h"

class QwStream;
class cmJob;
class cmStep;

class Admission {
  public:
    // Reads the jobs of a JobNew (7), RecurringJobArrived (171) or send-all
    // answer (25, 181) up to the end marker; 1 when the end marker was read.
    // schedd is the machine that sends them (the verified sender, or the
    // schedd the send-all order went to): a job of another schedd fails the
    // read, as a job of a schedd the configuration does not list does.
    static int receive_steps(QwStream& stream, Vector<cmJob*>* jobs, AllCommands transaction,
                             const string& schedd);
    // Admits received jobs; the caller holds "new_jobs_list" and the Queues lock.
    static void process_received_steps(Vector<cmJob*>* jobs);
    // Refuses at once the new steps the scheduler cannot run; the steps of
    // immediate classes join immediate_steps_list.
    static void check_new_steps(UiList<string>* ids);
    // Files a new step in its schedd's index and the queues of its state.
    static void add_step_queue(cmStep* step);
    // Brings a known step in line with the copy its schedd sent again.
    static void update_step_queue(cmStep* known, cmStep* received);
};
