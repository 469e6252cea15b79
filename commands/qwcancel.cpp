// qwcancel: see commands/lib/Qwcancel.h.
#include "Qwcancel.h"

int main(int argc, char** argv) {
    return qwcancel_main(argc, argv);
}
