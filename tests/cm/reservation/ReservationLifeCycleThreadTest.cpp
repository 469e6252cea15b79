// A reservation's life on the four timed queues with the clock seam: waiting
// until its setup time, set up (its machines' readiness checked, the
// preemptable steps that would run into it preempted, the administrators and
// owner mailed about an unknown machine and a nonpreemptable step), active at
// its start (its schedd told), complete at its end (its schedd ordered to
// remove it), and removed after the remove-completed interval; one cancelled
// meanwhile passes through without change; the shared state gives its
// machines back to other work.
#include <gtest/gtest.h>

#include <dirent.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cm/daemon/cm.h"
#include "cm/records/GroupRec.h"
#include "cm/records/UserRec.h"
#include "cm/records/cmMachine.h"
#include "cm/records/cmStep.h"
#include "cm/reservation/ReservationMail.h"
#include "cm/reservation/ReservationServices.h"
#include "cm/reservation/ReservationState.h"
#include "cm/reservation/cmReservation.h"
#include "cm/support/AdmissionWorld.h"
#include "cm/support/ReservationQueuesSupport.h"
#include "mail/LocalMailer.h"
#include "peers/ChildProcess.h"
#include "thread/Clock.h"
#include "thread/NamedLock.h"
#include "trans/AllCommands.h"
#include "trans/QueueCapture.h"

namespace {

constexpr int64_t kNow = 1700000000;

// What the life cycle asked of the daemon, in order.
class Recorder : public ReservationServices {
  public:
    void changeReservedMachineStatus(cmReservation* r, int held) override {
        add("status " + r->id().str() + " " + std::to_string(held));
    }
    void cancelReservation(cmReservation* r) override { add("cancel " + r->id().str()); }
    void unbindAllSteps(cmReservation* r) override { add("unbind " + r->id().str()); }
    void virtualUnassignStep(cmStep*) override {}
    void tapNegotiatorThread() override {}

    std::vector<std::string> calls() {
        std::lock_guard<std::mutex> g(m_);
        return calls_;
    }
    bool has(const std::string& call) {
        for (const std::string& c : calls())
            if (c == call) return true;
        return false;
    }

  private:
    void add(const std::string& c) {
        std::lock_guard<std::mutex> g(m_);
        calls_.push_back(c);
    }
    std::mutex m_;
    std::vector<std::string> calls_;
};

bool waitFor(const std::function<bool()>& done, int ms = 30000);

// Whether the world's schedd got the order (its first attempt).
bool ordered(admtest::AdmissionWorld& w, AllCommands number) {
    for (const CapturedTransaction& t : w.capture().records())
        if (t.number == number && t.attempt == 1) return true;
    return false;
}

bool waitFor(const std::function<bool()>& done, int ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return done();
}

// An index's count under its own lock: the queues' timer thread files and
// unfiles reservations and machines while the test reads, and a state
// change can be seen before the filing that follows it.
template <class Index>
bool countReaches(Index& index, int n) {
    return waitFor(
        [&] {
            ReadGuard g(index.lock(), "test");
            return index.count() == n;
        });
}

std::vector<std::string> mails(const std::string& dir) {
    std::vector<std::string> out;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* e = ::readdir(d)) {
            std::string n = e->d_name;
            if (n.rfind("mail.", 0) != 0) continue;
            std::ifstream in(dir + "/" + n);
            std::stringstream ss;
            ss << in.rdbuf();
            out.push_back(ss.str());
        }
        ::closedir(d);
    }
    return out;
}

class LifeCycle : public ::testing::Test {
  protected:
    LifeCycle()
        : world_(1,
                 "QUERN_ADMIN = root\nCM_REMOVE_COMPLETED_INTERVAL = 300\n"
                 "RESERVATION_PREEMPTION = true\nRESERVATION_PREEMPT_METHOD = 1\n"),
          spool_("qwresmail") {}
    void SetUp() override {
        ASSERT_TRUE(world_.ok()) << world_.error();
        clock_ = std::make_unique<Clock::ManualScope>();
        Clock::setMillis(kNow * 1000);
        ReservationServices::install(&recorder_);
        LocalMailer::setDelivery("", spool_.path());
        ReservationState::the().reservation_remove_queue.set_delay(300);
    }
    void TearDown() override {
        restest::clearReservationQueues();
        ReservationServices::install(nullptr);
        clock_.reset();
    }

