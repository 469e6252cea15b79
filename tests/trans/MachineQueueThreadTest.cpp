/*
 * Drives a machine's queues from queueing to delivery and checks what is sent, in what order, and
 * how failures, pauses, limits and shutdown are handled. Many orders are RecordingOrder objects
 * that log their life in the fixture's journal. Delivery ends in a capture, in a simulated peer on
 * a loopback port or, for local queues, in a runner inside the process. Capture, resolver, retry
 * delays, connection counts and batch hooks belong to the whole process, so a test that changes
 * them has to put them back. Orders run on other threads, so tests wait for a condition before
 * they look at results.
 */
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <set>
#include <thread>
#include <mutex>
#include <string>
#include <vector>

#include "peers/HeldPort.h"
#include "peers/RawRecord.h"
#include "peers/SimMaster.h"
#include "stream/Socket.h"
#include "thread/Clock.h"
#include "thread/Thread.h"
#include "trans/Machine.h"
#include "trans/MachineQueue.h"
#include "trans/QueueCapture.h"
#include "trans/support/TransSupport.h"

namespace {

// A gate a script can wait at until the test opens it.
class Gate {
  public:
    // Wakes all waiters, as several conversations can stand at one gate. The gate stays open for
    // later callers until close().
    void open() {
        std::lock_guard<std::mutex> g(m_);
        open_ = true;
        cv_.notify_all();
    }
    // Stops later callers only. A waiter that was woken but has not yet looked at open_ again
    // would go on waiting, so a gate is shut again only when nobody stands at it.
    void close() {
        std::lock_guard<std::mutex> g(m_);
        open_ = false;
    }
    void pass() {
        std::unique_lock<std::mutex> lk(m_);
        // The condition is checked before sleeping, so a gate opened earlier lets the caller
        // straight through.
        cv_.wait(lk, [&] { return open_; });
    }

  private:
    std::mutex m_;
    std::condition_variable cv_;
    bool open_ = false;
};

class QueueFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        // Pauses of 1 to 4 ms keep tests with failing attempts short.
        MachineQueue::setRetryDelays(1, 4);
        // A name of its own gives each test a fresh record, with empty queues and counters at
        // zero. The reference that comes with it is released in TearDown.
        machine_ = Machine::get_machine(uniqueName("q").c_str());
        ASSERT_NE(nullptr, machine_);
    }
    void TearDown() override {
        // The order of these steps matters. Orders refer to journal_, so they must be gone first;
        // then the queues must be idle, so that no delivery is under way when the capture and
        // resolver are taken out and the machine's reference is released.
        EXPECT_TRUE(eventually([&] { return journal_.alive.load() == 0; }));
        for (QueueKind k : {QueueKind::Schedd, QueueKind::Startd, QueueKind::Master,
                            QueueKind::CentralManager, QueueKind::Local})
            EXPECT_TRUE(machine_->queue(k).waitIdle(10000));
        MachineQueue::setCapture(nullptr);
        MachineQueue::setResolver({});
        MachineQueue::setRetryDelays(1000, 60000);
        machine_->rel_ref("test");
    }
    RecordingOrder* order(AllCommands number, int payload, const std::string& tag = "order") {
        // The queue takes over the reference that comes with new. A test that looks at an order
        // after it may have been delivered needs a reference of its own.
        return new RecordingOrder(journal_, number, payload, tag);
    }
    Machine* machine_ = nullptr;
    OrderJournal journal_;
};

class MachineQueueCapture : public QueueFixture {
  protected:
    void SetUp() override {
        QueueFixture::SetUp();
        capture_ = std::make_shared<QueueCapture>();
        // With a capture in place, deliveries go to it instead of a socket, so these tests need no
        // peer.
        MachineQueue::setCapture(capture_);
    }
    std::shared_ptr<QueueCapture> capture_;
};

TEST_F(MachineQueueCapture, RecordsWhatTheOrderWouldSend) {
    RecordingOrder* o = order(AllCommands::JobStart, 42);
    o->setLowerVariant(2);
    o->setUpperVariant(3);
    EXPECT_EQ(1, machine_->queueSchedd(o));
    ASSERT_TRUE(capture_->waitFor(1, 10000));
    CapturedTransaction rec = capture_->records()[0];
    EXPECT_EQ(AllCommands::JobStart, rec.number);
    // Upper variant 3 and lower variant 2 make the top byte 0x32, and JobStart is number 3 in the
    // low 24 bits.
    EXPECT_EQ(0x32000003u, rec.routeFlag);
    EXPECT_EQ(machine_->name().str(), rec.target);
    EXPECT_EQ(QueueKind::Schedd, rec.kind);
    // The captured bytes are the payload record alone; route flag and target are reported beside
    // it, not as a header.
    EXPECT_EQ(qwpeers::frame(qwpeers::xdrInt(42)), rec.bytes);
    EXPECT_EQ(1, rec.status);
    EXPECT_EQ(1, rec.attempt);
    ASSERT_TRUE(eventually([&] { return journal_.alive.load() == 0; }));
    // The whole life of an order that succeeds at once: it is run once, leaves the queue after
    // that and is deleted last.
    std::vector<std::string> expect{"order:enqueued", "order:run", "order:dequeued",
                                    "order:deleted"};
    EXPECT_EQ(expect, journal_.snapshot());
}

TEST_F(MachineQueueCapture, EachQueueSendsInOrderAndSaysWhichItIs) {
    for (int i = 0; i < 5; ++i) machine_->queueSchedd(order(AllCommands::JobPrio, i));
    machine_->queueStartd(order(AllCommands::VerifyJobs, 100));
    machine_->queueStreamMaster(order(AllCommands::CMnotify, 200));
    machine_->queueCentralManager(order(AllCommands::PollingLocalCMCmd, 300));
    ASSERT_TRUE(capture_->waitFor(8, 10000));
    std::vector<int> schedd;
    // The four queues deliver independently, so their records may be mixed. Only the payloads of
    // the schedd queue are collected in order; for the others the number has to match the kind.
    for (const auto& rec : capture_->records()) {
        qwpeers::MemoryReader r(rec.bytes);
        int v = -1;
        ASSERT_TRUE(r.stream().route(v));
        switch (rec.kind) {
            case QueueKind::Schedd:
                EXPECT_EQ(AllCommands::JobPrio, rec.number);
                schedd.push_back(v);
                break;
            case QueueKind::Startd:
                EXPECT_EQ(AllCommands::VerifyJobs, rec.number);
                break;
            case QueueKind::Master:
                EXPECT_EQ(AllCommands::CMnotify, rec.number);
                break;
            case QueueKind::CentralManager:
                EXPECT_EQ(AllCommands::PollingLocalCMCmd, rec.number);
                break;
            default:
                ADD_FAILURE() << "a local queue was captured";
        }
    }
    EXPECT_EQ((std::vector<int>{0, 1, 2, 3, 4}), schedd);
}

