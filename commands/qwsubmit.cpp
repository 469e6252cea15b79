// qwsubmit: see commands/lib/Qwsubmit.h.
#include "Qwsubmit.h"

int main(int argc, char** argv) {
    return qwsubmit_main(argc, argv);
}
