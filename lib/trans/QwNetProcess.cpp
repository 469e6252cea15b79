/*
 * Keeps the process kind and, at initialize, names the program after argv[0] without its
 * directories and empties the command table.
 */
#include "trans/QwNetProcess.h"

#include <cstring>

#include "log/Log.h"

QwNetProcess::QwNetProcess(int kind) : kind_(kind) {}

QwNetProcess::~QwNetProcess() = default;

int QwNetProcess::initialize(int argc, char** argv) {
    if (argc > 0 && argv && argv[0]) {
        const char* base = strrchr(argv[0], '/');
        qw_set_program_name(base ? base + 1 : argv[0]);
    }
    commandTable_.clear();
    return 0;
}
