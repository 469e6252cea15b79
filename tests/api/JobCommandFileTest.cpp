// The job command file: what each keyword becomes in the job record, the
// job section's keywords as every step's defaults, and the refusals, each
// naming the file, the line and the keyword.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "api/JobCommandFile.h"
#include "model/Job.h"
#include "model/Node.h"
#include "model/Step.h"
#include "model/StepVars.h"
#include "model/Task.h"
#include "peers/ChildProcess.h"

namespace {

// Feeds job command texts to JobCommandFile and checks the Job that comes back, or the reason
// given when there is none. parse() hands the text over under the fixed name job.cmd, with which
// the expected reasons therefore begin, and takes ownership of the returned Job; step() finds a
// step in that job by its place. The tests on texts go from the job to its steps and on to their
// variables, nodes and tasks. The last two tests call read() on real files instead, which also
// reports a fault code.
std::unique_ptr<Job> parse(const std::string& text, std::string* why = nullptr) {
    std::string reason;
    Job* j = JobCommandFile::parse("job.cmd", text, &reason);
    // The reason is copied after every call, a successful one too, so a string that a test uses
    // for several parses holds the latest outcome and not an older one.
    if (why) *why = reason;
    return std::unique_ptr<Job>(j);
}

// Walks the linked list of steps from its head, with i counted from 0: for i = 2 it follows next
// twice. It gives null when the list ends before that place, and the callers use the result
// without a check, so tests that expect several steps assert stepCount() first.
Step* step(Job& j, int i) {
    UiLink<Step>* l = j.steps().first();
    for (int k = 0; l && k < i; ++k) l = l->next;
    return l ? l->element : nullptr;
}

TEST(JobCommandFile, AOneStepFileSetsTheStepsRecord) {
    // Must come before the parse: the "$QW_JCF_TEST" entry of the environment keyword takes its
    // value from this process's environment while the text is read. The 1 replaces a value that is
    // already set.
    setenv("QW_JCF_TEST", "from-submitter", 1);
    // Several spellings are mixed in on purpose for the checks below: a capital in "Arguments", a
    // value continued on the next line, a line ending in \r\n after in.txt, and blanks around "=",
    // "," and ";". None of them may show in the stored values.
    const std::string text =
        "# a comment\n"
        "executable = /bin/sleep\n"
        "Arguments = 10 \\\n"
        "            20\n"
        "initialdir = /work\n"
        "input = in.txt\r\n"
        "output = out.txt\n"
        "error = err.txt\n"
        "shell = /bin/bash\n"
        "class = small\n"
        "group = physics\n"
        "account_no = acct7\n"
        "comment = a # is text here\n"
        "user_priority = 70\n"
        "wall_clock_limit = 1+02:03:04,01:00:00\n"
        "cpu_limit = 90\n"
        "data_limit = 2gb, 512mb\n"
        "nproc_limit = unlimited\n"
        "hold = user\n"
        "startdate = 2024-03-01 12:30\n"
        "checkpoint = yes\n"
        "restart = yes\n"
        "restart_on_same_nodes = yes\n"
        "notification = complete\n"
        "notify_user = alice@example.com\n"
        "node_usage = not_shared\n"
        "image_size = 10mb\n"
        "requirements = Memory >= 1024 && Feature == \"gpu\"\n"
        "preferences = LoadAvg < 1.0\n"
        "resources = ConsumableCpus(2) ConsumableMemory(512)\n"
        "node_resources = Licence(1)\n"
        "environment = A=1; $QW_JCF_TEST; B = two words; A=3; !B\n"
        "cluster_option = scale_across\n";
    std::string why;
    auto job = parse(text, &why);
    ASSERT_TRUE(job) << why;
    ASSERT_EQ(job->stepCount(), 1);
    EXPECT_EQ(job->jobCommandFile().str(), text) << "the text is kept as written";
    Step* s = step(*job, 0);
    StepVars& v = s->stepVars();
    // The text has no "[step]" line, so its keywords make up one step, which is named by its
    // place, 0. It also gives no job_type, hence the serial type expected below.
    EXPECT_EQ(s->name().str(), "step0");
    EXPECT_EQ(s->number(), 0);
    EXPECT_EQ(s->jobType(), Step::JOB_SERIAL);
    EXPECT_EQ(v.executable().str(), "/bin/sleep");
    // The blanks before the backslash and the indent of the next line come down to a single blank
    // between 10 and 20.
    EXPECT_EQ(v.arguments().str(), "10 20") << "a line that ends in \\ goes on";
    EXPECT_EQ(v.initialDir().str(), "/work");
    EXPECT_EQ(v.inputFile().str(), "in.txt");
    EXPECT_EQ(v.outputFile().str(), "out.txt");
    EXPECT_EQ(v.errorFile().str(), "err.txt");
    EXPECT_EQ(v.shell().str(), "/bin/bash");
    EXPECT_EQ(v.className().str(), "small");
    EXPECT_EQ(v.groupName().str(), "physics");
    EXPECT_EQ(v.account().str(), "acct7");
    // A "#" inside a value is kept, while the line that begins with "#" at the top of the text is
    // dropped.
    EXPECT_EQ(v.comment().str(), "a # is text here");
    EXPECT_EQ(v.userPriority(), 70);
    // The priority is held in two places, the step variables and the step itself, and both must
    // show the 70 of the file.
    EXPECT_EQ(s->prio(), 70);
    // A limit is written hard,soft. "1+02:03:04" is one day, 2 hours, 3 minutes and 4 seconds,
    // that is 86400 + 7200 + 180 + 4 = 93784 seconds; the soft "01:00:00" is 3600.
    EXPECT_EQ(v.hardWallClockLimit(), 86400 + 2 * 3600 + 3 * 60 + 4);
    EXPECT_EQ(v.softWallClockLimit(), 3600);
    EXPECT_EQ(v.limit(StepVars::CPU).hard(), 90);
    // With a single value and no comma, the soft limit equals the hard one, here 90 and 90.
    EXPECT_EQ(v.limit(StepVars::CPU).soft(), 90);
    // Sizes count in powers of 1024 and are kept in bytes: 2gb is 2 * 2^30 = 2147483648, one more
    // than a signed 32-bit number can hold, so the shift is done on an int64_t.
    EXPECT_EQ(v.limit(StepVars::DATA).hard(), int64_t{2} << 30);
    EXPECT_EQ(v.limit(StepVars::DATA).soft(), int64_t{512} << 20);
    // -1 stands for unlimited, so code that compares limits must treat it apart and not as a small
    // number.
    EXPECT_EQ(v.limit(StepVars::NPROC).hard(), -1);
    EXPECT_EQ(v.hold(), 1);
    EXPECT_TRUE(s->hasFlag(Step::USER_HOLD));
    EXPECT_FALSE(s->hasFlag(Step::SYSTEM_HOLD));
    // Builds the expected start time the way the C library counts: years from 1900 (124 is 2024)
    // and months from 0 (2 is March). The date is thus taken as local time; tm_isdst = -1 lets
    // mktime work out daylight saving, and the seconds left out of the file are 0.
    struct tm t {};
    t.tm_year = 124;
    t.tm_mon = 2;
    t.tm_mday = 1;
    t.tm_hour = 12;
    t.tm_min = 30;
    t.tm_isdst = -1;
    EXPECT_EQ(v.startDate(), static_cast<int64_t>(mktime(&t)));
    EXPECT_EQ(v.checkpointMode(), StepVars::CKPT_YES);
    EXPECT_EQ(v.restart(), 1);
    EXPECT_TRUE(v.flags() & StepVars::RESTART_SAME_NODE);
    EXPECT_TRUE(v.flags() & StepVars::SCALE_ACROSS);
    EXPECT_EQ(v.notification(), 4);
    EXPECT_EQ(v.notifyUser().str(), "alice@example.com");
    EXPECT_EQ(v.nodeUsage(), 3);
    // The image size is kept in units of 1024 bytes, unlike the data limit above, which is in
    // bytes: 10mb is 10 * 1024 = 10240.
    EXPECT_EQ(v.imageSize(), 10240);
    ASSERT_EQ(s->nodeCount(), 1);
    Node* n = s->node(0);
    EXPECT_EQ(n->requirements().str(), "Memory >= 1024 && Feature == \"gpu\"");
    EXPECT_EQ(n->preferences().str(), "LoadAvg < 1.0");
    // The two resource keywords go to different places: node_resources to the node, here Licence,
    // and resources to the node's task, where the two requirements keep the order of the file.
    ASSERT_EQ(n->resourceReqCount(), 1);
    EXPECT_EQ(n->resourceReq(0)->name().str(), "Licence");
    ASSERT_EQ(n->tasksCount(), 1);
    Task* task = n->task(0);
    ASSERT_EQ(task->resourceReqCount(), 2);
    EXPECT_EQ(task->resourceReq(0)->name().str(), "ConsumableCpus");
    EXPECT_EQ(task->resourceReq(0)->amount(), 2);
    EXPECT_EQ(task->resourceReq(1)->amount(), 512);
    EXPECT_EQ(task->taskVars().executable.str(), "/bin/sleep");
    // The executable's path is also stored split at its last slash: "/bin/sleep" gives the base
    // "sleep" and the path "/bin".
    EXPECT_EQ(task->taskVars().execBase.str(), "sleep");
    EXPECT_EQ(task->taskVars().execPath.str(), "/bin");
    // The entries are applied from left to right: A=1 is set, QW_JCF_TEST is copied from the
    // submitter, B is set, A=3 replaces the value of A in its first place, and !B removes B. Two
    // entries remain, with A still in front.
    ASSERT_EQ(v.environment().size(), 2);
    EXPECT_EQ(v.environment()[0].str(), "A=3");
    EXPECT_EQ(v.environment()[1].str(), "QW_JCF_TEST=from-submitter");
}

// A host list gives the step one node on each host, each asking what the
// step's node asks for; the list travels in the step variables.
TEST(JobCommandFile, AHostListGivesOneNodeOnEachHost) {
    // The hosts are separated by two blanks and by a tab, so any run of blanks must count as one
    // separator. No nodes keyword is given, as the host list itself sets the number of nodes.
    const std::string text =
        "executable = /bin/true\n"
        "job_type = parallel\n"
        "tasks_per_node = 2\n"
        "resources = ConsumableMemory(64)\n"
        "requirements = Memory >= 64\n"
        "host_list = node03  node02\tnode05\n";
    std::string why;
    auto job = parse(text, &why);
    ASSERT_TRUE(job) << why;
    Step* s = step(*job, 0);
    const Vector<string>& hosts = s->stepVars().hostList();
    ASSERT_EQ(hosts.size(), 3);
    // The hosts stay in the order written and are not sorted: node03 comes before node02.
    EXPECT_EQ(hosts[0].str(), "node03");
    EXPECT_EQ(hosts[1].str(), "node02");
    EXPECT_EQ(hosts[2].str(), "node05");
    ASSERT_EQ(s->nodeCount(), 3);
    // Three hosts give three separate node records of exactly one instance each, rather than one
    // record with three instances. Each record repeats the full request: 2 tasks per node and 64
    // of ConsumableMemory, not a share of them.
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        Node* n = s->node(i);
        EXPECT_EQ(n->minInstances(), 1);
        EXPECT_EQ(n->maxInstances(), 1);
        EXPECT_EQ(n->initiatorCount(), 2);
        EXPECT_EQ(n->requirements().str(), "Memory >= 64");
        ASSERT_EQ(n->tasksCount(), 1);
        ASSERT_EQ(n->task(0)->resourceReqCount(), 1);
        EXPECT_EQ(n->task(0)->resourceReq(0)->amount(), 64);
    }
}

