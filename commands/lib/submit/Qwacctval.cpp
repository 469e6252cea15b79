/*
 * Compares argv[3] exactly, case included, with each argument from argv[4] on, exiting 0 at the
 * first match and -1 when there is none.
 */
#include "commands/lib/submit/Qwacctval.h"

#include <cstring>

#include "commands/lib/frame/CommandFrame.h"

int qwacctval_main(int argc, char** argv) {
    frame_start("qwacctval", 0);
    for (int i = 1; i < argc; ++i) {
        if (strncmp(argv[i], "-v", 2) == 0) {
            print_version_line(MyName);
            command_exit(0);
        }
    }
    if (argc > 4) {
        for (int i = 4; i < argc; ++i)
            if (strcmp(argv[3], argv[i]) == 0) command_exit(0);
    }
    command_exit(-1);
}
