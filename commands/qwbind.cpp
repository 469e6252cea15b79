// qwbind: see commands/lib/reservation/Qwbind.h.
#include "commands/lib/reservation/Qwbind.h"

int main(int argc, char** argv) {
    return qwbind_main(argc, argv);
}
