// qwq -s: why the named job steps do not run. The central manager records,
// for each step, the reasons of its last scheduling attempt (its messages,
// when it last considered the step, a top dog's estimated start) and flag
// bits for the queue and running limits it met; the report shows them step
// by step under a banner, chosen by the step's state.
#pragma once

#include <string>

class Step;
struct QWQ_STEP;

// An empty line and the step's banner.
void Print_QWQDS_SimpleBanner(QWQ_STEP* step);
// For a step held because it lacks the consumable resources the cluster
// requires at submission (library flag 0x8000): the state and the remedy,
// answering 1; else nothing, answering 0.
int PrintConsResModifyHold(QWQ_STEP* step);
// The state and why no reason is looked for (a step that does not wait).
void ShowNonWaitingDiag(QWQ_STEP* step);
// The state and until when the step is held, when that is still to come.
void ShowDeferredDiag(QWQ_STEP* step);
// The state and the central manager's flag reasons of an idle or not-queued
// step, or the steps it waits to see preempted: 1 when a reason was
// printed, 0 when there was none to say, -1 for no step.
int NegotiatorFlagCheck(QWQ_STEP* step);
// The sentence of the first flag reason of the step's state (0 idle, 19
// not queued); "\n" for none.
std::string GetNegotiatorMessage(Step* step);

// The report for the named jobs and steps (the lists null-ended, with their
// counts); longListing asks for each step's long listing before its banner.
// Ends the command itself when the central manager cannot be asked.
void Process_QWQDS_Query(char** jobs, int jobCount, char** steps, int stepCount, int longListing);

// A time as the report shows it: the local date text.
std::string NLS_Time_r(int64_t when);
