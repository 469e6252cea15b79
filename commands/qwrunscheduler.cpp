// qwrunscheduler: see commands/lib/jobcontrol/Qwrunscheduler.h.
#include "commands/lib/jobcontrol/Qwrunscheduler.h"

// Passes the command line through to qwrunscheduler_main and exits with its result.
int main(int argc, char** argv) {
    return qwrunscheduler_main(argc, argv);
}