TEST(JobCommandFile, StepsTakeTheJobSectionUnlessTheyGiveTheirOwn) {
    std::string why;
    auto job = parse(
        "executable = /bin/true\n"
        "class = small\n"
        "wall_clock_limit = 600\n"
        "[step prepare]\n"
        "arguments = one\n"
        "[step run]\n"
        "job_type = parallel\n"
        "nodes = 2,4\n"
        "tasks_per_node = 3\n"
        "class = large\n"
        "dependency = prepare == 0\n"
        "[step]\n"
        "dependency = (prepare == 0) && (run != 0)\n",
        &why);
    ASSERT_TRUE(job) << why;
    ASSERT_EQ(job->stepCount(), 3);
    Step* a = step(*job, 0);
    Step* b = step(*job, 1);
    Step* c = step(*job, 2);
    EXPECT_EQ(a->name().str(), "prepare");
    EXPECT_EQ(b->name().str(), "run");
    EXPECT_EQ(c->name().str(), "step2") << "an unnamed step is named by its place";
    EXPECT_EQ(c->number(), 2);
    // prepare gives no class and takes "small" from the lines before the first "[step]"; run gives
    // its own and that one wins.
    EXPECT_EQ(a->stepVars().className().str(), "small");
    EXPECT_EQ(b->stepVars().className().str(), "large");
    EXPECT_EQ(c->stepVars().hardWallClockLimit(), 600);
    EXPECT_EQ(a->stepVars().arguments().str(), "one");
    // Defaults come from the job section and not from the step before: the arguments of prepare
    // must not carry over to a later step.
    EXPECT_EQ(c->stepVars().arguments().str(), "");
    EXPECT_EQ(b->jobType(), Step::JOB_PARALLEL);
    // "nodes = 2,4" is a range, minimum 2 and maximum 4, held on one node record.
    EXPECT_EQ(b->node(0)->minInstances(), 2);
    EXPECT_EQ(b->node(0)->maxInstances(), 4);
    EXPECT_EQ(b->node(0)->initiatorCount(), 3);
    // Task instances are counted per node, so they are 3 and not multiplied by the 2 to 4 nodes.
    EXPECT_EQ(b->node(0)->task(0)->instances(), 3);
    EXPECT_EQ(b->dependency().str(), "prepare == 0");
    // The flag is derived from the dependency keyword, so a step with an expression has it and the
    // first step, which gives none, does not.
    EXPECT_TRUE(b->hasFlag(Step::HAS_DEPENDENCY));
    EXPECT_FALSE(a->hasFlag(Step::HAS_DEPENDENCY));
}

