// qwconfig: see commands/lib/Qwconfig.h.
#include "Qwconfig.h"

int main(int argc, char** argv) {
    return qwconfig_main(argc, argv);
}
