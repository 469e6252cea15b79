// The listing records of a job: what they take from the job and its steps,
// the derived values (job type, schedd host, flags, hold time), the machines
// with their states, node texts, and that releasing gives every reference back.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "commands/lib/frame/ListingRecords.h"
#include "model/Job.h"
#include "model/MachineStatusList.h"
#include "model/Node.h"
#include "model/QwResourceReq.h"
#include "model/Step.h"
#include "thread/Clock.h"

namespace {

// A job whose steps have the given job types; the test holds one reference.
Job* makeJob(const char* id, std::vector<int> types) {
    Job* job = Job::createNew();
    job->setName(string(id));
    job->setOwner(string("alice"));
    job->get_ref("test");
    int n = 0;
    for (int t : types) {
        Step* s = Step::createNew();
        s->setId(string(std::string(id) + "." + std::to_string(n)));
        s->setNumber(n++);
        s->setJobType(t);
        job->addStep(s);
    }
    return job;
}

void addMachine(Step* step, const char* name, int state) {
    auto* m = new QwMachine;
    m->setName(string(name));
    MachineStatusList::cursor_t cur;
    Status* st = step->machineStatus().insert_last(m, cur);
    st->setState(state);
    st->stepRusage()[0] = 12;
}

void release(QWQ_JOB* rec) {
    Free_QWQ_JOB(rec);
    delete rec;
}

TEST(ListingRecords, TheJobTypeIsThatOfItsFirstStepNotSerial) {
    struct Case {
        std::vector<int> types;
        int job_type;
    } cases[] = {
        {{}, 1}, {{0}, 1}, {{0, 0}, 1}, {{0, 2, 1}, 4}, {{0, 1, 2}, 2}, {{4, 1}, 2},
    };
    for (const Case& c : cases) {
        Job* job = makeJob("c1n01.42", c.types);
        QWQ_JOB* rec = Create_QWQ_JOB(job);
        EXPECT_EQ(rec->version, 10);
        EXPECT_EQ(rec->job_type, c.job_type) << testing::PrintToString(c.types);
        EXPECT_EQ(rec->step_count, static_cast<int>(c.types.size()));
        EXPECT_EQ(rec->steps == nullptr, c.types.empty());
        if (!c.types.empty()) {
            EXPECT_EQ(rec->steps[c.types.size()], nullptr);
        }
        EXPECT_STREQ(rec->owner, "alice");
        EXPECT_EQ(rec->job_no, 42);
        release(rec);
        EXPECT_EQ(job->display_ref(), 1) << "the record gave its reference back";
        job->rel_ref("test");
    }
}

TEST(ListingRecords, StepValuesAndWhatIsDerivedFromThem) {
    struct Case {
        const char* id;
        const char* host;
    } hosts[] = {{"c1n01.42", "c1n01"}, {"c1n01.example.org.7", "c1n01.example.org"},
                 {"nodot", "nodot"}};
    for (const Case& c : hosts) {
        Job* job = makeJob(c.id, {0});
        QWQ_JOB* rec = Create_QWQ_JOB(job);
        EXPECT_STREQ(rec->steps[0]->schedd_host, c.host);
        EXPECT_EQ(rec->steps[0]->job, rec);
        release(rec);
        job->rel_ref("test");
    }

    struct Dir {
        const char* in;
        const char* out;
    } dirs[] = {{"/", "/"}, {"/ckpt/", "/ckpt"}, {"/ckpt//", "/ckpt/"}, {"", ""}};
    for (const Dir& d : dirs) {
        Job* job = makeJob("h.1", {0});
        job->firstStep()->stepVars().setCkptDir(string(d.in));
        QWQ_JOB* rec = Create_QWQ_JOB(job);
        EXPECT_STREQ(rec->steps[0]->ckpt_dir, d.out);
        release(rec);
        job->rel_ref("test");
    }
}

TEST(ListingRecords, HoldBitsAndTheTimeSpentInUserHold) {
    Clock::setManual(1000000 * 1000LL);
    Job* job = makeJob("h.1", {0, 1});
    Step* held = job->firstStep();
    held->setFlags(0x2 | Step::USER_HOLD);
    held->setUserHoldTime(50);
    held->setUserHoldStart(1000000 - 100);
    UiLink<Step>* cur = nullptr;
    job->steps().next(cur);
    Step* free = job->steps().next(cur);
    free->setUserHoldTime(50);
    free->setUserHoldStart(1000000 - 100);
    QWQ_JOB* rec = Create_QWQ_JOB(job);
    using namespace qwq_flag;
    uint32_t f = rec->steps[0]->flags;
    EXPECT_TRUE(f & USER_HOLD);
    EXPECT_TRUE(f & SYSTEM_HOLD);
    EXPECT_TRUE(f & MOVE_JOB_HOLD);
    EXPECT_TRUE(f & SERIAL);
    EXPECT_TRUE(f & BATCH);
    EXPECT_EQ(rec->steps[0]->user_hold_time, 150);
    EXPECT_EQ(rec->steps[1]->user_hold_time, 50);
    EXPECT_FALSE(rec->steps[1]->flags & (USER_HOLD | SYSTEM_HOLD));
    EXPECT_TRUE(rec->steps[1]->flags & PARALLEL);
    EXPECT_EQ(rec->steps[1]->user_space_windows, 0);
    EXPECT_EQ(rec->steps[1]->switch_info, nullptr);
    release(rec);
    job->rel_ref("test");
    Clock::setReal();
}

TEST(ListingRecords, MachinesOfTheStepAndOfItsNodes) {
    Job* job = makeJob("h.1", {1});
    Step* step = job->firstStep();
    addMachine(step, "m1.dom", Status::RUNNING);
    addMachine(step, "m2.dom", Status::PENDING);
    auto* node = new Node;
    node->addMachine(nullptr, 1)->setMachineName(string("m2.dom"));
    node->addMachine(nullptr, 1)->setMachineName(string("m1.dom"));
    node->addResourceReq(new QwResourceReq(string("ConsumableCpus"), 4));
    node->addResourceReq(new QwResourceReq(string("ConsumableMemory"), 1024));
    node->addResourceReq(new QwResourceReq(string("Cpus"), 4));
    step->addNode(node);
    QWQ_JOB* rec = Create_QWQ_JOB(job);
    QWQ_STEP* s = rec->steps[0];
    ASSERT_EQ(s->machine_count, 2);
    EXPECT_STREQ(s->machines[0]->name, "m1.dom");
    EXPECT_STREQ(s->machines[1]->name, "m2.dom");
    // The step's own list names its machines without their state.
    EXPECT_EQ(s->machines[0]->state, nullptr);
    EXPECT_EQ(s->machines[2], nullptr);
    ASSERT_NE(s->usage, nullptr);
    EXPECT_STREQ(s->usage->host, "m1.dom");
    EXPECT_EQ(s->usage->step_rusage.utime_sec, 12);
    ASSERT_EQ(s->node_count, 1);
    QWQ_NODE* n = s->nodes[0];
    ASSERT_EQ(n->machine_count, 2);
    EXPECT_STREQ(n->machines[0]->name, "m2.dom");
    EXPECT_STREQ(n->machines[0]->state, "PENDING");
    EXPECT_STREQ(n->machines[1]->state, "RUNNING");
    // "Cpus(4)" stands inside "ConsumableCpus(4)": it is not added again.
    EXPECT_STREQ(n->resources, "ConsumableCpus(4) ConsumableMemory(1024)");
    EXPECT_EQ(n->step, s);
    release(rec);
    job->rel_ref("test");

    Job* idle = makeJob("h.2", {0});
    QWQ_JOB* r2 = Create_QWQ_JOB(idle);
    EXPECT_EQ(r2->steps[0]->machine_count, 0);
    EXPECT_EQ(r2->steps[0]->machines, nullptr);
    EXPECT_EQ(r2->steps[0]->usage, nullptr);
    release(r2);
    idle->rel_ref("test");
}

TEST(ListingRecords, AMachineListedWithoutItsStepOrNode) {
    EXPECT_EQ(Create_QWQ_MACH(nullptr, nullptr, nullptr), nullptr);
    auto* m = new QwMachine;
    m->setName(string("lone"));
    m->get_ref("test");
    Job* job = makeJob("h.3", {0});
    QWQ_MACH* with = Create_QWQ_MACH(m, job->firstStep(), nullptr);
    EXPECT_STREQ(with->state, "IDLE");
    EXPECT_EQ(with->cpu_count, 0);
    EXPECT_EQ(with->vip, nullptr);
    Free_QWQ_MACH(with);
    delete with;
    QWQ_MACH* without = Create_QWQ_MACH(m, nullptr, nullptr);
    EXPECT_EQ(without->state, nullptr);
    Free_QWQ_MACH(without);
    delete without;
    job->rel_ref("test");
    m->rel_ref("test");
}

}  // namespace
