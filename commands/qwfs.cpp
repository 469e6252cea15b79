// qwfs: see commands/lib/Qwfs.h.
#include "Qwfs.h"

int main(int argc, char** argv) {
    return qwfs_main(argc, argv);
}