    // A counted reservation of alice on the machines, set up in 60 s, active
    // from 120 s for 600 s, entered in the index and the set-up queue.
    cmReservation* enter(const char* id, const std::vector<std::string>& machines) {
        auto* r = new cmReservation(string(id));
        r->owner = "alice";
        r->group = "chem";
        r->schedd_host = world_.name("schedd");
        r->setup_time = kNow + 60;
        r->start_time = kNow + 120;
        r->duration = 600;
        std::vector<string> names;
        for (const std::string& m : machines) names.push_back(string(m.c_str()));
        r->addMachines(names);
        r->initializeCM(nullptr, nullptr);
        string key = r->id();
        ReservationState& s = ReservationState::the();
        EXPECT_EQ(s.global_reservation_path.enqueue(r, &key), 1);
        EXPECT_TRUE(s.reservation_setup_queue.enqueue(r));
        return r;
    }
    int stateOf(cmReservation* r) {
        r->readLock("test");
        int s = r->state;
        r->unlock("test");
        return s;
    }

    admtest::AdmissionWorld world_;
    qwpeers::PrivateDir spool_;
    Recorder recorder_;
    std::unique_ptr<Clock::ManualScope> clock_;
};

TEST_F(LifeCycle, GoesFromWaitingThroughSetUpActiveAndCompleteToRemoved) {
    cmMachine* node = world_.machine("node02");
    node->setFlag(cmMachine::STARTD_UP);
    // Two steps run on the reserved machine past the set-up time: a
    // preemptable one, and one that may not be preempted.
    qwpeers::SimStep running;
    running.wallHard = 3600;
    ASSERT_TRUE(world_.jobNew({world_.job(1, {running}), world_.job(2, {running})}));
    world_.admit();
    cmStep* victim = world_.step(world_.name("schedd") + ".1.0");
    cmStep* keeper = world_.step(world_.name("schedd") + ".2.0");
    ASSERT_NE(victim, nullptr);
    ASSERT_NE(keeper, nullptr);
    keeper->setPreemptable(0);
    world_.move(victim, Step::RUNNING, node, kNow);
    world_.move(keeper, Step::RUNNING, node, kNow);

    const uint32_t total = cmReservation::cur_total_reservations.load();
    cmReservation* r = enter("sd.1.r", {world_.name("node02"), "ghost"});
    r->get_ref("test");
    UserRec* alice = r->owner_rec;
    ASSERT_NE(alice, nullptr);
    const int aliceCount = alice->cur_total_reservations;

    Clock::advance(59 * 1000);
    EXPECT_EQ(stateOf(r), Reservation::WAITING);
    Clock::advance(1000);
    ASSERT_TRUE(waitFor([&] { return stateOf(r) == Reservation::SETUP; }));
    EXPECT_TRUE(waitFor([&] { return recorder_.has("status sd.1.r 1"); }));
    // The preemptable step is taken off its machine through its schedd.
    EXPECT_TRUE(waitFor([&] { return ordered(world_, AllCommands::JobTerminate); }));
    // One mail: the unknown machine and the step that stays.
    ASSERT_TRUE(waitFor([&] { return mails(spool_.path()).size() == 1; }));
    const std::string mail = mails(spool_.path())[0];
    EXPECT_NE(mail.find("7452-800 Action Required for Reservation sd.1.r"), std::string::npos);
    EXPECT_NE(mail.find("To: root, alice"), std::string::npos) << mail;
    EXPECT_NE(mail.find("   ghost:\t7452-802 This machine is not in the Central Manager's machine list."),
              std::string::npos)
        << mail;
    EXPECT_EQ(mail.find(world_.name("node02").c_str()), std::string::npos) << mail;
    EXPECT_NE(mail.find("7452-813 The following nonpreemptable steps are running:\n\n" +
                        keeper->id().str() + "\n"),
              std::string::npos)
        << mail;

    Clock::advance(60 * 1000);
    ASSERT_TRUE(waitFor([&] { return stateOf(r) == Reservation::ACTIVE; }));
    // Its schedd learns the active reservation.
    EXPECT_TRUE(waitFor([&] { return ordered(world_, AllCommands::ChangeReservation); }));
    EXPECT_EQ(r->actual_start_time, kNow + 120);
    EXPECT_TRUE(countReaches(ReservationState::the().active_reservation_path, 1));
    EXPECT_EQ(r->update_count, 1);

    Clock::advance(600 * 1000);
    ASSERT_TRUE(waitFor([&] { return stateOf(r) == Reservation::COMPLETE; }));
    // The end's pass goes on after the state: its filing for removal sets
    // the end time, lets the machines and steps go and counts the removal's
    // delay from the clock as it is then, so the test goes on from there.
    ASSERT_TRUE(
        waitFor([&] { return ReservationState::the().reservation_remove_queue.contains(r); }));
    EXPECT_TRUE(waitFor([&] { return ordered(world_, AllCommands::RemoveReservation); }));
    EXPECT_TRUE(recorder_.has("status sd.1.r 0"));
    EXPECT_TRUE(recorder_.has("unbind sd.1.r"));
    EXPECT_TRUE(countReaches(ReservationState::the().active_reservation_path, 0));
    EXPECT_EQ(r->actual_end_time, kNow + 720);
    EXPECT_EQ(alice->cur_total_reservations, aliceCount - 1);
    EXPECT_EQ(cmReservation::cur_total_reservations.load(), total);
    // Off its machines once it ended.
    EXPECT_TRUE(countReaches(r->resnodespath, 0));

    Clock::advance(299 * 1000);
    EXPECT_TRUE(countReaches(ReservationState::the().global_reservation_path, 1));
    Clock::advance(1000);
    EXPECT_TRUE(countReaches(ReservationState::the().global_reservation_path, 0));
    r->rel_ref("test");
}

