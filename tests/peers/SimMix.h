// A generator of realistic job mixes for the simulated schedd and the drain
// benchmark, seeded so that the same seed gives the same mix: one-step jobs
// whose run times follow a heavy-tailed (bounded Pareto) law from
// milliseconds to minutes, of 1 to 64 tasks (most of them narrow), owned by
// 25 users in two groups, each asking for a wall-clock limit of one to three
// times its run time, submitted in waves over time.
//
// It also works out what the mix would take on an ideal cluster: total work
// over the slots, the longest job, and a greedy list schedule (every job, in
// the order of submission and no earlier than its wave, starts at the first
// moment enough slots are free; at each moment the list is walked in order
// and every job that fits starts).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "peers/SimJobs.h"

namespace qwpeers {

struct SimMixOptions {
    uint64_t seed = 1;
    int jobs = 500;
    int firstNumber = 1;      // job numbers count from here
    std::string schedd = "node01";
    int minRunMs = 10;        // the run times' bounds
    int maxRunMs = 180000;
    double shape = 0.3;       // of the Pareto law: smaller, heavier tail
    int maxTasks = 64;
    int users = 25;
    int groups = 2;
    std::string className;    // empty: the schedd's default class
    int waves = 1;            // submitted in this many waves
    int waveSpacingMs = 0;    // this far apart
    bool sharedStamp = false; // a wave's jobs share one submit stamp
};

struct SimMixJob {
    SimJob job;
    int tasks = 1;
    int runMs = 0;
    int wave = 0;
    int64_t releaseMs = 0;  // wave * spacing
};

// The mix. A job's tasks are node instances, each on a machine of its own,
// of four, two or one task (the most of these that divides the width).
std::vector<SimMixJob> makeSimMix(const SimMixOptions& options);

struct SimMixIdeal {
    double totalWorkSlotSeconds = 0;
    double workOverSlotsSeconds = 0;
    double longestJobSeconds = 0;   // its release time included
    double lowerBoundSeconds = 0;   // the larger of the two
    double greedySeconds = 0;       // the greedy list schedule's makespan
};

// What the mix takes on `slots` slots, from the first release on.
SimMixIdeal idealMakespan(const std::vector<SimMixJob>& mix, int slots);

// One job as the simulated schedd's JOB text takes it (number, owner,
// group, class, wall, run, instances, tasks), for job files.
std::string simJobText(const SimMixJob& job);

}  // namespace qwpeers
