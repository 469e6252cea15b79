// qwctl: see commands/lib/control/Qwctl.h.
#include "commands/lib/control/Qwctl.h"

int main(int argc, char** argv) {
    return qwctl_main(argc, argv);
}
