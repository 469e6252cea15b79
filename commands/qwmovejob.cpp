// qwmovejob: see commands/lib/jobcontrol/Qwmovejob.h.
#include "commands/lib/jobcontrol/Qwmovejob.h"

// The exit status is qwmovejob_main's return value, with nothing added here.
int main(int argc, char** argv) {
    return qwmovejob_main(argc, argv);
}
