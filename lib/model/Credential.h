// The identity of a job's user as the submitting process found it: user
// and group names and numbers. It stays with the job in the submitting
// program; it does not travel (a daemon takes the user from the
// connection's proven identity).
#pragma once

#include <sys/types.h>

#include "base/String.h"

class Credential {
  public:
    // The identity of the calling process (names empty when the user or
    // group database does not know the numbers).
    static Credential* ofProcess();

    string uname;
    uid_t uid = 0;
    string gname;
    gid_t gid = 0;
    // Tokens of other security services; none on this platform.
    void* afsToken = nullptr;
    void* dceEnv = nullptr;
};
