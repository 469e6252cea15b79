// The job query of 10,000 jobs with 30,000 steps and qwq's standard listing
// of it; the goal is the listing printed within a second, end to end.
//
// In-process, each part alone: the answer's encoding of the jobs (as the
// central manager writes them), its decoding (as the query object reads
// it), and qwq's listing of the decoded jobs (records, columns, sorted
// status lines; printed to /dev/null); argument 0 the whole jobs, 1 their
// listing form (what the daemon sends for the standard listing's fields).
//
// Against a real Quern_negotiator on loopback (10,000 jobs of three steps
// from the simulated schedd, 100 of them running on 100 machines): the
// answer as a client of the public interface gets it (request, the daemon's
// selection and encoding, transfer, decoding), and qwq as a user runs it,
// its own process from start to exit with its output written to a file;
// and qwq -l of one running step among them (goal: 100 ms).
// Then the dispatch cycles' length, first alone, then while 50 clients ask
// the standard listing's query in a loop (each reads its answer past, not
// into records), for QW_BENCH_SECONDS each (10 by default).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "api/ApiProcess.h"
#include "api/ListingFields.h"
#include "api/QwQuery.h"
#include "commands/lib/frame/CommandFrame.h"
#include "commands/lib/frame/ListingRecords.h"
#include "commands/lib/queue/Queue.h"
#include "commands/lib/queue/QueueListing.h"
#include "e2e/support/NegotiatorFixture.h"
#include "model/Job.h"
#include "model/Step.h"
#include "peers/RawRecord.h"
#include "peers/RunProgram.h"
#include "peers/SimCommandClient.h"
#include "peers/SimJobs.h"
#include "peers/SimSchedd.h"
#include "peers/SimStartd.h"
#include "stream/QwStream.h"
#include "support/BenchCluster.h"
#include "util/Element.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kStepsPerJob = 3;

// Jobs numbered from 1, of ten owners, three steps each; every seventh step
// on user hold, so the listing shows several states.
std::vector<qwpeers::SimJob> simJobs(int count) {
    std::vector<qwpeers::SimJob> out;
    for (int k = 0; k < count; ++k) {
        qwpeers::SimJob j;
        j.scheddHost = "node01";
        j.number = k + 1;
        j.owner = "user" + std::to_string(k % 10);
        j.queueDate = 1000 + k;
        j.submitStamp = 1000 + k;
        j.steps.clear();
        for (int s = 0; s < kStepsPerJob; ++s) {
            qwpeers::SimStep step;
            step.name = "step" + std::to_string(s);
            step.wallHard = step.wallSoft = 3600;
            if ((k * kStepsPerJob + s) % 7 == 0) step.flags = Step::USER_HOLD;
            j.steps.push_back(step);
        }
        out.push_back(j);
    }
    return out;
}

// The fields the standard listing asks for, as the daemon reads them.
QwStream::FieldSet standardFields() {
    Vector<int> asked;
    for (int n : listing_fields::kStandard) asked.insert(n);
    asked.insert(listing_fields::kEnd);
    return listing_fields::modelFields(asked);
}

// The answer's bytes: every job, then the ending integer, as one record.
std::string encodeAnswer(const std::vector<Job*>& jobs, bool listingForm) {
    datum buffer{};
    {
        QwStream s(&buffer, XDR_ENCODE);
        s.encode();
        if (listingForm) s.setFields(standardFields());
        for (Job* job : jobs) {
            job->contextReadLock(&s);
            job->route(s);
            job->contextUnLock(&s);
        }
        s.setFields(nullptr);
        IntElement ending(0);
        ending.route(s);
        s.endofrecord(1);
    }
    std::string out(buffer.data ? buffer.data : "", static_cast<size_t>(buffer.size));
    free(buffer.data);
    return out;
}

