// The central manager's record of one user that owns a step it knows: the
// limits of the user's stanza (else the "default" user stanza), the counters
// they are tested against, and the user's class-user records by class name.
// Made on first use by cm::do_get_user and kept until the daemon ends; used
// under the Queues lock, without a lock of its own.
#pragma once

#include <cstdint>

#include "cm/records/OwnerLimits.h"
#include "util/BTree.h"
#include "util/BTreeManager.h"

class AuxClassRec;
class ClassRec;
class ConfigStanza;
class cmStep;

class UserRec : public OwnerLimits {
  public:
    // Bits of flags.
    static constexpr uint32_t FAVORED = 0x1;        // the favor-user command's mark
    static constexpr uint32_t AT_MAX_QUEUED = 0x2;  // a step was held back by the limits

    explicit UserRec(const char* name);
    UserRec(const UserRec&) = delete;
    UserRec& operator=(const UserRec&) = delete;
    // Frees the name and the index; the class-user records are not deleted.
    virtual ~UserRec();

    // The values of the user's stanza, else the "default" one; 0 when there
    // is no stanza at all (no configuration): the values stay as they were.
    int readStanza();

    // The user's class-user record of the class, made (and read from the
    // class stanza) on first use.
    AuxClassRec* get_uclass(ClassRec* cls);

    // Logs the user's state, then answers 1 when one more step fits the
    // limits; when full sets AT_MAX_QUEUED and answers 0.
    int test_maxqueued(int d);
    bool atMaxQueued() const { return (flags & AT_MAX_QUEUED) != 0; }
    // Releases held-back steps of the user while its limits allow, best
    // first by the dispatch order. The result is not used.
    int check_maxqueued_user();

    // The name; the limits and counters are OwnerLimits'.
    char* name;
    // The user's steps that have not ended (MAX_QUEUED_STEPS_PER_USER); under
    // the Queues lock.
    int held_steps = 0;

  private:
    BTree uclasses_tree_;

  public:
    // The user's class-user records, by class name.
    BTreePath<AuxClassRec, char> uclasses;

    static constexpr int kIndexOrder = 32;
};
