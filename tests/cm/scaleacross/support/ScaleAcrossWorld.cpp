/*
 * Builds a test world of four clusters, one of them the local one, on top of a collector world
 * whose outgoing transactions are captured and answered by a script. The constructor writes the
 * cluster stanzas, starts the collector world from them and then configures the scale-across
 * state; the destructor lets the queues drain before it takes this down again. Jobs enter through
 * the simulated admission, and MetaCmd records are encoded here and run through the handler. Names
 * carry a tag of their own for each world, because machine records outlive a test.
 */
#include "ScaleAcrossWorld.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "cm/daemon/cm.h"
#include "cm/records/cmMachine.h"
#include "cm/records/cmStep.h"
#include "cm/scaleacross/MetaData.h"
#include "cm/scaleacross/ScaleAcrossState.h"
#include "config/QwConfig.h"
#include "model/QwMCluster.h"
#include "model/StepVars.h"
#include "stream/QwStream.h"
#include "thread/Thread.h"

namespace satest {

namespace {

std::atomic<int> g_worlds{0};
constexpr const char* kLabel = "ScaleAcrossWorld";

const char* roleName(Role r) {
    switch (r) {
        case Role::Main:
            return "main";
        case Role::Local1:
            return "l1";
        case Role::Local2:
            return "l2";
        case Role::Plain:
            return "plain";
    }
    return "?";
}

// The process id keeps processes apart and the counter keeps the worlds of one process apart, as
// in sa1234w2. Host and cluster names start with this tag, so a new world does not meet the queues
// of an earlier one.
std::string tagFor() {
    return "sa" + std::to_string(getpid()) + "w" + std::to_string(++g_worlds);
}

}  // namespace

std::string ScaleAcrossWorld::cluster(Role r) const {
    return tag_ + roleName(r);
}
std::string ScaleAcrossWorld::cmHost(Role r) const {
    return tag_ + "-" + roleName(r) + "-cm";
}
std::string ScaleAcrossWorld::gateway(Role r) const {
    return tag_ + "-" + roleName(r) + "-gw";
}

ScaleAcrossWorld::ScaleAcrossWorld(Role self, const std::string& globals) : tag_(tagFor()) {
    std::string stanzas;
    // Plain gets neither scale-across keyword, which makes it the ordinary cluster among the four.
    // Only the role passed as self is marked local.
    for (Role r : {Role::Main, Role::Local1, Role::Local2, Role::Plain}) {
        stanzas += cluster(r) + ": type = cluster\n";
        if (r == self) stanzas += "    local = true\n";
        if (r == Role::Main) stanzas += "    main_scale_across_cluster = true\n";
        if (r == Role::Local1 || r == Role::Local2)
            stanzas += "    allow_scale_across_jobs = true\n";
        stanzas += "    cm_hosts = " + cmHost(r) + "\n";
        stanzas += "    inbound_hosts = " + gateway(r) + "\n";
    }
    w_ = std::make_unique<colltest::CollectorWorld>(globals, stanzas);
    // The schedd takes a distribution order (0); every other order gets 1.
    capture().setScript([](const CapturedTransaction& t) {
        QueueCapture::Reply r;
        r.bytes = QueueCapture::ack(t.number == AllCommands::DistributeJob ? 0 : 1);
        return r;
    });
    // The configuration exists only once the collector world is built. The reference held on it is
    // given back after configureClusters has used it.
    QwConfig* cfg = QwConfig::current();
    ScaleAcrossState::configureClusters(*cfg);
    cfg->rel_ref(kLabel);
}

ScaleAcrossWorld::~ScaleAcrossWorld() {
    // Queues must come to rest while the collector world still exists, so this runs before the
    // reset. Hosts without a machine record are skipped, and the bounded waits do not stop the
    // teardown when they run out.
    for (Role r : {Role::Main, Role::Local1, Role::Local2, Role::Plain})
        for (const std::string& h : {cmHost(r), gateway(r)})
            if (Machine* m = Machine::find_machine(h.c_str())) {
                for (QueueKind k : {QueueKind::Schedd, QueueKind::CentralManager})
                    m->queue(k).waitIdle(10000);
                m->rel_ref(kLabel);
            }
    w_.reset();
    QwMCluster::removeAll();
}

// The pointer is borrowed: the caller must not release it. It is null when the cluster is not
// registered, which up() does not check.
QwMCluster* ScaleAcrossWorld::record(Role r) const {
    QwMCluster* c = QwMCluster::locate(cluster(r).c_str());
    if (c) c->rel_ref(kLabel);  // the registry keeps it
    return c;
}

// Also a borrowed pointer, and null when the record is not a cmMachine.
cmMachine* ScaleAcrossWorld::host(const std::string& name) {
    Machine* m = Machine::get_machine(name.c_str());
    auto* cmm = dynamic_cast<cmMachine*>(m);
    if (m) m->rel_ref(kLabel);
    return cmm;
}

void ScaleAcrossWorld::up(Role r) {
    record(r)->set_cluster_up(1);
}

cmMachine* ScaleAcrossWorld::schedd() {
    return w_->admission().schedd();
}

// Returns the job's first step. The wait at the end keeps the orders of the admission from mixing
// with those a test counts afterwards.
cmStep* ScaleAcrossWorld::scaleAcrossJob(int number, const std::vector<std::string>& clusters) {
    qwpeers::SimJob job = w_->admission().job(number);
    job.scaleAcross = true;
    job.clusters = clusters;
    w_->admission().jobNew({job});
    w_->admission().admit();
    // The orders of its admission have been answered.
    schedd()->queue(QueueKind::Schedd).waitIdle(10000);
    return w_->admission().step(job.stepId(0));
}

// Unlike scaleAcrossJob, this does not wait for the schedd's queue.
cmStep* ScaleAcrossWorld::ordinaryJob(int number) {
    qwpeers::SimJob job = w_->admission().job(number);
    w_->admission().jobNew({job});
    w_->admission().admit();
    return w_->admission().step(job.stepId(0));
}

colltest::HandlerRun ScaleAcrossWorld::metaCmd(const std::string& from,
                                               const std::vector<MetaData*>& m, int version) {
    // Must be encoded before the version is set below: messagesRecord clears the thread's peer
    // when it ends, which would undo that setting.
    const std::string record = messagesRecord(m, version);
    // As the listener does: the conversation's version for the lists too.
    Thread::running()->context().setPeerVersion(version);
    colltest::HandlerRun run = w_->run(host(from), AllCommands::MetaCmd, record, version);
    Thread::running()->context().clearPeer();
    return run;
}

std::string messagesRecord(const std::vector<MetaData*>& messages, int version) {
    ContextList<MetaData> list;
    for (MetaData* m : messages) {
        UiLink<MetaData>* cur = nullptr;
        list.insert_last(m, cur);
    }
    // The version is set on the thread as well as on the stream, as the encoding of the list may
    // look at either.
    Thread::running()->context().setPeerVersion(version);
    datum buffer{};
    {
        // The stream has its own block, so it is gone before the buffer is read and freed.
        QwStream out(&buffer, XDR_ENCODE);
        out.setPeerVersion(version);
        list.routeFastPath(out);
        out.endofrecord(1);
    }
    Thread::running()->context().clearPeer();
    // Copied with its explicit length, since an encoded record can contain zero bytes.
    std::string bytes(buffer.data ? buffer.data : "", static_cast<size_t>(buffer.size));
    free(buffer.data);
    return bytes;
}

qwpeers::SimJob admitDistributedCopy(ScaleAcrossWorld& w, int number) {
    qwpeers::SimJob job = w.w().admission().job(number);
    job.scaleAcross = true;
    // Marks the first step as coming from another cluster; this must be set before jobNew hands
    // the job over.
    job.steps[0].varFlags |= StepVars::FROM_OTHER_CLUSTER;
    w.w().admission().jobNew({job});
    w.w().admission().admit();
    return job;
}

bool eventually(const std::function<bool()>& done) {
    // Polls for about ten seconds, with a last look after the final sleep.
    for (int i = 0; i < 1000; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
}

int arrivalState(cmStep* s, QwMCluster* c) {
    // Takes the step's lock even to read, as the arrival table can change on other threads.
    WriteGuard g(s->scaleAcrossData->lock, "_scale_across_lock", "test");
    return s->scaleAcrossData->arrivals.stateOf(c);
}

}  // namespace satest
