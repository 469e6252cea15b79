// qwmovejob: see commands/lib/Qwmovejob.h.
#include "Qwmovejob.h"

int main(int argc, char** argv) {
    return qwmovejob_main(argc, argv);
}
