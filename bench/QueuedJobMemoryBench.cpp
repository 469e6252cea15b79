// What the central manager holds per queued job: one-task jobs as the
// benchmark of record submits them (an hour of wall clock, ten owners)
// taken through JobNew and admitted in the test process, the heap in use
// before and after, per job (goal: at most 8 KB). The second shape is one
// job of 1,000 steps from a job command file of about 800 KB, each step
// naming an environment and arguments of about 800 bytes: per step.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <string>
#include <vector>

#include "api/JobCommandFile.h"
#include "cm/support/AdmissionWorld.h"
#include "model/Job.h"
#include "trans/AllCommands.h"
#include "log/Log.h"
#include "peers/SimJobs.h"

namespace {

size_t heapInUse() {
    malloc_trim(0);
    return mallinfo2().uordblks;
}

std::vector<qwpeers::SimJob> oneTaskJobs(admtest::AdmissionWorld& w, int count) {
    std::vector<qwpeers::SimJob> jobs;
    for (int k = 0; k < count; ++k) {
        qwpeers::SimJob j = w.job(k + 1, {qwpeers::SimStep{}}, "user" + std::to_string(k % 10));
        j.submitStamp = 1000 + k;
        j.steps[0].wallHard = j.steps[0].wallSoft = 3600;
        jobs.push_back(j);
    }
    return jobs;
}

void BM_QueuedOneTaskJobs(benchmark::State& state) {
    Printer::defPrinter().disablePrint();
    const int n = static_cast<int>(state.range(0));
    double perJob = 0;
    for (auto _ : state) {
        admtest::AdmissionWorld w(1, "", "");
        std::vector<qwpeers::SimJob> jobs = oneTaskJobs(w, n);
        const size_t before = heapInUse();
        for (size_t i = 0; i < jobs.size(); i += 500)
            w.jobNew(std::vector<qwpeers::SimJob>(
                jobs.begin() + static_cast<long>(i),
                jobs.begin() + static_cast<long>(std::min(jobs.size(), i + 500))));
        w.admit();
        const size_t after = heapInUse();
        perJob = (static_cast<double>(after) - static_cast<double>(before)) / n;
    }
    Printer::defPrinter().enablePrint();
    state.counters["bytes_per_job"] = perJob;
}
BENCHMARK(BM_QueuedOneTaskJobs)->Arg(10000)->Iterations(1)->Unit(benchmark::kMillisecond);

// One job of 1,000 steps from a job command file of about 800 KB (each
// step an environment and arguments of about 800 bytes), the file's text
// kept with the job, taken as the schedd sends it and admitted: the heap
// per step.
void BM_QueuedStepsOfALargeCommandFile(benchmark::State& state) {
    Printer::defPrinter().disablePrint();
    std::string text = "executable = /bin/sleep\nwall_clock_limit = 01:00:00\n";
    for (int i = 0; i < 1000; ++i) {
        text += "[step s" + std::to_string(i) + "]\narguments =";
        for (int a = 0; a < 30; ++a) text += " argument" + std::to_string(a);
        text += "\nenvironment = ";
        for (int e = 0; e < 24; ++e) text += "VARIABLE_" + std::to_string(e) + "=value" + std::to_string(e) + ";";
        text += "\n";
    }
    double perStep = 0;
    for (auto _ : state) {
        admtest::AdmissionWorld w(1, "", "");
        std::string why;
        Job* job = JobCommandFile::parse("big.jcf", text, &why);
        if (!job) {
            state.SkipWithError(why.c_str());
            break;
        }
        qwpeers::SimJob spec = w.job(1, {qwpeers::SimStep{}}, "alice");
        job->setName(string(spec.id()));
        job->setScheddHost(string(spec.scheddHost));
        job->setOwner(string(spec.owner));
        job->setSubmitHost(string(spec.scheddHost));
        job->setJobCommandFile(string(text.c_str()));
        const std::string bytes = qwpeers::jobNewBytes(std::vector<Job*>{job});
        const size_t before = heapInUse();
        w.run(AllCommands::JobNew, bytes);
        w.admit();
        const size_t after = heapInUse();
        perStep = (static_cast<double>(after) - static_cast<double>(before)) / 1000;
        delete job;
    }
    Printer::defPrinter().enablePrint();
    state.counters["file_bytes"] = static_cast<double>(text.size());
    state.counters["bytes_per_step"] = perStep;
}
BENCHMARK(BM_QueuedStepsOfALargeCommandFile)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
