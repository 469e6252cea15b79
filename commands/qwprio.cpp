// qwprio: see commands/lib/jobcontrol/Qwprio.h.
#include "commands/lib/jobcontrol/Qwprio.h"

int main(int argc, char** argv) {
    return qwprio_main(argc, argv);
}