TEST(JobCommandFile, KestraneStepsTakeTheirKeywords) {
    std::string why;
    auto job = parse(
        "job_type = kestrane\nexecutable = /bin/x\nks_shape = 2x4x1\nks_connection = mesh\n"
        "ks_rotate = no\nks_requirements = Size >= 32\n",
        &why);
    ASSERT_TRUE(job) << why;
    StepVars& v = step(*job, 0)->stepVars();
    EXPECT_EQ(step(*job, 0)->jobType(), Step::JOB_KESTRANE);
    // "2x4x1" is taken apart in the order x, y, z.
    EXPECT_EQ(v.shape().x, 2);
    EXPECT_EQ(v.shape().y, 4);
    EXPECT_EQ(v.shape().z, 1);
    EXPECT_EQ(v.connectivity(), 0);  // mesh
    EXPECT_EQ(v.rotate(), 0);
    EXPECT_EQ(v.ksRequirements().str(), "Size >= 32");
    // The assignment destroys the first job, so v, which refers into it, may not be used from here
    // on; the checks below fetch the step again.
    job = parse("job_type = kestrane\nexecutable = /bin/x\nks_size = 128\n", &why);
    ASSERT_TRUE(job) << why;
    EXPECT_EQ(step(*job, 0)->stepVars().ksNodeCount(), 128);
    // Rotation is allowed unless refused; the connection is mesh unless asked.
    EXPECT_EQ(step(*job, 0)->stepVars().rotate(), 1);
    EXPECT_EQ(step(*job, 0)->stepVars().connectivity(), 0);
}

