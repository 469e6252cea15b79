// qwclass: see commands/lib/status/Class.h.
#include "commands/lib/status/Class.h"

int main(int argc, char** argv) {
    return qwclass_main(argc, argv);
}
