// What the central manager's records share across the daemon: the indexes of
// steps, jobs and classes, the lists of users and groups, the Queues lock
// that guards those lists (and the step queues above them), the daemon's
// start time that steps count their stamps from, the job-key pool and the
// fair-share table. One part of the cm object (cm/daemon/cm.h), which
// installs it; the records reach it as RecordState::installed().
//
// Lock order: the Queues lock before "jobpath" and "classpath"; an index's
// lock before the reference lock of a record in it. The lists of users and
// groups have no lock of their own: the Queues lock guards them.
#pragma once

#include <cstdint>
#include <ctime>

#include "base/String.h"
#include "cm/records/Installed.h"
#include "cm/records/JobKeys.h"
#include "cm/records/RecordOrders.h"
#include "thread/Semaphore.h"
#include "util/BTree.h"
#include "util/BTreeManager.h"

class ClassRec;
class GroupRec;
class UserRec;
class cmFairShareHashtable;
class cmJob;
class cmMachine;
class cmStep;

class RecordState : public Installed<RecordState> {
  public:
    RecordState();
    ~RecordState();
    RecordState(const RecordState&) = delete;
    RecordState& operator=(const RecordState&) = delete;

    // The records' factories (every step, job and machine record the core
    // library makes or decodes is the central manager's).
    static cmStep* allocStep();
    static cmJob* allocJob();
    static cmMachine* alloccmMachine();

    // The user's (group's) record, made on first use and kept until the
    // daemon ends; null for no name. The caller holds the Queues lock.
    static UserRec* do_get_user(char* name);
    static GroupRec* do_get_group(char* name);

    // The Queues lock ("Update Queues lock"), traced at category 0x20.
    void lockQueues(const char* label);
    void unlockQueues(const char* label);

    uint32_t createJobKey();
    void recordJobKey(cmStep* step, uint32_t key);
    void returnJobKey(cmStep* step, uint32_t key);

    // Microseconds since the installed daemon started: the steps' rescan
    // stamps.
    static int64_t microsSinceStart();

    time_t start_time = 0;  // seconds, when the daemon was made
    BTreeManager<cmStep, string> global_steppath{step_id_compare, "global_steppath"};
    BTreeManager<cmJob, string> jobpath{job_id_compare, "jobpath"};
    BTreeManager<ClassRec, char> classpath{class_name_compare, "classpath"};
    Semaphore queues_lock;  // "Update Queues lock"; lockQueues/unlockQueues trace it
    JobKeys job_keys;
    // "globalCMFairShareHashtable", made and deleted with this object.
    cmFairShareHashtable* fair_share_table = nullptr;

    // ---- static lists, built before main runs
    static BTree UserList;
    static BTree GroupList;
    static BTreePath<UserRec, char> userpath;
    static BTreePath<GroupRec, char> grouppath;
    // The steps of all users from their records' binding to their end (the
    // sum of the user records' held_steps); under the Queues lock.
    static int held_steps;
};
