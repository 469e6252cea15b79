// qwmodify: see commands/lib/Qwmodify.h.
#include "Qwmodify.h"

int main(int argc, char** argv) {
    return qwmodify_main(argc, argv);
}
