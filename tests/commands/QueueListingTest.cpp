// qwq's standard listing: the step identifier cut to its column, the order
// the collected lines print in, the lines of the standard form, and that the
// listing form of a job (what the job query sends for the listing's field
// list) lists as the whole job does.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "api/ListingFields.h"
#include "commands/lib/frame/CommandFrame.h"
#include "commands/lib/frame/ListingRecords.h"
#include "commands/lib/queue/Queue.h"
#include "commands/lib/queue/QueueListing.h"
#include "model/Job.h"
#include "model/MachineStatusList.h"
#include "model/Step.h"
#include "peers/RawRecord.h"
#include "peers/SimJobs.h"
#include "util/Element.h"

namespace {

// Checks the standard listing from its pieces up to whole output: the identifier text, the rank of
// a state, the sorted lines and the reduced form of a job. Rows given to DisplayStepStandard are
// collected in query_status_lines and come out when DisplayQueryStatusLines is called, so a
// listing needs both calls in that order. For the reduced form, answer encodes a job with a chosen
// field set, and listing decodes those bytes, builds records from them and prints them. The last
// test runs both forms through that path and expects the same text. W_option and the collected
// lines are global, so tests leave them reset.
QWQ_STEP makeStep(const char* host, int job, int step) {
    QWQ_STEP s{};
    s.schedd_host = const_cast<char*>(host);
    s.job_no = job;
    s.step_no = step;
    return s;
}

TEST(QueueListing, IdentifiersAreCutToExactlyTheColumn) {
    // The limits count the "-" mark. With 24, 18 and 5, two long parts become 17 characters plus
    // "-", a dot, and 4 plus "-": 18 + 1 + 5 = 24. When one part is short, the other takes the
    // room left: "42.0" needs 4, so the host gets 24 - 1 - 4 = 19; "hostab" needs 6, so the number
    // gets 17.
    struct Case {
        const char* host;
        int job, step;
        int width, hostLimit, numberLimit;
        int wide;
        std::string id;
    } cases[] = {
        {"c1n01.example.org", 42, 0, 24, 18, 5, 0, "c1n01.42.0"},
        // An address has no domain to cut: the id reads back whole.
        {"127.0.0.2", 1, 0, 24, 18, 5, 0, "127.0.0.2.1.0"},
        // Host and number both over their limits: each cut, ending in "-".
        {"averyveryverylonghostname", 1234567, 12, 24, 18, 5, 0, "averyveryverylong-.1234-"},
        // The number within its limit: the host gives way.
        {"averyveryverylonghostname", 42, 0, 24, 18, 5, 0, "averyveryverylongh-.42.0"},
        // The host short, the number long: the number gives way.
        {"hostab", 123456789, 123456789, 24, 18, 5, 0, "hostab.123456789.123456-"},
        {"averyveryverylonghostname", 1234567, 12, 17, 12, 4, 0, "averyveryve-.123-"},
        // -W: never cut.
        {"averyveryverylonghostname", 1234567, 12, 24, 18, 5, 1, "averyveryverylonghostname.1234567.12"},
    };
    for (const Case& c : cases) {
        W_option = c.wide;
        QWQ_STEP s = makeStep(c.host, c.job, c.step);
        std::string id = CreateIdString(&s, c.width, c.hostLimit, c.numberLimit);
        EXPECT_EQ(id, c.id) << c.host << " " << c.job;
        // A cut id (its cut parts end in "-") fills the column exactly.
        if (!c.wide && c.id.find('-') != std::string::npos) {
            EXPECT_EQ(id.size(), static_cast<size_t>(c.width)) << id;
        }
    }
    // The last case leaves W_option at 1, which would widen the identifiers of later tests.
    W_option = 0;
}

TEST(QueueListing, StateOrderRanksTheMostActiveFirst) {
    // A higher rank prints earlier. The values leave gaps, so that states without a rank of their
    // own fall between the waiting ones and the last three.
    EXPECT_EQ(state_order(3), 15);
    EXPECT_EQ(state_order(2), 14);
    EXPECT_EQ(state_order(1), 13);
    EXPECT_EQ(state_order(0), 12);
    EXPECT_EQ(state_order(15), 11);
    EXPECT_EQ(state_order(17), 10);
    EXPECT_EQ(state_order(19), 9);
    EXPECT_EQ(state_order(6), 3);
    EXPECT_EQ(state_order(10), 2);
    EXPECT_EQ(state_order(8), 1);
    // Negative and unknown numbers get the middle rank 6 too, so a state outside the table is
    // still sorted, below 9 and above 3.
    for (int s : {4, 5, 7, 9, 11, 12, 13, 14, 16, 18, 20, 21, 22, -1, 99})
        EXPECT_EQ(state_order(s), 6) << s;
}

TEST(QueueListing, StandardLinesAreSortedByStateThenPriorityThenQueueDate) {
    setenv("TZ", "UTC", 1);
    frame_start("qwtest", 0);
    init_default_disp_recs();
    QWQ_JOB job{};
    job.owner = const_cast<char*>("alice");
    job.queue_date = 1330931040;  // 03/05 07:04 UTC
    // A copy of the job queued one minute later: it differs from the first in the sort by date
    // alone.
    QWQ_JOB later = job;
    later.queue_date += 60;
    QWQ_MACH m{};
    m.name = const_cast<char*>("node7.example.org");
    QWQ_MACH* machines[] = {&m, nullptr};
    // The expected order is 2, 4, 3, 1, 5, 0. Step 2 has the top state rank, 15. Steps 1, 3 and 4
    // share state 0: step 4 leads with priority 9, and of the two with 5, step 3 was queued
    // earlier. Step 5 in state 17 ranks 10, and step 0 in state 8 ranks 1.
    struct Spec {
        int step;
        int state;
        int sysprio;
        QWQ_JOB* job;
    } specs[] = {{0, 8, 0, &job},  {1, 0, 5, &later}, {2, 3, 0, &job},
                 {3, 0, 5, &job},  {4, 0, 9, &job},   {5, 17, 0, &job}};
    std::vector<QWQ_STEP> steps;
    for (const Spec& sp : specs) {
        QWQ_STEP s = makeStep("sub1.dom", 7, sp.step);
        s.state = sp.state;
        s.q_sysprio = sp.sysprio;
        s.job = sp.job;
        s.user_priority = 50;
        s.class_name = const_cast<char*>("small");
        // The steps share the same machine, yet the expected lines name it for the running one
        // alone; the idle ones show "(alloc)".
        s.machines = machines;
        s.machine_count = 1;
        steps.push_back(s);
    }
    testing::internal::CaptureStdout();
    DisplayStepStandard(1, nullptr, 1);
    DisplayStepStandard(2, nullptr, 1);
    // The rows are handed over in the order of specs, so any other order in the output comes from
    // the sort.
    for (QWQ_STEP& s : steps) DisplayStepStandard(4, &s, 1);
    DisplayQueryStatusLines();
    fflush(stdout);
    std::string out = testing::internal::GetCapturedStdout();
    // The last column is a minimum width: its values are padded to it.
    EXPECT_EQ(out,
              "Id                       Owner      Submitted   ST PRI Class        Running On \n"
              "------------------------ ---------- ----------- -- --- ------------ -----------\n"
              "sub1.7.2                 alice       3/5  07:04 R  50  small        node7      \n"
              "sub1.7.4                 alice       3/5  07:04 I  50  small        (alloc)    \n"
              "sub1.7.3                 alice       3/5  07:04 I  50  small        (alloc)    \n"
              "sub1.7.1                 alice       3/5  07:05 I  50  small        (alloc)    \n"
              "sub1.7.5                 alice       3/5  07:04 H  50  small                   \n"
              "sub1.7.0                 alice       3/5  07:04 C  50  small                   \n");
    // Printing must also empty the collection, or the next listing would repeat these lines.
    EXPECT_EQ(query_status_lines.size(), 0);
}

// Copies a plain list into the library's Vector, the type modelFields takes.
Vector<int> numbers(std::vector<int> list) {
    Vector<int> out;
    for (int n : list) out.insert(n);
    return out;
}

TEST(QueueListing, OnlyTheListingsOwnFieldListsGetTheListingForm) {
    using namespace listing_fields;
    // The list is copied because the end marker has to be appended, and the shared constant stays
    // as it is.
    std::vector<int> standard = kStandard;
    standard.push_back(kEnd);
    std::vector<int> kestrane = kStandard;
    kestrane.insert(kestrane.end(), kKestrane.begin(), kKestrane.end());
    kestrane.push_back(kEnd);
    std::vector<int> preemption = standard;
    // One number beyond the accepted lists is enough to lose the reduced form, even after the
    // complete standard list.
    preemption.push_back(40128);
    // A false result is an empty field set, the same value answer takes as "write the whole job".
    EXPECT_FALSE(modelFields(numbers({}))) << "no list: every field";
    EXPECT_TRUE(modelFields(numbers(standard)));
    EXPECT_TRUE(modelFields(numbers(kestrane)));
    EXPECT_FALSE(modelFields(numbers(preemption))) << "a number of another listing: every field";
    EXPECT_FALSE(modelFields(numbers({40002, 99999})));
}

// The bytes of the jobs as the job query's answer writes them, with the
// stream's field set.
std::string answer(const std::vector<Job*>& jobs, QwStream::FieldSet fields) {
    // The stream writes into this buffer. The inner block ends the stream's life before the bytes
    // are copied out and the buffer is freed.
    datum buffer{};
    {
        QwStream s(&buffer, XDR_ENCODE);
        s.encode();
        s.setFields(std::move(fields));
        for (Job* j : jobs) EXPECT_TRUE(j->route(s));
        // The field set is taken off before the end marker, which is no part of a job.
        s.setFields(nullptr);
        // An integer element closes the sequence of jobs; listing stops reading when it meets one.
        IntElement end(0);
        end.route(s);
        s.endofrecord(1);
    }
    // The size is passed because encoded data can hold zero bytes, at which a plain C string would
    // end.
    std::string bytes(buffer.data, static_cast<size_t>(buffer.size));
    free(buffer.data);
    return bytes;
}

// The standard listing of the answer's jobs.
std::string listing(const std::string& bytes) {
    qwpeers::MemoryReader reader(bytes);
    QwStream& s = reader.stream();
    s.decode();
    std::vector<QWQ_JOB*> records;
    // The number of jobs is not known beforehand: elements are decoded until the integer marker
    // arrives, and a failed decode or another type ends the loop with a test failure.
    for (;;) {
        Element* e = nullptr;
        if (!Element::route_decode(s, e) || !e) {
            ADD_FAILURE() << "the answer cannot be read";
            break;
        }
        if (e->type() == QW_INTEGER) {
            e->deallocate();
            break;
        }
        Job* job = dynamic_cast<Job*>(e);
        EXPECT_TRUE(job);
        if (!job) break;
        // The record keeps a pointer to its job, so a reference is held from here until the record
        // is gone.
        job->get_ref("test");
        records.push_back(Create_QWQ_JOB(job));
    }
    init_default_disp_recs();
    testing::internal::CaptureStdout();
    DisplayStepStandard(1, nullptr, 1);
    DisplayStepStandard(2, nullptr, 1);
    for (QWQ_JOB* rec : records)
        for (int i = 0; i < rec->step_count; ++i) DisplayStepStandard(4, rec->steps[i], 1);
    DisplayQueryStatusLines();
    fflush(stdout);
    std::string out = testing::internal::GetCapturedStdout();
    for (QWQ_JOB* rec : records) {
        // The job pointer is read before the record is freed. After that the order is the record's
        // contents, the record itself, then the reference on the job it pointed to.
        Job* job = rec->library_job;
        Free_QWQ_JOB(rec);
        delete rec;
        job->rel_ref("test");
    }
    return out;
}

TEST(QueueListing, TheListingFormListsAsTheWholeJobDoes) {
    setenv("TZ", "UTC", 1);
    frame_start("qwtest", 0);
    qwpeers::SimJob spec;
    spec.scheddHost = "sub1.dom";
    spec.number = 7;
    spec.owner = "alice";
    spec.queueDate = 1330931040;
    spec.steps.clear();
    // The six steps get different classes and priorities, 40 to 45, and below also different
    // states, holds and job types, so that the comparison covers more than one kind of line.
    for (int i = 0; i < 6; ++i) {
        qwpeers::SimStep step;
        step.name = "s" + std::to_string(i);
        step.className = i % 2 ? "small" : "large";
        step.prio = 40 + i;
        step.nodes = {qwpeers::SimNode{1, 2, 4, 8, {{"ConsumableMemory", 512}}, {}}};
        spec.steps.push_back(step);
    }
    spec.steps[0].state = Step::RUNNING;
    spec.steps[1].flags = Step::USER_HOLD;
    spec.steps[2].flags = Step::SYSTEM_HOLD;
    spec.steps[3].state = Step::COMPLETED;
    spec.steps[4].state = Step::NOTQUEUED;
    spec.steps[5].jobType = Step::JOB_KESTRANE;
    Job* job = qwpeers::buildJob(spec);
    // A null cursor starts at the first step, the running one. It alone gets a machine and a
    // system priority.
    UiLink<Step>* cursor = nullptr;
    Step* first = job->steps().next(cursor);
    first->setQSysprio(9);
    auto* m = new QwMachine;
    m->setName(string("node7.example.org"));
    MachineStatusList::cursor_t at;
    first->machineStatus().insert_last(m, at)->setState(Status::RUNNING);

    std::vector<int> asked = listing_fields::kStandard;
    // The request ends with the marker, as the listing sends it, so modelFields accepts it.
    asked.push_back(listing_fields::kEnd);
    // A null field set writes the job in full; this answer is the yardstick for the other.
    const std::string whole = answer({job}, nullptr);
    const std::string form = answer({job}, listing_fields::modelFields(numbers(asked)));
    // From here on both listings work from the encoded bytes, so the job is no longer needed.
    delete job;
    // Without this check, a field set that left nothing out would pass the comparison below.
    EXPECT_LT(form.size() * 2, whole.size()) << "the listing form leaves most of the job out";
    const std::string expected = listing(whole);
    // Two listings that are both empty or both wrong would still be equal, so one known line is
    // pinned in the full one first.
    EXPECT_NE(expected.find("sub1.7.0                 alice       3/5  07:04 R  40  large        node7"),
              std::string::npos)
        << expected;
    EXPECT_EQ(listing(form), expected);
}

}  // namespace
