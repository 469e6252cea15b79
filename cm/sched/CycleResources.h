// The resource counts that a backfill cycle starts from. Hard::initializeResources
// (CycleResources.cpp) resets the virtual timeline to the cycle's start, counts
// for every class the machines that can start one of its tasks and the tasks
// that can start (now and at V0), the idle machines and the machines with
// free initiators, then runs the per-cycle preparations in a fixed order.
// This header holds what it computes per machine, so that the counting can
// be read (and tested) apart from the walk.
#pragma once

// What one run class of a machine adds to its class's counts.
struct RunClassShare {
    int nodes = 0;   // to num_node_avail, real and spaces
    int nodes0 = 0;  // the V0 value's correction (0 or -1)
    int inits = 0;   // to num_init_avail, real and spaces
    int inits0 = 0;  // the V0 value's correction, so that V0 holds min(a0, c0)
};

// free/free0: the machine's free initiators of the class's kind (real, V0);
// c/c0: the run class's free starters (limit minus busy; real, V0).
RunClassShare runClassShare(int a, int a0, int c, int c0);
