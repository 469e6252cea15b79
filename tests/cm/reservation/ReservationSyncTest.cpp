// The merge of a schedd's reservations into the central manager's: a known
// one keeps the central manager's copy (sent back when it is newer), a new
// one is entered unless it is over, collides and loses, names another
// schedd, or comes as a recurring one without its occurrence; one that
// loses is removed at the schedd. The conflict rule between one-time and
// recurring reservations, case by case.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "cm/daemon/cm.h"
#include "cm/reservation/ReservationState.h"
#include "cm/reservation/ReservationSync.h"
#include "cm/reservation/cmReservation.h"
#include "cm/support/AdmissionWorld.h"
#include "cm/support/ReservationQueuesSupport.h"
#include "thread/Clock.h"
#include "trans/AllCommands.h"
#include "trans/QueueCapture.h"

namespace {

constexpr int64_t kHour = 3600;
// An hour boundary, so that hourly occurrences fall on it.
constexpr int64_t kNow = 1800000000LL - 1800000000LL % kHour;

class Sync : public ::testing::Test {
  protected:
    Sync() : world_(1) {}
    void SetUp() override {
        ASSERT_TRUE(world_.ok()) << world_.error();
        clock_ = std::make_unique<Clock::ManualScope>();
        Clock::setMillis(kNow * 1000);
        host_ = string(world_.name("schedd").c_str());
        // The removal waits its interval, as the daemon's configuration says.
        ReservationState::the().reservation_remove_queue.set_delay(300);
        world_.schedd();
    }
    void TearDown() override {
        // The test lets its references go, then the queues are emptied while the clock is still
        // held, so no delay runs out in between.
        for (Reservation* r : held_) r->rel_ref("test");
        restest::clearReservationQueues();
        clock_.reset();
    }

    // A one-time reservation of this world's schedd on the machines, from
    // start for an hour, made at created.
    cmReservation* oneTime(const char* id, int64_t start, std::vector<const char*> machines,
                           int64_t created = kNow - 100, int state = Reservation::WAITING) {
        auto* r = new cmReservation(string(id));
        r->get_ref("test");
        // Kept for release in TearDown, so a test can still read a record that the merge has
        // turned away or cancelled.
        held_.push_back(r);
        r->schedd_host = host_;
        r->owner = "alice";
        r->group = "chem";
        r->start_time = start;
        r->setup_time = start - 60;
        r->duration = static_cast<int32_t>(kHour);
        r->creation_time = created;
        // Set directly and not through setReservationStatus, so building a record in some state
        // does not set off what a change of state brings with it.
        r->state = state;
        for (const char* m : machines) r->reserved_nodes.push_back(string(m));
        return r;
    }
    // A recurring one, every day at the hour of start, its first occurrence
    // (number 0) in the state given.
    cmReservation* recurring(const char* id, int64_t start, std::vector<const char*> machines,
                             int64_t created = kNow - 100, int firstState = Reservation::WAITING) {
        cmReservation* r = oneTime(id, start, machines, created);
        r->reservation_type = Reservation::RECURRING;
        r->duration = 1800;
        // This fires at minute 0 of each hour; with a duration of 1800 s an occurrence takes the
        // first half of its hour.
        EXPECT_TRUE(r->schedule.set(string("0 * * * *"), start));
        auto* o = new cmReservation(string(std::string(id).append(".0").c_str()));
        o->occurrence_record = true;
        o->occurrence_id = 0;
        o->start_time = start;
        o->setup_time = start - 60;
        o->duration = 1800;
        // The state given goes to the occurrence; the reservation itself stays waiting, as oneTime
        // made it.
        o->state = firstState;
        r->setFirstOccurrence(o);
        return r;
    }
    // The central manager's own record of it, entered as a schedd would
    // have made it.
    void existing(cmReservation* r) {
        string key = r->id();
        ASSERT_EQ(ReservationState::the().global_reservation_path.enqueue(r, &key), 1);
    }
    // One merge of the received reservations (each referenced for it); the
    // ids sent back.
    std::vector<std::string> merge(std::vector<cmReservation*> received) {
        std::vector<Reservation*> list;
        for (cmReservation* r : received) {
            // The merge may both shrink and extend the list, so the loop below releases what the
            // list holds afterwards and not what was passed in. The name given at the release
            // matches the one given here.
            r->get_ref("int syncReservations(QwStream&, String&)");
            list.push_back(r);
        }
        process_reservations(list, host_);
        std::vector<std::string> ids;
        for (Reservation* r : list) {
            ids.push_back(r->id().str());
            r->rel_ref("int syncReservations(QwStream&, String&)");
        }
        return ids;
    }
    bool entered(const char* id) {
        string key(id);
        cmReservation* r = ReservationState::the().global_reservation_path.find_r(&key);
        if (r) r->rel_ref("test");
        return r != nullptr;
    }
    // The remove orders the schedd got, once at least n came (or the wait ended).
    int removeOrders(int n = 0) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        int got = countRemoveOrders();
        // n counts from the start of the world, so a caller passes the count it read before plus
        // the orders it expects. With n = 0 the loop is skipped and the present count returned.
        while (got < n && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            got = countRemoveOrders();
        }
        return got;
    }
    int countRemoveOrders() {
        int n = 0;
        // Just first attempts count, so an order that is tried again is counted once.
        for (const CapturedTransaction& t : world_.capture().records())
            if (t.number == AllCommands::RemoveReservation && t.attempt == 1) ++n;
        return n;
    }