TEST_F(MachineQueueCapture, FailedAttemptsAskReInitAndAreSentAgain) {
    // Attempt 1 finds no peer, attempt 2 gets ack 0 and attempt 3 gets ack 1. Both sorts of
    // failure lead to reInit, called with 1 and then 2, and the order leaves the queue just once,
    // after the third attempt.
    capture_->setScript([](const CapturedTransaction& a) {
        QueueCapture::Reply r;
        if (a.attempt == 1) r.refuse = true;                  // peer unreachable
        r.bytes = QueueCapture::ack(a.attempt == 2 ? 0 : 1);  // then a refusal, then yes
        return r;
    });
    machine_->queueSchedd(order(AllCommands::JobFlags, 1));
    ASSERT_TRUE(capture_->waitFor(3, 10000));
    auto recs = capture_->records();
    EXPECT_TRUE(recs[0].refused);
    EXPECT_EQ(0, recs[1].status);
    EXPECT_EQ(1, recs[2].status);
    EXPECT_EQ(3, recs[2].attempt);
    ASSERT_TRUE(eventually([&] { return journal_.alive.load() == 0; }));
    EXPECT_EQ(1, journal_.countOf("order:reInit1"));
    EXPECT_EQ(1, journal_.countOf("order:reInit2"));
    EXPECT_EQ(0, journal_.countOf("order:reInit3"));
    EXPECT_EQ(1, journal_.countOf("order:dequeued"));
}

TEST_F(MachineQueueCapture, ReInitAnswering0DropsTheOrder) {
    TransLogCapture log;
    capture_->setScript([](const CapturedTransaction&) {
        QueueCapture::Reply r;
        r.refuse = true;
        return r;
    });
    RecordingOrder* o = order(AllCommands::JobNotRun, 1);
    // Called with the number of failures so far: 1 and 2 answer 1 and lead to another attempt, 3
    // answers 0 and ends the order.
    o->reInitPolicy = [](int failures) { return failures < 3 ? 1 : 0; };
    machine_->queueSchedd(o);
    ASSERT_TRUE(eventually([&] { return journal_.alive.load() == 0; }));
    EXPECT_EQ(3u, capture_->size());
    // There is no "order:run" here: with the peer unreachable the order's own work is not started.
    std::vector<std::string> expect{"order:enqueued", "order:reInit1",  "order:reInit2",
                                    "order:reInit3",  "order:dequeued", "order:deleted"};
    EXPECT_EQ(expect, journal_.snapshot());
    EXPECT_TRUE(log.contains("dropped after 3 failed attempt(s)"));
}

TEST_F(MachineQueueCapture, AnOrderIsGivenUpAtTheAttemptLimitWhateverReInitSays) {
    TransLogCapture log;
    // The limit holds for the whole process, so it is set back to 20 once the order is gone.
    MachineQueue::setAttemptLimit(4);
    capture_->setScript([](const CapturedTransaction&) {
        QueueCapture::Reply r;
        r.refuse = true;
        return r;
    });
    RecordingOrder* o = order(AllCommands::SendAllJobs, 1);
    o->reInitPolicy = [](int) { return 1; };  // would be sent for ever
    machine_->queueSchedd(o);
    ASSERT_TRUE(eventually([&] { return journal_.alive.load() == 0; }));
    MachineQueue::setAttemptLimit(20);
    EXPECT_EQ(4u, capture_->size());
    // reInit is still asked after the fourth failure and answers 1, but the limit decides: the
    // order is told that it is given up, then leaves the queue.
    std::vector<std::string> expect{"order:enqueued", "order:reInit1", "order:reInit2",
                                    "order:reInit3",  "order:reInit4", "order:givenUp4",
                                    "order:dequeued", "order:deleted"};
    EXPECT_EQ(expect, journal_.snapshot());
    EXPECT_TRUE(log.contains("is given up after 4 failed attempts"));
}

TEST(MachineQueueDelays, DoubleUpToTheBound) {
    MachineQueue::setRetryDelays(1000, 60000);
    // The pause is 1000 doubled for each failure after the first. Six failures give 1000 * 32 =
    // 32000; seven would give 64000 and are held to 60000. No failure counts like one, and a
    // million must reach the bound without overflowing.
    const std::pair<int, int64_t> cases[] = {{0, 1000},  {1, 1000},  {2, 2000},   {3, 4000},
                                             {6, 32000}, {7, 60000}, {50, 60000}, {1000000, 60000}};
    for (auto [failures, delay] : cases)
        EXPECT_EQ(delay, MachineQueue::retryDelay(failures)) << failures;
    MachineQueue::setRetryDelays(0, 0);
    EXPECT_EQ(0, MachineQueue::retryDelay(5));
    MachineQueue::setRetryDelays(1000, 60000);
}

TEST_F(MachineQueueCapture, PausesBetweenAttemptsFollowTheClock) {
    Clock::ManualScope manual;
    // The first pause is 1000 and the second 2000; the third would be 4000 but is held to 2000.
    MachineQueue::setRetryDelays(1000, 2000);
    std::mutex m;
    std::vector<int64_t> at;
    capture_->setScript([&](const CapturedTransaction& a) {
        // The script runs on the delivery thread while the test polls the size of the list, so
        // both take this lock.
        std::lock_guard<std::mutex> g(m);
        at.push_back(Clock::nowMillis());
        QueueCapture::Reply r;
        r.refuse = a.attempt < 4;
        r.bytes = QueueCapture::ack(1);
        return r;
    });
    auto attempts = [&] {
        std::lock_guard<std::mutex> g(m);
        return at.size();
    };
    const int64_t start = Clock::nowMillis();
    machine_->queueSchedd(order(AllCommands::JobPrio, 7));
    const int64_t pauses[] = {1000, 2000, 2000};
    const MachineQueue& q = machine_->queue(QueueKind::Schedd);
    for (size_t i = 0; i < 3; ++i) {
        // The clock moves once the queue's pause has begun (any other timed
        // wait of the process would not say so).
        ASSERT_TRUE(eventually([&] { return attempts() == i + 1 && q.pauseEnd() >= 0; }));
        // The move is split so that the clock stands for a moment 1 ms before the pause ends. An
        // attempt made then would record a time too early for the comparison below.
        Clock::advance(pauses[i] - 1);
        Clock::advance(1);
    }
    ASSERT_TRUE(eventually([&] { return attempts() == 4; }));
    std::lock_guard<std::mutex> g(m);
    // The attempts fall at the running sums of the pauses: 0, 1000, 1000 + 2000 and 3000 + 2000
    // after the start.
    EXPECT_EQ((std::vector<int64_t>{start, start + 1000, start + 3000, start + 5000}), at);
}