// The objects of an answer, read as the query object reads them.
std::vector<Element*> decodeAnswer(const std::string& bytes) {
    std::vector<Element*> out;
    datum buffer{};
    buffer.size = static_cast<int>(bytes.size());
    buffer.data = static_cast<char*>(malloc(bytes.size()));
    memcpy(buffer.data, bytes.data(), bytes.size());
    {
        QwStream s(&buffer, XDR_DECODE);
        s.decode();
        for (;;) {
            Element* e = nullptr;
            if (!Element::route_decode(s, e) || !e) break;
            if (e->type() == QW_INTEGER) {
                e->deallocate();
                break;
            }
            if (auto* c = dynamic_cast<Context*>(e)) c->get_ref("bench");
            out.push_back(e);
        }
    }
    free(buffer.data);
    return out;
}

void release(std::vector<Element*>& objects) {
    for (Element* e : objects) {
        if (auto* c = dynamic_cast<Context*>(e))
            c->rel_ref("bench");
        else
            e->deallocate();
    }
    objects.clear();
}

// Standard output to /dev/null while it lives.
class QuietOutput {
  public:
    QuietOutput() {
        fflush(stdout);
        saved_ = dup(1);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        close(null);
    }
    ~QuietOutput() {
        fflush(stdout);
        dup2(saved_, 1);
        close(saved_);
    }

  private:
    int saved_;
};

// qwq's standard listing of the jobs: records, header, lines, the sorted
// status lines and the records freed again.
void listJobs(const std::vector<Element*>& objects) {
    init_default_disp_recs();
    std::vector<QWQ_JOB*> records;
    records.reserve(objects.size());
    for (Element* e : objects)
        if (Job* job = dynamic_cast<Job*>(e)) records.push_back(Create_QWQ_JOB(job));
    bool first = true;
    for (QWQ_JOB* rec : records) {
        for (int i = 0; i < rec->step_count; ++i) {
            QWQ_STEP* step = rec->steps[i];
            if (!step) continue;
            if (first) {
                first = false;
                DisplayStepStandard(1, nullptr, 1);
                DisplayStepStandard(2, nullptr, 1);
            }
            DisplayStepStandard(4, step, 1);
        }
    }
    for (QWQ_JOB* rec : records) {
        Free_QWQ_JOB(rec);
        delete rec;
    }
    DisplayQueryStatusLines();
}

class InProcess {
  public:
    static InProcess& get() {
        static InProcess p;
        return p;
    }
    std::vector<Job*> jobs;
    std::string bytes[2];  // whole, listing form

  private:
    InProcess() {
        frame_start("qwq", 0);
        for (const qwpeers::SimJob& j : simJobs(10000)) jobs.push_back(qwpeers::buildJob(j));
        for (int form = 0; form < 2; ++form) bytes[form] = encodeAnswer(jobs, form == 1);
    }
};

void BM_AnswerEncode(benchmark::State& state) {
    InProcess& p = InProcess::get();
    size_t size = 0;
    for (auto _ : state) {
        std::string bytes = encodeAnswer(p.jobs, state.range(0) == 1);
        size = bytes.size();
        benchmark::DoNotOptimize(bytes.data());
    }
    state.counters["jobs"] = static_cast<double>(p.jobs.size());
    state.counters["answer_MB"] = static_cast<double>(size) / 1e6;
}

void BM_AnswerDecode(benchmark::State& state) {
    InProcess& p = InProcess::get();
    size_t n = 0;
    for (auto _ : state) {
        std::vector<Element*> objects = decodeAnswer(p.bytes[state.range(0)]);
        n = objects.size();
        state.PauseTiming();
        release(objects);
        state.ResumeTiming();
    }
    state.counters["jobs"] = static_cast<double>(n);
}

void BM_StandardListing(benchmark::State& state) {
    InProcess& p = InProcess::get();
    std::vector<Element*> objects = decodeAnswer(p.bytes[state.range(0)]);
    for (auto _ : state) {
        QuietOutput quiet;
        listJobs(objects);
    }
    state.counters["steps"] = static_cast<double>(objects.size() * kStepsPerJob);
    release(objects);
}

