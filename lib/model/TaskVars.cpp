/*
 * Splits an executable's path at its last slash and looks up its size.
 */
#include "model/TaskVars.h"

#include <sys/stat.h>

void TaskVars::setExecutable(const string& exe, const string& arguments) {
    setExecutableName(exe);
    execArgs = arguments;
    struct stat st;
    execSize = !exe.empty() && stat(exe.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
}

void TaskVars::setExecutableName(const string& exe) {
    executable = exe;
    int slash = exe.rfind('/');
    execBase = slash >= 0 ? exe.substr(slash + 1) : exe;
    // "/usr/ls" gives "/usr", "/ls" gives "/", and "ls" gives an empty path.
    execPath = slash > 0 ? exe.substr(0, slash) : string(slash == 0 ? "/" : "");
}
