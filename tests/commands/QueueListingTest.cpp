// qwq's standard listing: the step identifier cut to its column, the order
// the collected lines print in, and the lines of the standard form.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "CommandFrame.h"
#include "ListingRecords.h"
#include "Queue.h"
#include "QueueListing.h"

namespace {

QWQ_STEP makeStep(const char* host, int job, int step) {
    QWQ_STEP s{};
    s.schedd_host = const_cast<char*>(host);
    s.job_no = job;
    s.step_no = step;
    return s;
}

TEST(QueueListing, IdentifiersAreCutToExactlyTheColumn) {
    struct Case {
        const char* host;
        int job, step;
        int width, hostLimit, numberLimit;
        int wide;
        std::string id;
    } cases[] = {
        {"c1n01.example.org", 42, 0, 24, 18, 5, 0, "c1n01.42.0"},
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
        if (!c.wide && id.size() > 10) {
            EXPECT_EQ(id.size(), static_cast<size_t>(c.width)) << id;
        }
    }
    W_option = 0;
}

TEST(QueueListing, StateOrderRanksTheMostActiveFirst) {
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
    QWQ_JOB later = job;
    later.queue_date += 60;
    QWQ_MACH m{};
    m.name = const_cast<char*>("node7.example.org");
    QWQ_MACH* machines[] = {&m, nullptr};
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
        s.machines = machines;
        s.machine_count = 1;
        steps.push_back(s);
    }
    testing::internal::CaptureStdout();
    DisplayStepStandard(1, nullptr, 1);
    DisplayStepStandard(2, nullptr, 1);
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
    EXPECT_EQ(query_status_lines.size(), 0);
}

}  // namespace
