// The central manager's record of one group that owns a step it knows: the
// limits of the group's stanza (else the "default" group stanza), the
// counters they are tested against, and the group's class-group records by
// class name. Made on first use by cm::do_get_group and kept until the
// daemon ends; used under the Queues lock, without a lock of its own.
#pragma once

#include <cstdint>

#include "cm/records/OwnerLimits.h"
#include "util/BTree.h"
#include "util/BTreeManager.h"

class AuxClassRec;
class ClassRec;
class cmStep;

class GroupRec : public OwnerLimits {
  public:
    // Bit of flags: a step was held back by the group's limits.
    static constexpr uint32_t AT_MAX_QUEUED = 0x1;

    explicit GroupRec(const char* name);
    GroupRec(const GroupRec&) = delete;
    GroupRec& operator=(const GroupRec&) = delete;
    // Frees the name and the index; the class-group records are not deleted.
    virtual ~GroupRec();

    // As UserRec::readStanza, from the group stanzas.
    int readStanza();

    // The group's class-group record of the class, made on first use (no
    // owner, no limits).
    AuxClassRec* get_gclass(ClassRec* cls);

    // As UserRec::test_maxqueued, with the group's own bit.
    int test_maxqueued(int d);
    bool atMaxQueued() const { return (flags & AT_MAX_QUEUED) != 0; }
    // Releases held-back steps of the group while its limits allow.
    int check_maxqueued_group();

    // The name; the limits and counters are OwnerLimits'.
    char* name;

  private:
    BTree gclasses_tree_;

  public:
    // The group's class-group records, by class name.
    BTreePath<AuxClassRec, char> gclasses;

    static constexpr int kIndexOrder = 32;
};