TEST(JobCommandFile, KestraneConnectionsPartitionTypesAndUsers) {
    struct Case {
        const char* line;
        int connection;
        int type;
    } cases[] = {
        {"ks_connection = torus", 1, 0},
        {"ks_connection = prefer_torus", 3, 0},
        {"ks_partition_type = htc_vn", 0, 3},
        {"ks_partition_type = htc_linux_smp", 0, 4},
    };
    // Each row adds one line to a text that is valid without it. The column the line does not
    // touch expects 0, so a row also shows that a connection keyword leaves the partition type
    // alone, and the other way round.
    for (const Case& c : cases) {
        std::string why;
        auto job = parse(
            std::string("job_type = kestrane\nexecutable = /bin/x\nks_size = 64\n") + c.line + "\n",
            &why);
        ASSERT_TRUE(job) << c.line << ": " << why;
        EXPECT_EQ(step(*job, 0)->stepVars().connectivity(), c.connection) << c.line;
        EXPECT_EQ(step(*job, 0)->stepVars().ksPartitionType(), c.type) << c.line;
    }
    std::string why;
    // ks_partition takes the place of ks_size here, as a kestrane step names exactly one of
    // ks_size, ks_shape and ks_partition.
    auto job = parse(
        "job_type = kestrane\nexecutable = /bin/x\nks_partition = P1\n"
        "ks_user_list = alice  bob ALL\n",
        &why);
    ASSERT_TRUE(job) << why;
    Vector<string>& users = step(*job, 0)->stepVars().ksUserList();
    ASSERT_EQ(users.size(), 3);
    EXPECT_EQ(users[0].str(), "alice");
    EXPECT_EQ(users[1].str(), "bob");
    // "ALL" is stored as an ordinary entry at its place in the list; it is not expanded and does
    // not displace the names before it.
    EXPECT_EQ(users[2].str(), "ALL");
    // Users are separated by blanks, so "a;b" is refused, as are a partition type and a connection
    // outside the known words. The wording is left open here: the check asks just for some reason.
    for (const char* bad :
         {"ks_user_list = a;b", "ks_partition_type = vn", "ks_connection = ring"}) {
        why.clear();
        EXPECT_FALSE(parse(
            std::string("job_type = kestrane\nexecutable = /bin/x\nks_size = 64\n") + bad + "\n",
            &why))
            << bad;
        EXPECT_FALSE(why.empty()) << bad;
    }
}

