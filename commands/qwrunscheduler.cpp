// qwrunscheduler: see commands/lib/Qwrunscheduler.h.
#include "Qwrunscheduler.h"

int main(int argc, char** argv) {
    return qwrunscheduler_main(argc, argv);
}
