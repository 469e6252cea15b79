// qwfavorjob: see commands/lib/Qwfavorjob.h.
#include "Qwfavorjob.h"

int main(int argc, char** argv) {
    return qwfavorjob_main(argc, argv);
}
