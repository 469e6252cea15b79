// qwchres: see commands/lib/Qwchres.h.
#include "Qwchres.h"

int main(int argc, char** argv) {
    return qwchres_main(argc, argv);
}
