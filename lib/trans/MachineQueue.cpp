#include "trans/MachineQueue.h"

#include "trans/OutboundConversation.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

#include "log/Log.h"
#include "stream/Socket.h"
#include "thread/Clock.h"
#include "thread/SemaphoreConfig.h"
#include "thread/Thread.h"
#include "thread/ThreadControl.h"
#include "trans/AllCommands.h"
#include "trans/ConversationHeader.h"
#include "trans/ConversationSecurity.h"
#include "trans/ConversationStream.h"
#include "trans/Machine.h"
#include "trans/OutboundTransAction.h"
#include "trans/QueueCapture.h"
#include "trans/TransActionCounter.h"

namespace {
const char* const kEnQueue = "int MachineQueue::enQueue(OutboundTransAction*, Machine*)";
const char* const kFinish = "void MachineQueue::finish(OutboundTransAction*)";
const char* const kLoop = "void MachineQueue::deliveryLoop()";

struct Settings {
    std::mutex m;
    MachineQueue::Resolver resolver;
    std::string sender;
    std::shared_ptr<QueueCapture> capture;
};
Settings& settings() {
    static Settings* s = new Settings;  // used by delivery threads until the end
    return *s;
}

std::atomic<int> g_ports[kQueueKinds] = {9605, 9611, 9616, 9614, -1, 9617, 9620, 9621};
std::atomic<int64_t> g_firstDelay{1000};
std::atomic<int64_t> g_maxDelay{60000};
std::atomic<int> g_connectTimeout{10000};
std::atomic<int> g_attemptLimit{20};
// One schedd takes a step's orders on many connections at once; a handful
// hides the cost of each conversation's set-up without crowding the peer.
std::atomic<int> g_connections{4};
std::atomic<int> g_localThreads{2};

// Every queue of the process, for drainAll.
struct Registry {
    std::mutex m;
    std::condition_variable cv;
    std::set<MachineQueue*> queues;
    int drainers = 0;  // drainAll calls using queues outside the mutex
};
Registry& registry() {
    static Registry* r = new Registry;
    return *r;
}

// The queues whose work waits with no delivery thread, because none could
// be started: one thread of its own tries again after a pause (doubling up
// to a bound, by the clock seam), so that the work goes with the next thread
// the system grants rather than with the next order to the same peer.
// Its mutex is a leaf: taken under a queue's, never the other way round.
struct Starved {
    std::mutex m;
    std::condition_variable cv;
    std::set<MachineQueue*> queues;
    bool running = false;
};
Starved& starved() {
    static Starved* s = new Starved;
    return *s;
}
// The runners of the local queues: the queues with work wait in line, each
// once, and a runner takes the first, runs one of its transactions and puts
// it at the back when it has more, so that one machine's reports never hold
// the others'. Its mutex is a leaf, taken under a queue's.
struct LocalRunners {
    std::mutex m;
    std::condition_variable cv;
    std::deque<MachineQueue*> ready;
    int threads = 0;
    int idle = 0;
    std::function<void()> begin, end;
};
LocalRunners& localRunners() {
    static LocalRunners* r = new LocalRunners;  // used by the runners until the end
    return *r;
}
thread_local bool t_localRunner = false;

// The connection a delivery thread keeps after an order that followed on:
// its next order to the same peer goes on it. Closed whenever the thread
// waits or ends, so that nothing idle holds the peer's room.
struct KeptConnection {
    std::unique_ptr<FileDesc> fd;
    bool confirmed = false;  // the peer answered a mark on it: later marks get no answer
    const MachineQueue* queue = nullptr;
    const Machine* target = nullptr;
    std::string where;
};
thread_local KeptConnection t_kept;
// A peer that answered no follow-on is offered none for this long.
constexpr int64_t kNoFollowOnMillis = 60000;
// Seconds the peer's answer to the follow-on mark may take.
constexpr int kFollowOnAnswerSeconds = 5;
const char* const kRunner = "static void MachineQueue::localRunnerLoop()";

constexpr int64_t kRestartFirstMillis = 100;
constexpr int64_t kRestartMostMillis = 5000;

std::string hostName() {
    char buf[256] = {};
    if (gethostname(buf, sizeof buf - 1) != 0 || !buf[0]) return "localhost";
    return buf;
}

int kindIndex(QueueKind kind) {
    int k = static_cast<int>(kind);
    return k >= 0 && k < kQueueKinds ? k : static_cast<int>(QueueKind::Local);
}

// A datagram is one UDP payload: at most this many bytes.
constexpr size_t kMaxDatagram = 65507;
}  // namespace

const char* queue_kind_name(QueueKind kind) {
    switch (kind) {
        case QueueKind::Schedd:
            return "schedd";
        case QueueKind::Startd:
            return "startd";
        case QueueKind::Master:
            return "master";
        case QueueKind::CentralManager:
            return "central manager";
        case QueueKind::Local:
            return "local";
        case QueueKind::MasterDatagram:
            return "master (datagram)";
        case QueueKind::ResourceManager:
            return "resource manager";
        case QueueKind::RegionManager:
            return "region manager";
    }
    return "unknown";
}

void MachineQueue::setResolver(Resolver resolver) {
    std::lock_guard<std::mutex> g(settings().m);
    settings().resolver = std::move(resolver);
}

