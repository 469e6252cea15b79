// qwsummary: see commands/lib/Qwsummary.h.
#include "Qwsummary.h"

int main(int argc, char** argv) {
    return qwsummary_main(argc, argv);
}
