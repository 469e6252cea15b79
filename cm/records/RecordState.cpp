// The records' shared state: the static lists, the Queues lock and the job
// keys. The factories and the user and group lookups are defined with their
// records (cmStep.cpp, cmJob.cpp, cmMachine.cpp, UserRec.cpp, GroupRec.cpp).
#include "cm/records/RecordState.h"

#include "cm/records/FairShareTable.h"
#include "log/Log.h"
#include "thread/Clock.h"

// The static lists; each tree is defined before the path that walks it.
BTree RecordState::UserList(64, user_name_compare);
BTree RecordState::GroupList(64, group_name_compare);
BTreePath<UserRec, char> RecordState::userpath(&RecordState::UserList);
int RecordState::held_steps = 0;
BTreePath<GroupRec, char> RecordState::grouppath(&RecordState::GroupList);

RecordState::RecordState()
    : start_time(static_cast<time_t>(Clock::now())),
      fair_share_table(new cmFairShareHashtable("globalCMFairShareHashtable")) {}

RecordState::~RecordState() {
    delete fair_share_table;
    fair_share_table = nullptr;
}

void RecordState::lockQueues(const char* label) {
    dprintfx(dbg::LOCKING, " LOCK: Update Queues lock requested for %s\n", label);
    queues_lock.p();
    dprintfx(dbg::LOCKING, " LOCK: Update Queues lock was acquired for %s\n", label);
}

void RecordState::unlockQueues(const char* label) {
    queues_lock.v();
    dprintfx(dbg::LOCKING, " LOCK: Queues lock was released for %s\n", label);
}

uint32_t RecordState::createJobKey() {
    return job_keys.createJobKey();
}

void RecordState::recordJobKey(cmStep* step, uint32_t key) {
    job_keys.recordJobKey(step, key);
}

void RecordState::returnJobKey(cmStep* step, uint32_t key) {
    job_keys.returnJobKey(step, key);
}

int64_t RecordState::microsSinceStart() {
    const int64_t start = static_cast<int64_t>(the().start_time);
    const int64_t ms = Clock::nowMillis();
    return (ms / 1000 - start) * 1000000 + (ms % 1000) * 1000;
}
