// qwckpt: see commands/lib/jobcontrol/Qwckpt.h.
#include "commands/lib/jobcontrol/Qwckpt.h"

int main(int argc, char** argv) {
    return qwckpt_main(argc, argv);
}
