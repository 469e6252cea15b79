// Every order of the central manager, one row each, sent by the daemon's own
// machine queues over loopback to a simulated peer that records what it
// receives: the route flag word and the payload it reads back, and for each
// answer the peer can give (an acknowledgement of 1, of 0, no answer at all,
// a connection that cannot be made) whether the queue is done with the order
// after one attempt or sends it again.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cm/daemon/cm.h"
#include "cm/protocol/CMnotifyTxOut.h"
#include "cm/protocol/JobControlOrders.h"
#include "cm/reservation/ReservationOrders.h"
#include "cm/protocol/JobStartOrder.h"
#include "cm/protocol/MachineOrders.h"
#include "cm/protocol/MonitorOrders.h"
#include "cm/protocol/NegotiatorCmd.h"
#include "cm/protocol/PeerOrders.h"
#include "cm/queues/StepLimitOutboundTransaction.h"
#include "cm/protocol/StepOrders.h"
#include "cm/records/cmMachine.h"
#include "cm/records/cmStep.h"
#include "cm/reservation/cmReservation.h"
#include "cm/support/CollectorWorld.h"
#include "cm/support/StepWorld.h"
#include "model/FairShare.h"
#include "model/FairShareData.h"
#include "model/FairShareHashtable.h"
#include "peers/HeldPort.h"
#include "peers/RawRecord.h"
#include "peers/SimJobs.h"
#include "peers/SimMaster.h"
#include "thread/Clock.h"
#include "trans/MachineQueue.h"
#include "util/Context.h"
#include "util/Element.h"
#include "util/Vector.h"

namespace {

using colltest::CollectorWorld;
using qwpeers::ReceivedConversation;
using qwpeers::SimMaster;

// The fields of a received payload record, read back in order.
class Fields {
  public:
    explicit Fields(const std::string& record) : reader_(qwpeers::frame(record)) {
        reader_.stream().decode();
    }
    std::string str() {
        string s;
        ok_ = ok_ && reader_.stream().route(s);
        return s.str();
    }
    int i32() {
        int v = 0;
        ok_ = ok_ && reader_.stream().route(v);
        return v;
    }
    int64_t i64() {
        int64_t v = 0;
        ok_ = ok_ && reader_.stream().route(v);
        return v;
    }
    // A vector of ints in its routable form (count, increment, values).
    std::vector<int> ints() {
        Vector<int> v(0, 5);
        ok_ = ok_ && v.route(reader_.stream());
        std::vector<int> out;
        for (int i = 0; i < v.size(); ++i) out.push_back(v[i]);
        return out;
    }
    // An element, decoded; the caller discards it.
    Element* element() {
        Element* e = nullptr;
        ok_ = ok_ && Element::route_decode(reader_.stream(), e);
        return e;
    }
    // Every field read, and nothing left after them.
    bool whole() {
        int more = 0;
        return ok_ && !reader_.stream().route(more);
    }

  private:
    qwpeers::MemoryReader reader_;
    bool ok_ = true;
};

std::string elementText(Element* e) {
    string s;
    if (e) e->to_string(s);
    return s.str();
}

enum class Reply { Ack1, Ack0, NoAnswer, Closed };
constexpr Reply kReplies[] = {Reply::Ack1, Reply::Ack0, Reply::NoAnswer, Reply::Closed};
const char* replyName(Reply r) {
    switch (r) {
        case Reply::Ack1:
            return "Ack1";
        case Reply::Ack0:
            return "Ack0";
        case Reply::NoAnswer:
            return "NoAnswer";
        case Reply::Closed:
            return "Closed";
    }
    return "";
}

// One central manager with a schedd up, an idle step of it and a pending
// one on machine "exec", whose queues reach one simulated peer for every
// machine and daemon. The first connection of an order that is refused
// goes to a port nobody listens on.
class OrderWorld {
  public:
    OrderWorld() : w_(std::make_unique<CollectorWorld>()), world(*w_) {
        idle = world.scheddSteps({0}, 1).at(0);
        pending = world.scheddSteps({Step::PENDING}, 2).at(0);
        world.schedd()->setFlag(cmMachine::SCHEDD_UP | cmMachine::CONNECTED);
        for (cmMachine* m : {world.schedd(), world.machine("exec")})
            for (QueueKind k : {QueueKind::Schedd, QueueKind::Startd, QueueKind::Master})
                EXPECT_TRUE(m->queue(k).waitIdle(10000));
        EXPECT_TRUE(peer.listenTcp(0));
        dead = deadPort_.port();
        MachineQueue::setCapture(nullptr);
        MachineQueue::setResolver([this](Machine&, QueueKind, QueueEndpoint& where) {
            where.host = "127.0.0.1";
            if (refuseNext.exchange(false)) {
                where.port = dead;
            } else {
                where.port = peer.port();
                ++connections;  // an attempt to the peer
            }
            return true;
        });
    }
    ~OrderWorld() {
        // The world's own orders on its way out reach the peer too.
        peer.setScript({});
        w_.reset();
        MachineQueue::setResolver({});
        peer.stop();
    }

