/*
 * Builds a configured central manager whose outgoing orders land in a capture, and lets tests
 * place steps on its machines and bind them to user, group and class records. The world keeps a
 * reference on each machine and step it hands out. Teardown runs in a fixed order: queues and
 * server path threads come to rest, steps leave the lists, class, user and group records are
 * freed, machines are let go, and the daemon goes last.
 */
#include "cm/support/MonitorSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "cm/records/ClassRec.h"
#include "cm/records/GroupRec.h"
#include "cm/records/UserRec.h"
#include "cm/records/cmMachine.h"
#include "cm/records/cmStep.h"
#include "cm/support/DaemonRecords.h"
#include "peers/RawRecord.h"
#include "thread/NamedLock.h"
#include "trans/Machine.h"
#include "trans/MachineQueue.h"

namespace montest {

// The counter is shared by all bases: "a" and then "b" give "a1-" and "b2-".
std::string uniquePrefix(const char* base) {
    static std::atomic<int> n{0};
    return std::string(base) + std::to_string(++n) + "-";
}

std::string machineStanza(const std::string& name, const std::string& keywords) {
    std::string text = name + ": type = machine\n";
    // Walks the text line by line; "x = 1\n\ny = 2" adds two indented lines, since the empty one
    // has nl == at and is skipped, and a last line without a newline ends at the text's size.
    size_t at = 0;
    while (at < keywords.size()) {
        size_t nl = keywords.find('\n', at);
        if (nl == std::string::npos) nl = keywords.size();
        if (nl > at) text += "    " + keywords.substr(at, nl - at) + "\n";
        at = nl + 1;
    }
    return text;
}

MonitorWorld::MonitorWorld(const std::string& configText, uint64_t flags) {
    shell_ = std::make_unique<cmtest::ShellFixture>(configText, flags);
    capture_ = std::make_shared<QueueCapture>();
    // Installed before the daemon initialises, so that orders queued during start-up are captured
    // too.
    MachineQueue::setCapture(capture_);
    if (shell_->initialize() != 0) {
        ADD_FAILURE() << "the daemon did not initialise";
        // ok_ stays false on this path, but the object is constructed, so the destructor still
        // runs in full; tests check ok() before going on.
        return;
    }
    if (shell_->daemon().config() != 0) {
        ADD_FAILURE() << "the daemon did not configure";
        return;
    }
    ok_ = true;
}

MonitorWorld::~MonitorWorld() {
    // Nothing may still be delivering (orders hold their steps) or moving a
    // machine on the server path when the records go.
    for (cmMachine* m : machines_) {
        for (QueueKind k : {QueueKind::Schedd, QueueKind::Startd})
            EXPECT_TRUE(m->queue(k).waitIdle(10000)) << m->name().c_str();
    }
    // Measured on the steady clock, because the world's own Clock is manual and would not move
    // while this loop waits.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (cmMachine::serverpathThreadsRunning() > 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    shell_->daemon().clear_machine_down_list();
    // Steps go before records: releaseSteps takes each step out of queues that live inside the
    // class, user and group records freed next.
    releaseSteps();
    releaseRecords();
    for (cmMachine* m : machines_) {
        // The record stays in the process's machine index: leave it quiet.
        m->clearFlag(~0);
        m->rel_ref("MonitorWorld");
    }
    machines_.clear();
    MachineQueue::setCapture(nullptr);
    shell_.reset();
}

cmMachine* MonitorWorld::machine(const std::string& name) {
    Machine* base = Machine::find_machine(name.c_str(), 1);
    // The cast gives null both for a name not found and for a record of another type; only the
    // second has a reference to hand back.
    auto* m = dynamic_cast<cmMachine*>(base);
    if (!m) {
        if (base) base->rel_ref("MonitorWorld");
        ADD_FAILURE() << "no machine record " << name;
        return nullptr;
    }
    // The reference that came with the lookup is kept, and the destructor drops it once per entry
    // here.
    machines_.push_back(m);
    return m;
}

void MonitorWorld::reporting(cmMachine* m, int64_t age, int flags) {
    m->setFlag(flags);
    // With the clock at 1000, an age of 30 stores 970.
    m->setLastUpdateTime(Clock::now() - age);
}

cmStep* MonitorWorld::stepOn(const std::string& id, const std::vector<cmMachine*>& machines,
                             cmMachine* schedd, int state) {
    auto* s = new cmStep;
    s->get_ref("MonitorWorld");
    s->setId(string(id.c_str()));
    s->assignState(static_cast<Step::state_code>(state));
    if (schedd) {
        schedd->get_ref("MonitorWorld");
        s->scheddMachine = schedd;
    }
    // The array has exactly one slot per machine, so capacity equals count and nothing can be
    // appended without growing it. Only the first machine gets the step in its running list: for
    // machines a and b the count is 2, but just a lists it.
    s->run_mach = new cmMachine*[machines.size()];
    for (size_t i = 0; i < machines.size(); ++i) s->run_mach[i] = machines[i];
    s->runMachCapacity = static_cast<int>(machines.size());
    s->runMachCount = static_cast<int>(machines.size());
    if (!machines.empty()) machines[0]->enqueue_running(s);
    steps_.push_back(s);
    return s;
}

ClassRec* MonitorWorld::classOf(const char* name) {
    BTreeManager<ClassRec, char>& idx = daemon().classpath;
    // A write lock even for a lookup, since do_get adds the class when it is missing.
    WriteGuard g(idx.lock(), "MonitorWorld");
    return idx.do_get(idx.path().node_path(), const_cast<char*>(name));
}

void MonitorWorld::bindRecords(cmStep* s, const char* user, const char* group, const char* cls) {
    s->userRec = cm::do_get_user(const_cast<char*>(user));
    s->groupRec = cm::do_get_group(const_cast<char*>(group));
    s->classRec = classOf(cls);
    // The class-user and class-group records are looked up by classRec within the user and the
    // group, so the three records above have to be bound first.
    s->classUserRec = s->userRec->get_uclass(s->classRec);
    s->classGroupRec = s->groupRec->get_gclass(s->classRec);
}

std::vector<CapturedTransaction> MonitorWorld::sent(AllCommands number) {
    for (cmMachine* m : machines_) {
        for (QueueKind k : {QueueKind::Schedd, QueueKind::Startd})
            EXPECT_TRUE(m->queue(k).waitIdle(10000)) << m->name().c_str();
    }
    std::vector<CapturedTransaction> out;
    // Read only after the queues are idle, so that orders still under way are not missed.
    for (const CapturedTransaction& t : capture_->records())
        if (t.number == number) out.push_back(t);
    return out;
}

void MonitorWorld::releaseSteps() {
    for (cmStep* s : steps_) {
        for (int i = 0; i < s->runMachCount; ++i) {
            cmMachine* m = s->run_mach[i];
            m->dequeue_running(s);
            m->dequeue_pending(s);
            // delete_element removes the entry locate_value stopped at, so it runs only when that
            // entry is this step.
            if (m->machine_steps.locate_value(s) == s) m->machine_steps.delete_element();
        }
        // Out of any class-user or class-group queue the test filed it in.
        for (AuxClassRec* a : {s->classUserRec, s->classGroupRec}) {
            // Null for a step that never went through bindRecords.
            if (!a) continue;
            a->queued_queue.dequeue(s);
            a->not_queued_queue.dequeue(s);
        }
        if (s->classRec) {
            s->classRec->waiting_queue.dequeue(s);
            s->classRec->not_queued_queue.dequeue(s);
        }
        if (s->scheddMachine) {
            s->scheddMachine->schedd_steppath.dequeue(s);
        }
        s->rel_ref("MonitorWorld");
    }
    steps_.clear();
}

void MonitorWorld::releaseRecords() {
    cmtest::releaseClassUserGroupRecords(daemon());
}

std::string machineDownBytes(const std::string& stepId, const std::vector<std::string>& names) {
    using qwpeers::xdrInt;
    using qwpeers::xdrString;
    std::string body = xdrInt(55) + xdrString(stepId);
    // The fourth integer is the number of names and has to match the strings appended below: two
    // names write 2 and then two strings.
    body +=
        xdrInt(14) + xdrInt(55) + xdrInt(0) + xdrInt(static_cast<int>(names.size())) + xdrInt(5);
    for (const std::string& n : names) body += xdrString(n);
    return qwpeers::frame(body);
}

}  // namespace montest
