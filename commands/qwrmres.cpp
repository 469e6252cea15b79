// qwrmres: see commands/lib/Qwrmres.h.
#include "Qwrmres.h"

int main(int argc, char** argv) {
    return qwrmres_main(argc, argv);
}