// The staging keywords put an inbound step before the job's own step and an
// outbound step after it, each waiting (by name, until the schedd gives
// ids) for the step before it.
TEST(JobCommandFile, DataStagingKeywordsMakeTheStagingSteps) {
    std::string why;
    // The text describes one step of its own, solve, and the dstg_ keywords stand in the job
    // section before it. The staging steps take group and initialdir from that section too, but
    // their limits come from their own keywords.
    auto job = parse(
        "class = small\ngroup = physics\ninitialdir = /scratch\n"
        "dstg_in_script = /opt/fetch\ndstg_in_wall_clock_limit = 00:10:00,00:09:00\n"
        "dstg_out_script = /opt/store\ndstg_out_wall_clock_limit = 300\n"
        "dstg_node = all\ndstg_resources = ConsumableMemory(64)\n"
        "[step solve]\nexecutable = /opt/solver\nwall_clock_limit = 01:00:00\n",
        &why);
    ASSERT_TRUE(job) << why;
    ASSERT_EQ(job->stepCount(), 3);
    // One row for each step in the order they must stand in the job. For dstg_in the limit
    // "00:10:00,00:09:00" gives 600 hard and 540 soft; dstg_out has the single value 300, which
    // serves as both.
    struct Expect {
        const char* name;
        uint32_t flag;
        const char* cls;
        const char* executable;
        int64_t hard, soft;
        const char* waitsFor;
    } expect[] = {
        {"dstg_in", StepVars::DSTG_INBOUND, "data_stage", "/opt/fetch", 600, 540, ""},
        {"solve", StepVars::DSTG_WAIT, "small", "/opt/solver", 3600, 3600, "dstg_in"},
        {"dstg_out", StepVars::DSTG_OUTBOUND, "data_stage", "/opt/store", 300, 300, "solve"},
    };
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(expect[i].name);
        Step* s = step(*job, i);
        StepVars& v = s->stepVars();
        EXPECT_EQ(s->name().str(), expect[i].name);
        EXPECT_EQ(s->number(), i);
        // The mask picks out the three staging flags, so other flags of a step do not disturb the
        // comparison. Equality also proves that a step has exactly one of the three.
        EXPECT_EQ(
            v.flags() & (StepVars::DSTG_WAIT | StepVars::DSTG_INBOUND | StepVars::DSTG_OUTBOUND),
            expect[i].flag);
        // The staging steps run in the class data_stage even though the job section says small,
        // which reaches the job's own step alone.
        EXPECT_EQ(v.className().str(), expect[i].cls);
        EXPECT_EQ(v.executable().str(), expect[i].executable);
        EXPECT_EQ(v.hardWallClockLimit(), expect[i].hard);
        EXPECT_EQ(v.softWallClockLimit(), expect[i].soft);
        EXPECT_EQ(v.dstgDependency().str(), expect[i].waitsFor);
        EXPECT_EQ(v.groupName().str(), "physics");
        EXPECT_EQ(v.initialDir().str(), "/scratch");
        ASSERT_TRUE(s->masterTask());
        // dstg_node is set on the master task of all three steps, the job's own included, whereas
        // dstg_resources below is not.
        EXPECT_EQ(s->masterTask()->dstgNode(), Task::DSTG_NODE_ALL);
    }
    // The staging steps' tasks take dstg_resources, the job's own step not.
    ASSERT_EQ(step(*job, 0)->masterTask()->resourceReqCount(), 1);
    EXPECT_EQ(step(*job, 0)->masterTask()->resourceReq(0)->name().str(), "ConsumableMemory");
    EXPECT_EQ(step(*job, 1)->masterTask()->resourceReqCount(), 0);

    // Only the one or the other: no waiting without an inbound step.
    job =
        parse("executable = /bin/x\ndstg_out_script = /opt/store\ndstg_out_wall_clock_limit = 60\n",
              &why);
    ASSERT_TRUE(job) << why;
    // Without an inbound script the job's own step comes first, at index 0, and the outbound step
    // follows at index 1. The own step has no name in the text, so the outbound step waits for the
    // generated name step0.
    ASSERT_EQ(job->stepCount(), 2);
    EXPECT_FALSE(step(*job, 0)->stepVars().flag(StepVars::DSTG_WAIT));
    EXPECT_EQ(step(*job, 0)->stepVars().dstgDependency().str(), "");
    EXPECT_EQ(step(*job, 1)->stepVars().dstgDependency().str(), "step0");
    // No dstg_node is given in this text, so this is the default.
    EXPECT_EQ(step(*job, 0)->masterTask()->dstgNode(), Task::DSTG_NODE_ANY);
}