TEST_F(LifeCycle, ACancelledReservationPassesThroughItsQueueUnchanged) {
    cmReservation* r = enter("sd.2.r", {world_.name("node03")});
    r->get_ref("test");
    r->setReservationStatus(Reservation::CANCEL);
    EXPECT_TRUE(recorder_.has("cancel sd.2.r"));
    // Cancelled twice, counted off once.
    const uint32_t total = cmReservation::cur_total_reservations.load();
    r->setReservationStatus(Reservation::CANCEL);
    EXPECT_EQ(cmReservation::cur_total_reservations.load(), total);
    Clock::advance(60 * 1000);
    ASSERT_TRUE(waitFor([&] { return ReservationState::the().reservation_setup_queue.first() == nullptr; }));
    EXPECT_EQ(stateOf(r), Reservation::CANCEL);
    EXPECT_EQ(ReservationState::the().reservation_start_queue.first(), nullptr);
    EXPECT_FALSE(recorder_.has("status sd.2.r 1"));
    r->rel_ref("test");
}

TEST_F(LifeCycle, SharingAnActiveReservationGivesItsMachinesBack) {
    cmReservation* r = enter("sd.3.r", {world_.name("node03")});
    r->get_ref("test");
    r->setReservationStatus(Reservation::ACTIVE);
    EXPECT_TRUE(recorder_.has("status sd.3.r 1"));
    r->setReservationStatus(Reservation::ACTIVE_SHARED);
    EXPECT_EQ(recorder_.calls().back(), "status sd.3.r 0");
    r->setReservationStatus(Reservation::COMPLETE);
    EXPECT_EQ(recorder_.calls().back(), "status sd.3.r 0");
    r->rel_ref("test");
}

}  // namespace
