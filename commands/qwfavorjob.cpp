// qwfavorjob: see commands/lib/jobcontrol/Qwfavorjob.h.
#include "commands/lib/jobcontrol/Qwfavorjob.h"

// No option is read here; qwfavorjob_main's result is the exit status.
int main(int argc, char** argv) {
    return qwfavorjob_main(argc, argv);
}
