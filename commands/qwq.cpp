// qwq: see commands/lib/Queue.h.
#include "Queue.h"

int main(int argc, char** argv) {
    return qwq_main(argc, argv);
}
