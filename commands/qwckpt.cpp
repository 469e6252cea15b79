// qwckpt: see commands/lib/Qwckpt.h.
#include "Qwckpt.h"

int main(int argc, char** argv) {
    return qwckpt_main(argc, argv);
}