bool MachineQueue::defaultResolve(Machine& machine, QueueKind kind, QueueEndpoint& where) {
    where.host = machine.address().empty() ? machine.name().str() : machine.address();
    int port = machine.port(kind);
    where.port = port > 0 ? port : defaultPort(kind);
    where.unixPath.clear();
    return !where.host.empty() && where.port > 0;
}

void MachineQueue::setDefaultPort(QueueKind kind, int port) {
    g_ports[kindIndex(kind)].store(port);
}

int MachineQueue::defaultPort(QueueKind kind) {
    return g_ports[kindIndex(kind)].load();
}

void MachineQueue::setRetryDelays(int64_t firstMillis, int64_t maxMillis) {
    g_firstDelay.store(firstMillis < 0 ? 0 : firstMillis);
    g_maxDelay.store(maxMillis < firstMillis ? firstMillis : maxMillis);
}

int64_t MachineQueue::retryDelay(int failures) {
    int64_t first = g_firstDelay.load(), max = g_maxDelay.load();
    int64_t d = first;
    for (int i = 1; i < failures && d < max; ++i) d *= 2;
    return d > max ? max : d;
}

void MachineQueue::setAttemptLimit(int attempts) {
    g_attemptLimit.store(attempts < 1 ? 1 : attempts);
}

int MachineQueue::attemptLimit() {
    return g_attemptLimit.load();
}

void MachineQueue::setConnectTimeout(int millis) {
    g_connectTimeout.store(millis < 0 ? 0 : millis);
}

void MachineQueue::setDeliveryConnections(int connections) {
    g_connections.store(connections < 1 ? 1 : connections > 64 ? 64 : connections);
}

int MachineQueue::deliveryConnections() {
    return g_connections.load();
}

void MachineQueue::setLocalThreads(int threads) {
    g_localThreads.store(threads < 1 ? 1 : threads > 64 ? 64 : threads);
}

int MachineQueue::localThreads() {
    return g_localThreads.load();
}

void MachineQueue::setLocalBatch(std::function<void()> begin, std::function<void()> end) {
    LocalRunners& r = localRunners();
    std::lock_guard<std::mutex> g(r.m);
    r.begin = std::move(begin);
    r.end = std::move(end);
}

bool MachineQueue::onLocalRunner() {
    return t_localRunner;
}

void MachineQueue::setSenderName(const std::string& name) {
    std::lock_guard<std::mutex> g(settings().m);
    settings().sender = name;
}

std::string MachineQueue::senderName() {
    {
        std::lock_guard<std::mutex> g(settings().m);
        if (!settings().sender.empty()) return settings().sender;
    }
    return hostName();
}

void MachineQueue::setCapture(std::shared_ptr<QueueCapture> capture) {
    std::lock_guard<std::mutex> g(settings().m);
    settings().capture = std::move(capture);
}

std::shared_ptr<QueueCapture> MachineQueue::capture() {
    std::lock_guard<std::mutex> g(settings().m);
    return settings().capture;
}

bool MachineQueue::drainAll(int64_t deadlineMillis) {
    Registry& r = registry();
    std::vector<MachineQueue*> queues;
    {
        std::lock_guard<std::mutex> g(r.m);
        queues.assign(r.queues.begin(), r.queues.end());
        ++r.drainers;
        // Closed at once, all of them, so that no queue takes new work while
        // the others drain.
        for (MachineQueue* q : queues) {
            std::lock_guard<std::mutex> qg(q->m_);
            q->closed_ = true;
        }
    }
    bool clean = true;
    for (MachineQueue* q : queues)
        if (!q->drain(deadlineMillis)) clean = false;
    {
        std::lock_guard<std::mutex> g(r.m);
        --r.drainers;
    }
    r.cv.notify_all();
    return clean;
}

MachineQueue::MachineQueue(QueueKind kind, Machine* machine) : kind_(kind), machine_(machine) {
    Registry& r = registry();
    std::lock_guard<std::mutex> g(r.m);
    r.queues.insert(this);
}

MachineQueue::~MachineQueue() {
    Registry& r = registry();
    {
        std::unique_lock<std::mutex> lk(r.m);
        r.queues.erase(this);
        {
            std::lock_guard<std::mutex> g(starved().m);
            starved().queues.erase(this);
        }
        // A drainAll in progress may still be draining this queue.
        r.cv.wait(lk, [&] { return r.drainers == 0; });
    }
    drain(Clock::nowMillis());
}

bool MachineQueue::closed() const {
    std::lock_guard<std::mutex> g(m_);
    return closed_;
}

int MachineQueue::count() const {
    std::lock_guard<std::mutex> g(m_);
    return static_cast<int>(items_.size() + notices_.size()) + inFlight_;
}

int64_t MachineQueue::pauseEnd() const {
    std::lock_guard<std::mutex> g(m_);
    int64_t end = -1;
    for (const std::deque<Item>* q : {&items_, &notices_})
        for (const Item& it : *q)
            if (it.failures > 0 && (end < 0 || it.notBefore < end)) end = it.notBefore;
    return end;
}

