// qwchres: see commands/lib/reservation/Qwchres.h.
#include "commands/lib/reservation/Qwchres.h"

// The arguments go unparsed to qwchres_main, whose result becomes the exit status.
int main(int argc, char** argv) {
    return qwchres_main(argc, argv);
}
