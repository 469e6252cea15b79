// qwsummary: see commands/lib/submit/Qwsummary.h.
#include "commands/lib/submit/Qwsummary.h"

int main(int argc, char** argv) {
    return qwsummary_main(argc, argv);
}