TEST(JobCommandFile, RefusalsNameTheFileTheLineAndTheKeyword) {
    const std::string exe = "executable = /bin/true\n";
    struct Case {
        std::string text;
        std::string reason;
    } cases[] = {
        {exe + "nodez = 2\n", "job.cmd:2: \"nodez\" is not a keyword of job command files"},
        {exe + "just words\n", "job.cmd:2: \"just words\" is not \"keyword = value\""},
        {exe + "class = a\nclass = b\n",
         "job.cmd:3: class: given twice in the same section (first at line 2)"},
        {exe + "job_type = parallel\nnodes = x\n",
         "job.cmd:3: nodes: \"x\" is not N or MIN,MAX (1 to 100000)"},
        {exe + "job_type = parallel\nnodes = 4,2\n",
         "job.cmd:3: nodes: the minimum 4 is above the maximum 2"},
        {exe + "nodes = 2\n",
         "job.cmd:2: nodes: a serial step runs on one machine (job_type = parallel)"},
        {exe + "job_type = parallel\nhost_list = node02 node03 NODE02\n",
         "job.cmd:3: host_list: host NODE02 is named twice (one node runs on each host)"},
        {exe + "host_list = node02 node03\n",
         "job.cmd:2: host_list: a serial step runs on one machine (job_type = parallel)"},
        {exe + "job_type = parallel\nhost_list = node02 no/de\n",
         "job.cmd:3: host_list: \"no/de\" is not a host name"},
        {exe + "job_type = parallel\nnodes = 2\nhost_list = node02 node03\n",
         "job.cmd:3: nodes: host_list gives the nodes: one on each host"},
        {exe + "job_type = kestrane\nks_size = 32\nhost_list = node02\n",
         "job.cmd:4: host_list: a kestrane step runs on a partition, not on hosts"},
        {exe + "tasks_per_node = 0\n",
         "job.cmd:2: tasks_per_node: \"0\" is not a number from 1 to 100000"},
        {exe + "job_type = batch\n",
         "job.cmd:2: job_type: \"batch\" is not serial, parallel or kestrane"},
        {exe + "wall_clock_limit = 10:99\n",
         "job.cmd:2: wall_clock_limit: \"10:99\" is not [[D+]HH:]MM:SS, seconds or unlimited"},
        {exe + "wall_clock_limit = 60,120\n",
         "job.cmd:2: wall_clock_limit: the soft limit 120 is above the hard limit 60"},
        {exe + "data_limit = 2 parsecs\n",
         "job.cmd:2: data_limit: \"2 parsecs\" is not a size such as 512mb, or unlimited"},
        {exe + "user_priority = 101\n",
         "job.cmd:2: user_priority: \"101\" is not a number from 0 to 100"},
        {exe + "checkpoint = maybe\n", "job.cmd:2: checkpoint: \"maybe\" is not yes or no"},
        {exe + "hold = forever\n", "job.cmd:2: hold: \"forever\" is not user, system or usersys"},
        {exe + "startdate = tomorrow\n",
         "job.cmd:2: startdate: \"tomorrow\" is not YYYY-MM-DD HH:MM[:SS]"},
        {exe + "requirements = Memory >\n", "job.cmd:2: requirements: bad expression: "},
        {exe + "requirements = A = 1\n",
         "job.cmd:2: requirements: an expression, not a statement \"NAME = ...\", is expected"},
        {exe + "resources = ConsumableCpus\n",
         "job.cmd:2: resources: \"ConsumableCpus\" is not NAME(AMOUNT)"},
        {exe + "resources = Cpus(-1)\n",
         "job.cmd:2: resources: the amount \"-1\" of Cpus is not a number"},
        {exe + "resources = A(1) A(2)\n", "job.cmd:2: resources: A is given twice"},
        {exe + "environment = 1X=2\n",
         "job.cmd:2: environment: \"1X=2\" is not NAME=value, $NAME, !NAME or COPY_ALL"},
        {exe + "class = small class\n", "job.cmd:2: class: \"small class\" is not a name"},
        {exe + "ks_size = 32\n", "job.cmd:2: ks_size: only a step of job_type = kestrane takes it"},
        {exe + "job_type = kestrane\n",
         "job.cmd:1: a kestrane step gives exactly one of ks_size, ks_shape and ks_partition"},
        {exe + "job_type = kestrane\nks_shape = 2x2\n",
         "job.cmd:3: ks_shape: \"2x2\" is not XxYxZ"},
        {"class = small\n", "job.cmd:1: step \"step0\" has no executable"},
        {exe + "[step a]\n[step b]\n[step a]\n", "job.cmd:4: step \"a\" is named twice"},
        {exe + "[step pre-run]\n",
         "job.cmd:2: \"pre-run\" is no step name (a letter or _, then letters, digits or _)"},
        {exe + "[task a]\n", "job.cmd:2: a step line is \"[step NAME]\""},
        {exe + "[step a\n", "job.cmd:2: a step line is \"[step NAME]\""},
        // A step waits only for steps before it, so no two wait for each other.
        {exe + "[step a]\ndependency = b == 0\n[step b]\n",
         "job.cmd:3: dependency: \"b\" is no step before this one"},
        {exe + "[step a]\ndependency = a == 0\n",
         "job.cmd:3: dependency: \"a\" is no step before this one"},
        {exe + "[step a]\n[step b]\ndependency = a == 0 || c == 0\n",
         "job.cmd:4: dependency: \"c\" is no step before this one"},
        {exe + "dependency = x == 0\n", "job.cmd:2: dependency: \"x\" is no step before this one"},
        {exe + "arguments = a \\\n", "job.cmd:2: the last line goes on with \"\\\""},
        {exe + std::string("comment = a\0b\n", 14), "job.cmd: the file holds a NUL byte"},
        // Data staging: scripts with limits, in the job section, around one step.
        {exe + "dstg_in_script = /x\n",
         "job.cmd:2: dstg_in_script: dstg_in_wall_clock_limit is required with it"},
        {exe + "dstg_out_wall_clock_limit = 60\n",
         "job.cmd:2: dstg_out_wall_clock_limit: it is given without dstg_out_script"},
        {exe + "dstg_in_script = /x\ndstg_in_wall_clock_limit = unlimited\n",
         "job.cmd:3: dstg_in_wall_clock_limit: a data-staging step needs a limit"},
        {exe + "dstg_in_script = /x\ndstg_in_wall_clock_limit = 1:99\n",
         "job.cmd:3: dstg_in_wall_clock_limit: \"1:99\" is not [[D+]HH:]MM:SS"},
        {exe + "dstg_node = master\n",
         "job.cmd:2: dstg_node: it is given without dstg_in_script or dstg_out_script"},
        {exe + "dstg_in_script = /x\ndstg_in_wall_clock_limit = 60\ndstg_node = some\n",
         "job.cmd:4: dstg_node: \"some\" is not any, master or all"},
        {exe + "dstg_in_script = /x\ndstg_in_wall_clock_limit = 60\ndstg_resources = Cpus\n",
         "job.cmd:4: dstg_resources: \"Cpus\" is not NAME(AMOUNT)"},
        {exe + "[step a]\ndstg_in_script = /x\n",
         "job.cmd:3: dstg_in_script: a data-staging keyword belongs to the job section"},
        {exe + "dstg_in_script = /x\ndstg_in_wall_clock_limit = 60\n[step a]\n[step b]\n",
         "job.cmd:4: a data-staging job has one step of its own besides its staging steps"},
        {exe + "dstg_in_script = /x\ndstg_in_wall_clock_limit = 60\n[step dstg_out]\n",
         "job.cmd:4: the step name \"dstg_out\" is the data-staging step's"},
        {exe + "comment = " + std::string(70000, 'x') + "\n",
         "job.cmd:2: the line is longer than 65536 characters"},
    };
    // The checks in this loop do not stop the test, so one run reports each row that fails.
    for (const Case& c : cases) {
        std::string why;
        auto job = parse(c.text, &why);
        EXPECT_FALSE(job) << c.reason;
        // Compares just as many characters as the row gives, since some reasons go on with more
        // detail, such as what follows "bad expression: ". The text shown on a failure is cut to
        // 200 characters because one row holds a line of more than 70000.
        EXPECT_EQ(why.substr(0, c.reason.size()), c.reason) << "text:\n" << c.text.substr(0, 200);
    }
}

