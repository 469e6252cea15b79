// Scale-across jobs between the clusters in one central manager: the main
// cluster's job map and distribution order for a new scale-across job, the
// clusters it is not offered to and why, the schedd's answers and reports
// of a failed copy, the local cluster's notice of a copy's arrival, and the
// job maps of a remote send-all answer.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "cm/daemon/cm.h"
#include "cm/records/cmJob.h"
#include "cm/records/cmMachine.h"
#include "cm/records/cmStep.h"
#include "cm/scaleacross/MetaData.h"
#include "cm/scaleacross/MetaRouting.h"
#include "cm/scaleacross/ScaleAcrossState.h"
#include "cm/support/StepWorld.h"
#include "model/ClusterInfo.h"
#include "model/ModelSpecs.h"
#include "model/QwMCluster.h"
#include "model/StepVars.h"
#include "peers/RawRecord.h"
#include "support/ScaleAcrossWorld.h"
#include "thread/NamedLock.h"

namespace {

using satest::arrivalState;
using satest::eventually;
using satest::Role;
using satest::ScaleAcrossWorld;
using steptest::Lines;
using S = StepCluster;

// First attempts to the machine, whatever their number, in the order they were captured. Retries
// are left out, so tests can count orders by the size of the result.
std::vector<CapturedTransaction> to(ScaleAcrossWorld& w, const std::string& target) {
    std::vector<CapturedTransaction> out;
    for (const CapturedTransaction& t : w.capture().records())
        if (t.target == target && t.attempt == 1) out.push_back(t);
    return out;
}

// The first captured order of that number: the job map and the distribution
// go on lanes of their own and may arrive in either order.
const CapturedTransaction* numbered(const std::vector<CapturedTransaction>& sent, AllCommands number) {
    // The pointer leads into the vector that was passed in. Callers therefore keep that vector in
    // a variable for as long as they use the order.
    for (const CapturedTransaction& t : sent)
        if (t.number == number) return &t;
    return nullptr;
}

std::string str(const std::string& s) {
    return qwpeers::xdrString(s);
}

// The array element of texts the distribution order carries.
std::vector<std::string> namesIn(const std::string& framed, std::string* jobId) {
    qwpeers::MemoryReader r(framed);
    QwStream& s = r.stream();
    s.decode();
    string id;
    std::vector<std::string> out;
    // A body that does not read gives an empty list, so the caller's comparison fails in a
    // readable way. If the id itself cannot be read, jobId is left untouched.
    if (!s.route(id)) return out;
    *jobId = id.str();
    Element* e = nullptr;
    if (!Element::route_decode(s, e)) return out;
    string text;
    e->to_string(text);
    // An element that is no array, or an array of something other than strings, also ends as an
    // empty list.
    if (auto* a = dynamic_cast<ArrayElement*>(e)) {
        auto* v = dynamic_cast<const SimpleVector<string>*>(&a->values());
        for (int i = 0; v && i < v->size(); ++i) out.push_back((*v)[i].str());
    }
    // The decoded element is the reader's to give back. The names were copied out before, so
    // nothing in the result refers to it.
    Element::discard(e);
    return out;
}

TEST(Distribution, ANewScaleAcrossJobGetsItsMapAndIsOfferedToTheLocalClustersThatAreUp) {
    ScaleAcrossWorld w(Role::Main, "SCALE_ACROSS_SCHEDULING_TIMEOUT = 40\n");
    w.up(Role::Local1);
    w.up(Role::Local2);
    w.up(Role::Plain);
    const std::string schedd = w.schedd()->name().str();
    cmStep* s = w.scaleAcrossJob(1);
    ASSERT_NE(s, nullptr);
    // Two orders are due at the schedd, the job map and the distribution. Going on after the first
    // one could miss the other.
    ASSERT_TRUE(eventually([&] { return to(w, schedd).size() >= 2; }));
    auto sent = to(w, schedd);
    EXPECT_NE(numbered(sent, AllCommands::SendJobMap), nullptr);
    const CapturedTransaction* distribution = numbered(sent, AllCommands::DistributeJob);
    ASSERT_NE(distribution, nullptr);
    std::string job;
    // The names come in a fixed order, Local1 before Local2. Plain is missing although it is up,
    // because it does not take scale-across jobs.
    EXPECT_EQ(namesIn(distribution->bytes, &job),
              (std::vector<std::string>{w.cluster(Role::Local1), w.cluster(Role::Local2)}));
    cmJob* j = dynamic_cast<cmJob*>(s->JobStep::job());
    ASSERT_NE(j, nullptr);
    EXPECT_EQ(job, j->name().str());
    EXPECT_EQ(arrivalState(s, w.record(Role::Local1)), S::SENT);
    EXPECT_EQ(arrivalState(s, w.record(Role::Local2)), S::SENT);
    // NOT_FOUND means that the step has no entry for this cluster at all.
    EXPECT_EQ(arrivalState(s, w.record(Role::Plain)), S::NOT_FOUND);
    EXPECT_TRUE(s->scaleAcrossData->distributionTimer.is_running());

    // The map: the cluster's name, the job id, the job map, no credential map.
    qwpeers::MemoryReader r(sent[0].bytes);
    QwStream& in = r.stream();
    in.decode();
    string cluster, id;
    // Each map is led by a flag: 1 says that a datum follows, 0 that there is none. The datum may
    // be read only after a 1, otherwise the reading gets out of step with the body.
    int flag = 0;
    datum map{};
    ASSERT_TRUE(in.route(cluster) && in.route(id) && in.route(flag));
    EXPECT_EQ(cluster.str(), w.cluster(Role::Main));
    EXPECT_EQ(id, j->name());
    ASSERT_EQ(flag, 1);
    ASSERT_TRUE(in.route(map));
    EXPECT_GT(map.size, 0);
    // The buffer was allocated while the datum was read. It is given back with free(), not delete.
    free(map.data);
    ASSERT_TRUE(in.route(flag));
    EXPECT_EQ(flag, 0);
}

TEST(Distribution, TheClustersNotOfferedTheStepAreReportedWithTheReason) {
    ScaleAcrossWorld w(Role::Main);
    w.up(Role::Local1);
    w.up(Role::Plain);
    const std::string schedd = w.schedd()->name().str();
    Lines log(0x100000);
    // Six names are requested and one is fit, the local cluster that is up. The other five each
    // get a line with a reason: one is down, one is the main itself, one does not take such jobs,
    // and two are unknown.
    cmStep* s =
        w.scaleAcrossJob(1, {w.cluster(Role::Local1), w.cluster(Role::Local2),
                             w.cluster(Role::Main), w.cluster(Role::Plain), "any", "nosuch"});
    ASSERT_NE(s, nullptr);
    const std::string m = s->scaleAcrossData->distributionMessages.str();
    EXPECT_NE(m.find("Cluster " + w.cluster(Role::Local2) + ": cluster is down\n"),
              std::string::npos)
        << m;
    EXPECT_NE(m.find("Cluster " + w.cluster(Role::Main) + ": the main cluster\n"),
              std::string::npos);
    EXPECT_NE(m.find("Cluster " + w.cluster(Role::Plain) + ": does not allow scale-across jobs\n"),
              std::string::npos);
    // Among other names "any" is a cluster name like any other.
    EXPECT_NE(m.find("Cluster any: unknown cluster\n"), std::string::npos);
    EXPECT_NE(m.find("Cluster nosuch: unknown cluster\n"), std::string::npos);
    // The log prefix appears once although five clusters have a reason, since the reasons are
    // gathered first and logged together.
    EXPECT_EQ(log.count("SA: Distribute: Cluster"), 1);
    // A known cluster that is down keeps an entry, as NOT_SENT, while a cluster that was never
    // considered has none.
    EXPECT_EQ(arrivalState(s, w.record(Role::Local2)), S::NOT_SENT);
    ASSERT_TRUE(eventually([&] { return to(w, schedd).size() >= 2; }));
    const auto sent = to(w, schedd);
    const CapturedTransaction* distribution = numbered(sent, AllCommands::DistributeJob);
    ASSERT_NE(distribution, nullptr);
    std::string job;
    EXPECT_EQ(namesIn(distribution->bytes, &job),
              (std::vector<std::string>{w.cluster(Role::Local1)}));
}

TEST(Distribution, AJobWithoutClusterInformationIsNotDistributed) {
    ScaleAcrossWorld w(Role::Main);
    w.up(Role::Local1);
    Lines log(1);
    // The job is built by hand: its step is flagged as scale-across, but nothing puts cluster
    // information into the job. The distribution has to stop at that with a log line.
    qwpeers::SimJob job = w.w().admission().job(1);
    job.steps[0].varFlags |= StepVars::SCALE_ACROSS;
    w.w().admission().jobNew({job});
    w.w().admission().admit();
    EXPECT_EQ(log.count("SA: Distribute: cluster info of job " + job.id() +
                        " is NULL, cannot distribute."),
              1);
}

TEST(Distribution, AScheddThatRefusesTheOrderLetsEveryTargetBeTriedAgain) {
    ScaleAcrossWorld w(Role::Main);
    w.up(Role::Local1);
    w.up(Role::Local2);
    w.capture().setScript([](const CapturedTransaction& t) {
        QueueCapture::Reply r;
        // Only the distribution order is refused, with 2. The job map and anything else is
        // accepted with 1, so the change of the entries comes from this one refusal.
        r.bytes = QueueCapture::ack(t.number == AllCommands::DistributeJob ? 2 : 1);
        return r;
    });
    Lines log(0x20000);
    cmStep* s = w.scaleAcrossJob(1);
    // The entries go to NOT_SENT only when the thread that sent the order has read the refusal.
    // The wait is for Local2 because it comes last in the list of targets; Local1 is then expected
    // to be back already.
    ASSERT_TRUE(eventually([&] { return arrivalState(s, w.record(Role::Local2)) == S::NOT_SENT; }));
    EXPECT_EQ(arrivalState(s, w.record(Role::Local1)), S::NOT_SENT);
    EXPECT_TRUE(eventually([&] { return log.count(":get ack=2") == 1; }));
}

TEST(Distribution, TheReasonOfAFailedCopyMovesTheClustersArrivalState) {
    ScaleAcrossWorld w(Role::Main);
    w.up(Role::Local1);
    w.up(Role::Local2);
    cmStep* s = w.scaleAcrossJob(1);
    // The reports below move an entry that is SENT, so this state is a precondition of the whole
    // test.
    ASSERT_EQ(arrivalState(s, w.record(Role::Local1)), S::SENT);
    // The report holds the step id, the reason and the cluster's name, in that order. The sending
    // machine is a parameter because the central manager checks who reports.
    auto fail = [&](cmMachine* from, const std::string& cluster, int reason) {
        return w.w().run(
            from, AllCommands::DistributeFailCmd,
            qwpeers::frame(str(s->id().str()) + qwpeers::xdrInt(reason) + str(cluster)));
    };
    // Reason 1 takes the entry from SENT to NOT_SENT, the same move as postRetry(). Reason 2, sent
    // for Local2 below, takes it from SENT to TIMEOUT as postFailure() does.
    auto r = fail(w.schedd(), w.cluster(Role::Local1), 1);
    EXPECT_EQ(r.reply, qwpeers::frame(qwpeers::xdrInt(1)));
    EXPECT_EQ(arrivalState(s, w.record(Role::Local1)), S::NOT_SENT);
    fail(w.schedd(), w.cluster(Role::Local2), 2);
    EXPECT_EQ(arrivalState(s, w.record(Role::Local2)), S::TIMEOUT);

    // Only the step's own schedd reports about it; an unknown cluster is logged.
    s->scaleAcrossData->lock.p();
    // The entry is NOT_SENT after the first report. It is put back to SENT because only from there
    // would a wrongly accepted report with reason 1 show as a change.
    s->scaleAcrossData->arrivals.state(w.record(Role::Local1), S::SENT);
    s->scaleAcrossData->lock.v();
    Lines log(1);
    r = fail(w.w().machine("otherschedd"), w.cluster(Role::Local1), 1);
    // The sender gets 1 here too, although its report is dropped. The refusal shows only in the
    // log and in the entry that did not move.
    EXPECT_EQ(r.reply, qwpeers::frame(qwpeers::xdrInt(1)));
    EXPECT_EQ(arrivalState(s, w.record(Role::Local1)), S::SENT);
    EXPECT_EQ(log.count("is not a step of the schedd on"), 1);
    fail(w.schedd(), "nosuch", 1);
    EXPECT_EQ(log.count("can not locate cluster with cluster name nosuch"), 1);
}

TEST(Distribution, ALocalClusterReportsTheArrivalOfADistributedCopy) {
    ScaleAcrossWorld w(Role::Local1);
    qwpeers::SimJob job = satest::admitDistributedCopy(w, 4);
    const std::string mainCm = w.cmHost(Role::Main);
    // The notice goes out on its own after the copy was admitted, so the test waits for the first
    // order to the main's central manager before it reads one.
    ASSERT_TRUE(eventually([&] { return !to(w, mainCm).empty(); }));
    // Taken as a copy, since the vector that to() returns is gone at the end of this statement.
    CapturedTransaction t = to(w, mainCm)[0];
    EXPECT_EQ(t.number, AllCommands::MetaCmd);
    ContextList<MetaData> got;
    qwpeers::MemoryReader r(t.bytes);
    r.stream().decode();
    ASSERT_EQ(meta_route::decodeHeld(got, r.stream()), 1);
    ASSERT_EQ(got.count(), 1);
    MetaData* m = got.list.first()->element;
    EXPECT_EQ(m->sub_type(), MetaResponseStepArrived::kType);
    // The arrival is reported for the step, not the job: the id is that of the copy's first step,
    // index 0.
    EXPECT_EQ(m->_step_id.str(), job.stepId(0));
}

// A main cluster with one scale-across job, whose job maps are fed in as bytes. A constructor
// cannot use ASSERT, so job is left null when the set-up fails and each test checks it first.
class JobMaps : public ::testing::Test {
  protected:
    JobMaps() : w(Role::Main) {
        step = w.scaleAcrossJob(1);
        job = step ? dynamic_cast<cmJob*>(step->JobStep::job()) : nullptr;
    }
    // Frames the body as it would come over the wire and returns what receiveJobMaps() answers: 1
    // when the slots were read, 0 when one did not read.
    int read(const std::string& body) {
        qwpeers::MemoryReader r(qwpeers::frame(body));
        r.stream().decode();
        return w.daemon().receiveJobMaps(r.stream(), job);
    }
    // A slot: the field number and a buffer holding the element.
    static std::string slot(int spec, Element* e) {
        // The size that is written is that of the element without padding; zero bytes then fill it
        // up to a multiple of four. An element of 10 bytes gets (4 - 2) % 4 = 2 of them, one of 12
        // bytes gets (4 - 0) % 4 = 0.
        std::string element = qwpeers::elementRecord(e);
        return qwpeers::xdrInt(spec) + qwpeers::xdrInt(static_cast<int>(element.size())) + element +
               std::string((4 - element.size() % 4) % 4, '\0');
    }
    ScaleAcrossWorld w;
    cmStep* step = nullptr;
    cmJob* job = nullptr;
};

TEST_F(JobMaps, EmptySlotsApplyNothingButMarkTheCopy) {
    ASSERT_NE(job, nullptr);
    // The flag is cleared first, so that finding it set afterwards is the work of the call.
    step->stepVars().setFlags(step->stepVars().flags() & ~StepVars::FROM_OTHER_CLUSTER);
    // The body is two zeros and no element, which is still a good answer and gives 1.
    EXPECT_EQ(read(qwpeers::xdrInt(0) + qwpeers::xdrInt(0)), 1);
    EXPECT_TRUE(step->stepVars().flag(StepVars::FROM_OTHER_CLUSTER));
}

TEST_F(JobMaps, TheClusterInformationIsTakenAndOtherFieldsAreNot) {
    ASSERT_NE(job, nullptr);
    auto* info = new ClusterInfo;
    info->requestedClusters = {string("far")};
    // Held by the test while it is encoded and let go after the call. The job has to end up with
    // information of its own, read from the bytes.
    info->get_ref("test");
    const string name = job->name();
    Lines log(1);
    // Two slots are sent, and the job's name is one that may not be changed this way. A field that
    // is refused is skipped with a log line and does not fail the call, so the result is still 1.
    EXPECT_EQ(read(slot(job_spec::CLUSTER_INFO, info) +
                   slot(job_spec::NAME, Element::allocate_string("other.1"))),
              1);
    info->rel_ref("test");
    ASSERT_NE(job->clusterInfo(), nullptr);
    ASSERT_EQ(job->clusterInfo()->requestedClusters.size(), 1u);
    EXPECT_EQ(job->clusterInfo()->requestedClusters[0], "far");
    EXPECT_EQ(job->name(), name);
    // One refusal, for the name. A count of 2 would mean that the cluster information was turned
    // down as well.
    EXPECT_EQ(log.count("Cannot apply"), 1);
}

TEST_F(JobMaps, ASlotThatDoesNotReadFailsTheJob) {
    ASSERT_NE(job, nullptr);
    Lines log(1);
    // The slot announces 400 bytes and none follow, so the read runs out of data.
    EXPECT_EQ(read(qwpeers::xdrInt(job_spec::CLUSTER_INFO) + qwpeers::xdrInt(400)), 0);
    EXPECT_EQ(log.count("Error encountered routing"), 1);
}

}  // namespace