// The system grants no delivery thread: the order waits, nothing else is
// sent to the peer, and it goes with the next thread that can be started.
TEST_F(MachineQueueCapture, AnOrderWithoutADeliveryThreadGoesWithTheNextThread) {
    Clock::ManualScope manual;
    TransLogCapture log;
    // From here on, starting a thread of this name fails with EAGAIN, until clearStartFailures().
    Thread::failStarts("MachineQueue", -EAGAIN);
    machine_->queueSchedd(order(AllCommands::JobPrio, 1));
    EXPECT_TRUE(log.contains("its orders wait for the next thread that can be started"));
    // The order stays in the queue although no thread works on it.
    EXPECT_EQ(1, machine_->queue(QueueKind::Schedd).count());
    // Still refused when the first pause ends: tried again later.
    ASSERT_TRUE(eventually([&] { return Clock::waiters() > 0; }));
    Clock::advance(100);
    ASSERT_TRUE(eventually([&] { return log.countOf("cannot start the delivery thread") >= 2; }));
    EXPECT_EQ(0u, capture_->size());
    Thread::clearStartFailures();
    // The clock is moved inside the polled condition, so that however late the queue begins its
    // next pause, a later poll still ends it.
    ASSERT_TRUE(eventually([&] {
        Clock::advance(100);
        return capture_->size() == 1;
    }));
    ASSERT_TRUE(eventually([&] { return journal_.alive.load() == 0; }));
    EXPECT_EQ(1, journal_.countOf("order:run"));
}

TEST_F(MachineQueueCapture, APurgedOrderIsNotSent) {
    Gate gate;
    capture_->setScript([&](const CapturedTransaction& a) {
        // The first order is told apart by its number, EOT, and waits at the gate. The second
        // stays queued meanwhile, so its pointer is still good when purge() is called.
        if (a.number == AllCommands::EOT) gate.pass();
        QueueCapture::Reply r;
        r.bytes = QueueCapture::ack(1);
        return r;
    });
    machine_->queueSchedd(order(AllCommands::EOT, 1, "first"));
    RecordingOrder* second = order(AllCommands::MachineDown, 2, "second");
    machine_->queueSchedd(second);
    second->purge();
    gate.open();
    ASSERT_TRUE(eventually([&] { return journal_.alive.load() == 0; }));
    EXPECT_EQ(1u, capture_->size());
    EXPECT_EQ(0, journal_.countOf("second:run"));
    // A purged order still leaves the queue in the usual way and is told so; it is just not run or
    // sent.
    EXPECT_EQ(1, journal_.countOf("second:dequeued"));
}

TEST_F(MachineQueueCapture, AClosedQueueRefusesAndReleases) {
    TransLogCapture log;
    MachineQueue& q = machine_->queue(QueueKind::Startd);
    // A deadline of now is enough for an empty queue: drain has nothing to wait for, answers true
    // and leaves the queue closed.
    EXPECT_TRUE(q.drain(Clock::nowMillis()));
    EXPECT_TRUE(q.closed());
    EXPECT_EQ(0, machine_->queueStartd(order(AllCommands::VerifyJobs, 1)));
    // Checked without waiting: a refused order is released before queueStartd returns 0, and it is
    // not told that it was queued.
    EXPECT_EQ(0, journal_.alive.load());
    EXPECT_EQ(0, journal_.countOf("order:enqueued"));
    EXPECT_TRUE(log.contains("is closed"));
}

TEST_F(MachineQueueCapture, DrainDeliversWhatIsQueued) {
    Gate gate;
    capture_->setScript([&](const CapturedTransaction&) {
        gate.pass();
        QueueCapture::Reply r;
        r.bytes = QueueCapture::ack(1);
        return r;
    });
    for (int i = 0; i < 4; ++i) machine_->queueSchedd(order(AllCommands::JobPrio, i));
    // drain holds up this thread until the queue is empty, so the gate has to be opened from
    // another one.
    std::thread opener([&] { gate.open(); });
    EXPECT_TRUE(machine_->queue(QueueKind::Schedd).drain(Clock::nowMillis() + 30000));
    opener.join();
    EXPECT_EQ(4u, capture_->size());
    EXPECT_EQ(0, machine_->queue(QueueKind::Schedd).count());
}

TEST_F(MachineQueueCapture, DrainDropsWhatIsLeftAtTheDeadline) {
    TransLogCapture log;
    capture_->setScript([](const CapturedTransaction&) {
        QueueCapture::Reply r;
        r.refuse = true;
        return r;
    });
    // With a pause of 50 ms and attempts that are all refused, the first order is still being
    // retried when the 120 ms are over.
    MachineQueue::setRetryDelays(50, 50);
    machine_->queueSchedd(order(AllCommands::JobPrio, 1, "a"));
    machine_->queueSchedd(order(AllCommands::JobPrio, 2, "b"));
    ASSERT_TRUE(capture_->waitFor(1, 10000));
    // false says that orders were dropped. They are no longer counted, and each is still dequeued
    // once and deleted.
    EXPECT_FALSE(machine_->queue(QueueKind::Schedd).drain(Clock::nowMillis() + 120));
    EXPECT_EQ(0, machine_->queue(QueueKind::Schedd).count());
    ASSERT_TRUE(eventually([&] { return journal_.alive.load() == 0; }));
    EXPECT_EQ(0, journal_.countOf("b:run"));
    EXPECT_EQ(1, journal_.countOf("a:dequeued"));
    EXPECT_EQ(1, journal_.countOf("b:dequeued"));
}

TEST_F(MachineQueueCapture, OrdersRunWithControlUnlessTheyGiveItUp) {
    RecordingOrder* keeps = order(AllCommands::JobPrio, 1, "keeps");
    RecordingOrder* gives = order(AllCommands::CMnotify, 1, "gives");
    gives->givesUpControl = true;
    // The extra references keep both orders alive after their queues let go, so that hadControl
    // can be read. A count of 1 means that only the test's reference is left.
    keeps->get_ref("test");
    gives->get_ref("test");
    machine_->queueSchedd(keeps);
    machine_->queueStreamMaster(gives);
    ASSERT_TRUE(capture_->waitFor(2, 10000));
    ASSERT_TRUE(eventually([&] { return keeps->display_ref() == 1 && gives->display_ref() == 1; }));
    EXPECT_TRUE(keeps->hadControl.load());
    EXPECT_FALSE(gives->hadControl.load());
    keeps->rel_ref("test");
    gives->rel_ref("test");
}

// An order whose work happens inside the process.
class LocalWork : public RecordingOrder {
  public:
    LocalWork(OrderJournal& j, int payload, bool fails)
        : RecordingOrder(j, AllCommands::StartdInfo, payload, "local" + std::to_string(payload)),
          fails_(fails) {}
    void do_command() override {
        RecordingOrder::do_command();
        // Set after the base class has recorded the run, so a failing order still shows up in the
        // journal as run.
        if (fails_) status_ = 0;
    }

  private:
    bool fails_;
};

class LocalQueue : public QueueFixture {};

