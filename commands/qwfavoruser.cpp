// qwfavoruser: see commands/lib/Qwfavoruser.h.
#include "Qwfavoruser.h"

int main(int argc, char** argv) {
    return qwfavoruser_main(argc, argv);
}
