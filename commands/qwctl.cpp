// qwctl: see commands/lib/Qwctl.h.
#include "Qwctl.h"

int main(int argc, char** argv) {
    return qwctl_main(argc, argv);
}
