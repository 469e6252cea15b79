// qwclass: see commands/lib/Class.h.
#include "Class.h"

int main(int argc, char** argv) {
    return qwclass_main(argc, argv);
}
