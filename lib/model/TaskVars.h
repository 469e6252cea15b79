// What the tasks of a task run: the step's executable and arguments as the
// job command file gave them, with the executable's directory, base name and
// size. The task carries the executable and its arguments to the daemons
// and back to the listings (docs/wire.md, Task); base and path follow from
// the executable there, the size stays the submitting program's.
#pragma once

#include <cstdint>

#include "base/String.h"

class TaskVars {
  public:
    // Sets the executable and arguments; base, path and size follow from
    // the executable (the size when the file can be looked at, else 0).
    void setExecutable(const string& executable, const string& arguments);
    // Sets the executable with its base and path as received from another
    // machine: the size stays as it is, the file is not looked at.
    void setExecutableName(const string& executable);

    string executable;
    string execArgs;
    string execBase;
    string execPath;
    // A task's own executable, for tasks that run another program than the step.
    string taskExecutable;
    string taskExecArgs;
    string taskExecBase;
    string taskExecPath;
    int64_t execSize = 0;
};
