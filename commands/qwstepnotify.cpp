// qwstepnotify: see commands/lib/submit/Qwstepnotify.h.
#include "commands/lib/submit/Qwstepnotify.h"

// Passes the command line through to qwstepnotify_main and exits with its result.
int main(int argc, char** argv) {
    return qwstepnotify_main(argc, argv);
}