TEST(JobCommandFile, ReadingAFileThatCannotBeReadIsToldApartFromAWrongOne) {
    qwpeers::PrivateDir dir("qwjcf");
    JobCommandFile::Fault fault = JobCommandFile::NONE;
    std::string why;
    // A file that cannot be opened and a path that is no regular file both count as UNREADABLE; a
    // file that was read but breaks a rule counts as INVALID. A caller can tell the two apart by
    // the fault without reading the reason.
    EXPECT_EQ(JobCommandFile::read(dir.file("missing.cmd"), &fault, &why), nullptr);
    EXPECT_EQ(fault, JobCommandFile::UNREADABLE);
    EXPECT_EQ(why, dir.file("missing.cmd") + ": cannot open the file: No such file or directory");
    EXPECT_EQ(JobCommandFile::read(dir.path(), &fault, &why), nullptr);
    EXPECT_EQ(fault, JobCommandFile::UNREADABLE);
    EXPECT_EQ(why, dir.path() + ": not a regular file");
    // The stream is a temporary, destroyed at the end of this statement, so the file is written
    // out and closed before read() opens it.
    std::ofstream(dir.file("bad.cmd")) << "executable = /bin/true\nnodes = two\n";
    EXPECT_EQ(JobCommandFile::read(dir.file("bad.cmd"), &fault, &why), nullptr);
    EXPECT_EQ(fault, JobCommandFile::INVALID);
    // The 3 extra characters are ":2:", so this checks the path and the line number and leaves the
    // rest of the reason open.
    EXPECT_EQ(why.substr(0, dir.file("bad.cmd").size() + 3), dir.file("bad.cmd") + ":2:");
    // One byte more than the largest size allowed. The file can be opened, so the fault is INVALID
    // and not UNREADABLE.
    std::ofstream(dir.file("big.cmd")) << std::string(JobCommandFile::kMaxFileBytes + 1, '#');
    EXPECT_EQ(JobCommandFile::read(dir.file("big.cmd"), &fault, &why), nullptr);
    EXPECT_EQ(fault, JobCommandFile::INVALID);
    std::ofstream(dir.file("good.cmd")) << "executable = /bin/true\n";
    std::unique_ptr<Job> job(JobCommandFile::read(dir.file("good.cmd"), &fault, &why));
    ASSERT_TRUE(job) << why;
    // fault still held INVALID from the file before, so this shows that a successful read sets it
    // back to NONE.
    EXPECT_EQ(fault, JobCommandFile::NONE);
}

TEST(JobCommandFile, TheExampleFilesAreJobCommandFiles) {
    for (const char* name : {"serial", "pipeline", "parallel", "limits"}) {
        // QW_SOURCE_DIR has to be defined by the build as a string literal naming the source tree;
        // the test reads the example files there and not copies of them.
        std::string path = std::string(QW_SOURCE_DIR) + "/examples/jobs/" + name + ".jcf";
        JobCommandFile::Fault fault;
        std::string why;
        std::unique_ptr<Job> job(JobCommandFile::read(path, &fault, &why));
        EXPECT_TRUE(job) << why;
    }
}

}  // namespace