TEST_F(LocalQueue, RunsEachOnceWithoutAStream) {
    TransLogCapture log;
    std::vector<LocalWork*> work;
    for (int i = 0; i < 6; ++i) {
        // The third order, payload 2, fails. Local work is not retried, so it too has one run and
        // no reInit, and the orders behind it go on.
        work.push_back(new LocalWork(journal_, i, i == 2));
        work.back()->get_ref("test");
        EXPECT_EQ(1, machine_->queueLocal(work.back()));
    }
    // The last order leaving the queue means that the five before it have run, as the queue keeps
    // its order.
    ASSERT_TRUE(eventually([&] { return journal_.countOf("local5:dequeued") == 1; }));
    std::vector<std::string> runs;
    for (auto& e : journal_.snapshot())
        if (e.find(":run") != std::string::npos) runs.push_back(e);
    EXPECT_EQ((std::vector<std::string>{"local0:run", "local1:run", "local2:run", "local3:run",
                                        "local4:run", "local5:run"}),
              runs);
    for (LocalWork* w : work) {
        EXPECT_EQ(1, w->runs.load());
        EXPECT_FALSE(w->hadStream.load());
        w->rel_ref("test");
    }
    EXPECT_EQ(0, journal_.countOf("local2:reInit1"));
    EXPECT_TRUE(log.contains("is not run again"));
}

// The threads of this process whose name is name.
int threadsNamed(const std::string& name) {
    // Each thread has a directory under /proc/self/task whose comm file holds its name. Linux
    // keeps 15 characters of a name, so longer ones would not match. A thread that ends during the
    // walk has no readable comm and is not counted.
    int n = 0;
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
        std::ifstream comm(task.path() / "comm");
        std::string c;
        if (std::getline(comm, c) && c == name) ++n;
    }
    return n;
}

// Local work that waits at a gate while it runs, and says how many such
// runs were under way at once and on which threads.
struct RunWatch {
    Gate gate;
    // Guards running, most, threads and order. done is atomic so that a test can poll it without
    // the lock.
    std::mutex m;
    int running = 0;
    // The highest value running has reached.
    int most = 0;
    std::set<std::thread::id> threads;
    std::map<std::string, std::vector<int>> order;  // by machine
    std::atomic<int> done{0};
};

class WatchedWork : public OutboundTransAction {
  public:
    WatchedWork(RunWatch& w, std::string machine, int n, bool wait)
        : OutboundTransAction(AllCommands::StartdInfo, SOCKET_STREAM), w_(w), machine_(std::move(machine)),
          n_(n), wait_(wait) {}
    // Control is given up before the work runs, so that one run waiting at the gate does not keep
    // another from starting.
    void set_thread_control() override { Thread::loseControl(); }
    void do_command() override {
        {
            // The lock is released before the wait at the gate. Otherwise the second run could not
            // enter itself and running would stay at 1.
            std::lock_guard<std::mutex> g(w_.m);
            ++w_.running;
            w_.most = std::max(w_.most, w_.running);
            w_.threads.insert(std::this_thread::get_id());
            w_.order[machine_].push_back(n_);
        }
        if (wait_) w_.gate.pass();
        std::lock_guard<std::mutex> g(w_.m);
        --w_.running;
        ++w_.done;
    }

  private:
    RunWatch& w_;
    std::string machine_;
    int n_;
    bool wait_;
};

TEST(LocalQueueRunners, ManyMachinesShareAFewRunnersAndEachKeepsItsOrder) {
    // The number of runners is set for the whole process, so the value found here is put back at
    // the end.
    const int before = MachineQueue::localThreads();
    MachineQueue::setLocalThreads(2);
    RunWatch w;
    std::vector<Machine*> machines;
    // 40 machines with five orders each make the 200 runs waited for below.
    for (int i = 0; i < 40; ++i) machines.push_back(Machine::get_machine(uniqueName("lr").c_str()));
    // Every machine's first report waits: no more run at once than there are runners.
    for (int k = 0; k < 5; ++k)
        for (Machine* m : machines) m->queueLocal(new WatchedWork(w, m->name().str(), k, k == 0));
    // Two runs are at the gate and 38 machines wait for a runner. This must be reached before the
    // gate opens, or most might stay below 2.
    ASSERT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> g(w.m);
        return w.running == 2;
    }));
    EXPECT_LE(threadsNamed("LocalQueue"), 2);
    w.gate.open();
    ASSERT_TRUE(eventually([&] { return w.done.load() == 200; }));
    // The orders refer to w, which lives in this function, so the queues must be idle before it
    // ends.
    for (Machine* m : machines) EXPECT_TRUE(m->queue(QueueKind::Local).waitIdle(10000));
    std::lock_guard<std::mutex> g(w.m);
    EXPECT_EQ(2, w.most);
    EXPECT_LE(w.threads.size(), 2u);
    // The runners are shared, but the orders of one machine still run one after the other, 0 to 4.
    for (auto& [machine, runs] : w.order) EXPECT_EQ((std::vector<int>{0, 1, 2, 3, 4}), runs) << machine;
    EXPECT_LE(threadsNamed("LocalQueue"), 2);
    for (Machine* m : machines) m->rel_ref("test");
    MachineQueue::setLocalThreads(before);
}

TEST(LocalQueueRunners, EachBatchIsBracketedByTheProgramsHooks) {
    std::atomic<int> depth{0}, batches{0}, outside{0};
    // The first hook opens a batch and the second closes it, so depth is above 0 while a batch is
    // open. Both refer to locals of this test and have to be removed before it ends.
    MachineQueue::setLocalBatch(
        [&] {
            ++depth;
            ++batches;
        },
        [&] { --depth; });
    struct Probe : OutboundTransAction {
        Probe(std::atomic<int>& d, std::atomic<int>& o, std::atomic<int>& n, Gate* g)
            : OutboundTransAction(AllCommands::StartdInfo, SOCKET_STREAM), d_(d), o_(o), n_(n), g_(g) {}
        void set_thread_control() override { Thread::loseControl(); }
        void do_command() override {
            if (g_) g_->pass();
            // A depth of 2 is accepted as well, as two brackets may overlap; 0 means that the
            // order ran outside a batch.
            if (d_.load() != 1 && d_.load() != 2) ++o_;
            ++n_;
        }
        std::atomic<int>&d_, &o_, &n_;
        Gate* g_;
    };
    const int before = MachineQueue::localThreads();
    MachineQueue::setLocalThreads(1);
    Gate gate;
    std::atomic<int> ran{0};
    std::vector<Machine*> machines;
    for (int i = 0; i < 10; ++i) machines.push_back(Machine::get_machine(uniqueName("lb").c_str()));
    // The first waits until all are queued: the runner then finds them all in line.
    for (int k = 0; k < 30; ++k)
        for (Machine* m : machines)
            m->queueLocal(new Probe(depth, outside, ran, k == 0 && m == machines[0] ? &gate : nullptr));
    gate.open();
    ASSERT_TRUE(eventually([&] { return ran.load() == 300; }));
    for (Machine* m : machines) EXPECT_TRUE(m->queue(QueueKind::Local).waitIdle(10000));
    // The closing hook may run a moment after the last order has ended, so depth is waited for,
    // not just read.
    EXPECT_TRUE(eventually([&] { return depth.load() == 0; }));
    MachineQueue::setLocalBatch(nullptr, nullptr);
    MachineQueue::setLocalThreads(before);
    EXPECT_EQ(0, outside.load());  // no transaction ran outside a batch
    EXPECT_GE(batches.load(), 1);
    // 300 runs in fewer than 100 batches mean more than three orders to a batch on average.
    EXPECT_LT(batches.load(), 100);  // many transactions in one batch
    for (Machine* m : machines) m->rel_ref("test");
}

