// Quern_negotiator: the central manager daemon. The daemon object runs the
// framework's main entry; its result is the program's exit status, so that a
// daemon that could not start says so to whoever started it.
#include "cm/daemon/cm.h"

int main(int argc, char** argv) {
    int status = 0;
    if (cm::answersWithoutStarting(argc, argv, &status)) return status;
    cm* daemon = new cm();
    int rc = daemon->main(argc, argv);
    daemon->awaitEnd();
    delete daemon;
    return rc;
}