bool MachineQueue::waitIdle(int64_t timeoutMillis) const {
    std::unique_lock<std::mutex> lk(m_);
    return idleCv_.wait_for(lk, std::chrono::milliseconds(timeoutMillis),
                            [&] {
                                return items_.empty() && notices_.empty() && !inFlight_ &&
                                       threads_ == 0;
                            });
}

int MachineQueue::enQueue(OutboundTransAction* t, Machine* machine) {
    if (!t) return 0;
    Machine* target = machine ? machine : machine_;
    t->get_ref(kEnQueue);
    dprintfx(dbg::REFCOUNT, "%s: Transaction[%p] reference count incremented to %d\n", kEnQueue,
             static_cast<void*>(t), t->display_ref());
    bool refused;
    {
        std::lock_guard<std::mutex> g(m_);
        refused = closed_ || !target;
    }
    if (!refused) {
        t->queue_ = this;
        t->target_ = target;
        t->enqueued(this);
        std::lock_guard<std::mutex> g(m_);
        if (closed_) {
            refused = true;
        } else {
            (t->isNotice() ? notices_ : items_)
                .push_back(Item{t, target, 0, t->deliveryKey(), 0, false});
            ++changes_;
            // A thread waiting for work takes it; else one more, up to the bound.
            if (waiting_ == 0 && threads_ < maxThreads()) startThreadLocked();
            if (waiting_ > 0) cv_.notify_all();
        }
    }
    if (refused) {
        dprintfx(dbg::ALWAYS, "MachineQueue: %s (%d) refused: the %s queue of %s is closed.\n",
                 transaction_name(t->number()), number_of(t->number()), queue_kind_name(kind_),
                 machine_ ? machine_->name().c_str() : "(none)");
        if (t->queue_ == this) t->dequeued();
        finish(t);
        return 0;
    }
    return 1;
}

int MachineQueue::maxThreads() const {
    if (kind_ == QueueKind::Local || capture()) return 1;
    return g_connections.load();
}

bool MachineQueue::startThreadLocked() {
    if (kind_ == QueueKind::Local) return scheduleLocalLocked();
    ++threads_;
    int rc =
        Thread::start(Thread::default_attrs, &MachineQueue::threadMain, this, 0, "MachineQueue");
    if (rc >= 0) return true;
    --threads_;
    const bool alone = threads_ == 0;
    dprintfx(dbg::ALWAYS,
             "MachineQueue: cannot start the delivery thread of the %s queue of %s, rc = %d%s.\n",
             queue_kind_name(kind_), machine_ ? machine_->name().c_str() : "(none)", rc,
             alone ? "; its orders wait for the next thread that can be started" : "");
    // With a thread of its own running the queue goes on; without one, its
    // work waits for the restarter.
    if (alone) noteStarved(this);
    idleCv_.notify_all();
    return false;
}

void MachineQueue::noteStarved(MachineQueue* q) {
    Starved& s = starved();
    std::lock_guard<std::mutex> g(s.m);
    s.queues.insert(q);
    if (!s.running) {
        try {
            std::thread(&MachineQueue::restartLoop).detach();
            s.running = true;
        } catch (const std::system_error&) {
            // No thread at all for now: the next failure tries again.
        }
    }
    s.cv.notify_all();
}

void MachineQueue::restartLoop() {
    // A plain thread, outside the framework: it holds no framework lock and
    // only ever asks the queues to start their own delivery threads.
    Starved& s = starved();
    Registry& r = registry();
    int64_t pause = kRestartFirstMillis;
    std::unique_lock<std::mutex> lk(s.m);
    for (;;) {
        s.cv.wait(lk, [&] { return !s.queues.empty(); });
        const int64_t due = Clock::nowMillis() + pause;
        Clock::waitUntil(lk, s.cv, due, [] { return false; });
        std::set<MachineQueue*> queues;
        queues.swap(s.queues);
        lk.unlock();
        bool failed = false;
        {
            // A queue still in the registry lives while its lock is held.
            std::lock_guard<std::mutex> rg(r.m);
            for (MachineQueue* q : queues) {
                if (!r.queues.count(q)) continue;
                std::lock_guard<std::mutex> qg(q->m_);
                const bool work = !q->items_.empty() || !q->notices_.empty();
                if (!work || q->threads_ > 0 || q->abandon_) continue;
                if (!q->startThreadLocked()) failed = true;  // listed again by the failure
            }
        }
        lk.lock();
        pause = failed ? std::min(pause * 2, kRestartMostMillis) : kRestartFirstMillis;
    }
}

bool MachineQueue::scheduleLocalLocked() {
    LocalRunners& r = localRunners();
    std::lock_guard<std::mutex> g(r.m);
    ++threads_;
    r.ready.push_back(this);
    if (r.idle > 0) {
        r.cv.notify_one();
        return true;
    }
    if (r.threads >= g_localThreads.load()) return true;  // a runner comes to it
    ++r.threads;
    int rc = Thread::start(Thread::default_attrs, &MachineQueue::localRunnerMain, nullptr, 0,
                           "LocalQueue");
    if (rc >= 0) return true;
    --r.threads;
    if (r.threads > 0) return true;  // the others serve the line
    // No runner at all: the queue's work waits for the restarter.
    r.ready.pop_back();
    --threads_;
    dprintfx(dbg::ALWAYS,
             "MachineQueue: cannot start a runner of the local queues (for %s), rc = %d; its "
             "work waits for the next thread that can be started.\n",
             machine_ ? machine_->name().c_str() : "(none)", rc);
    noteStarved(this);
    idleCv_.notify_all();
    return false;
}