class MachineQueueNetwork : public QueueFixture {
  protected:
    void SetUp() override {
        QueueFixture::SetUp();
        // Port 0 lets the system choose a free port, which the resolver then hands out for all
        // machines and kinds.
        ASSERT_TRUE(sim_.listenTcp(0));
        int port = sim_.port();
        MachineQueue::setResolver([port](Machine&, QueueKind, QueueEndpoint& where) {
            where.host = "127.0.0.1";
            where.port = port;
            return true;
        });
        MachineQueue::setSenderName("cm-under-test");
    }
    void TearDown() override {
        // The peer is stopped first, while the script's objects in the fixture still exist; the
        // base class then waits for the orders and queues.
        sim_.stop();
        MachineQueue::setSenderName("");
        QueueFixture::TearDown();
    }
    int counter(int kind) { return machine_->transactionCounter().getData(kind); }
    qwpeers::SimMaster sim_;
};

TEST_F(MachineQueueNetwork, WritesTheHeaderThenThePayload) {
    RecordingOrder* o = order(AllCommands::CMnotify, 99);
    o->setLowerVariant(2);
    machine_->queueStreamMaster(o);
    ASSERT_TRUE(sim_.waitFor(1, 10000));
    auto c = sim_.conversations()[0];
    ASSERT_TRUE(c.headerOk) << c.headerError;
    EXPECT_EQ(212, c.header.version);
    // Lower variant 2 makes the top byte 0x02, and CMnotify is number 0x43, or 67.
    EXPECT_EQ(0x02000043u, c.header.routeFlag);
    EXPECT_EQ("cm-under-test", c.header.sender);
    EXPECT_EQ(machine_->name().str(), c.header.target);
    EXPECT_TRUE(c.header.credential.empty());
    ASSERT_EQ(1u, c.records.size());
    // The received records hold the payload without its record framing, unlike the captured bytes,
    // which are framed.
    EXPECT_EQ(qwpeers::xdrInt(99), c.records[0]);
    ASSERT_TRUE(eventually([&] { return journal_.alive.load() == 0; }));
    EXPECT_EQ(0, journal_.countOf("order:reInit1"));
    EXPECT_EQ(1, counter(TransActionCounter::CONNECTIONS));
    EXPECT_EQ(0, counter(TransActionCounter::FAILED_CONNECTIONS));
    EXPECT_EQ(1, counter(TransActionCounter::OUTBOUND));
    EXPECT_EQ(0, counter(TransActionCounter::FAILED_OUTBOUND));
}

// Orders whose conversation ends with the peer's answer go one after the
// other on one connection when the peer follows on; each still has its own
// header (and credential) and is recorded as a conversation of its own.
TEST_F(MachineQueueNetwork, OrdersThatMayFollowOnShareOneConnection) {
    const int before = MachineQueue::deliveryConnections();
    // With one delivery connection the five orders have to go one after the other, so sharing it
    // shows in the number of connections accepted.
    MachineQueue::setDeliveryConnections(1);
    for (int i = 0; i < 5; ++i) {
        RecordingOrder* o = order(AllCommands::JobStart, 10 + i, "start" + std::to_string(i));
        // The order has to allow it: followOn says that its conversation ends with the peer's
        // answer, and the common key keeps the five in sequence.
        o->followOn = true;
        o->key = machine_;
        machine_->queueSchedd(o);
    }
    ASSERT_TRUE(sim_.waitFor(5, 10000));
    ASSERT_TRUE(eventually([&] { return journal_.alive.load() == 0; }));
    MachineQueue::setDeliveryConnections(before);
    std::vector<qwpeers::ReceivedConversation> got = sim_.conversations();
    ASSERT_EQ(5u, got.size());
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(got[i].headerOk) << got[i].headerError;
        EXPECT_TRUE(got[i].header.followOn);
        EXPECT_EQ(std::vector<std::string>{qwpeers::xdrInt(10 + i)}, got[i].records);
    }
    // Connections and conversations are counted apart: one connection was made, but five outbound
    // transactions went over it.
    EXPECT_EQ(1, sim_.accepted());
    EXPECT_EQ(1, counter(TransActionCounter::CONNECTIONS));
    EXPECT_EQ(5, counter(TransActionCounter::OUTBOUND));
    EXPECT_EQ(0, counter(TransActionCounter::FAILED_OUTBOUND));
    EXPECT_EQ(0, journal_.countOf("start0:reInit1"));
}

// A peer that serves one conversation a connection (it closes after its
// answer and never reads the mark) still gets every order once, each on a
// connection of its own, none of them failed.
TEST_F(MachineQueueNetwork, APeerThatDoesNotFollowOnGetsEachOrderOnceOnItsOwnConnection) {
    int port = -1;
    std::unique_ptr<FileDesc> listener = Socket::listenTcp("127.0.0.1", 0, &port);
    ASSERT_TRUE(listener);
    std::atomic<int> served{0};
    // The peer serves four connections and gives up when none comes within 10 seconds, so that
    // join() below returns even if delivery fails.
    std::thread peer([&] {
        for (int n = 0; n < 4; ++n) {
            pollfd p{listener->fd(), POLLIN, 0};
            if (::poll(&p, 1, 10000) <= 0) return;
            std::unique_ptr<FileDesc> c = Socket::accept(*listener);
            if (!c) return;
            c->setTimeout(10000);
            std::string header, payload;
            // The header and the payload come as two records; both must be read before the answer
            // is due.
            if (qwpeers::readRecord(*c, header) != 1 || qwpeers::readRecord(*c, payload) != 1) return;
            const std::string ack = qwpeers::frame(qwpeers::xdrInt(1));
            c->write(ack.data(), static_cast<int>(ack.size()));
            ++served;
            ::shutdown(c->fd(), SHUT_WR);  // the answer is its last word
        }
    });
    MachineQueue::setResolver([port](Machine&, QueueKind, QueueEndpoint& where) {
        where.host = "127.0.0.1";
        where.port = port;
        return true;
    });
    const int before = MachineQueue::deliveryConnections();
    MachineQueue::setDeliveryConnections(1);
    for (int i = 0; i < 4; ++i) {
        RecordingOrder* o = order(AllCommands::JobStart, i, "plain" + std::to_string(i));
        // The orders offer to follow on, so it is the peer's behaviour alone that gives each a
        // connection of its own.
        o->followOn = true;
        o->key = machine_;
        machine_->queueSchedd(o);
    }
    peer.join();
    ASSERT_TRUE(eventually([&] { return journal_.alive.load() == 0; }));
    MachineQueue::setDeliveryConnections(before);
    EXPECT_EQ(4, served.load());
    // Finding the connection ended after an answer is not a failure: four connections, four
    // transactions, none failed and no reInit.
    EXPECT_EQ(4, counter(TransActionCounter::CONNECTIONS));
    EXPECT_EQ(4, counter(TransActionCounter::OUTBOUND));
    EXPECT_EQ(0, counter(TransActionCounter::FAILED_OUTBOUND));
    for (int i = 0; i < 4; ++i) EXPECT_EQ(0, journal_.countOf("plain" + std::to_string(i) + ":reInit1"));
}

