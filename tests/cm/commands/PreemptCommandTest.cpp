// The preempt command through the daemon's command table, for a Running
// step: which steps each scheduler lets an administrator preempt (a step
// marked non-preemptable is left alone under the backfill and the external
// scheduler, a step that cannot be suspended is not suspended under the
// backfill scheduler), and what a suspension does besides its order: the
// order's flag and text, and the job-start collection's record of the step.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "api/JobControlParms.h"
#include "cm/commands/ReservationWorld.h"
#include "cm/daemon/cm.h"
#include "cm/records/cmStep.h"
#include "cm/timeline/JobStartPreemptCollection.h"
#include "peers/RawRecord.h"

namespace {

using restest::identityOf;

struct SentOrder {
    AllCommands number{};
    std::string step;
    std::string text;
    int value = -1;
};

// The fields of an order about one step: its id, a text and an integer.
SentOrder decoded(const CapturedTransaction& t) {
    SentOrder o;
    o.number = t.number;
    qwpeers::MemoryReader r(t.bytes);
    QwStream& s = r.stream();
    s.decode();
    string id, text;
    int v = -1;
    if (s.route(id) && s.route(text) && s.route(v)) {
        o.step = id.str();
        o.text = text.str();
        o.value = v;
    }
    return o;
}

// The first order about a step the daemon delivered, with its fields; the
// orders go out on the queues' own threads, so it waits (10 s at most).
std::optional<SentOrder> firstOrder(admtest::AdmissionWorld& w) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        for (const CapturedTransaction& t : w.capture().records())
            if (t.number == AllCommands::PreemptJob || t.number == AllCommands::JobTerminate)
                return decoded(t);
        if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// One Running step of alice's on one machine, under a scheduler of the
// given type; an administrator (root) preempts it.
class PreemptWorld {
  public:
    explicit PreemptWorld(int scheduler, const std::string& globals = "")
        : clock(restest::kNow * 1000), w(scheduler, "QUERN_ADMIN = root\n" + globals) {}
    ~PreemptWorld() {
        // The collection outlives the world: it keeps nothing of its steps.
        JobStartPreemptCollection* c = JobStartPreemptCollection::theInstance();
        c->lock().write("test");
        for (auto it = c->preemptPendingSet().begin(); it != c->preemptPendingSet().end();) {
            delete *it;
            it = c->preemptPendingSet().erase(it);
        }
        c->lock().release("test");
    }

    bool start() {
        qwpeers::SimStep st;
        st.wallHard = st.wallSoft = 1800;
        if (!w.ok() || !w.jobNew({w.job(1, {st})})) return false;
        w.admit();
        id = w.name("schedd") + ".1.0";
        if (!w.step(id)) return false;
        w.move(w.step(id), Step::RUNNING, w.machine("n1"), restest::kNow - 60);
        return w.state(id) == Step::RUNNING;
    }
    int preempt(int type, int method, const std::string& user = "root") {
        auto* p = new QwPreemptParms;
        p->setPreemptType(type);
        p->setMethod(method);
        p->steps().insert(string(id.c_str()));
        const std::string bytes = qwpeers::elementRecord(p);
        Element::discard(p);
        auto a = w.runAs(identityOf(user), AllCommands::PreemptJob, bytes);
        return a && !a->empty() ? (*a)[0] : -99;
    }
    cmStep* step() { return w.step(id); }

