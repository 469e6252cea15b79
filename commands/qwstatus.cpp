// qwstatus: see commands/lib/status/Status.h.
#include "commands/lib/status/Status.h"

int main(int argc, char** argv) {
    return qwstatus_main(argc, argv);
}
