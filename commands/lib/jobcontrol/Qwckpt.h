// qwckpt: checkpoints one job step through the schedd of its job, and
// waits for the outcome unless told not to (-r).
#pragma once

int qwckpt_main(int argc, char** argv);