    Clock::ManualScope clock;
    admtest::AdmissionWorld w;
    std::string id;
};

constexpr int kHoldDefer = 0, kBackfill = 1, kExternal = 2;

TEST(PreemptCommand, EachSchedulerPreemptsOnlyTheStepsItMay) {
    enum Kind { PLAIN, NON_PREEMPTABLE, NON_SUSPENDABLE };
    struct Row {
        const char* what;
        int scheduler;
        Kind kind;
        int method;
        std::optional<AllCommands> order;  // nothing: the step is left alone
    };
    const Row rows[] = {
        {"backfill suspends a plain step", kBackfill, PLAIN, QwPreemptParms::SUSPEND,
         AllCommands::PreemptJob},
        {"backfill leaves a non-preemptable step alone", kBackfill, NON_PREEMPTABLE,
         QwPreemptParms::SUSPEND, std::nullopt},
        {"backfill does not vacate a non-preemptable step", kBackfill, NON_PREEMPTABLE,
         QwPreemptParms::VACATE, std::nullopt},
        {"the external scheduler leaves a non-preemptable step alone", kExternal,
         NON_PREEMPTABLE, QwPreemptParms::REMOVE, std::nullopt},
        {"hold-and-defer preempts a non-preemptable step", kHoldDefer, NON_PREEMPTABLE,
         QwPreemptParms::SUSPEND, AllCommands::PreemptJob},
        {"backfill does not suspend a step that cannot be suspended", kBackfill,
         NON_SUSPENDABLE, QwPreemptParms::SUSPEND, std::nullopt},
        {"backfill vacates a step that cannot be suspended", kBackfill, NON_SUSPENDABLE,
         QwPreemptParms::VACATE, AllCommands::JobTerminate},
        {"the external scheduler suspends a step that cannot be suspended", kExternal,
         NON_SUSPENDABLE, QwPreemptParms::SUSPEND, AllCommands::PreemptJob},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        PreemptWorld t(row.scheduler);
        ASSERT_TRUE(t.start()) << t.w.error();
        if (row.kind == NON_PREEMPTABLE) t.step()->setPreemptable(0);
        if (row.kind == NON_SUSPENDABLE) t.step()->suspendable = 0;
        // A step left alone is answered as such: the request changed nothing.
        EXPECT_EQ(t.preempt(QwPreemptParms::PREEMPT, row.method), row.order ? 0 : -4);
        if (!row.order) {
            // Left alone at once: no order is queued for it.
            EXPECT_EQ(t.w.state(t.id), Step::RUNNING);
            continue;
        }
        std::optional<SentOrder> o = firstOrder(t.w);
        ASSERT_TRUE(o);
        EXPECT_EQ(o->number, *row.order);
        EXPECT_EQ(o->step, t.id);
        EXPECT_NE(t.w.state(t.id), Step::RUNNING);
    }
}

TEST(PreemptCommand, ASuspensionCarriesTheStepsFlagAndIsKnownToTheJobStartCollection) {
    struct Row {
        const char* what;
        const char* globals;
        int type;
        int flag;                 // the order's integer
        const char* text;         // the order's preemption text
    };
    const Row rows[] = {
        {"an administrator's suspension", "", QwPreemptParms::PREEMPT, 1, ""},
        {"one on behalf of the scheduler", "", QwPreemptParms::PREEMPT_FOR_SCHEDULER, 1,
         "Quernwright"},
        {"where suspended steps keep their windows the flag is cleared",
         "PREEMPTION_SUPPORT = 3\n", QwPreemptParms::PREEMPT, 0, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        PreemptWorld t(kBackfill, row.globals);
        ASSERT_TRUE(t.start()) << t.w.error();
        t.step()->preemptJobFlag = 1;
        EXPECT_EQ(t.preempt(row.type, QwPreemptParms::SUSPEND), 0);
        std::optional<SentOrder> o = firstOrder(t.w);
        ASSERT_TRUE(o);
        EXPECT_EQ(o->number, AllCommands::PreemptJob);
        EXPECT_EQ(o->value, row.flag);
        EXPECT_EQ(o->text, row.text);
        EXPECT_EQ(t.w.state(t.id), Step::PREEMPT_PENDING);
        JobStartPreemptCollection* c = JobStartPreemptCollection::theInstance();
        c->lock().write("test");
        const bool known = c->findPreemptPendingStep(t.step()) != c->preemptPendingSet().end();
        c->lock().release("test");
        EXPECT_TRUE(known) << "its report of the preemption would find nothing";
    }
}

TEST(PreemptCommand, AUserMayNotPreemptAndAnInteractiveStepIsRemovedNotVacated) {
    PreemptWorld t(kBackfill);
    ASSERT_TRUE(t.start()) << t.w.error();
    EXPECT_EQ(t.preempt(QwPreemptParms::PREEMPT, QwPreemptParms::SUSPEND, "alice"), -1);
    EXPECT_EQ(t.w.state(t.id), Step::RUNNING);

    t.step()->JobStep::job()->setInteractive(1);
    EXPECT_EQ(t.preempt(QwPreemptParms::PREEMPT, QwPreemptParms::VACATE), 0);
    std::optional<SentOrder> o = firstOrder(t.w);
    ASSERT_TRUE(o);
    EXPECT_EQ(o->number, AllCommands::JobTerminate);
    EXPECT_EQ(t.w.state(t.id), Step::REMOVE_PENDING);
}

TEST(PreemptCommand, AStepTheSchedulerPreemptedBecomesTheUsersAndIsGivenBack) {
    PreemptWorld t(kBackfill);
    ASSERT_TRUE(t.start()) << t.w.error();
    cmStep* s = t.step();
    // The scheduler's preemption names the step that preempted it.
    s->setPreemptingStepId("other.1.0");
    t.w.move(s, Step::PREEMPTED);
    auto userPreempted = [&] {
        t.w.daemon().lockQueues("test");
        string key(t.id.c_str());
        cmStep* found = t.w.daemon().userpreemptedpath.find_r(&key);
        if (found) found->rel_ref("test");
        t.w.daemon().unlockQueues("test");
        return found == s;
    };
    ASSERT_FALSE(userPreempted());

    // Taken over: still Preempted, with no new order, now the user's.
    EXPECT_EQ(t.preempt(QwPreemptParms::PREEMPT, QwPreemptParms::SUSPEND), 0);
    EXPECT_EQ(t.w.state(t.id), Step::PREEMPTED);
    EXPECT_TRUE(userPreempted());
    EXPECT_EQ(s->preemptingStepId(), string(""));

    // Given back: the scheduler may resume it again.
    EXPECT_EQ(t.preempt(QwPreemptParms::RESUME, QwPreemptParms::SUSPEND), 0);
    EXPECT_EQ(t.w.state(t.id), Step::PREEMPTED);
    EXPECT_FALSE(userPreempted());
    EXPECT_EQ(s->preemptingStepId(), string("user-initiated-unpreempted"));
    for (const CapturedTransaction& c : t.w.capture().records())
        EXPECT_NE(c.number, AllCommands::PreemptJob) << "neither sends the schedd an order";
}

}  // namespace