    admtest::AdmissionWorld world_;
    std::unique_ptr<Clock::ManualScope> clock_;
    string host_;
    std::vector<Reservation*> held_;
};

TEST_F(Sync, KeepsItsOwnCopyAndSendsItBackWhenNewer) {
    // The copies differ in their machine too, n1 here and n9 in the schedd's, which shows at the
    // end whose copy was kept.
    cmReservation* ours = oneTime("s.1.r", kNow + kHour, {"n1"});
    ours->update_count = 5;
    existing(ours);
    cmReservation* older = oneTime("s.1.r", kNow + kHour, {"n9"});
    older->update_count = 3;
    EXPECT_EQ(merge({older}), (std::vector<std::string>{"s.1.r"}));
    // A newer copy from the schedd is not sent back, nor taken.
    cmReservation* newer = oneTime("s.1.r", kNow + kHour, {"n9"});
    newer->update_count = 9;
    EXPECT_TRUE(merge({newer}).empty());
    EXPECT_EQ(ours->reserved_nodes, (std::vector<string>{string("n1")}));
}

TEST_F(Sync, EntersANewOneAndSendsBackWhatTheScheddDidNotSend) {
    cmReservation* unsent = oneTime("s.2.r", kNow + 5 * kHour, {"n5"});
    existing(unsent);
    // s.3.r came from the schedd in this merge and so is not sent back; s.2.r, known here and not
    // sent, is. Its start at 5 h keeps it clear of the new one.
    EXPECT_EQ(merge({oneTime("s.3.r", kNow + kHour, {"n1"})}),
              (std::vector<std::string>{"s.2.r"}));
    EXPECT_TRUE(entered("s.3.r"));
    // An empty list sends back every reservation of the schedd.
    std::vector<std::string> back = merge({});
    EXPECT_EQ(back.size(), 2u);
}

TEST_F(Sync, DiscardsWhatIsOverWithARemoveOrder) {
    const int before = removeOrders();
    // The first began two hours ago and lasted one, so it ended at kNow - 3600. The second is
    // still to come but already cancelled.
    merge({oneTime("s.4.r", kNow - 2 * kHour, {"n1"}),
           oneTime("s.5.r", kNow + kHour, {"n1"}, kNow - 100, Reservation::CANCEL)});
    EXPECT_FALSE(entered("s.4.r"));
    EXPECT_FALSE(entered("s.5.r"));
    EXPECT_EQ(removeOrders(before + 2) - before, 2);
}

TEST_F(Sync, IgnoresAReservationOfAnotherSchedd) {
    cmReservation* foreign = oneTime("other.6.r", kNow + kHour, {"n1"});
    foreign->schedd_host = "other";
    cmReservation* mine = oneTime("s.7.r", kNow + 3 * kHour, {"n1"}, kNow - 500);
    // The id begins like this schedd's, but schedd_host says otherwise, and that is what decides:
    // the empty result below shows that this record is not sent back.
    mine->schedd_host = "other";
    existing(mine);
    const int before = removeOrders();
    EXPECT_TRUE(merge({foreign}).empty());
    EXPECT_FALSE(entered("other.6.r"));
    EXPECT_TRUE(entered("s.7.r"));
    EXPECT_EQ(removeOrders(), before);
}

TEST_F(Sync, DiscardsARecurringOneWithoutItsOccurrence) {
    cmReservation* r = recurring("s.8.r", kNow + kHour, {"n1"});
    r->setFirstOccurrence(nullptr);
    const int before = removeOrders();
    EXPECT_TRUE(merge({r}).empty());
    EXPECT_FALSE(entered("s.8.r"));
    EXPECT_EQ(removeOrders(before + 1) - before, 1);
}

