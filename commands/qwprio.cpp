// qwprio: see commands/lib/Qwprio.h.
#include "Qwprio.h"

int main(int argc, char** argv) {
    return qwprio_main(argc, argv);
}