std::string ownUser() {
    struct passwd* pw = getpwuid(getuid());
    return pw ? pw->pw_name : "root";
}

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// The whole jobs' answer through the public interface, rounds times without
// a field list (answer[0], the whole jobs) and with the standard listing's
// (answer[1], their listing form), in milliseconds; the jobs answered.
int answerThroughApi(e2e::NegotiatorFixture& n, int rounds, std::vector<double> answer[2]) {
    setenv("QW_CONFIG", n.configPath().c_str(), 1);
    setenv("QW_MACHINE_NAME", "node01", 1);
    setenv("QW_MUNGE_SOCKET", n.mungeSocket().c_str(), 1);
    unsetenv("QW_CLUSTER_LIST");
    ApiProcess::create(1);
    int objects = 0;
    for (int r = 0; r < 2 * rounds; ++r) {
        const int form = r % 2;
        QwQueryJobs q;
        q.setRequest(QueryParms::ALL, nullptr, nullptr, 0);
        if (form == 1) {
            for (int f : listing_fields::kStandard) q.parms().specifications().insert(f);
            q.parms().specifications().insert(listing_fields::kEnd);
        }
        int count = 0, code = 0;
        const auto t0 = Clock::now();
        q.getObjs(QW_CM, nullptr, &count, &code);
        answer[form].push_back(
            std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        objects = count;
        q.freeObjs();
    }
    ApiProcess::destroy();
    return objects;
}

// 50 clients ask the standard listing's query in a loop for seconds: the
// time of every answer in milliseconds; the queries that got none are
// counted in unanswered.
std::vector<double> queryInLoop(e2e::NegotiatorFixture& n, const qwpeers::SimRequester& as,
                                int seconds, std::atomic<int>& unanswered) {
    std::vector<std::vector<double>> times(50);
    bench::runClients(static_cast<int>(times.size()), seconds, [&](int k, Clock::time_point end) {
        qwpeers::SimCommandClient client("127.0.0.1", n.cmPort(), bench::machineName(k));
        while (Clock::now() < end) {
            QueryParms p(0);
            p.get_ref("bench");
            p.setRequester(string(as.name));
            p.setFlags(QueryParms::ALL);
            for (int f : listing_fields::kStandard) p.specifications().insert(f);
            p.specifications().insert(listing_fields::kEnd);
            const auto t0 = Clock::now();
            qwpeers::SimCommandReply r = client.ask(
                as, AllCommands::QueryJobs, p, [](QwStream& st) { return st.skiprecord() != 0; },
                120);
            if (!r.answered) {
                ++unanswered;
                continue;
            }
            times[k].push_back(
                std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        }
    });
    std::vector<double> queries;
    for (const std::vector<double>& t : times) queries.insert(queries.end(), t.begin(), t.end());
    return queries;
}

void BM_DaemonAnswerAndQwq(benchmark::State& state) {
    const int jobs = static_cast<int>(state.range(0));
    const int machines = 100;
    const int rounds = 5;
    for (auto _ : state) {
        qwpeers::SimSchedd schedd("node01");
        qwpeers::SimStartd startd;
        e2e::NegotiatorFixture n;
        if (!bench::listen(state, schedd, startd)) return;
        bench::answerOrders(schedd, startd, 24 * 3600 * 1000);
        const std::string failed = bench::startCluster(n, schedd, startd, machines,
                                                       "cpus=1 max_starters=1 classes=No_Class:1");
        if (!failed.empty()) {
            state.SkipWithError(failed.c_str());
            return;
        }
        qwpeers::SimSchedd::Options o;
        o.replyTimeoutSeconds = 120;
        const std::vector<qwpeers::SimJob> all = simJobs(jobs);
        for (size_t i = 0; i < all.size(); i += 500) {
            std::vector<qwpeers::SimJob> b(all.begin() + static_cast<long>(i),
                                           all.begin() + static_cast<long>(std::min(all.size(), i + 500)));
            if (schedd.jobNew(b, o).ack() != 1) {
                state.SkipWithError("JobNew not accepted");
                return;
            }
        }
        const auto filled = Clock::now() + std::chrono::minutes(5);
        while (schedd.runs().size() < static_cast<size_t>(machines) && Clock::now() < filled)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));

        // The answer through the public interface, from this process.
        std::vector<double> answer[2], listing;
        const int objects = answerThroughApi(n, rounds, answer);

        // qwq as a user runs it.
        size_t lines = 0;
        bool ok = true;
        for (int r = 0; r < rounds; ++r) {
            qwpeers::ProgramRun::Options p;
            p.program = std::string(QW_BIN_DIR) + "/qwq";
            p.env = {"QW_CONFIG=" + n.configPath(), "QW_MACHINE_NAME=node01", "TZ=UTC",
                     "QW_MUNGE_SOCKET=" + n.mungeSocket()};
            const auto t0 = Clock::now();
            qwpeers::ProgramResult out = qwpeers::runProgram(p, 120000);
            listing.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
            ok = ok && out.ended && out.status == 0;
            lines = static_cast<size_t>(std::count(out.out.begin(), out.out.end(), '\n'));
        }
        // qwq -l of one step, a running one, among them all (goal: 100 ms).
        std::vector<double> longOne;
        for (int r = 0; r < rounds && ok; ++r) {
            qwpeers::ProgramRun::Options p;
            p.program = std::string(QW_BIN_DIR) + "/qwq";
            p.args = {"-l", schedd.runs().front().order.step};
            p.env = {"QW_CONFIG=" + n.configPath(), "QW_MACHINE_NAME=node01", "TZ=UTC",
                     "QW_MUNGE_SOCKET=" + n.mungeSocket()};
            const auto t0 = Clock::now();
            qwpeers::ProgramResult out = qwpeers::runProgram(p, 120000);
            longOne.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
            ok = out.ended && out.status == 0 && out.out.find("Status: Running") != std::string::npos;
        }
        if (!ok) {
            state.SkipWithError("qwq failed");
            return;
        }

        // The cycles alone, then under the clients' queries.
        const int seconds = bench::benchSeconds(10);
        qwpeers::SimRequester as;
        if (!qwpeers::SimRequester::lookup(ownUser(), as)) {
            state.SkipWithError("no user of this process");
            return;
        }
        int before = n.countMatching("Do_hard_dispatching_time = ");
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        std::vector<double> alone = bench::cycleLengths(n, before);
        before = n.countMatching("Do_hard_dispatching_time = ");
        std::atomic<int> unanswered{0};
        const std::vector<double> queries = queryInLoop(n, as, seconds, unanswered);
        std::vector<double> loaded = bench::cycleLengths(n, before);

        state.counters["cycles_alone"] = static_cast<double>(alone.size());
        state.counters["cycle_alone_median_ms"] = median(alone);
        state.counters["cycles_queried"] = static_cast<double>(loaded.size());
        state.counters["cycle_queried_median_ms"] = median(loaded);
        state.counters["cycle_queried_max_ms"] =
            loaded.empty() ? 0 : *std::max_element(loaded.begin(), loaded.end());
        state.counters["queries_answered"] = static_cast<double>(queries.size());
        state.counters["queries_unanswered"] = unanswered.load();
        state.counters["query_median_ms"] = median(queries);
        state.counters["jobs_answered"] = objects;
        state.counters["lines_printed"] = static_cast<double>(lines);
        state.counters["steps_running"] = static_cast<double>(schedd.runs().size());
        state.counters["answer_whole_median_ms"] = median(answer[0]);
        state.counters["answer_listing_median_ms"] = median(answer[1]);
        state.counters["answer_listing_max_ms"] =
            *std::max_element(answer[1].begin(), answer[1].end());
        state.counters["qwq_median_ms"] = median(listing);
        state.counters["qwq_max_ms"] = *std::max_element(listing.begin(), listing.end());
        state.counters["qwq_long_one_median_ms"] = median(longOne);
        state.counters["qwq_long_one_max_ms"] = *std::max_element(longOne.begin(), longOne.end());
    }
}

}  // namespace

BENCHMARK(BM_AnswerEncode)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AnswerDecode)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StandardListing)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DaemonAnswerAndQwq)->Arg(10000)->Iterations(1)->Unit(benchmark::kSecond);

BENCHMARK_MAIN();