// The conflict rule: a received reservation against an existing one on the
// same machine.
struct ConflictCase {
    const char* what;
    // Builds the received and the existing reservation.
    std::pair<cmReservation*, cmReservation*> (*make)(Sync&);
    bool receivedKept;
};

// The table's lambdas stand outside the class, so the using lines make the protected builders
// public here. That is why a lambda casts its Sync& to Conflict&; the cast holds because
// KeepsOneOfEachCollidingPair passes itself.
class Conflict : public Sync, public ::testing::WithParamInterface<ConflictCase> {
  public:
    using Sync::oneTime;
    using Sync::recurring;
};

TEST_P(Conflict, KeepsOneOfEachCollidingPair) {
    // The records are made here, inside the running test, because the table is built before a
    // fixture and its held clock exist.
    auto [r, c] = GetParam().make(*this);
    std::vector<cmReservation*> lost;
    // Called directly, without a merge or an index, so the result is the rule alone: true keeps
    // the received one, and lost takes an existing one that has to give way.
    const bool kept = recover_reservation(r, c, lost);
    EXPECT_EQ(kept, GetParam().receivedKept) << GetParam().what;
    // The existing one loses exactly when the received one is kept after a
    // collision.
    for (cmReservation* x : lost) {
        EXPECT_EQ(x, c);
        // An entry in lost carries a reference under this name, which the caller has to release.
        x->rel_ref("recover_reservation");
    }
}

// A one-time reservation at kT covers kNow + 7200 to kNow + 10800. A recurring one that starts at
// kNow + 3600 meets it with its second occurrence, kNow + 7200 to kNow + 9000.
constexpr int64_t kT = kNow + 2 * kHour;

