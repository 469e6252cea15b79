// qwqres: see commands/lib/reservation/Qwqres.h.
#include "commands/lib/reservation/Qwqres.h"

int main(int argc, char** argv) {
    return qwqres_main(argc, argv);
}
