// qwfs: see commands/lib/control/Qwfs.h.
#include "commands/lib/control/Qwfs.h"

int main(int argc, char** argv) {
    return qwfs_main(argc, argv);
}