namespace {

TEST(RemoteJobs, ACopyOfAnotherClustersJobThatDiffersIsRemovedFromItsSchedd) {
    ScaleAcrossWorld w(satest::Role::Main);
    qwpeers::SimJob spec = w.w().admission().job(5);
    // Sends the job as another cluster's copy. Both calls use the same spec and so the same job
    // id; only the submit stamp differs, 1000 and then 2000, and that is what makes the second
    // copy not the same.
    auto send = [&](int64_t stamp) {
        spec.submitStamp = stamp;
        Job* job = qwpeers::buildJob(spec);
        job->setRemote(string(w.cluster(satest::Role::Local1).c_str()), 1);
        auto r = w.w().admission().run(AllCommands::JobNew, qwpeers::jobNewBytes({job}));
        // The job object serves only to make the bytes of the order, so it can go once the order
        // has run.
        delete job;
        w.w().admission().admit();
        return r;
    };
    send(1000);
    // The first copy has to be in place, otherwise the second would not be a duplicate.
    ASSERT_NE(w.w().admission().findJob(spec.id()), nullptr);
    const std::string schedd = w.schedd()->name().str();
    // Opened between the two copies, so only what the second one causes is counted.
    Lines log(1);
    send(2000);
    EXPECT_EQ(log.count("Duplicate job " + spec.id() + " is a remote job that is not the same"), 1);
    ASSERT_TRUE(eventually([&] {
        for (const CapturedTransaction& t : to(w, schedd))
            if (t.number == AllCommands::RemoveDuplicateRemoteJob) return true;
        return false;
    }));
    // The schedd has received other orders as well, so the removals are picked out by number. Each
    // has to carry the job id and nothing else.
    for (const CapturedTransaction& t : to(w, schedd)) {
        if (t.number == AllCommands::RemoveDuplicateRemoteJob) {
            EXPECT_EQ(t.bytes, qwpeers::frame(str(spec.id())));
        }
    }
}

}  // namespace
