// qwq's preemption history of a step (-p: one row per preemption and
// resume the central manager recorded) and the long listing's tree of the
// hosts a step runs on, walked in the order the start fanned out.
#pragma once

#include "util/SimpleVector.h"

struct QWQ_MACH;
struct QWQ_STEP;

// The hosts of the step the long listing shows, in the fan-out order, and
// the fan-out degree (0: no tree).
extern SimpleVector<QWQ_MACH*> step_all_machines;
extern int hic_fan_out;

// Mode 1 prints the header, 2 the separator, 4 the step's history rows and
// an empty line (nothing for no step or a step without its job).
void DisplayStepPmpt(int mode, QWQ_STEP* step, int queryMode);
// The host at index of step_all_machines and its subtree, in preorder;
// index 0 prints the title first (naming cluster when it is not null).
void DisplayStepHTreePreorder(int index, int depth, int stride, const char* cluster);
