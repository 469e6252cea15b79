// qwsubmit: see commands/lib/submit/Qwsubmit.h.
#include "commands/lib/submit/Qwsubmit.h"

int main(int argc, char** argv) {
    return qwsubmit_main(argc, argv);
}
