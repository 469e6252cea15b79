// qwstepnotify: see commands/lib/Qwstepnotify.h.
#include "Qwstepnotify.h"

int main(int argc, char** argv) {
    return qwstepnotify_main(argc, argv);
}
