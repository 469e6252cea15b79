// qwmkres: see commands/lib/reservation/Qwmkres.h.
#include "commands/lib/reservation/Qwmkres.h"

// Hands the untouched arguments to qwmkres_main and exits with its result.
int main(int argc, char** argv) {
    return qwmkres_main(argc, argv);
}
