/*
 * Sets up a daemon with its class, user and group records around each test and hands out steps
 * bound to those records. Each step is kept in a list with one reference until teardown. The
 * recorder puts a static function in place of the admission hook and reaches the live object
 * through a static pointer, so a single recorder at a time collects the steps.
 */
#include "cm/support/ClassRecFixture.h"

#include "cm/support/DaemonRecords.h"
#include "thread/NamedLock.h"

namespace cutest {

void RecordsTest::SetUp() {
    std::string text = configText();
    if (!text.empty()) {
        config = std::make_unique<InstalledConfig>(text);
        ASSERT_TRUE(config->ok()) << config->error();
    } else {
        uninstallConfig();
    }
    daemon = std::make_unique<cm>();
}

// The steps go first, while the daemon and its records still exist. The records are then released
// through the daemon, and the configuration goes last.
void RecordsTest::TearDown() {
    for (cmStep* s : steps_) s->rel_ref("test");
    steps_.clear();
    cmtest::releaseClassUserGroupRecords(*daemon);
    daemon.reset();
    config.reset();
}

ClassRec* RecordsTest::classOf(const char* name) {
    BTreeManager<ClassRec, char>& idx = daemon->classpath;
    WriteGuard g(idx.lock(), "test");
    return idx.do_get(idx.path().node_path(), const_cast<char*>(name));
}

ClassRec* RecordsTest::findClass(const char* name) {
    ClassRec* r = daemon->classpath.find_r(const_cast<char*>(name));
    if (r) r->rel_ref("test");  // the index keeps its own
    return r;
}

cmStep* RecordsTest::newStep(const char* id, uint32_t sequence) {
    auto* s = new cmStep;
    s->setId(string(id));
    s->sequence = sequence;
    s->get_ref("test");
    steps_.push_back(s);
    return s;
}

cmStep* RecordsTest::stepOf(const char* id, const char* user, const char* group, const char* cls,
                            uint32_t sequence) {
    // User, group and class records are bound before the per-class ones, which are looked up
    // through them.
    cmStep* s = newStep(id, sequence);
    s->userRec = cm::do_get_user(const_cast<char*>(user));
    s->groupRec = cm::do_get_group(const_cast<char*>(group));
    s->classRec = classOf(cls);
    s->classUserRec = s->userRec->get_uclass(s->classRec);
    s->classGroupRec = s->groupRec->get_gclass(s->classRec);
    return s;
}

AdmitRecorder* AdmitRecorder::current_ = nullptr;

AdmitRecorder::AdmitRecorder() : saved_(AuxClassRec::admitStep) {
    current_ = this;
    AuxClassRec::admitStep = &AdmitRecorder::record;
}

AdmitRecorder::~AdmitRecorder() {
    AuxClassRec::admitStep = saved_;
    current_ = nullptr;
}

void AdmitRecorder::record(cmStep* step) {
    if (!current_) return;
    current_->admitted.push_back(step);
    // With takeIn off the step is only noted: it stays in its not-queued queues and no count
    // changes.
    if (!current_->takeIn) return;
    // What the system queues do with an admitted idle step.
    if (step->classUserRec) step->classUserRec->not_queued_queue.dequeue(step);
    if (step->classGroupRec) step->classGroupRec->not_queued_queue.dequeue(step);
    step->clearFlag(Step::NOT_QUEUED_BITS);
    if (step->userRec) ++step->userRec->steps_queued;
    if (step->groupRec) ++step->groupRec->steps_queued;
    if (step->classUserRec) {
        step->classUserRec->incrementStepsQueued();
        step->classUserRec->queued_queue.enqueue(step, step);
    }
}

}  // namespace cutest
