// qwpreempt: see commands/lib/jobcontrol/Qwpreempt.h.
#include "commands/lib/jobcontrol/Qwpreempt.h"

// The exit status is qwpreempt_main's return value, with nothing added here.
int main(int argc, char** argv) {
    return qwpreempt_main(argc, argv);
}
