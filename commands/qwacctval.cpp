// qwacctval: see commands/lib/submit/Qwacctval.h.
#include "commands/lib/submit/Qwacctval.h"

int main(int argc, char** argv) {
    return qwacctval_main(argc, argv);
}
