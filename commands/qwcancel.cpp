// qwcancel: see commands/lib/jobcontrol/Qwcancel.h.
#include "commands/lib/jobcontrol/Qwcancel.h"

// The process's exit status is whatever qwcancel_main returns, passed on unchanged.
int main(int argc, char** argv) {
    return qwcancel_main(argc, argv);
}
