// qwhold: see commands/lib/jobcontrol/Qwhold.h.
#include "commands/lib/jobcontrol/Qwhold.h"

int main(int argc, char** argv) {
    return qwhold_main(argc, argv);
}
