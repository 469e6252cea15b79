// qwhold: see commands/lib/Qwhold.h.
#include "Qwhold.h"

int main(int argc, char** argv) {
    return qwhold_main(argc, argv);
}
