// qwmkres: see commands/lib/Qwmkres.h.
#include "Qwmkres.h"

int main(int argc, char** argv) {
    return qwmkres_main(argc, argv);
}
