// qwq: see commands/lib/queue/Queue.h.
#include "commands/lib/queue/Queue.h"

int main(int argc, char** argv) {
    return qwq_main(argc, argv);
}
