/*
 * Prepares a QueueWorld for dispatch tests: retry delays, a scripted schedd reply, and machines
 * filed as servers. The delays are static in MachineQueue and outlast the world, so a test that
 * shortens them has to put them back.
 */
#include "cm/support/DispatchSupport.h"

#include "cm/daemon/cm.h"
#include "cm/records/cmMachine.h"
#include "trans/MachineQueue.h"
#include "trans/QueueCapture.h"

namespace queuetest {

void quickRetries() {
    MachineQueue::setRetryDelays(1, 1);
}

void usualRetries() {
    MachineQueue::setRetryDelays(1000, 60000);
}

void settleWithUsualRetries(QueueWorld& w) {
    w.settle();
    usualRetries();
}

void ackEveryOrder(QueueWorld& w) {
    w.capture->setScript([](const CapturedTransaction&) {
        QueueCapture::Reply r;
        r.bytes = QueueCapture::ack(1);
        return r;
    });
}

void takeEveryOrderAtOnce(QueueWorld& w) {
    quickRetries();
    ackEveryOrder(w);
}

cmMachine* serverMachine(QueueWorld& w, const std::string& base) {
    cmMachine* m = w.machine(uniqueName(base));
    m->ensureRunpolicy();
    m->max_starters = 1;
    m->max_dstg_starters = 1;
    m->set_swap_space(1 << 20);
    m->setFlag(cmMachine::STARTD_SEEN);
    // List entry and flag change under one hold of the Queues lock, so no other holder sees one
    // without the other.
    w.withQueues([&] {
        w.daemon().serverpath.enqueue(m, m);
        m->setFlag(cmMachine::ON_SERVERPATH);
    });
    return m;
}

qwpeers::SimStep simStep(const char* name, const char* cls, const char* group) {
    qwpeers::SimStep s;
    s.name = name;
    s.className = cls;
    s.group = group;
    return s;
}

}  // namespace queuetest