TEST_F(MachineQueueNetwork, ARefusalIsSentAgain) {
    // The first conversation is refused, every later one taken.
    auto answered = std::make_shared<std::atomic<int>>(0);
    sim_.setScript([answered](const qwpeers::ReceivedConversation&) {
        qwpeers::SimMaster::Answer a;
        a.ack = answered->fetch_add(1) == 0 ? 0 : 1;
        return a;
    });
    machine_->queueSchedd(order(AllCommands::JobFlags, 5));
    ASSERT_TRUE(sim_.waitFor(2, 10000));
    ASSERT_TRUE(eventually([&] { return journal_.alive.load() == 0; }));
    EXPECT_EQ(1, journal_.countOf("order:reInit1"));
    // Both attempts count as outbound and the refused one also as failed.
    EXPECT_EQ(2, counter(TransActionCounter::OUTBOUND));
    EXPECT_EQ(1, counter(TransActionCounter::FAILED_OUTBOUND));
}

TEST_F(MachineQueueNetwork, AnUnreachablePeerCountsAFailedConnection) {
    TransLogCapture log;
    qwpeers::HeldPort refusing;  // held: no test beside can take it meanwhile
    const int closedPort = refusing.port();
    ASSERT_GT(closedPort, 0);
    MachineQueue::setResolver([closedPort](Machine&, QueueKind, QueueEndpoint& where) {
        where.host = "127.0.0.1";
        where.port = closedPort;
        return true;
    });
    RecordingOrder* o = order(AllCommands::MachineDown, 1);
    // 0 ends the order after its first failure, so the counts below come from a single attempt.
    o->reInitPolicy = [](int) { return 0; };
    machine_->queueSchedd(o);
    ASSERT_TRUE(eventually([&] { return journal_.alive.load() == 0; }));
    EXPECT_EQ(1, journal_.countOf("order:reInit1"));
    EXPECT_EQ(0, journal_.countOf("order:run"));
    EXPECT_EQ(1, counter(TransActionCounter::FAILED_CONNECTIONS));
    // A connection that could not be made counts twice, as a failed connection and as a failed
    // transaction, and the order's own work is not run.
    EXPECT_EQ(1, counter(TransActionCounter::FAILED_OUTBOUND));
    EXPECT_TRUE(log.contains("cannot connect to the schedd of " + machine_->name().str()));
}

TEST_F(MachineQueueNetwork, TheDefaultResolverUsesTheMachinesAddressAndPort) {
    // Takes out the fixture's resolver, so that the address and the port set for this kind on the
    // machine decide where the order goes.
    MachineQueue::setResolver({});
    machine_->setAddress("127.0.0.1");
    machine_->setPort(QueueKind::Startd, sim_.port());
    machine_->queueStartd(order(AllCommands::VerifyJobs, 3));
    ASSERT_TRUE(sim_.waitFor(1, 10000));
    EXPECT_EQ(AllCommands::VerifyJobs, sim_.conversations()[0].number());
}

// Reports the version it is told to speak.
class VersionProbe : public RecordingOrder {
  public:
    VersionProbe(OrderJournal& j) : RecordingOrder(j, AllCommands::JobFlags, 0) {}
    void do_command() override {
        // The same version is asked for in three places: the order, its stream and its thread. The
        // base class is called last and does the order's usual work.
        remote = remoteVersion();
        onStream = stream_->peerVersion();
        onThread = Thread::peerVersionOr212();
        flag = Thread::currentRouteFlag();
        RecordingOrder::do_command();
    }
    // Atomic because the delivery thread writes them and the test reads them.
    std::atomic<int> remote{0}, onStream{0}, onThread{0};
    std::atomic<uint32_t> flag{0};
};

TEST_F(MachineQueueNetwork, TheOrderSpeaksThePeersLastKnownVersion) {
    machine_->setLastKnownVersion(150);
    auto* probe = new VersionProbe(journal_);
    probe->get_ref("test");
    machine_->queueSchedd(probe);
    ASSERT_TRUE(sim_.waitFor(1, 10000));
    ASSERT_TRUE(eventually([&] { return probe->display_ref() == 1; }));
    EXPECT_EQ(150, probe->remote.load());
    EXPECT_EQ(150, probe->onStream.load());
    EXPECT_EQ(150, probe->onThread.load());
    // JobFlags is number 4 and no variants are set, so the flag is the bare number.
    EXPECT_EQ(4u, probe->flag.load());
    // The header states the sender's own version, 212, although the payload is written for a peer
    // of version 150.
    EXPECT_EQ(212, sim_.conversations()[0].header.version);
    probe->rel_ref("test");
}

TEST_F(MachineQueueNetwork, QueueingNeverWaitsForDelivery) {
    Gate gate;
    sim_.setScript([&](const qwpeers::ReceivedConversation&) {
        gate.pass();
        return qwpeers::SimMaster::Answer{};
    });
    machine_->queueSchedd(order(AllCommands::JobPrio, 0));
    // The first conversation must be at the gate before the rest are queued, so that the time
    // measured covers a delivery that is held up.
    ASSERT_TRUE(eventually([&] { return sim_.accepted() == 1; }));
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 1; i < 50; ++i)
        EXPECT_EQ(1, machine_->queueSchedd(order(AllCommands::JobPrio, i)));
    // The bound is far shorter than an unlimited wait at the gate and wide enough for a busy host.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
    gate.open();
    ASSERT_TRUE(sim_.waitFor(50, 30000));
    std::vector<int> seen;
    for (auto& c : sim_.conversations()) {
        // The received record has lost its framing, so it is framed again for the reader.
        qwpeers::MemoryReader r(qwpeers::frame(c.records.at(0)));
        int v = -1;
        r.stream().route(v);
        seen.push_back(v);
    }
    for (int i = 0; i < 50; ++i) EXPECT_EQ(i, seen[i]);
}

