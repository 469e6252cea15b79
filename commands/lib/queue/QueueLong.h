// qwq -l: the long listing of a job step, every known attribute of it as a
// block of labelled lines (the colon of each label in column 20). The block
// has four parts, always in this order: identity, state and scheduling;
// command, files, resources, step type and Kestrane attributes; limits,
// accounting, usage and networking; nodes, tasks and allocated hosts (the
// last for parallel and PVM steps only). Every block repeats the lines of
// its job.
#pragma once

#include <vector>

#include "base/String.h"

class Job;
class Step;
class QwNetworkUsage;
struct QWQ_STEP;

// Set by nothing in the command (a site without DCE): the DCE Principal
// line is then left out.
extern int DCE_is_inuse;

// The block of one step. form is not read (every caller passes 4);
// queryMode 2 (the jobs came from the schedds) shows the environment and
// the usage detail. Nothing is printed for no step or a step without its job.
void DisplayStepLong(int form, QWQ_STEP* step, int queryMode, Job* job);

// The network usages in the long listing's form: each "id(instances,
// protocol,IP|US,windows,reserved),\n", the later ones indented 21 blanks
// (under the value column); an id of all bits set is -1. out is replaced.
void FormatNetworkUsage(const std::vector<QwNetworkUsage>& usages, string& out);

// What a step's consumable resource of that name totals over its tasks on
// its machines (or, not yet placed, over the tasks it asks for): the node
// requirements once per machine, the task requirements once per task
// instance. Memory amounts are in megabytes.
int64_t accountingTotalConsumableUsed(Step* step, const char* name);
