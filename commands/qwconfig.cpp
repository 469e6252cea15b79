// qwconfig: see commands/lib/control/Qwconfig.h.
#include "commands/lib/control/Qwconfig.h"

int main(int argc, char** argv) {
    return qwconfig_main(argc, argv);
}