// Many connections to one peer: orders of one key keep their order, orders of
// other keys pass one that is held up, and an order without a key goes alone.
class MachineQueueLanes : public MachineQueueNetwork {
  protected:
    void SetUp() override {
        MachineQueueNetwork::SetUp();
        MachineQueue::setDeliveryConnections(4);
        // The payload of each conversation, and a gate some payloads wait at.
        sim_.setScript([this](const qwpeers::ReceivedConversation& c) {
            const int v = payloadOf(c);
            qwpeers::SimMaster::Answer a;
            bool wait;
            {
                // held_ and refusals_ are shared with the test thread. The lock is released before
                // the wait at the gate, so that other conversations can look themselves up while
                // one is held.
                std::lock_guard<std::mutex> g(m_);
                wait = held_.count(v) > 0;
                if (refusals_[v] > 0) {
                    --refusals_[v];
                    a.ack = 0;
                }
            }
            if (wait) gate_.pass();
            return a;
        });
    }
    void TearDown() override {
        // Opened first, because a script still waiting at the gate would keep its conversation,
        // and so its order, from ending.
        gate_.open();
        MachineQueue::setDeliveryConnections(4);
        MachineQueueNetwork::TearDown();
    }
    static int payloadOf(const qwpeers::ReceivedConversation& c) {
        // -1 marks a conversation that brought no payload; it cannot be taken for a queued
        // payload, as those start at 0.
        if (c.records.empty()) return -1;
        qwpeers::MemoryReader r(qwpeers::frame(c.records[0]));
        int v = -1;
        r.stream().route(v);
        return v;
    }
    static const void* keyOf(char k) {
        // The address of an element serves as the key: the same letter gives the same address,
        // different letters different ones. The contents are not used, and '-' gives null for no
        // key.
        static const char keys[128] = {};
        return k == '-' ? nullptr : &keys[static_cast<unsigned char>(k)];
    }
    // Queues "A0" style orders: key letter ('-': none), the payload the tag;
    // a small letter is a notice of the big letter's key.
    RecordingOrder* keyed(char key, int payload) {
        RecordingOrder* o =
            order(AllCommands::JobPrio, payload, std::string(1, key) + std::to_string(payload));
        // So 'a' and 'A' share one key and differ only in notice. The casts are needed because
        // islower and toupper must not be given a negative char.
        o->notice = std::islower(static_cast<unsigned char>(key)) != 0;
        o->key = keyOf(static_cast<char>(std::toupper(static_cast<unsigned char>(key))));
        return o;
    }
    // Payloads of the ended conversations, in the order they were accepted.
    std::vector<int> delivered() {
        std::vector<int> out;
        for (auto& c : sim_.conversations()) out.push_back(payloadOf(c));
        return out;
    }
    void refuse(int payload) {
        std::lock_guard<std::mutex> g(m_);
        ++refusals_[payload];
    }
    std::set<int> held_;
    std::map<int, int> refusals_;  // payload: how many first attempts get ack 0
    std::mutex m_;
    Gate gate_;
};

struct LaneCase {
    const char* name;
    int connections;
    std::string orders;     // key letters in queue order ('-': no key); payload = place
    std::set<int> held;     // places whose conversation waits at the gate
    std::set<int> through;  // places delivered while the gate is shut
};

TEST_F(MachineQueueLanes, KeysKeepTheirOrderAndOthersPass) {
    // Traced for "BAAC" with place 1 held: B at 0 and C at 3 pass, while the second A at 2 waits
    // behind the held one. In "A-B" the order without a key waits for A, and B waits for it in
    // turn, so nothing passes.
    const LaneCase cases[] = {
        {"other keys pass a held one", 4, "AABC", {0}, {2, 3}},
        {"the held key's next waits behind it", 4, "AAAB", {0}, {3}},
        {"one connection sends one at a time", 1, "ABC", {0}, {}},
        {"no key waits for all before it", 4, "A-B", {0}, {}},
        {"no key holds back all after it", 4, "-AB", {0}, {}},
        {"a key held further down", 4, "BAAC", {1}, {0, 3}},
    };
    for (const LaneCase& c : cases) {
        SCOPED_TRACE(c.name);
        MachineQueue::setDeliveryConnections(c.connections);
        // The peer keeps its conversations from case to case, so payloads are numbered on from
        // there: the first case uses 0 to 3, the second starts at 4.
        const int base = static_cast<int>(sim_.conversations().size());
        std::set<int> held;
        for (int p : c.held) held.insert(base + p);
        {
            std::lock_guard<std::mutex> g(m_);
            held_ = held;
        }
        // The case before ended with the queue idle, so nobody stands at the gate when it shuts.
        gate_.close();
        for (size_t i = 0; i < c.orders.size(); ++i)
            ASSERT_EQ(1, machine_->queueSchedd(keyed(c.orders[i], base + static_cast<int>(i))));
        ASSERT_TRUE(sim_.waitFor(base + c.through.size(), 10000));
        // Nothing else gets through while the gate is shut.
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        std::set<int> through;
        for (int v : delivered())
            if (v >= base) through.insert(v - base);
        EXPECT_EQ(c.through, through);
        // Accepted connections include the held ones, which have not ended yet. For the first case
        // that is two passed and one held, so 3: the second A was not even started.
        EXPECT_EQ(base + static_cast<int>(c.through.size() + c.held.size()), sim_.accepted());
        gate_.open();
        ASSERT_TRUE(sim_.waitFor(base + c.orders.size(), 10000));
        ASSERT_TRUE(machine_->queue(QueueKind::Schedd).waitIdle(10000));
        std::map<int, int> place;  // payload: place in the delivery
        auto seen = delivered();
        for (size_t i = 0; i < seen.size(); ++i) place[seen[i]] = static_cast<int>(i);
        // Over the whole delivery, each pair with the same key, or with one of them keyless, must
        // arrive in queue order. Other pairs may arrive either way.
        for (size_t i = 0; i < c.orders.size(); ++i)
            for (size_t j = i + 1; j < c.orders.size(); ++j)
                if (c.orders[i] == c.orders[j] || c.orders[i] == '-' || c.orders[j] == '-') {
                    EXPECT_LT(place[base + static_cast<int>(i)], place[base + static_cast<int>(j)])
                        << i << " before " << j;
                }
    }
    EXPECT_EQ(0, counter(TransActionCounter::FAILED_OUTBOUND));
}

