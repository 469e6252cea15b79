// qwqres: see commands/lib/Qwqres.h.
#include "Qwqres.h"

int main(int argc, char** argv) {
    return qwqres_main(argc, argv);
}
