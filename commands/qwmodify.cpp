// qwmodify: see commands/lib/jobcontrol/Qwmodify.h.
#include "commands/lib/jobcontrol/Qwmodify.h"

// Hands the untouched arguments to qwmodify_main and exits with its result.
int main(int argc, char** argv) {
    return qwmodify_main(argc, argv);
}
