// User, group, class-user and class-group records: stanza values and their
// fallbacks, a missing configuration reported and survived, the queued and
// idle limit tests, the counters, and the walks that let held-back steps
// into the system queues.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cm/queues/Queues.h"
#include "cm/records/ClassRec.h"
#include "cm/records/GroupRec.h"
#include "cm/records/UserRec.h"
#include "cm/support/ClassRecFixture.h"
#include "log/Log.h"
#include "model/FairShare.h"

namespace {

using cutest::AdmitRecorder;
using cutest::LogCapture;
using cutest::RecordsTest;

// Records are made by name from a small configuration, and their limits and counters are then set
// by hand to place each record just below, at or above a limit. Held-back steps carry one or more
// of these bits and wait in the not-queued queues of their class-user and class-group records. A
// check_maxqueued walk on a class-user, user or group record offers such steps to the system
// queues, where an AdmitRecorder notes them in order. Before a step goes in, the other records it
// belongs to are asked as well, and a full one refuses the step and is marked. Admissions raise
// the counters, so one walk can fill the record it started from.
constexpr uint32_t kHeldByUser = 0x20;
constexpr uint32_t kHeldByGroup = 0x40;
constexpr uint32_t kHeldByClassUser = 0x80;

// The gaps are deliberate: a keyword that a stanza leaves out comes from the default stanza of the
// same type, and one absent from both ends up as -1. No user stanza but that of free sets maxidle,
// and alice sets no maxjobs, so she gets 3 from the default.
const char* kUsers =
    "default: type = user\n"
    "    maxqueued = 4\n"
    "    maxjobs = 3\n"
    "    max_total_tasks = 16\n"
    "    max_reservations = 2\n"
    "    max_reservation_duration = 3600\n"
    "    max_reservation_expiration = 86400\n"
    "    fair_shares = 5\n"
    "alice: type = user\n"
    "    maxqueued = 2\n"
    "    fair_shares = 9\n"
    "free: type = user\n"
    "    maxqueued = -1\n"
    "    maxidle = -1\n"
    "default: type = group\n"
    "    maxqueued = 10\n"
    "staff: type = group\n"
    "    maxidle = 0\n"
    "default: type = class\n"
    "    user default { maxqueued = 7; maxidle = 6; maxjobs = 5; max_total_tasks = 4 }\n"
    "batch: type = class\n"
    "    user alice { maxqueued = 3 }\n";

class UserGroupRecords : public RecordsTest {
  protected:
    std::string configText() const override { return kUsers; }
    // The same name yields the same record, so a test can change limits and counters through this
    // call and the steps it made earlier see the change.
    UserRec* user(const char* n) { return cm::do_get_user(const_cast<char*>(n)); }
    GroupRec* group(const char* n) { return cm::do_get_group(const_cast<char*>(n)); }
    // A held-back step in its class-user and class-group not-queued queues.
    cmStep* held(const char* id, const char* u, const char* g, const char* cls, uint32_t bits,
                 uint32_t seq = 0) {
        cmStep* s = stepOf(id, u, g, cls, seq);
        s->setFlag(bits);
        s->state(Step::NOTQUEUED);
        // Sitting in both queues lets the step be found from its user's side and from its group's
        // side. Enqueueing has to succeed here, or a later expectation that nothing was admitted
        // would hold for the wrong reason.
        EXPECT_EQ(s->classUserRec->not_queued_queue.enqueue(s, s), 1);
        EXPECT_EQ(s->classGroupRec->not_queued_queue.enqueue(s, s), 1);
        return s;
    }
};

TEST_F(UserGroupRecords, UsersAndGroupsTakeTheirStanzaElseTheDefaultOne) {
    FairShare::set(168, 100);
    LogCapture log(dbg::FAIRSHARE);
    struct {
        const char* name;
        int queued, idle, running, tasks, shares;
    } users[] = {
        {"alice", 2, -1, 3, 16, 9},
        {"bob", 4, -1, 3, 16, 5},
        {"free", -1, -1, 3, 16, 5},
    };
    for (auto& c : users) {
        SCOPED_TRACE(c.name);
        UserRec* u = user(c.name);
        ASSERT_NE(u, nullptr);
        EXPECT_STREQ(u->name, c.name);
        EXPECT_EQ(u->max_steps_queued, c.queued);
        EXPECT_EQ(u->max_steps_idle, c.idle);
        EXPECT_EQ(u->max_steps_running, c.running);
        EXPECT_EQ(u->max_total_tasks, c.tasks);
        EXPECT_EQ(u->fair_shares, c.shares);
        EXPECT_EQ(u->max_reservations, 2);
        EXPECT_EQ(u->max_reservation_duration, 3600);
        EXPECT_EQ(u->max_reservation_expiration, 86400);
        EXPECT_EQ(u->steps_queued, 0);
        EXPECT_EQ(u->flags, 0u);
        EXPECT_EQ(user(c.name), u);  // the same record the next time
    }
    EXPECT_TRUE(log.contains("FAIRSHARE: UserRec alice: fair_shares = 9"));
    // Each name was asked for twice, yet there are three records, and the default stanza has none
    // of its own.
    EXPECT_EQ(cm::userpath.count(), 3);
    // An idle limit of 0 is a real limit that admits nothing, unlike the -1 that group other gets
    // for want of any maxidle.
    EXPECT_EQ(group("staff")->max_steps_idle, 0);
    EXPECT_EQ(group("staff")->max_steps_queued, 10);
    EXPECT_EQ(group("other")->max_steps_queued, 10);
    EXPECT_EQ(group("other")->max_steps_idle, -1);
    EXPECT_EQ(cm::grouppath.count(), 2);
    FairShare::set(168, 0);
}

TEST_F(UserGroupRecords, ClassUserRecordsTakeTheClassStanzasUserSubstanza) {
    // The fallback works field by field: alice in batch has 3 from her own substanza, while 6, 5
    // and 4 come from the default user substanza of the default class. That one also serves a
    // class without a stanza and a user whom the class stanza doesn't name.
    struct {
        const char* user;
        const char* cls;
        int queued, idle, running, tasks;
    } cases[] = {
        {"alice", "batch", 3, 6, 5, 4},  // its own substanza over the class's default one
        {"bob", "batch", 7, 6, 5, 4},    // the class's default substanza
        {"alice", "nostanza", 7, 6, 5, 4},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(std::string(c.user) + " in " + c.cls);
        UserRec* u = user(c.user);
        ClassRec* cls = classOf(c.cls);
        AuxClassRec* cu = u->get_uclass(cls);
        ASSERT_NE(cu, nullptr);
        EXPECT_EQ(u->get_uclass(cls), cu);
        EXPECT_EQ(cu->owner, u);
        EXPECT_EQ(cu->class_rec, cls);
        EXPECT_EQ(cu->max_steps_queued, c.queued);
        EXPECT_EQ(cu->max_steps_idle, c.idle);
        EXPECT_EQ(cu->maxjobs, c.running);
        EXPECT_EQ(cu->max_total_tasks, c.tasks);
    }
    // One record per class asked for, batch and nostanza; the repeated get_uclass calls added
    // none.
    EXPECT_EQ(user("alice")->uclasses.count(), 2);
    // A class-group record has no owner and no limits.
    AuxClassRec* cg = group("staff")->get_gclass(classOf("batch"));
    EXPECT_EQ(group("staff")->get_gclass(classOf("batch")), cg);
    EXPECT_EQ(cg->owner, nullptr);
    EXPECT_EQ(cg->max_steps_queued, -1);
    EXPECT_EQ(cg->max_steps_idle, -1);
}

// ---- no configuration: reported, never the end of the daemon

class UnconfiguredUsers : public RecordsTest {};

TEST_F(UnconfiguredUsers, RecordsWithoutAnyStanzaAreReportedAndHaveNoLimits) {
    LogCapture log;
    UserRec* u = cm::do_get_user(const_cast<char*>("nobody"));
    GroupRec* g = cm::do_get_group(const_cast<char*>("nogroup"));
    ClassRec* cls = classOf("noclass");
    AuxClassRec* cu = u->get_uclass(cls);
    EXPECT_TRUE(log.contains("UserRec: User stanza is NULL."));
    EXPECT_TRUE(log.contains("GroupRec: Group stanza is NULL."));
    EXPECT_TRUE(log.contains("Cannot find the class stanza in AuxClassRec::initialize."));
    // Without a stanza each limit stays at -1, which the limit tests take as no limit, so a
    // missing configuration lets steps through instead of blocking them.
    for (int limit :
         {u->max_steps_queued, u->max_steps_idle, u->max_steps_running, g->max_steps_queued,
          g->max_steps_idle, cu->max_steps_queued, cu->max_steps_idle, cu->maxjobs}) {
        EXPECT_EQ(limit, -1);
    }
    EXPECT_EQ(u->test_maxqueued(0), 1);
}

TEST_F(UnconfiguredUsers, ReadingAgainWithoutStanzasKeepsTheValuesRead) {
    // The fixture has no configuration of its own, so this one is installed for the first read and
    // taken away below before the second.
    cutest::InstalledConfig cfg(kUsers);
    ASSERT_TRUE(cfg.ok()) << cfg.error();
    UserRec* u = cm::do_get_user(const_cast<char*>("alice"));
    GroupRec* g = cm::do_get_group(const_cast<char*>("staff"));
    AuxClassRec* cu = u->get_uclass(classOf("batch"));
    ASSERT_EQ(u->max_steps_queued, 2);
    cutest::uninstallConfig();
    LogCapture log;
    // The return value is 0 and the fields are left alone. Resetting them to -1 here would lift
    // the limits of a running daemon whenever a read found no stanza.
    EXPECT_EQ(u->readStanza(), 0);
    EXPECT_EQ(g->readStanza(), 0);
    EXPECT_EQ(cu->readLimits(), 0);
    EXPECT_EQ(u->max_steps_queued, 2);
    EXPECT_EQ(u->fair_shares, 9);
    EXPECT_EQ(g->max_steps_idle, 0);
    EXPECT_EQ(cu->max_steps_queued, 3);
    EXPECT_TRUE(log.contains("UserRec: User stanza is NULL."));
}

// ---- limit tests

struct LimitCase {
    const char* what;
    // A limit of -1 switches that test off.
    int max_queued, max_idle;
    int queued, dependent, running, sys_pre, user_pre;
    // Passed to test_maxqueued: 0 asks for an independent step, 1 for a dependent one.
    int d;
    int fits;
};

// Two sums decide each row. With d = 0 the queued sum is queued minus dependent, with d = 1 it is
// all of queued: 2 queued, 1 dependent and a limit of 2 give 1, which fits, or 2, which doesn't.
// The idle sum is queued minus running and both kinds of preempted steps: 3 - 1 - 1 = 1 reaches an
// idle limit of 1. A step fits only while each sum is below its limit. In the last row nothing is
// idle, but 3 queued of 3 already refuses.
const LimitCase kLimitCases[] = {
    {"no limits", -1, -1, 100, 0, 0, 0, 0, 0, 1},
    {"below the queued limit", 3, -1, 2, 0, 0, 0, 0, 0, 1},
    {"at the queued limit", 3, -1, 3, 0, 0, 0, 0, 0, 0},
    {"dependent steps do not count for an independent step", 2, -1, 2, 1, 0, 0, 0, 0, 1},
    {"dependent steps count for a dependent step", 2, -1, 2, 1, 0, 0, 0, 1, 0},
    {"an idle limit of 0 refuses with nothing queued", -1, 0, 0, 0, 0, 0, 0, 0, 0},
    {"running steps are not idle", -1, 1, 3, 0, 3, 0, 0, 0, 1},
    {"preempted steps are not idle", -1, 1, 2, 0, 0, 1, 1, 0, 1},
    {"at the idle limit", -1, 1, 3, 0, 1, 1, 0, 0, 0},
    {"the queued limit binds before the idle one", 3, 5, 3, 0, 3, 0, 0, 0, 0},
};

TEST_F(UserGroupRecords, TheLimitTestsOfUsersGroupsAndClassUsersAgree) {
    UserRec* u = user("bob");
    GroupRec* g = group("other");
    AuxClassRec* cu = u->get_uclass(classOf("batch"));
    for (const LimitCase& c : kLimitCases) {
        SCOPED_TRACE(c.what);
        // All three kinds of record get the same numbers, so a rule changed in one of them alone
        // shows up as a disagreement.
        u->max_steps_queued = g->max_steps_queued = cu->max_steps_queued = c.max_queued;
        u->max_steps_idle = g->max_steps_idle = cu->max_steps_idle = c.max_idle;
        u->steps_queued = g->steps_queued = cu->steps_queued = c.queued;
        u->dependent_steps_queued = g->dependent_steps_queued = cu->dependent_steps_queued =
            c.dependent;
        u->running_steps = g->running_steps = cu->running_steps = c.running;
        u->sys_preempted_steps_queued = g->sys_preempted_steps_queued =
            cu->sys_preempted_steps_queued = c.sys_pre;
        u->user_preempted_steps_queued = g->user_preempted_steps_queued =
            cu->user_preempted_steps_queued = c.user_pre;
        // Each row runs with the mark clear and with it set, because the test only ever sets it.
        // Taking it away is left to the check_maxqueued walks.
        for (bool atLimitBefore : {false, true}) {
            u->flags = atLimitBefore ? UserRec::AT_MAX_QUEUED : 0;
            g->flags = atLimitBefore ? GroupRec::AT_MAX_QUEUED : 0;
            // Users and groups keep the mark as a bit in flags, the class-user record in a field
            // of its own.
            cu->at_max_queued = atLimitBefore ? 1 : 0;
            EXPECT_EQ(u->test_maxqueued(c.d), c.fits);
            EXPECT_EQ(g->test_maxqueued(c.d), c.fits);
            EXPECT_EQ(cu->test_maxqueued(c.d), c.fits);
            // A full record is marked; a test that fits leaves the mark as it was.
            bool marked = !c.fits || atLimitBefore;
            EXPECT_EQ(u->atMaxQueued(), marked);
            EXPECT_EQ(g->atMaxQueued(), marked);
            EXPECT_EQ(cu->at_max_queued != 0, marked);
        }
    }
}

TEST_F(UserGroupRecords, ClassUserCountersAreLogged) {
    LogCapture log(0x4000000);
    AuxClassRec* cu = user("alice")->get_uclass(classOf("batch"));
    cu->incrementStepsQueued();
    cu->incrementStepsQueued();
    cu->incrementDependentStepsQueued();
    // The two counters move independently: two increments and one decrement leave 1 queued,
    // whatever happens to the dependent count.
    cu->decrementStepsQueued();
    cu->decrementDependentStepsQueued();
    EXPECT_EQ(cu->stepsQueued(), 1);
    EXPECT_EQ(cu->dependentStepsQueued(), 0);
    EXPECT_TRUE(log.contains("class-user batch-alice steps_queued incremented to 2."));
    EXPECT_TRUE(log.contains("class-user batch-alice dependent_steps_queued incremented to 1."));
    EXPECT_TRUE(log.contains("class-user batch-alice steps_queued decremented to 1."));
    EXPECT_TRUE(log.contains("class-user batch-alice dependent_steps_queued decremented to 0."));
    // With 2 queued, none running and none preempted, the idle figure in the message is 2 as well.
    // Its maximum of 6 comes from the default class's user substanza.
    cu->steps_queued = 2;
    cu->max_steps_queued = 2;
    cu->test_maxqueued(0);
    EXPECT_TRUE(
        log.contains("test_maxqueued(0): class batch user alice (0): 2 queued (2 max) 0 "
                     "dependent 2 idle (6 max)."));
}

// ---- releasing held-back steps of a class-user record

TEST_F(UserGroupRecords, AClassUserRecordLetsHeldStepsInWhileItHasRoom) {
    AdmitRecorder rec;
    cmStep* a = held("h.1.0", "alice", "other", "batch", kHeldByClassUser, 1);
    cmStep* b = held("h.1.1", "alice", "other", "batch", kHeldByClassUser, 2);
    AuxClassRec* cu = a->classUserRec;  // alice in batch: 3 queued at most
    // Her own limit of 2 would get in the way of the class-user limit of 3 that is under test, so
    // it is lifted.
    user("alice")->max_steps_queued = -1;
    cu->steps_queued = 3;
    cu->at_max_queued = 1;
    cu->check_maxqueued();
    EXPECT_TRUE(rec.admitted.empty());  // full: nothing moves

    // Room for exactly one: the first admission brings the count from 2 to 3, and the walk stops
    // with the other step still held.
    cu->steps_queued = 2;
    cu->check_maxqueued();
    ASSERT_EQ(rec.admitted.size(), 1u);
    cmStep* first = rec.admitted[0];
    // Which of the two goes first is left open; what counts is that the later walk brings the
    // other one.
    EXPECT_TRUE(first == a || first == b);
    EXPECT_EQ(cu->at_max_queued, 1);  // full again

    cu->steps_queued = 1;  // a step of the record ended
    cu->check_maxqueued();
    ASSERT_EQ(rec.admitted.size(), 2u);
    EXPECT_NE(rec.admitted[1], first);
    cu->steps_queued = 1;
    // The count of 1 is below 3 and no step waits, so the walk has nothing to admit and only
    // clears the mark.
    cu->check_maxqueued();  // nothing left, and room: the mark goes
    EXPECT_EQ(rec.admitted.size(), 2u);
    EXPECT_EQ(cu->at_max_queued, 0);
}

TEST_F(UserGroupRecords, AClassUserWalkPassesOverStepsItsUserOrGroupHoldsBack) {
    AdmitRecorder rec;
    cmStep* notHeld = held("h.1.0", "alice", "other", "batch", 0, 1);
    cmStep* viaUser = held("h.1.1", "alice", "other", "batch", kHeldByUser, 2);
    AuxClassRec* cu = viaUser->classUserRec;
    UserRec* alice = user("alice");
    // The class-user record has room here, so the refusal comes from alice's own limit. It marks
    // her record even though the walk wasn't started from it.
    alice->steps_queued = 2;  // alice: 2 at most
    cu->check_maxqueued();
    EXPECT_TRUE(rec.admitted.empty());
    EXPECT_TRUE(alice->atMaxQueued());
    alice->steps_queued = 0;
    cu->check_maxqueued();
    ASSERT_EQ(rec.admitted.size(), 1u);
    // The other step sits in the same queue and had the same room, but a walk picks up only steps
    // that carry a held-back bit.
    EXPECT_EQ(rec.admitted[0], viaUser);  // the step without held-back bits is left
    (void)notHeld;
}

TEST_F(UserGroupRecords, AWalkEndsWhenTheQueuesDoNotTakeAStep) {
    AdmitRecorder rec;
    // The steps stay in their not-queued queues with their bits set. A walk that began again at
    // the head after each offer would then never end.
    rec.takeIn = false;  // the queues leave each step where it was
    for (int i = 0; i < 3; ++i) {
        held(("h.1." + std::to_string(i)).c_str(), "free", "other", "batch", kHeldByClassUser, i);
    }
    AuxClassRec* cu = user("free")->get_uclass(classOf("batch"));
    // With these limits lifted and those of free at -1 already, neither record can become full and
    // stop the walk early.
    cu->max_steps_queued = -1;
    cu->max_steps_idle = -1;
    cu->check_maxqueued();
    EXPECT_EQ(rec.admitted.size(), 3u);  // each once, and the walk ended
    rec.admitted.clear();
    // The user's walk offers the same three steps although they were held for the class-user
    // record, so it isn't limited to steps with the user bit.
    EXPECT_EQ(user("free")->check_maxqueued_user(), 0);
    EXPECT_EQ(rec.admitted.size(), 3u);
}

TEST_F(UserGroupRecords, AStepWhoseDependencyCannotBeEvaluatedIsCountedAsADependentQueuedStep) {
    AdmitRecorder rec;
    LogCapture log;
    cmStep* s = held("h.1.0", "bob", "other", "batch", kHeldByClassUser | kHeldByUser, 1);
    // The walk can't tell whether this step may run, so it is counted without being handed to the
    // system queues.
    s->setFlag(Step::HAS_DEPENDENCY);  // and no text to evaluate
    AuxClassRec* cu = s->classUserRec;
    cu->check_maxqueued();
    EXPECT_TRUE(rec.admitted.empty());
    EXPECT_TRUE(log.contains("Step h.1.0 dependency cannot be evaluated yet."));
    // Clearing the bits is what keeps later walks from choosing the step and counting it again.
    EXPECT_FALSE(s->hasFlag(Step::NOT_QUEUED_BITS));
    EXPECT_GT(s->notQueuedTime, 0);
    // All three records count the step, the group included, though only the user and class-user
    // bits were set. Both counters go up, since a dependent step is also a queued one.
    for (auto [queued, dependent] :
         {std::pair{user("bob")->steps_queued, user("bob")->dependent_steps_queued},
          std::pair{group("other")->steps_queued, group("other")->dependent_steps_queued},
          std::pair{cu->steps_queued, cu->dependent_steps_queued}}) {
        EXPECT_EQ(queued, 1);
        EXPECT_EQ(dependent, 1);
    }
    // Not picked again by the next walk.
    cu->check_maxqueued();
    user("bob")->check_maxqueued_user();
    // Still 1 after a second class-user walk and a user walk: the step was counted once.
    EXPECT_EQ(user("bob")->steps_queued, 1);
    EXPECT_TRUE(rec.admitted.empty());
}

// ---- releasing held-back steps of a user or group

TEST_F(UserGroupRecords, AUserReleasesTheBestStepOfItsClassesFirstThenTheNext) {
    AdmitRecorder rec;
    cmStep* inBatch = held("h.1.0", "alice", "other", "batch", kHeldByUser, 1);
    // A different class means a different class-user queue, so the walk has to choose between the
    // queues and not merely follow one of them.
    cmStep* inOther = held("h.2.0", "alice", "other", "zclass", kHeldByUser, 2);
    UserRec* alice = user("alice");  // 2 queued at most
    alice->flags |= UserRec::AT_MAX_QUEUED;
    alice->check_maxqueued_user();
    ASSERT_EQ(rec.admitted.size(), 2u);
    // A positive result puts the second argument first. Asking the comparison itself keeps the
    // test from depending on how priorities are worked out.
    cmStep* best = step_prio_compare(inBatch, inOther) > 0 ? inOther : inBatch;
    EXPECT_EQ(rec.admitted[0], best);
    EXPECT_EQ(rec.admitted[1], best == inBatch ? inOther : inBatch);
    // Two queued now: alice is full again.
    EXPECT_TRUE(alice->atMaxQueued());
}

TEST_F(UserGroupRecords, AfterTheLastReleaseAUserWithRoomLosesItsMark) {
    AdmitRecorder rec;
    held("h.1.0", "alice", "other", "batch", kHeldByUser, 1);
    UserRec* alice = user("alice");
    alice->flags |= UserRec::AT_MAX_QUEUED;
    alice->check_maxqueued_user();
    EXPECT_EQ(rec.admitted.size(), 1u);
    // One queued of two allowed leaves room, which is why the mark set above is gone.
    EXPECT_EQ(alice->steps_queued, 1);
    EXPECT_FALSE(alice->atMaxQueued());

    // Full counting its dependent steps: the mark stays.
    alice->steps_queued = 2;
    // An independent step would still fit, as 2 - 1 = 1 is below 2. The mark is dropped only if
    // there is room with dependent steps counted too, and 2 of 2 leaves none.
    alice->dependent_steps_queued = 1;
    alice->check_maxqueued_user();
    EXPECT_TRUE(alice->atMaxQueued());
}

TEST_F(UserGroupRecords, AUserWithoutLimitsReleasesWhatItsGroupAndClassesAllow) {
    AdmitRecorder rec;
    for (int i = 0; i < 3; ++i) {
        held(("h.1." + std::to_string(i)).c_str(), "free", "other", "batch", kHeldByUser, i);
    }
    held("h.2.0", "free", "staff", "zclass", kHeldByUser, 9);  // staff: no idle step at all
    AuxClassRec* batch = user("free")->get_uclass(classOf("batch"));
    // Three steps wait in batch and two may go, so the third is held by this record and not by its
    // user.
    batch->max_steps_queued = 2;
    user("free")->check_maxqueued_user();
    EXPECT_EQ(rec.admitted.size(), 2u);  // the class-user record allows two
    for (cmStep* s : rec.admitted) EXPECT_EQ(s->classRec, classOf("batch"));
    // The user has no limits, so steps left behind by other records don't mark it. The refusal
    // marks the record that gave it, here staff.
    EXPECT_FALSE(user("free")->atMaxQueued());
    EXPECT_TRUE(group("staff")->atMaxQueued());
}

TEST_F(UserGroupRecords, AGroupsIdleLimitCountsTheQueuedStepsThatDoNotRun) {
    AdmitRecorder rec;
    held("h.1.0", "free", "staff", "batch", kHeldByGroup, 1);
    held("h.1.1", "free", "staff", "batch", kHeldByGroup, 2);
    GroupRec* staff = group("staff");  // an idle limit of 0: never room
    // With none running the idle sum is 1, with one running it is 0. Both reach a limit of 0, so
    // steps that start to run never open this group.
    for (int running : {0, 1}) {
        staff->steps_queued = 1;
        staff->running_steps = running;
        staff->check_maxqueued_group();
        EXPECT_TRUE(rec.admitted.empty()) << running;
        EXPECT_TRUE(staff->atMaxQueued());
    }
    // With a limit of 1, the queued step blocks while idle (1 - 0 = 1) and makes room once it runs
    // (1 - 1 = 0). After the admission the sum is 2 - 1 = 1, full again.
    staff->max_steps_idle = 1;
    staff->running_steps = 0;
    staff->check_maxqueued_group();  // its one queued step is idle
    EXPECT_TRUE(rec.admitted.empty());
    staff->running_steps = 1;  // it runs now
    staff->check_maxqueued_group();
    ASSERT_EQ(rec.admitted.size(), 1u);  // the one let in is idle: full again
    EXPECT_EQ(staff->steps_queued, 2);
    EXPECT_TRUE(staff->atMaxQueued());
}

TEST_F(UserGroupRecords, AGroupWalkAsksTheStepsUserAndClassUserRecord) {
    AdmitRecorder rec;
    cmStep* aliceStep = held("h.1.0", "alice", "other", "batch", kHeldByGroup, 1);
    cmStep* bobStep = held("h.1.1", "bob", "other", "batch", kHeldByGroup, 2);
    // The two steps are refused at different places: alice by her user limit of 2, bob by the
    // class-user limit of 7 while his user record, with nothing queued, has room.
    user("alice")->steps_queued = 2;          // alice is full
    bobStep->classUserRec->steps_queued = 7;  // bob's class-user record in batch is full
    group("other")->check_maxqueued_group();
    EXPECT_TRUE(rec.admitted.empty());
    EXPECT_TRUE(user("alice")->atMaxQueued());
    EXPECT_EQ(bobStep->classUserRec->at_max_queued, 1);
    // Only alice gets room. Her step goes in while bob's stays held, so one refused step doesn't
    // end the walk for the others.
    user("alice")->steps_queued = 0;
    group("other")->check_maxqueued_group();
    ASSERT_EQ(rec.admitted.size(), 1u);
    EXPECT_EQ(rec.admitted[0], aliceStep);
}

}  // namespace
