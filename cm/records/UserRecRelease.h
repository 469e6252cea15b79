// The release walk shared by UserRec::check_maxqueued_user and
// GroupRec::check_maxqueued_group: over the record's class records in class
// order, the first held-back step of each that the record itself, the other
// record (the step's group, or its user) and the step's class-user record
// all let in; of those the one the dispatch order puts first is released;
// then again, until none is found or the record is full.
#pragma once

#include <unordered_set>

#include "cm/records/ClassRec.h"
#include "cm/records/RecordOrders.h"
#include "cm/records/cmStep.h"
#include "log/Log.h"

template <class Self, class OtherFn, class ClassUserFn>
void release_held_steps(Self& self, BTreePath<AuxClassRec, char>& records, OtherFn other,
                        ClassUserFn classUser) {
    // A step handed on once is not chosen again in this pass, even when the
    // queues did not take it: the pass always ends.
    std::unordered_set<cmStep*> handled;
    for (;;) {
        if (!self.test_maxqueued(0)) return;
        cmStep* kept = nullptr;
        BT_Path::NodePath rp(0, 5);
        for (AuxClassRec* rec = records.locate_first(rp); rec; rec = records.locate_next(rp)) {
            BT_Path::NodePath sp(0, 5);
            ClassStepQueue& q = rec->not_queued_queue;
            for (cmStep* s = q.locate_first(sp); s; s = q.locate_next(sp)) {
                if (!s->hasFlag(Step::NOT_QUEUED_BITS) || handled.count(s)) continue;
                int d = s->hasFlag(Step::HAS_DEPENDENCY) ? 1 : 0;
                if (!self.test_maxqueued(d)) continue;
                auto* o = other(s);
                if (o && !o->test_maxqueued(d)) continue;
                AuxClassRec* cu = classUser(rec, s);
                if (cu && !cu->test_maxqueued(d)) continue;
                dprintfx(0x4000000, "\tFound max queued step %s\n", s->id().c_str());
                if (!kept || step_prio_compare(kept, s) > 0) kept = s;
                break;
            }
        }
        if (!kept) return;
        handled.insert(kept);
        release_held_step(kept);
    }
}
