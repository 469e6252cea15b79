/*
 * Turns simulated machine descriptions into the bytes of a startd report and reads such bytes into
 * cmMachine records that the fixture holds. A text line becomes a spec, the spec a machine record
 * and its group instance, these go through an encoding stream into a buffer, and a memory reader
 * hands the bytes to startdInfo. Set-up installs a capture shared by the machine queues, so
 * tear-down lets threads and queues finish before it takes the capture off and gives up the
 * machines.
 */
#include "cm/support/StartdReportSupport.h"

#include <chrono>
#include <thread>

#include "cm/records/cmMachineGroup.h"
#include "cm/sched/Scheduler.h"
#include "model/QwMachine.h"
#include "model/QwMachineGroup.h"
#include "peers/RawRecord.h"
#include "stream/Datum.h"
#include "stream/QwStream.h"
#include "thread/NamedLock.h"
#include "trans/MachineQueue.h"

namespace srtest {

// A line that does not give exactly one machine fails the test without stopping it; when nothing
// was parsed a default spec comes back, so that specs[0] is not read from an empty vector.
qwpeers::SimMachineSpec specOf(const std::string& line) {
    std::vector<qwpeers::SimMachineSpec> specs;
    std::string why;
    EXPECT_TRUE(qwpeers::parseSimMachines(line, &specs, &why)) << why;
    EXPECT_EQ(specs.size(), 1u) << line;
    return specs.empty() ? qwpeers::SimMachineSpec{} : specs[0];
}

std::string startdReport(const qwpeers::SimMachineSpec& spec,
                         const std::function<void(QwMachine&)>& adjust) {
    const char* const label = "srtest::startdReport";
    QwMachine* m = qwpeers::makeSimMachine(spec);
    m->get_ref(label);
    if (adjust) adjust(*m);
    // Built after adjust has run, so the instance is taken from the changed record.
    QwMachineGroupInstance* mgi = QwMachineGroupInstance::fromMachine(*m);
    mgi->get_ref(label);
    datum buffer;
    bool ok = false;
    {
        QwStream s(&buffer, XDR_ENCODE);
        Element* instance = mgi;
        Element* record = m;
        ok = s.route(instance) && s.route(record);
    }  // closing the stream ends the record
    mgi->rel_ref(label);
    m->rel_ref(label);
    std::string bytes;
    // The bytes are copied before the buffer is freed; a failed encoding yields an empty string.
    if (ok && buffer.data) bytes.assign(buffer.data, static_cast<size_t>(buffer.size));
    free(buffer.data);
    EXPECT_TRUE(ok);
    return bytes;
}

std::string unframe(const std::string& bytes) {
    std::string body;
    size_t at = 0;
    while (at + 4 <= bytes.size()) {
        // The mark is big-endian: the top bit flags the last fragment, the other 31 bits give its
        // length. With 80 00 00 05 at offset 0, n is 5, the body is bytes 4 to 8, and the loop
        // ends.
        uint32_t mark = (uint32_t(uint8_t(bytes[at])) << 24) |
                        (uint32_t(uint8_t(bytes[at + 1])) << 16) |
                        (uint32_t(uint8_t(bytes[at + 2])) << 8) | uint32_t(uint8_t(bytes[at + 3]));
        size_t n = mark & 0x7fffffffu;
        body += bytes.substr(at + 4, n);
        at += 4 + n;
        if (mark & 0x80000000u) break;
    }
    return body;
}

// Framing the shortened body anew gives a mark that matches its length, so the reader meets a
// complete record with too few fields, not a broken fragment. A keep beyond the body leaves it
// whole.
std::string truncated(const std::string& bytes, size_t keep) {
    return qwpeers::frame(unframe(bytes).substr(0, keep));
}

std::string MachineWorld::configText() const {
    std::string text = clusterText();
    if (text.find("MACHPRIO") == std::string::npos) text += "\nMACHPRIO = 0 - LoadAvg\n";
    return text + "\nCM_LOADAVG_INCREMENT = 0.5\n";
}

void MachineWorld::SetUp() {
    cutest::RecordsTest::SetUp();
    cmMachine::registerFactories();
    capture = std::make_shared<QueueCapture>();
    MachineQueue::setCapture(capture);
    daemon->scheduler = Scheduler::create(schedulerType());
    daemon->loadavg_increment = 0.5;
    daemon->dispatch_interval.store(60);
}

void MachineWorld::TearDown() {
    // Server-path threads are waited for before the indexes and machines they may be using are
    // taken apart.
    EXPECT_TRUE(settle());
    Thread::clearStartFailures();
    // Orders still queued must drain while the capture is in place to receive them.
    for (cmMachine* m : machines_) m->queue(QueueKind::Startd).waitIdle(10000);
    MachineQueue::setCapture(nullptr);
    // The indexes and groups let their machines go.
    for (auto* index : {&daemon->serverpath, &daemon->cloudserverpath}) {
        // Collected first and dequeued afterwards, so that the index does not change under its own
        // scan.
        std::vector<cmMachine*> filed;
        index->scan([&](cmMachine* m, void*, void*) { filed.push_back(m); });
        for (cmMachine* m : filed) index->dequeue(m);
    }
    dissolveMachineGroups(*daemon);
    for (cmMachine* m : machines_) m->rel_ref("test");
    machines_.clear();
    cutest::RecordsTest::TearDown();
}

cmMachine* MachineWorld::machine(const std::string& name) {
    auto* m = new cmMachine;
    m->setName(string(name.c_str()));
    m->get_ref("test");
    machines_.push_back(m);
    return m;
}

int MachineWorld::reportBytes(cmMachine* m, const std::string& bytes) {
    qwpeers::MemoryReader reader(bytes);
    return m->startdInfo(reader.stream());
}

int MachineWorld::report(cmMachine* m, const qwpeers::SimMachineSpec& spec,
                         const std::function<void(QwMachine&)>& adjust) {
    qwpeers::SimMachineSpec named = spec;
    // The machine's own name replaces the one in the spec, so the report matches the record that
    // reads it.
    named.name = m->name().str();
    return reportBytes(m, startdReport(named, adjust));
}

int MachineWorld::report(cmMachine* m, const std::string& line,
                         const std::function<void(QwMachine&)>& adjust) {
    // The line leaves out the name: for machine m1 the parser gets "m1 " followed by the line.
    return report(m, specOf(m->name().str() + " " + line), adjust);
}

bool MachineWorld::settle() {
    // The server-path threads finish on their own; the wait is for them.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (cmMachine::serverpathThreadsRunning() > 0) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

namespace {

std::vector<std::string> namesOf(BTreeManager<cmMachine, cmMachine>& index) {
    std::vector<std::string> names;
    index.scan([&](cmMachine* m, void*, void*) { names.push_back(m->name().str()); });
    return names;
}

}  // namespace

std::vector<std::string> MachineWorld::serverPath() {
    return namesOf(daemon->serverpath);
}

std::vector<std::string> MachineWorld::cloudServerPath() {
    return namesOf(daemon->cloudserverpath);
}

bool MachineWorld::takeCycleRequest() {
    Event& e = daemon->dispatch_event;
    // Reading and clearing happen under the event's lock, so a post cannot slip in between and be
    // wiped unseen.
    e.synch().p();
    bool posted = e.posted() != 0;
    e.clear_posted();
    e.synch().v();
    return posted;
}

void dissolveMachineGroups(cm& daemon) {
    WriteGuard g(daemon.machine_groups_lock, "test");
    cmMachineGroup::dissolve(daemon.machine_groups);
}

}  // namespace srtest
