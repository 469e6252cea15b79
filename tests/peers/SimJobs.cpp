/*
 * Turns plain descriptions of jobs into the library's own Job, Step, Node and Task records and
 * encodes these as payload bytes. buildJob() makes the tree from the top down, and writeJobs() is
 * the one place that lays records out on a stream; the public writers differ in the ending integer
 * and in the job-map slots. bytesOf() runs a writer over a memory buffer. Functions given
 * descriptions delete the jobs they build, while those given Job pointers leave them to the
 * caller.
 */
#include "peers/SimJobs.h"

#include <cstdlib>

#include "model/AdapterReq.h"
#include "model/ClusterInfo.h"
#include "model/Job.h"
#include "stream/Datum.h"
#include "trans/Machine.h"
#include "util/ElementValue.h"

namespace qwpeers {

namespace {

// Makes one node with a single task. The node's task count comes from spec.tasks, but the task's
// instances come from spec.initiators, so a node with tasks = 4 and initiators = 2 gets a count of
// 4 and a task of 2 instances.
Node* buildNode(const SimNode& spec) {
    auto* node = new Node;
    node->setInstances(spec.minInstances, spec.maxInstances);
    node->setInitiatorCount(spec.initiators);
    node->setTaskCount(spec.tasks);
    auto* task = new Task;
    task->setKind(1);
    task->setInstances(spec.initiators);
    for (const auto& [name, amount] : spec.resources)
        task->addResourceReq(new QwResourceReq(string(name), amount));
    node->addTask(task);
    // The null machine leaves the assignment without a record, so the name is set on what
    // addMachine returns.
    for (const auto& [machine, tasks] : spec.machines) {
        // By name: the schedd keeps no machine records of the central manager's.
        node->addMachine(nullptr, tasks)->setMachineName(string(machine));
    }
    return node;
}

// Fills a step in an order that matters in one place: the nodes go in before the master task is
// looked up, because the tasks come with them. The step is returned as a bare pointer for
// buildJob() to add to its job.
Step* buildStep(const SimJob& job, const SimStep& spec, int number) {
    auto* step = new Step;
    step->setId(string(job.stepId(number)));
    step->setName(string(spec.name));
    step->setNumber(number);
    auto& vars = step->stepVars();
    // An empty class or group is replaced by a name, so neither goes out as an empty string.
    vars.setClassName(string(spec.className.empty() ? "No_Class" : spec.className));
    vars.setGroupName(string(spec.group.empty() ? "No_Group" : spec.group));
    vars.setFlags(spec.varFlags);
    vars.setWallClockLimits(spec.wallHard, spec.wallSoft);
    vars.setStartDate(spec.startDate);
    step->assignState(static_cast<Step::state_code>(spec.state));
    // The query state gets the same value as the state, so the two agree in a freshly built step.
    step->setQueryState(static_cast<Step::state_code>(spec.state));
    step->setFlags(spec.flags);
    step->setJobType(spec.jobType);
    // A size of 0 leaves the step's own default untouched instead of writing a 0 over it.
    if (spec.ksSize > 0) vars.setKsNodeCount(spec.ksSize);
    step->setPrio(spec.prio);
    step->setDependency(string(spec.dependency));
    vars.setDstgDependency(string(spec.dstgDependency));
    step->setTaskGeometry(string(spec.taskGeometry));
    step->setBlocking(spec.blocking);
    step->setDispatchTime(spec.dispatchTime);
    step->setJobKey(spec.jobKey);
    for (const std::string& h : spec.hostList) vars.hostList().insert(string(h));
    RSetReq& rset = vars.rsetReq();
    rset.setRSetType(spec.rsetType);
    rset.setCpusPerTask(spec.cpusPerTask);
    rset.setParallelThreads(spec.parallelThreads);
    rset.mcmReq().setMemoryAffinity(spec.memoryAffinity);
    rset.mcmReq().setAdapterAffinity(spec.adapterAffinity);
    rset.pcoreReq().setCoreMode(spec.coreMode);
    rset.pcoreReq().setCountPerTask(spec.coresPerTask);
    for (const SimNode& n : spec.nodes) {
        Node* node = buildNode(n);
        step->addNode(node);
    }
    // The lookup can give null; dstgNode, executable and arguments are then dropped silently. When
    // either the executable or the arguments are given both are set, so the other may be set to an
    // empty string.
    if (Task* master = step->masterTask()) {
        master->setDstgNode(spec.dstgNode);
        if (!spec.executable.empty() || !spec.arguments.empty()) {
            master->taskVars().setExecutableName(string(spec.executable));
            master->taskVars().execArgs = string(spec.arguments);
        }
    }
    for (const SimAdapter& a : spec.adapters) {
        auto* req = new AdapterReq;
        req->setName(string(a.name));
        req->setCommMode(a.commMode);
        req->setInstances(a.instances);
        req->setUsageMode(a.usage);
        req->setProtocol(string(a.protocol));
        step->addAdapterReq(req);
    }
    return step;
}

// The inner block ends the stream before the buffer is read. The bytes are then copied into the
// string, so the buffer can be freed here. The writer's result is not passed on: a caller who
// needs to know of a failure must use writeJobNew() on a stream.
template <class Jobs, class Write>
std::string bytesOf(const Jobs& jobs, Write write) {
    datum buffer;
    {
        QwStream s(&buffer, XDR_ENCODE);
        write(s, jobs);
    }
    std::string out(buffer.data ? buffer.data : "", static_cast<size_t>(buffer.size));
    free(buffer.data);
    return out;
}

}  // namespace

// The caller owns the job returned. The submitting host is given the schedd's host, as the
// description has no field for another one.
Job* buildJob(const SimJob& spec) {
    auto* job = new Job;
    job->setName(string(spec.id()));
    job->setScheddHost(string(spec.scheddHost));
    job->setOwner(string(spec.owner));
    job->setSubmitHost(string(spec.scheddHost));
    job->setQueueDate(spec.queueDate);
    job->setSubmitStamp(spec.submitStamp);
    job->setInteractive(spec.interactive);
    if (!spec.commandFile.empty()) job->setJobCommandFile(string(spec.commandFile));
    // Numbers start at 0, so the first step of job "schedd1.1" gets the id "schedd1.1.0" and the
    // second "schedd1.1.1".
    for (size_t i = 0; i < spec.steps.size(); ++i)
        job->addStep(buildStep(spec, spec.steps[i], static_cast<int>(i)));
    // Done after the steps are added, because the loop walks the job's own step list; a step added
    // later would lack the flag.
    if (spec.scaleAcross) {
        job->setFlag(Job::SCALE_ACROSS);
        for (UiLink<Step>* l = job->steps().first(); l && l->element; l = l->next) {
            StepVars& v = l->element->stepVars();
            // The flag is joined to those already there, so the step's varFlags are kept.
            v.setFlags(v.flags() | StepVars::SCALE_ACROSS);
        }
        auto* info = new ClusterInfo;
        info->submittingUser = string(spec.owner);
        info->submittingHost = string(spec.scheddHost);
        // With no clusters named, the list stays empty but the record is still attached.
        for (const std::string& c : spec.clusters) info->requestedClusters.push_back(string(c));
        job->setClusterInfo(info);
    }
    return job;
}

namespace {

// The jobs as elements, each followed by its two job-map slots when remote
// (both empty), then the end marker and the end of the record.
int writeJobs(QwStream& s, const std::vector<Job*>& jobs, bool remote, int ending = -1) {
    s.encode();
    for (Job* job : jobs) {
        // The lock covers the encoding alone and is released before ok is looked at, so a failed
        // job does not stay locked.
        job->contextReadLock(&s);
        int ok = job->route(s);
        job->contextUnLock(&s);
        int none = 0;
        // The same zero serves for both slots. A remote payload of one job thus reads: job, 0, 0,
        // -1.
        if (ok && remote) ok = s.route(none) && s.route(none);
        if (!ok) return 0;
    }
    // Written even when there are no jobs, so an empty list still makes a complete record holding
    // just the ending integer.
    IntElement end(ending);
    return end.route(s) && s.endofrecord(1);
}

}  // namespace

int writeJobNew(QwStream& s, const std::vector<Job*>& jobs) {
    return writeJobs(s, jobs, false);
}

std::string remoteJobsBytes(const std::vector<SimJob>& specs) {
    std::vector<Job*> jobs;
    for (const SimJob& spec : specs) jobs.push_back(buildJob(spec));
    std::string bytes = bytesOf(jobs, [](QwStream& s, const std::vector<Job*>& j) {
        return writeJobs(s, j, true);
    });
    // The bytes are a copy by now, so the jobs built above can go.
    for (Job* job : jobs) delete job;
    return bytes;
}

std::string remoteJobsBytes(const std::vector<Job*>& jobs) {
    return bytesOf(jobs,
                   [](QwStream& s, const std::vector<Job*>& j) { return writeJobs(s, j, true); });
}

// Builds the records, hands them to the overload for ready jobs and deletes them whether or not
// the writing succeeded, so ok is kept until after the loop.
int writeJobNew(QwStream& s, const std::vector<SimJob>& specs) {
    std::vector<Job*> jobs;
    for (const SimJob& spec : specs) jobs.push_back(buildJob(spec));
    int ok = writeJobNew(s, jobs);
    for (Job* job : jobs) delete job;
    return ok;
}

std::string jobNewBytes(const std::vector<SimJob>& jobs) {
    return bytesOf(jobs,
                   [](QwStream& s, const std::vector<SimJob>& j) { return writeJobNew(s, j); });
}

// The layout is that of JobNew without job-map slots, but the ending integer is 0 instead of -1.
std::string jobQueryBytes(const std::vector<Job*>& jobs) {
    return bytesOf(jobs, [](QwStream& s, const std::vector<Job*>& j) {
        return writeJobs(s, j, false, 0);
    });
}

std::string jobNewBytes(const std::vector<Job*>& jobs) {
    return bytesOf(jobs, [](QwStream& s, const std::vector<Job*>& j) { return writeJobNew(s, j); });
}

}  // namespace qwpeers