void MachineQueue::localRunnerMain(void*) {
    t_localRunner = true;
    localRunnerLoop();
}

void MachineQueue::localRunnerLoop() {
    LocalRunners& r = localRunners();
    std::unique_lock<std::mutex> lk(r.m);
    for (;;) {
        if (r.ready.empty()) {
            // More runners than the bound since it was lowered: this one ends.
            if (r.threads > g_localThreads.load()) {
                --r.threads;
                return;
            }
            // Nothing held while the line is empty: no control, no Configuration hold.
            lk.unlock();
            ThreadControl::lose();
            SemaphoreConfig::process().releaseAll(kRunner);
            lk.lock();
            ++r.idle;
            r.cv.wait(lk, [&] { return !r.ready.empty(); });
            --r.idle;
            lk.unlock();
            SemaphoreConfig::process().pr(kRunner);
            lk.lock();
            continue;
        }
        std::function<void()> begin = r.begin, end = r.end;
        lk.unlock();
        if (begin) begin();
        const int64_t started = Clock::nowMillis();
        for (int n = 0; n < kLocalBatchItems; ++n) {
            MachineQueue* q;
            {
                std::lock_guard<std::mutex> g(r.m);
                if (r.ready.empty()) break;
                q = r.ready.front();
                r.ready.pop_front();
            }
            if (q->runLocalOne()) {
                std::lock_guard<std::mutex> g(r.m);
                r.ready.push_back(q);
            }
            const int64_t now = Clock::nowMillis();
            if (now - started >= kLocalBatchMillis || now < started) break;
        }
        if (end) end();
        // Between batches a reconfiguration that waits gets in.
        ThreadControl::lose();
        SemaphoreConfig::process().releaseAll(kRunner);
        SemaphoreConfig::process().pr(kRunner);
        lk.lock();
    }
}

bool MachineQueue::runLocalOne() {
    std::unique_lock<std::mutex> lk(m_);
    if (abandon_) dropAllLocked(lk);
    if (items_.empty() && notices_.empty()) {
        --threads_;
        idleCv_.notify_all();
        return false;  // nothing of this object is touched after this
    }
    std::deque<Item>& from = items_.empty() ? notices_ : items_;
    Item it = from.front();
    from.pop_front();
    ++inFlight_;
    lk.unlock();
    deliverOne(it);
    lk.lock();
    --inFlight_;
    ++changes_;
    if (items_.empty() && notices_.empty()) {
        --threads_;
        idleCv_.notify_all();
        return false;
    }
    return true;
}

void MachineQueue::threadMain(void* self) {
    static_cast<MachineQueue*>(self)->deliveryLoop();
}

void MachineQueue::dropAllLocked(std::unique_lock<std::mutex>& lk) {
    while (!items_.empty() || !notices_.empty()) {
        std::deque<Item>& from = items_.empty() ? notices_ : items_;
        Item it = from.front();
        from.pop_front();
        lk.unlock();
        dprintfx(dbg::ALWAYS, "MachineQueue: %s (%d) to the %s of %s dropped undelivered.\n",
                 transaction_name(it.t->number()), number_of(it.t->number()),
                 queue_kind_name(kind_), it.target->name().c_str());
        it.t->dequeued();
        finish(it.t);
        lk.lock();
    }
}

MachineQueue::Pick MachineQueue::nextLocked(int64_t now, int64_t* wakeAt) const {
    Pick none;
    if (aloneInFlight_) return none;
    // The look goes only so far down a queue: past that, an attempt under
    // way ends soon enough to free a key.
    constexpr size_t kLookAhead = 256;
    // Keys that an earlier transaction waiting ahead holds, in a small open
    // hash (twice the look-ahead, so it never fills).
    constexpr size_t kSlots = 2 * kLookAhead;
    const void* held[kSlots] = {};
    auto slotOf = [](const void* key) {
        auto h = reinterpret_cast<uintptr_t>(key);
        h ^= h >> 17;
        h *= 0x9E3779B97F4A7C15ull;
        return static_cast<size_t>(h >> 32) % kSlots;
    };
    // True when key was held already; else holds it.
    auto hold = [&](const void* key) {
        for (size_t i = slotOf(key);; i = (i + 1) % kSlots) {
            if (held[i] == key) return true;
            if (!held[i]) {
                held[i] = key;
                return false;
            }
        }
    };
    // Orders first: a notice in flight holds none of their keys.
    for (const void* k : inFlightKeys_) hold(k);
    const size_t n = std::min(items_.size(), kLookAhead);
    for (size_t i = 0; i < n; ++i) {
        const Item& it = items_[i];
        if (!it.key) {
            // Alone: only once all before it are done, and no notice passes it.
            if (i > 0 || inFlight_ > 0) return none;
            if (it.notBefore <= now) return Pick{0, false};
            *wakeAt = std::min(*wakeAt, it.notBefore);
            return none;
        }
        if (hold(it.key)) continue;
        if (it.notBefore <= now) return Pick{static_cast<long>(i), false};
        *wakeAt = std::min(*wakeAt, it.notBefore);
    }
    // Then the notices, on the connections the orders leave free: one is
    // always kept for an order that comes.
    if (notices_.empty() || inFlightNotices_ >= noticeConnections()) return none;
    std::fill(std::begin(held), std::end(held), nullptr);
    for (const void* k : inFlightKeys_) hold(k);
    for (const void* k : inFlightNoticeKeys_) hold(k);
    const size_t m = std::min(notices_.size(), kLookAhead);
    for (size_t i = 0; i < m; ++i) {
        const Item& it = notices_[i];
        if (!it.key && inFlight_ > 0) return none;
        if (it.key && hold(it.key)) continue;
        if (it.notBefore <= now) return Pick{static_cast<long>(i), true};
        *wakeAt = std::min(*wakeAt, it.notBefore);
    }
    return none;
}