// In the table kNow - 900 marks the older record and kNow - 100 the younger one, and a record
// without a state is waiting. The last value is whether the received one is kept.
INSTANTIATE_TEST_SUITE_P(
    Table, Conflict,
    ::testing::Values(
        ConflictCase{"one-time on other machines",
                     [](Sync& s) {
                         // Span and age are the same; n1 against n2 is what keeps them apart.
                         auto& w = static_cast<Conflict&>(s);
                         return std::make_pair(w.oneTime("s.1.r", kT, {"n1"}),
                                               w.oneTime("x.1.r", kT, {"n2"}));
                     },
                     true},
        ConflictCase{"one-time, the existing one active",
                     [](Sync& s) {
                         // The received one is older by 800 s and would win on age, but an active
                         // reservation goes before age.
                         auto& w = static_cast<Conflict&>(s);
                         return std::make_pair(
                             w.oneTime("s.1.r", kT, {"n1"}, kNow - 900),
                             w.oneTime("x.1.r", kT, {"n1"}, kNow - 100, Reservation::ACTIVE));
                     },
                     false},
        ConflictCase{"one-time, the received one active",
                     [](Sync& s) {
                         auto& w = static_cast<Conflict&>(s);
                         return std::make_pair(
                             w.oneTime("s.1.r", kT, {"n1"}, kNow - 100, Reservation::ACTIVE),
                             w.oneTime("x.1.r", kT, {"n1"}, kNow - 900));
                     },
                     true},
        ConflictCase{"one-time, the received one older",
                     [](Sync& s) {
                         auto& w = static_cast<Conflict&>(s);
                         return std::make_pair(w.oneTime("s.1.r", kT, {"n1"}, kNow - 900),
                                               w.oneTime("x.1.r", kT, {"n1"}, kNow - 100));
                     },
                     true},
        ConflictCase{"one-time, made in the same second: the existing one stays",
                     [](Sync& s) {
                         // On equal creation times the received one is not older, so it gives way;
                         // a tie has to leave things as they are.
                         auto& w = static_cast<Conflict&>(s);
                         return std::make_pair(w.oneTime("s.1.r", kT, {"n1"}, kNow - 100),
                                               w.oneTime("x.1.r", kT, {"n1"}, kNow - 100));
                     },
                     false},
        ConflictCase{"one-time spans that touch collide",
                     [](Sync& s) {
                         // The existing one ends at kT + 3600, the very second the received one
                         // starts, and that counts as a collision. The received one is younger and
                         // loses.
                         auto& w = static_cast<Conflict&>(s);
                         return std::make_pair(w.oneTime("s.1.r", kT + kHour, {"n1"}, kNow - 100),
                                               w.oneTime("x.1.r", kT, {"n1"}, kNow - 900));
                     },
                     false},
        ConflictCase{"one-time spans a second apart do not",
                     [](Sync& s) {
                         // The received one starts at kT + 3601, one second after the other's end.
                         // Its setup time, kT + 3541, still lies within the other's span, so the
                         // setup lead plays no part in the comparison.
                         auto& w = static_cast<Conflict&>(s);
                         return std::make_pair(
                             w.oneTime("s.1.r", kT + kHour + 1, {"n1"}, kNow - 100),
                             w.oneTime("x.1.r", kT, {"n1"}, kNow - 900));
                     },
                     true},
        ConflictCase{"a received recurring one meets an older one-time one",
                     [](Sync& s) {
                         // The second occurrence falls on kT, so the two collide, and the
                         // recurring one is the younger.
                         auto& w = static_cast<Conflict&>(s);
                         return std::make_pair(w.recurring("s.1.r", kNow + kHour, {"n1"}, kNow - 100),
                                               w.oneTime("x.1.r", kT, {"n1"}, kNow - 900));
                     },
                     false},
        ConflictCase{"a received recurring one whose occurrence is set up wins",
                     [](Sync& s) {
                         // Same times and ages as the case before; the state of the first
                         // occurrence alone turns the result.
                         auto& w = static_cast<Conflict&>(s);
                         return std::make_pair(w.recurring("s.1.r", kNow + kHour, {"n1"},
                                                           kNow - 100, Reservation::SETUP),
                                               w.oneTime("x.1.r", kT, {"n1"}, kNow - 900));
                     },
                     true},
        ConflictCase{"an existing recurring one whose occurrence is active stays",
                     [](Sync& s) {
                         // The active occurrence ends at kNow + 5400, before kT. The collision
                         // comes from the next one, yet the active one protects the reservation as
                         // a whole, even against an older rival.
                         auto& w = static_cast<Conflict&>(s);
                         return std::make_pair(w.oneTime("s.1.r", kT, {"n1"}, kNow - 900),
                                               w.recurring("x.1.r", kNow + kHour, {"n1"},
                                                           kNow - 100, Reservation::ACTIVE));
                     },
                     false},
        ConflictCase{"an existing recurring one younger than the one-time one loses",
                     [](Sync& s) {
                         // With the occurrence still waiting the age counts again, and the
                         // existing one is the younger.
                         auto& w = static_cast<Conflict&>(s);
                         return std::make_pair(w.oneTime("s.1.r", kT, {"n1"}, kNow - 900),
                                               w.recurring("x.1.r", kNow + kHour, {"n1"},
                                                           kNow - 100));
                     },
                     true},
        ConflictCase{"two recurring ones on one machine: the older stays",
                     [](Sync& s) {
                         auto& w = static_cast<Conflict&>(s);
                         return std::make_pair(w.recurring("s.1.r", kNow + kHour, {"n1"}, kNow - 100),
                                               w.recurring("x.1.r", kNow + kHour, {"n1"},
                                                           kNow - 900));
                     },
                     false},
        ConflictCase{"two recurring ones on other machines",
                     [](Sync& s) {
                         auto& w = static_cast<Conflict&>(s);
                         return std::make_pair(w.recurring("s.1.r", kNow + kHour, {"n1"}, kNow - 900),
                                               w.recurring("x.1.r", kNow + kHour, {"n2"},
                                                           kNow - 100));
                     },
                     true}));

TEST_F(Sync, AnExistingReservationThatLosesIsCancelledAndSentBackCancelled) {
    cmReservation* loser = oneTime("s.9.r", kT, {"n1"}, kNow - 100);
    // The loser is to be cancelled through the central manager's state change, which works on the
    // owner's record and the counts set up here.
    loser->initializeCM(nullptr, nullptr);
    existing(loser);
    cmReservation* winner = oneTime("s.10.r", kT, {"n1"}, kNow - 900);
    // The schedd does not send the loser: it is sent back, cancelled.
    std::vector<std::string> back = merge({winner});
    EXPECT_TRUE(entered("s.10.r"));
    EXPECT_EQ(back, (std::vector<std::string>{"s.9.r"}));
    EXPECT_EQ(loser->state, Reservation::CANCEL);
    // A cancelled record waits out the 300 s delay in this queue; as the clock is held, the loser
    // cannot have left it yet.
    EXPECT_EQ(ReservationState::the().reservation_remove_queue.first(), loser);
}

}  // namespace
