// qwrmres: see commands/lib/reservation/Qwrmres.h.
#include "commands/lib/reservation/Qwrmres.h"

// Passes the command line through to qwrmres_main and exits with its result.
int main(int argc, char** argv) {
    return qwrmres_main(argc, argv);
}