int MachineQueue::noticeConnections() const {
    const int most = maxThreads();
    return most > 1 ? most - 1 : 1;
}

void MachineQueue::deliveryLoop() {
    std::unique_lock<std::mutex> lk(m_);
    for (;;) {
        if (abandon_) dropAllLocked(lk);
        if (items_.empty() && notices_.empty()) {
            // Given up before the thread says it ended: a waiter may end the process.
            lk.unlock();
            t_kept.fd.reset();
            ThreadControl::lose();
            SemaphoreConfig::process().releaseAll(kLoop);
            lk.lock();
            if ((!items_.empty() || !notices_.empty()) && !abandon_) {
                // Work came meanwhile: take the Configuration lock back and go on.
                lk.unlock();
                SemaphoreConfig::process().pr(kLoop);
                lk.lock();
                continue;
            }
            if (abandon_) dropAllLocked(lk);
            --threads_;
            idleCv_.notify_all();
            return;  // nothing of this object is touched after this
        }
        const int64_t now = Clock::nowMillis();
        int64_t wakeAt = Clock::FOREVER;
        Pick pick;
        if (now < nextAttemptMillis_)
            wakeAt = nextAttemptMillis_;  // the peer was unreachable: the whole queue pauses
        else
            pick = nextLocked(now, &wakeAt);
        if (pick.at < 0) {
            // Everything waiting waits for an attempt under way or for a
            // pause, without control and Configuration hold.
            const uint64_t seen = changes_;
            lk.unlock();
            t_kept.fd.reset();  // nothing waits on a connection kept idle
            {
                BlockingSection blocked(kLoop);
                lk.lock();
                ++waiting_;
                auto woken = [&] { return abandon_ || changes_ != seen; };
                if (wakeAt == Clock::FOREVER)
                    cv_.wait(lk, woken);  // not a timed wait: no pause to follow
                else
                    Clock::waitUntil(lk, cv_, wakeAt, woken);
                --waiting_;
                lk.unlock();
            }
            lk.lock();
            continue;
        }
        std::deque<Item>& from = pick.notice ? notices_ : items_;
        Item it = from[static_cast<size_t>(pick.at)];
        from.erase(from.begin() + pick.at);
        ++inFlight_;
        if (pick.notice) {
            ++inFlightNotices_;
            if (it.key) inFlightNoticeKeys_.push_back(it.key);
        } else if (it.key) {
            inFlightKeys_.push_back(it.key);
        } else {
            aloneInFlight_ = true;
        }
        // Another thread may take what this one leaves behind.
        if ((!items_.empty() || !notices_.empty()) && waiting_ == 0 && threads_ < maxThreads())
            startThreadLocked();
        lk.unlock();
        bool done = deliverOne(it);
        lk.lock();
        --inFlight_;
        if (pick.notice) {
            --inFlightNotices_;
            if (it.key)
                inFlightNoticeKeys_.erase(
                    std::find(inFlightNoticeKeys_.begin(), inFlightNoticeKeys_.end(), it.key));
        } else if (it.key) {
            inFlightKeys_.erase(std::find(inFlightKeys_.begin(), inFlightKeys_.end(), it.key));
        } else {
            aloneInFlight_ = false;
        }
        if (!done) {
            // Ahead of what came after it, so that its key keeps its order.
            it.notBefore = Clock::nowMillis() + retryDelay(it.failures);
            if (it.unreachable) nextAttemptMillis_ = it.notBefore;
            from.push_front(it);
        }
        ++changes_;
        // Only those that wait are woken: an attempt ends thousands of times a second.
        if (waiting_ > 0) cv_.notify_all();
        if (items_.empty() && notices_.empty() && inFlight_ == 0) idleCv_.notify_all();
    }
}