// Notices (small letters) yield to orders: orders queued after them go
// first, pass a notice of their own key, and find a connection the notices
// leave free; a notice waits for an order of its key and for one alone.
TEST_F(MachineQueueLanes, NoticesYieldToOrders) {
    struct Case {
        const char* name;
        int connections;
        std::string first;      // queued first and held at the gate, in flight
        std::string then;       // queued once those are in flight
        std::string through;    // of `then`, delivered while the gate is shut
        std::string afterward;  // of `then`, the order of delivery once it opens
    };
    // In the first case three notices fill three of four connections. The notice d may not take
    // the last, but the order E may, so E gets through and d follows. With one connection D goes
    // ahead of b and c, which keep their own order.
    const Case cases[] = {
        {"an order passes the notices waiting on the connection they leave", 4, "abc", "dE",
         "E", "Ed"},
        {"an order passes a notice of its key", 4, "a", "A", "A", "A"},
        {"a notice waits for an order of its key", 4, "A", "a", "", "a"},
        {"a notice waits for an order that goes alone", 4, "-", "a", "", "a"},
        {"one connection: the order waiting goes before the notices", 1, "a", "bcD", "", "Dbc"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MachineQueue::setDeliveryConnections(c.connections);
        const int base = static_cast<int>(sim_.count());
        const std::string all = c.first + c.then;
        // Payloads number the letters of first and then in one row, so a payload can be turned
        // back into its letter.
        auto payload = [&](size_t i) { return base + static_cast<int>(i); };
        {
            std::lock_guard<std::mutex> g(m_);
            held_.clear();
            for (size_t i = 0; i < c.first.size(); ++i) held_.insert(payload(i));
        }
        gate_.close();
        for (size_t i = 0; i < c.first.size(); ++i)
            ASSERT_EQ(1, machine_->queueSchedd(keyed(all[i], payload(i))));
        // The first group has to be in flight before the others are queued, or an order could
        // overtake notices that had not been sent yet.
        ASSERT_TRUE(eventually(
            [&] { return sim_.accepted() == base + static_cast<int>(c.first.size()); }));
        for (size_t i = c.first.size(); i < all.size(); ++i)
            ASSERT_EQ(1, machine_->queueSchedd(keyed(all[i], payload(i))));
        // Waiting for the expected letters cannot show that nothing more gets through; the short
        // sleep gives a wrongly sent order time to appear.
        ASSERT_TRUE(sim_.waitFor(base + c.through.size(), 10000));
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        // Leaves out the first group and earlier cases, and spells the rest in the order
        // delivered.
        auto letters = [&](const std::vector<int>& got) {
            std::string out;
            for (int v : got)
                if (v >= payload(c.first.size()) && v < payload(all.size()))
                    out += all[static_cast<size_t>(v - base)];
            return out;
        };
        EXPECT_EQ(c.through, letters(delivered()));
        EXPECT_EQ(base + static_cast<int>(c.first.size() + c.through.size()), sim_.accepted());
        gate_.open();
        ASSERT_TRUE(sim_.waitFor(base + all.size(), 10000));
        ASSERT_TRUE(machine_->queue(QueueKind::Schedd).waitIdle(10000));
        EXPECT_EQ(c.afterward, letters(delivered()));
    }
}

TEST_F(MachineQueueLanes, AFailedOrderWaitsItsPauseWhileOtherKeysGoOn) {
    Clock::ManualScope manual;
    MachineQueue::setRetryDelays(1000, 1000);
    refuse(0);  // A0's first answer is 0
    machine_->queueSchedd(keyed('A', 0));
    // The refusal must have been handled before the others are queued, so that A0 is the order
    // waiting its pause when they arrive.
    ASSERT_TRUE(eventually([&] { return journal_.countOf("A0:reInit1") == 1; }));
    machine_->queueSchedd(keyed('A', 1));
    machine_->queueSchedd(keyed('B', 2));
    machine_->queueSchedd(keyed('C', 3));
    // B and C go at once; A1 keeps its place behind A0, which waits its pause.
    // B and C travel on connections of their own: either may arrive first.
    auto inEitherOrder = [](std::vector<int> got) {
        // Swaps the two middle entries if C came before B; the place of A0 and A1 is still
        // compared exactly.
        if (got.size() >= 3 && got[1] == 3 && got[2] == 2) std::swap(got[1], got[2]);
        return got;
    };
    ASSERT_TRUE(sim_.waitFor(3, 10000));
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_EQ((std::vector<int>{0, 2, 3}), inEitherOrder(delivered()));
    // A0's pause has begun (its thread may still be on its way there after
    // the refusal): the clock's move ends it.
    ASSERT_TRUE(eventually([&] {
        return machine_->queue(QueueKind::Schedd).pauseEnd() == Clock::nowMillis() + 1000;
    }));
    Clock::advance(1000);
    ASSERT_TRUE(sim_.waitFor(5, 10000));
    // The clock stood still until now, so the second 0 is A0's retry, and A1 follows only after
    // it.
    EXPECT_EQ((std::vector<int>{0, 2, 3, 0, 1}), inEitherOrder(delivered()));
    ASSERT_TRUE(eventually([&] { return journal_.alive.load() == 0; }));
    for (const char* tag : {"A0", "A1", "B2", "C3"})
        EXPECT_EQ(1, journal_.countOf(std::string(tag) + ":dequeued")) << tag;
    EXPECT_EQ(0, journal_.countOf("A0:reInit2"));
}

TEST_F(MachineQueueLanes, AnOrderDroppedByReInitLetsItsKeyGoOn) {
    refuse(0);
    RecordingOrder* dropped = keyed('A', 0);
    dropped->reInitPolicy = [](int) { return 0; };
    machine_->queueSchedd(dropped);
    machine_->queueSchedd(keyed('A', 1));
    ASSERT_TRUE(sim_.waitFor(2, 10000));
    ASSERT_TRUE(eventually([&] { return journal_.alive.load() == 0; }));
    // The refused conversation is listed as well, so 0 appears once: it was not sent again, and A1
    // no longer had to wait for it.
    EXPECT_EQ((std::vector<int>{0, 1}), delivered());
    std::vector<std::string> a0;
    for (const auto& line : journal_.snapshot())
        if (line.rfind("A0:", 0) == 0) a0.push_back(line);
    EXPECT_EQ((std::vector<std::string>{"A0:enqueued", "A0:run", "A0:reInit1", "A0:dequeued",
                                        "A0:deleted"}),
              a0);
}

TEST_F(MachineQueueLanes, DrainShutsEveryAttemptInFlight) {
    {
        std::lock_guard<std::mutex> g(m_);
        // Places 0 to 2 stop at the gate on three connections. A fourth is free, but A3 waits
        // behind A0 and the order without a key waits for all, so just three are accepted.
        held_ = {0, 1, 2};
    }
    for (int i = 0; i < 3; ++i) machine_->queueSchedd(keyed(static_cast<char>('A' + i), i));
    machine_->queueSchedd(keyed('A', 3));
    machine_->queueSchedd(keyed('-', 4));
    ASSERT_TRUE(eventually([&] { return sim_.accepted() == 3; }));
    MachineQueue& q = machine_->queue(QueueKind::Schedd);
    // The gate stays shut, so the conversations cannot end by themselves. At the deadline drain
    // has to end the three in flight and drop the two still waiting, and it answers false.
    EXPECT_FALSE(q.drain(Clock::nowMillis() + 200));
    EXPECT_EQ(0, q.count());
    ASSERT_TRUE(eventually([&] { return journal_.alive.load() == 0; }));
    // Each order leaves the queue exactly once, whether it was in flight or still waiting.
    for (const char* tag : {"A0", "B1", "C2", "A3", "-4"})
        EXPECT_EQ(1, journal_.countOf(std::string(tag) + ":dequeued")) << tag;
    EXPECT_EQ(0, journal_.countOf("A3:run"));
    EXPECT_EQ(0, journal_.countOf("-4:run"));
    // Shut attempts are not offered for another try.
    EXPECT_EQ(0, journal_.countOf("A0:reInit1"));
}

}  // namespace

namespace {

TEST(MachineRecordThreads, OneRecordPerNameWhoeverAsksFirst) {
    const std::string name = uniqueName("race");
    std::vector<std::thread> threads;
    // Sized before the threads start, and each thread writes its own slot, so no lock is needed.
    std::vector<Machine*> got(16, nullptr);
    for (int i = 0; i < 16; ++i)
        threads.emplace_back([&, i] { got[i] = Machine::get_machine(name.c_str()); });
    for (auto& t : threads) t.join();
    for (Machine* m : got) EXPECT_EQ(got[0], m);
    // The 16 calls each gave a reference, and one more is held besides; the loop below gives back
    // the 16.
    EXPECT_EQ(17, got[0]->display_ref());
    for (Machine* m : got) m->rel_ref("test");
}

}  // namespace
