// What a schedd sends the central manager about its jobs: jobs with several
// steps built from a plain description, and the JobNew payload (each job as
// an element, then the end marker, an integer element) encoded with the core
// library's own job and step records, exactly as a schedd writes it.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "stream/QwStream.h"

class Job;

namespace qwpeers {

struct SimNode {
    int minInstances = 1;
    int maxInstances = 1;
    int initiators = 1;
    int tasks = 1;
    // Consumable resources of the node's one task: name and amount.
    std::vector<std::pair<std::string, int64_t>> resources;
    // Machines already assigned (a running step a schedd re-sends): name and tasks.
    std::vector<std::pair<std::string, int>> machines;
};

// One adapter requirement of a step: the network or adapter name, its mode
// (0 IP, 1 user space: a window per instance on each switch adapter), the
// instances per task and the usage (1 dedicated, 2 shared).
struct SimAdapter {
    std::string name = "sn_all";
    int commMode = 1;
    int instances = 1;
    int usage = 2;
    std::string protocol = "mpi";
};

struct SimStep {
    std::string name = "step";
    int state = 0;
    std::string className;  // empty: the schedd's default class "No_Class"
    std::string group;      // empty: "No_Group"
    int64_t wallHard = -1;
    int64_t wallSoft = -1;
    std::string dependency;
    // The data-staging dependency (ids of the steps waited for) and where
    // the job's staging steps run (the master task's data-staging node mode).
    std::string dstgDependency;
    int dstgNode = 0;
    std::string taskGeometry;
    int blocking = 0;  // 1: packed (blocking = unlimited), above 1 the blocking factor
    uint32_t flags = 0;
    uint32_t varFlags = 16;
    int jobType = 0;
    // The compute nodes a Kestrane step (job type 4) asks for.
    int ksSize = 0;
    int prio = 50;
    int64_t dispatchTime = 0;
    uint32_t jobKey = 0xffffffffu;
    int64_t startDate = 0;
    std::vector<SimNode> nodes{SimNode{}};
    // What the master task runs, as the job command file's executable and
    // arguments give it (empty: nothing named).
    std::string executable;
    std::string arguments;
    std::vector<SimAdapter> adapters;
    // The processor affinity the step asks for (its rset request): the
    // type (3 none, 1 CPUs from the CPU manager, 0 MCM affinity), CPUs per
    // task and parallel threads, the MCM request's memory and adapter
    // affinity, and a core request (mode 0 none).
    int rsetType = 3;
    int cpusPerTask = 0;
    int parallelThreads = 0;
    int memoryAffinity = 2;
    int adapterAffinity = 5;
    int coreMode = 0;
    int coresPerTask = 0;
    // The hosts of a host-list step (node i on host i); empty: none.
    std::vector<std::string> hostList;
    // How long the simulated schedd plays the step's run once started, in
    // milliseconds (0: the schedd's default). Not sent.
    int runMs = 0;
    // What the history records of the step's run: its CPU time (ms) and
    // the step's account. Not sent.
    int64_t cpuMs = 0;
    std::string account;
};

struct SimJob {
    std::string scheddHost = "schedd1";
    int number = 1;
    std::string owner = "user1";
    int64_t queueDate = 1000;
    // Left at kDefaultStamp, the simulated schedd gives each job a stamp of
    // its own as it sends it (see SimSchedd::setSharedStamp).
    static constexpr int64_t kDefaultStamp = 1000;
    int64_t submitStamp = kDefaultStamp;
    int interactive = 0;
    std::vector<SimStep> steps{SimStep{}};
    // A scale-across job: its steps carry the scale-across flag and the job
    // a multi-cluster record naming the clusters the user asked for (empty:
    // any). Not one: neither.
    bool scaleAcross = false;
    std::vector<std::string> clusters;
    // The job command file as the user wrote it (empty: none kept).
    std::string commandFile;

    // "schedd1.1"; step i is "schedd1.1.i".
    std::string id() const { return scheddHost + "." + std::to_string(number); }
    std::string stepId(int i) const { return id() + "." + std::to_string(i); }
};

// The job as the schedd's records hold it: a plain Job of plain Steps (the
// caller deletes it). Step i gets the id stepId(i) and number i.
Job* buildJob(const SimJob& job);

// Writes the JobNew payload on an encoding stream: every job as an element,
// then the end marker (the integer -1), then the end of the record. 1 on success.
int writeJobNew(QwStream& s, const std::vector<SimJob>& jobs);
// The same payload built from ready records (for jobs a test has altered).
int writeJobNew(QwStream& s, const std::vector<Job*>& jobs);

// The payload's bytes, framed as a connection carries them.
std::string jobNewBytes(const std::vector<SimJob>& jobs);
std::string jobNewBytes(const std::vector<Job*>& jobs);
// The answer of a job query (31) as a schedd sends it: each job as an
// element, then the ending integer 0.
std::string jobQueryBytes(const std::vector<Job*>& jobs);
// The remote form of the send-all answer (181): each job followed by its two
// job-map slots (field number and buffer; both 0, empty), then the end marker.
std::string remoteJobsBytes(const std::vector<SimJob>& jobs);
std::string remoteJobsBytes(const std::vector<Job*>& jobs);

}  // namespace qwpeers
