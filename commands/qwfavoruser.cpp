// qwfavoruser: see commands/lib/jobcontrol/Qwfavoruser.h.
#include "commands/lib/jobcontrol/Qwfavoruser.h"

// No option is read here; qwfavoruser_main's result is the exit status.
int main(int argc, char** argv) {
    return qwfavoruser_main(argc, argv);
}