bool MachineQueue::deliverOne(Item& it) {
    OutboundTransAction* t = it.t;
    auto abandoned = [this] {
        std::lock_guard<std::mutex> g(m_);
        return abandon_;
    };
    if (t->purged() || abandoned()) {
        dprintfx(dbg::PARAMS, "MachineQueue: %s (%d) to the %s of %s dropped unsent.\n",
                 transaction_name(t->number()), number_of(t->number()), queue_kind_name(kind_),
                 it.target->name().c_str());
        t->dequeued();
        finish(t);
        return true;
    }
    t->start();
    if (kind_ == QueueKind::Local) {
        attemptLocal(it);
        t->dequeued();
        finish(t);
        return true;
    }
    std::shared_ptr<QueueCapture> cap = capture();
    if (cap)
        attemptCaptured(it, *cap);
    else
        attemptNetwork(it);
    if (t->status() != 0) {
        t->dequeued();
        finish(t);
        return true;
    }
    ++it.failures;
    int again = 0;
    if (!t->purged() && !abandoned()) {
        again = t->reInit(it.failures);
        ThreadControl::lose();
        if (again && it.failures >= g_attemptLimit.load()) {
            dprintfx(dbg::ALWAYS,
                     "MachineQueue: %s (%d) to the %s of %s is given up after %d failed attempts.\n",
                     transaction_name(t->number()), number_of(t->number()), queue_kind_name(kind_),
                     it.target->name().c_str(), it.failures);
            t->givenUp(it.failures);
            ThreadControl::lose();
            again = 0;
        }
    }
    if (!again) {
        dprintfx(dbg::ALWAYS,
                 "MachineQueue: %s (%d) to the %s of %s dropped after %d failed attempt(s).\n",
                 transaction_name(t->number()), number_of(t->number()), queue_kind_name(kind_),
                 it.target->name().c_str(), it.failures);
        t->dequeued();
        finish(t);
        return true;
    }
    t->requeue();
    dprintfx(dbg::PARAMS, "MachineQueue: %s (%d) to the %s of %s will be sent again in %lld ms.\n",
             transaction_name(t->number()), number_of(t->number()), queue_kind_name(kind_),
             it.target->name().c_str(), static_cast<long long>(retryDelay(it.failures)));
    return false;
}

void MachineQueue::converse(Item& it, QwStream& s, bool writeHeader, int sealFd, bool followOn) {
    OutboundTransAction* t = it.t;
    Machine& target = *it.target;
    int version = target.getLastKnownVersion();
    s.setPeerVersion(version);
    ThreadContext& ctx = Thread::running()->context();
    ctx.setPeerVersion(version);
    ctx.setRouteFlag(t->routeFlag());
    target.transactionCounter().incrData(TransActionCounter::OUTBOUND);
    bool ready = true;
    if (writeHeader) {
        ConversationHeader h;
        h.version = QW_PROTOCOL_VERSION;
        h.routeFlag = t->routeFlag();
        h.sender = senderName();
        h.target = target.name().str();
        h.followOn = followOn;
        std::string why;
        auto security = ConversationSecurity::installed();
        bool sealed = sealFd < 0 || !security || security->seal(h, sealFd, &why);
        if (!sealed || !h.encodeSealed(s, &why)) {
            dprintfx(dbg::ALWAYS,
                     "MachineQueue: cannot send the conversation header of %s (%d) to %s: %s.\n",
                     transaction_name(t->number()), number_of(t->number()), target.name().c_str(),
                     why.c_str());
            t->setStatus(0);
            ready = false;
        }
    }
    if (ready) {
        t->executeCommand(&s);
        ThreadControl::lose();
        // An order that reads no answer has its request sent here, so that
        // a failure to send it is the attempt's.
        std::string why;
        if (t->status() != 0 && !s.finishRequest(&why)) {
            dprintfx(dbg::ALWAYS, "MachineQueue: cannot send %s (%d) to %s: %s.\n",
                     transaction_name(t->number()), number_of(t->number()), target.name().c_str(),
                     why.c_str());
            t->setStatus(0);
        }
    }
    ctx.clear();
    if (t->status() == 0) target.transactionCounter().incrData(TransActionCounter::FAILED_OUTBOUND);
}

