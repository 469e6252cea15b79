// qwbind: see commands/lib/Qwbind.h.
#include "Qwbind.h"

int main(int argc, char** argv) {
    return qwbind_main(argc, argv);
}