    // Waits until every attempt the queues sent to the peer has ended there.
    bool settle() const {
        for (int i = 0; i < 5000; ++i) {
            // Every attempt sent to the peer has ended there as a
            // conversation, and every connection is closed (one carries
            // several when the queue followed on).
            if (static_cast<int>(peer.count()) >= connections.load() &&
                peer.openConnections() == 0)
                return true;
            peer.waitFor(peer.count() + 1, 2);
        }
        return false;
    }

    // The conversations of one number the peer has seen.
    std::vector<ReceivedConversation> received(AllCommands number) const {
        std::vector<ReceivedConversation> out;
        for (auto& c : peer.conversations())
            if (c.headerOk && c.number() == number) out.push_back(c);
        return out;
    }

    SimMaster peer;

  private:
    std::unique_ptr<CollectorWorld> w_;
    qwpeers::HeldPort deadPort_;

  public:
    CollectorWorld& world;
    cmStep* idle = nullptr;
    cmStep* pending = nullptr;
    int dead = -1;
    std::atomic<bool> refuseNext{false};
    std::atomic<int> connections{0};
};

struct OrderRow {
    const char* name;
    AllCommands number;
    QueueKind kind;
    // The machine the order goes to ("schedd" or "exec").
    const char* to;
    RouteFlag_t route;
    // Builds the order (the queue takes it).
    std::function<OutboundTransAction*(OrderWorld&)> make;
    // Reads the payload back and checks it.
    std::function<void(Fields&, OrderWorld&)> check;
    // The attempts the order takes when its first attempt gets each reply
    // (later attempts are acknowledged with 1).
    int attempts[4];
};

constexpr RouteFlag_t kAction = 0x32000000;

const OrderRow kRows[] = {
    {"MachineDown",
     AllCommands::MachineDown,
     QueueKind::Schedd,
     "schedd",
     2,
     [](OrderWorld& o) {
         Vector<string> names(0, 5);
         names.insert(string("n1"));
         names.insert(string("n2"));
         return new MachineDownCommand(o.idle, names);
     },
     [](Fields& f, OrderWorld& o) {
         Element* id = f.element();
         EXPECT_EQ(elementText(id), o.idle->id().str());
         Element* names = f.element();
         ASSERT_NE(names, nullptr);
         EXPECT_EQ(names->type(), QW_ARRAY);
         Element::discard(id);
         Element::discard(names);
     },
     {1, 1, 2, 2}},
    {"JobStart",
     AllCommands::JobStart,
     QueueKind::Schedd,
     "schedd",
     kAction | 3,
     [](OrderWorld& o) {
         auto* t = new JobStartCommand(AllCommands::JobStart, o.pending);
         t->setUpperVariant(3);
         t->setLowerVariant(2);
         return t;
     },
     [](Fields& f, OrderWorld& o) {
         EXPECT_EQ(f.str(), o.pending->id().str());
         Element* step = f.element();
         ASSERT_NE(step, nullptr);
         EXPECT_EQ(step->sub_type(), 50);
         Element::discard(step);
     },
     // Refused: the step goes back to Idle and the order is not sent again.
     {1, 1, 2, 2}},
    {"JobFlags",
     AllCommands::JobFlags,
     QueueKind::Schedd,
     "schedd",
     4,
     [](OrderWorld& o) {
         o.idle->setFlag(Step::USER_HOLD);
         o.idle->setUserHoldStart(1000);
         return new JobFlagsCommand(o.idle);
     },
     [](Fields& f, OrderWorld& o) {
         EXPECT_EQ(f.str(), o.idle->id().str());
         EXPECT_EQ(f.i32() & Step::USER_HOLD, static_cast<int>(Step::USER_HOLD));
         f.i32();                   // the user hold time
         EXPECT_EQ(f.i32(), 1000);  // its start
         f.i32();                   // the system hold start
     },
     {1, 2, 2, 2}},
    {"JobPrio",
     AllCommands::JobPrio,
     QueueKind::Schedd,
     "schedd",
     5,
     // The step's priority orders it in its queues: it is what it was filed with.
     [](OrderWorld& o) { return new JobPrioCommand(o.idle); },
     [](Fields& f, OrderWorld& o) {
         EXPECT_EQ(f.str(), o.idle->id().str());
         EXPECT_EQ(f.i32(), o.idle->prio());
     },
     {1, 2, 2, 2}},
    {"ModifyJob",
     AllCommands::ModifyJob,
     QueueKind::Schedd,
     "schedd",
     kAction | 35,
     [](OrderWorld&) { return new ModifyJobOutboundTransaction(new Context()); },
     [](Fields& f, OrderWorld&) {
         Element* parms = f.element();
         ASSERT_NE(parms, nullptr);
         EXPECT_EQ(parms->type(), QW_CONTEXT);
         Element::discard(parms);
     },
     // Nothing is read back: only a connection that cannot be made fails.
     {1, 1, 1, 2}},
    {"JobNotRun",
     AllCommands::JobNotRun,
     QueueKind::Schedd,
     "schedd",
     65,
     [](OrderWorld& o) {
         o.idle->setMessages(string("no room"));
         return new JobNotRunCommand(o.idle);
     },
     [](Fields& f, OrderWorld& o) {
         EXPECT_EQ(f.str(), o.idle->id().str());
         EXPECT_EQ(f.str(), "no room");
     },
     {1, 2, 2, 2}},
    {"PreemptJob",
     AllCommands::PreemptJob,
     QueueKind::Schedd,
     "schedd",
     kAction | 95,
     [](OrderWorld& o) { return new PreemptJobOutboundTransaction(o.idle, "by s.9.0", 2); },
     [](Fields& f, OrderWorld& o) {
         EXPECT_EQ(f.str(), o.idle->id().str());
         EXPECT_EQ(f.str(), "by s.9.0");
         EXPECT_EQ(f.i32(), 2);
     },
     {1, 2, 2, 2}},
    {"ResumeJob",
     AllCommands::ResumeJob,
     QueueKind::Schedd,
     "schedd",
     kAction | 96,
     [](OrderWorld& o) { return new ResumeJobOutboundTransaction(o.idle); },
     [](Fields& f, OrderWorld& o) { EXPECT_EQ(f.str(), o.idle->id().str()); },
     {1, 2, 2, 2}},
    {"EnableNegotiatorQueue",
     AllCommands::EnableNegotiatorQueue,
     QueueKind::Schedd,
     "schedd",
     118,
     [](OrderWorld&) {
         return new EnableNegotiatorQueueOutboundTransaction(AllCommands::EnableNegotiatorQueue);
     },
     [](Fields&, OrderWorld&) {},
     {1, 1, 2, 2}},
    {"JobBind",
     AllCommands::JobBind,
     QueueKind::Schedd,
     "schedd",
     kAction | 126,
     [](OrderWorld& o) { return new JobBindOutboundTransaction(o.idle->id(), "r.1", 4); },
     [](Fields& f, OrderWorld& o) {
         EXPECT_EQ(f.str(), o.idle->id().str());
         EXPECT_EQ(f.str(), "r.1");
         EXPECT_EQ(f.i32(), 4);
     },
     {1, 1, 2, 2}},
    {"ChangeReservation",
     AllCommands::ChangeReservation,
     QueueKind::Schedd,
     "schedd",
     kAction | 124,
     [](OrderWorld&) {
         auto* r = new cmReservation(string("schedd.4.r"));
         r->owner = "alice";
         r->state = Reservation::ACTIVE;
         return new ChangeReservationOutboundTransaction(r);
     },
     [](Fields& f, OrderWorld&) {
         Element* e = f.element();
         auto* r = dynamic_cast<Reservation*>(e);
         ASSERT_NE(r, nullptr);
         EXPECT_EQ(r->id().str(), "schedd.4.r");
         EXPECT_EQ(r->owner.str(), "alice");
         EXPECT_EQ(r->state, Reservation::ACTIVE);
         Element::discard(e);
     },
     {1, 1, 2, 2}},
    {"RemoveReservation",
     AllCommands::RemoveReservation,
     QueueKind::Schedd,
     "schedd",
     kAction | 125,
     [](OrderWorld&) {
         auto* r = new cmReservation(string("schedd.5.r"));
         r->actual_end_time = 0x65540000;
         r->reservation_type = Reservation::RECURRING;
         r->HistoryPendingOccurrences = {4};
         return new RemoveReservationOutboundTransaction(r);
     },
     [](Fields& f, OrderWorld&) {
         EXPECT_EQ(f.str(), "schedd.5.r");
         EXPECT_EQ(f.i32(), 0x65540000);
         EXPECT_EQ(f.i32(), 1);
         EXPECT_EQ(f.ints(), std::vector<int>{4});
     },
     {1, 1, 2, 2}},
    {"SendAllReservations",
     AllCommands::SendAllReservations,
     QueueKind::Schedd,
     "schedd",
     131,
     // A schedd before version 133 acknowledges the order (a newer one
     // answers with its reservations: the exchange's own tests).
     [](OrderWorld& o) {
         o.world.schedd()->setLastKnownVersion(132);
         return new SendAllReservationsOutboundTransaction();
     },
     [](Fields&, OrderWorld&) {},
     {1, 1, 2, 2}},
    {"JobTerminate",
     AllCommands::JobTerminate,
     QueueKind::Schedd,
     "schedd",
     133,
     [](OrderWorld& o) { return new JobTerminateCommand(o.idle, string("alice"), 1); },
     [](Fields& f, OrderWorld& o) {
         EXPECT_EQ(f.str(), o.idle->id().str());
         EXPECT_EQ(f.str(), "alice");
         EXPECT_EQ(f.i32(), 1);
     },
     {1, 2, 2, 2}},
    {"JobEligible",
     AllCommands::JobEligible,
     QueueKind::Schedd,
     "schedd",
     235,
     [](OrderWorld& o) {
         o.idle->setEligibleTime(0x6553f100);
         return new JobEligibleCommand(o.idle);
     },
     [](Fields& f, OrderWorld& o) {
         EXPECT_EQ(f.str(), o.idle->id().str());
         EXPECT_EQ(f.i32(), 0x6553f100);
     },
     {1, 1, 1, 2}},
    {"Resume",
     AllCommands::Resume,
     QueueKind::Startd,
     "exec",
     46,
     [](OrderWorld&) { return new ResumeCommand(); },
     [](Fields&, OrderWorld&) {},
     {1, 1, 1, 2}},
    {"Flush",
     AllCommands::Flush,
     QueueKind::Startd,
     "exec",
     47,
     [](OrderWorld&) { return new FlushCommand(); },
     [](Fields&, OrderWorld&) {},
     {1, 1, 1, 2}},
    {"VerifyJobs",
     AllCommands::VerifyJobs,
     QueueKind::Startd,
     "exec",
     50,
     [](OrderWorld&) { return new VerifyJobsOutboundTransaction(); },
     [](Fields&, OrderWorld&) {},
     {1, 1, 1, 2}},
    {"CMnotify",
     AllCommands::CMnotify,
     QueueKind::Master,
     "exec",
     67,
     [](OrderWorld&) { return new CMnotifyTxOut(); },
     [](Fields&, OrderWorld&) {},
     {1, 1, 1, 2}},
    {"StepLimit",
     AllCommands::StepLimitCmd,
     QueueKind::Startd,
     "exec",
     90,
     [](OrderWorld& o) {
         return new StepLimitOutboundTransaction(o.pending->id(),
                                                 StepLimitOutboundTransaction::SOFT_WALL_CLOCK);
     },
     [](Fields& f, OrderWorld& o) {
         EXPECT_EQ(f.str(), o.pending->id().str());
         EXPECT_EQ(f.i32(), 3);
     },
     {1, 1, 2, 2}},
    {"FairShareReset",
     AllCommands::FairShareOrder,
     QueueKind::Schedd,
     "schedd",
     155,
     [](OrderWorld&) {
         return new FairShareOrderOutboundTransaction(FairShareOrderOutboundTransaction::RESET,
                                                      nullptr);
     },
     [](Fields& f, OrderWorld&) { EXPECT_EQ(f.i32(), 0); },
     // An acknowledgement of 0 is the schedd's taking it; any value ends it.
     {1, 1, 2, 2}},
    {"FairShareRestore",
     AllCommands::FairShareOrder,
     QueueKind::Schedd,
     "schedd",
     155,
     [](OrderWorld&) {
         auto* table = new FairShareHashtable(string("saved"));
         table->do_insert(FairShare::formKey(string("ab"), FairShare::USER),
                          new FairShareData(string("ab"), 1.5, 0x6553f100, FairShare::USER, -1, 0),
                          "test");
         return new FairShareOrderOutboundTransaction(FairShareOrderOutboundTransaction::RESTORE,
                                                      table);
     },
     [](Fields& f, OrderWorld&) {
         EXPECT_EQ(f.i32(), 1);
         EXPECT_EQ(f.str(), "saved");
         EXPECT_EQ(f.i32(), 1);  // one record, in its fast form
         EXPECT_EQ(f.str(), "ab");
         EXPECT_EQ(f.i32(), FairShare::USER);
         f.i64();  // the CPU usage, a double
         f.i64();  // the Kestrane usage
         EXPECT_EQ(f.i64(), 0x6553f100);
     },
     {1, 1, 2, 2}},
    {"UpdateRXQ",
     AllCommands::UpdateRXQ,
     QueueKind::Schedd,
     "exec",
     260,
     [](OrderWorld& o) {
         return new UpdateRXQCommand(o.pending->id(), UpdateRXQCommand::CONSUMABLE_MEMORY,
                                     int64_t{5} << 33);
     },
     [](Fields& f, OrderWorld& o) {
         EXPECT_EQ(f.str(), o.pending->id().str());
         EXPECT_EQ(f.i32(), 2);
         EXPECT_EQ(f.i64(), int64_t{5} << 33);
     },
     {1, 1, 1, 2}},
};

struct OrderCase {
    const OrderRow* row;
    Reply reply;
};

class OrderTable : public ::testing::TestWithParam<OrderCase> {};

TEST_P(OrderTable, PayloadAndWhatTheQueueDoesAfterTheAnswer) {
    const OrderRow& row = *GetParam().row;
    const Reply reply = GetParam().reply;
    OrderWorld o;
    o.peer.setScript([reply](const ReceivedConversation& c) {
        SimMaster::Answer a;
        // Only the first attempt gets the case's answer.
        if (c.sequence > 1) return a;
        if (reply == Reply::Ack0) a.ack = 0;
        if (reply == Reply::NoAnswer) a.close = true;
        return a;
    });
    o.refuseNext = reply == Reply::Closed;
    cmMachine* m = o.world.machine(row.to);
    MachineQueue& q = m->queue(row.kind);
    ASSERT_EQ(row.kind == QueueKind::Schedd   ? m->queueSchedd(row.make(o))
              : row.kind == QueueKind::Startd ? m->queueStartd(row.make(o))
                                              : m->queueStreamMaster(row.make(o)),
              1);
    ASSERT_TRUE(q.waitIdle(10000));
    ASSERT_TRUE(o.settle());

    std::vector<ReceivedConversation> got = o.received(row.number);
    const int attempts = static_cast<int>(got.size()) + (reply == Reply::Closed ? 1 : 0);
    EXPECT_EQ(attempts, row.attempts[static_cast<int>(reply)]);
    ASSERT_FALSE(got.empty());
    const ReceivedConversation& first = got.front();
    EXPECT_EQ(first.header.routeFlag, row.route);
    EXPECT_EQ(first.header.target, m->name().str());
    ASSERT_FALSE(first.records.empty());
    Fields f(first.records.front());
    row.check(f, o);
    EXPECT_TRUE(f.whole()) << "the payload holds more, or less, than its fields";
}

std::vector<OrderCase> allCases() {
    std::vector<OrderCase> out;
    for (const OrderRow& r : kRows)
        for (Reply reply : kReplies) out.push_back({&r, reply});
    return out;
}

INSTANTIATE_TEST_SUITE_P(Orders, OrderTable, ::testing::ValuesIn(allCases()), [](const auto& info) {
    return std::string(info.param.row->name) + "_" + replyName(info.param.reply);
});

// An order whose peer is up and keeps refusing it: each resend waits for the
// queue's pause, which doubles from attempt to attempt up to its bound (by
// the clock seam: nothing is sent again until the clock moves), and the
// order stops after a bounded number of attempts with a line that says so.
struct ResendRow {
    const char* name;
    std::function<OutboundTransAction*(OrderWorld&)> make;
    int attempts;         // sent in all
    const char* stopped;  // the line that ends it
};

class OrderResends : public ::testing::TestWithParam<ResendRow> {};

TEST_P(OrderResends, WaitForTheGrowingPauseAndStopAtTheirBound) {
    const ResendRow& row = GetParam();
    OrderWorld o;
    steptest::Lines log(dbg::ALWAYS);
    o.peer.setScript([](const ReceivedConversation&) {
        SimMaster::Answer a;
        a.ack = 0;
        return a;
    });
    Clock::ManualScope clock;
    MachineQueue::setRetryDelays(1000, 4000);
    MachineQueue::setAttemptLimit(6);
    cmMachine* schedd = o.world.schedd();
    ASSERT_EQ(schedd->queueSchedd(row.make(o)), 1);
    auto sent = [&] {
        o.settle();
        return static_cast<int>(o.peer.count());
    };
    const MachineQueue& q = schedd->queue(QueueKind::Schedd);
    for (int k = 1; k <= row.attempts; ++k) {
        ASSERT_TRUE(o.peer.waitFor(static_cast<size_t>(k), 30000)) << "attempt " << k;
        ASSERT_EQ(sent(), k);
        if (k == row.attempts) break;
        // The pause after k failed attempts: 1 s, 2 s, 4 s, then 4 s again.
        const int64_t pause = MachineQueue::retryDelay(k);
        EXPECT_EQ(pause, std::min<int64_t>(1000LL << (k - 1), 4000));
        // The peer may see the attempt end before the queue has read the
        // refusal: the clock moves only once the pause has begun, else a
        // pause begun after the move would end early or late.
        int64_t end = -1;
        for (int i = 0; i < 30000 && (end = q.pauseEnd()) < 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_GE(end, 0) << "no pause after attempt " << k;
        EXPECT_EQ(end - Clock::nowMillis(), pause);
        Clock::advance(pause - 1);
        EXPECT_FALSE(o.peer.waitFor(static_cast<size_t>(k + 1), 30)) << "sent before its pause";
        Clock::advance(1);
    }
    ASSERT_TRUE(schedd->queue(QueueKind::Schedd).waitIdle(30000));
    Clock::advance(60000);
    EXPECT_FALSE(o.peer.waitFor(static_cast<size_t>(row.attempts + 1), 30));
    EXPECT_EQ(log.count(row.stopped), 1);
    MachineQueue::setAttemptLimit(20);
    MachineQueue::setRetryDelays(10, 10);
}

INSTANTIATE_TEST_SUITE_P(
    Orders, OrderResends,
    ::testing::Values(
        // Always sent again by its own rule: the queue's attempt limit ends it.
        ResendRow{"JobNotRun",
                  [](OrderWorld& o) {
                      o.idle->setMessages(string("no room"));
                      return new JobNotRunCommand(o.idle);
                  },
                  6, "is given up after 6 failed attempts"},
        // An order about a step stops after its fifth failed attempt.
        ResendRow{"JobPrio", [](OrderWorld& o) { return new JobPrioCommand(o.idle); }, 5,
                  "dropped after 5 failed attempt(s)"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