void MachineQueue::attemptNetwork(Item& it) {
    OutboundTransAction* t = it.t;
    Machine& target = *it.target;
    QueueEndpoint where;
    bool known;
    {
        Resolver resolver;
        {
            std::lock_guard<std::mutex> g(settings().m);
            resolver = settings().resolver;
        }
        known = resolver ? resolver(target, kind_, where) : defaultResolve(target, kind_, where);
    }
    if (kind_ == QueueKind::MasterDatagram && known) {
        attemptDatagram(it, where);
        return;
    }
    TransActionCounter& counter = target.transactionCounter();
    const std::string whereKey =
        where.unixPath.empty() ? where.host + ":" + std::to_string(where.port) : where.unixPath;
    std::unique_ptr<FileDesc> fd;
    // The connection of this thread's last order to the same peer, which
    // followed on.
    bool confirmed = false;
    if (known && t_kept.fd && t_kept.queue == this && t_kept.target == &target &&
        t_kept.where == whereKey) {
        fd = std::move(t_kept.fd);
        confirmed = t_kept.confirmed;
    }
    t_kept.fd.reset();
    int err = 0;
    if (!fd) counter.incrData(TransActionCounter::CONNECTIONS);
    if (known && !fd) {
        BlockingSection blocked("void MachineQueue::attemptNetwork(Item&)");
        int timeout = g_connectTimeout.load();
        fd = where.unixPath.empty()
                 ? Socket::connectTcp(where.host.c_str(), where.port, timeout,
                                      OutboundConversation::sourceAddress().c_str())
                 : Socket::connectUnix(where.unixPath.c_str(), timeout);
        err = errno;
    }
    it.unreachable = !fd;
    if (!fd) {
        counter.incrData(TransActionCounter::FAILED_CONNECTIONS);
        counter.incrData(TransActionCounter::OUTBOUND);
        counter.incrData(TransActionCounter::FAILED_OUTBOUND);
        std::string place = !known ? std::string("no known address")
                            : where.unixPath.empty()
                                ? where.host + " port " + std::to_string(where.port)
                                : where.unixPath;
        dprintfx(dbg::ALWAYS, "MachineQueue: cannot connect to the %s of %s (%s): %s.\n",
                 queue_kind_name(kind_), target.name().c_str(), place.c_str(),
                 known ? strerror(err) : "unresolved");
        t->setStatus(0);
        return;
    }
    const int raw = fd->fd();
    {
        std::lock_guard<std::mutex> g(m_);
        inFlightFds_.push_back(raw);
    }
    const bool offer = t->mayFollowOn() && followOnAllowed();
    {
        ConversationStream s(std::move(fd), XDR_ENCODE);
        converse(it, s, true, -1, offer);
        if (offer && t->status() != 0 && endFollowOn(s, confirmed)) {
            t_kept.fd = s.releaseFileDesc();
            t_kept.confirmed = true;
            t_kept.queue = this;
            t_kept.target = &target;
            t_kept.where = whereKey;
        }
        std::lock_guard<std::mutex> g(m_);
        // Before the stream closes the descriptor.
        inFlightFds_.erase(std::find(inFlightFds_.begin(), inFlightFds_.end(), raw));
    }
}

bool MachineQueue::followOnAllowed() const {
    return Clock::nowMillis() >= noFollowOnUntil_.load();
}

bool MachineQueue::endFollowOn(QwStream& s, bool confirmed) {
    {
        std::lock_guard<std::mutex> g(m_);
        if (abandon_) return false;
    }
    s.encode();
    int mark = ConversationHeader::kFollowOnMark;
    bool ok = s.route(mark) && s.endofrecord(1);
    // The peer answers only the first mark of a connection.
    if (confirmed) return ok;
    int ready = 0;
    if (ok) {
        s.setTimeout(kFollowOnAnswerSeconds);
        s.decode();  // the stream waits for the answer without control or Configuration hold
        ok = s.route(ready) && s.skiprecord() && ready == ConversationHeader::kFollowOnReady;
    }
    if (!ok) {
        // A peer that serves one conversation a connection: the orders go
        // one a connection for a while, as they always may.
        noFollowOnUntil_.store(Clock::nowMillis() + kNoFollowOnMillis);
        dprintfx(dbg::PARAMS, "MachineQueue: the %s of %s takes no follow-on conversation.\n",
                 queue_kind_name(kind_), machine_ ? machine_->name().c_str() : "(none)");
        return false;
    }
    s.setTimeout(NetRecordStream::timeout_interval.load());
    return true;
}

void MachineQueue::attemptDatagram(Item& it, const QueueEndpoint& where) {
    OutboundTransAction* t = it.t;
    Machine& target = *it.target;
    std::string why;
    // Connected, so that the credential is made for the receiving socket and
    // a refusal the peer's host sends back fails a later send.
    std::unique_ptr<FileDesc> fd = Socket::connectUdp(where.host.c_str(), where.port);
    it.unreachable = !fd;
    if (!fd) {
        const int err = errno;
        target.transactionCounter().incrData(TransActionCounter::OUTBOUND);
        target.transactionCounter().incrData(TransActionCounter::FAILED_OUTBOUND);
        dprintfx(dbg::ALWAYS, "MachineQueue: cannot send a datagram to the master of %s (%s port %d): %s.\n",
                 target.name().c_str(), where.host.c_str(), where.port, strerror(err));
        t->setStatus(0);
        return;
    }
    // The datagram's records first, then the header whose credential covers
    // them and the address it goes to.
    datum body;
    {
        QwStream s(&body, XDR_ENCODE);
        converse(it, s, false);
    }
    std::string bytes;
    if (t->status() != 0) {
        ConversationHeader h;
        h.version = QW_PROTOCOL_VERSION;
        h.routeFlag = t->routeFlag();
        h.sender = senderName();
        h.target = target.name().str();
        const std::string request =
            body.data ? std::string(body.data, static_cast<size_t>(body.size)) : std::string();
        h.requestLength = static_cast<int64_t>(request.size());
        auto security = ConversationSecurity::installed();
        if (security && !security->sealRequest(h, fd->fd(), request, &why)) {
            dprintfx(dbg::ALWAYS,
                     "MachineQueue: cannot send the conversation header of %s (%d) to %s: %s.\n",
                     transaction_name(t->number()), number_of(t->number()), target.name().c_str(),
                     why.c_str());
            t->setStatus(0);
        } else {
            bytes = h.bytes() + request;
        }
    }
    std::free(body.data);
    // The memory stream appends each record as it ends.
    if (t->status() != 0) {
        const size_t size = bytes.size();
        if (size > kMaxDatagram) {
            dprintfx(dbg::ALWAYS, "MachineQueue: %s (%d) to %s is %zu bytes, too long for a datagram.\n",
                     transaction_name(t->number()), number_of(t->number()), target.name().c_str(),
                     size);
            t->setStatus(0);
            target.transactionCounter().incrData(TransActionCounter::FAILED_OUTBOUND);
        } else if (::send(fd->fd(), bytes.data(), size, MSG_NOSIGNAL) != static_cast<ssize_t>(size)) {
            dprintfx(dbg::ALWAYS, "MachineQueue: cannot send %s (%d) to the master of %s: %s.\n",
                     transaction_name(t->number()), number_of(t->number()), target.name().c_str(),
                     strerror(errno));
            t->setStatus(0);
            target.transactionCounter().incrData(TransActionCounter::FAILED_OUTBOUND);
        }
    }
}

