// qwstatus: see commands/lib/Status.h.
#include "Status.h"

int main(int argc, char** argv) {
    return qwstatus_main(argc, argv);
}
