// Groups of step states the records and the rooms above them ask about.
#pragma once

class Step;

// Completed, removed, canceled or not run: the step has ended for good.
bool step_finished(const Step* s);