void MachineQueue::attemptCaptured(Item& it, QueueCapture& capture) {
    OutboundTransAction* t = it.t;
    CapturedTransaction rec;
    rec.number = t->number();
    rec.routeFlag = t->routeFlag();
    rec.target = it.target->name().str();
    rec.kind = kind_;
    rec.attempt = it.failures + 1;
    QueueCapture::Reply reply = capture.replyFor(rec);
    std::unique_ptr<FileDesc> mine, peer;
    it.unreachable = reply.refuse;
    if (reply.refuse || !Socket::pair(mine, peer)) {
        t->setStatus(0);
        rec.refused = true;
        capture.record(std::move(rec));
        return;
    }
    if (!reply.bytes.empty()) peer->write(reply.bytes.data(), static_cast<int>(reply.bytes.size()));
    ::shutdown(peer->fd(), SHUT_WR);  // after its reply the peer says nothing more
    std::string written;
    std::thread reader([&written, &peer] {
        char buf[4096];
        for (;;) {
            int n = peer->read(buf, sizeof buf);
            if (n <= 0) break;
            written.append(buf, static_cast<size_t>(n));
        }
    });
    {
        ConversationStream s(std::move(mine), XDR_ENCODE);
        converse(it, s, false);
    }
    reader.join();
    rec.bytes = std::move(written);
    rec.status = t->status();
    capture.record(std::move(rec));
}

void MachineQueue::attemptLocal(Item& it) {
    OutboundTransAction* t = it.t;
    ThreadContext& ctx = Thread::running()->context();
    ctx.setPeerVersion(it.target->getLastKnownVersion());
    ctx.setRouteFlag(t->routeFlag());
    t->executeCommand(nullptr);
    ThreadControl::lose();
    ctx.clear();
    if (t->status() == 0)
        dprintfx(dbg::ALWAYS,
                 "MachineQueue: local transaction %s (%d) of %s failed; it is not run again.\n",
                 transaction_name(t->number()), number_of(t->number()), it.target->name().c_str());
}

void MachineQueue::finish(OutboundTransAction* t) {
    dprintfx(dbg::REFCOUNT, "%s: Transaction[%p] reference count decremented to %d\n", kFinish,
             static_cast<void*>(t), t->display_ref() - 1);
    t->rel_ref(kFinish);
}

bool MachineQueue::drain(int64_t deadlineMillis) {
    std::unique_lock<std::mutex> lk(m_);
    closed_ = true;
    cv_.notify_all();
    if (kind_ == QueueKind::Local && t_localRunner && threads_ > 0) {
        // The runners may all be here: a queue still in line is taken out
        // and served on this thread instead of waited for.
        bool taken = false;
        {
            LocalRunners& r = localRunners();
            std::lock_guard<std::mutex> g(r.m);
            auto at = std::find(r.ready.begin(), r.ready.end(), this);
            if (at != r.ready.end()) {
                r.ready.erase(at);
                taken = true;
            }
        }
        if (taken) {
            --threads_;
            while (!items_.empty() || !notices_.empty()) {
                if (Clock::nowMillis() >= deadlineMillis) abandon_ = true;
                if (abandon_) {
                    dropAllLocked(lk);
                    break;
                }
                std::deque<Item>& from = items_.empty() ? notices_ : items_;
                Item it = from.front();
                from.pop_front();
                ++inFlight_;
                lk.unlock();
                deliverOne(it);
                lk.lock();
                --inFlight_;
            }
            idleCv_.notify_all();
            return !abandon_;
        }
    }
    if ((!items_.empty() || !notices_.empty()) && threads_ == 0) startThreadLocked();
    auto empty = [&] { return items_.empty() && notices_.empty() && !inFlight_; };
    bool clean;
    lk.unlock();
    {
        BlockingSection blocked("bool MachineQueue::drain(int64_t)");
        lk.lock();
        if (threads_ > 0)
            Clock::waitUntil(lk, idleCv_, deadlineMillis,
                             [&] { return empty() || threads_ == 0; });
        clean = empty();
        if (!clean) {
            abandon_ = true;
            for (int fd : inFlightFds_) ::shutdown(fd, SHUT_RDWR);
            cv_.notify_all();
        }
        idleCv_.wait(lk, [&] { return threads_ == 0; });
        // Left over when no delivery thread could be started.
        dropAllLocked(lk);
        lk.unlock();
    }
    return clean;
}
