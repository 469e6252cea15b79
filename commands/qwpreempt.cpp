// qwpreempt: see commands/lib/Qwpreempt.h.
#include "Qwpreempt.h"

int main(int argc, char** argv) {
    return qwpreempt_main(argc, argv);
}
