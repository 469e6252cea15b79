// qwacctval: see commands/lib/Qwacctval.h.
#include "Qwacctval.h"

int main(int argc, char** argv) {
    return qwacctval_main(argc, argv);
}
