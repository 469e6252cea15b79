// Access and identity checks of the core library: whether a path grants an
// access to the caller or to every user, and a user's ids from the password
// database.
#pragma once

#include <sys/types.h>

#include <string>

// Who qw_accessx checks for.
constexpr int QW_ACCESS_CALLER = 0;
constexpr int QW_ACCESS_EVERYONE = 32;

// mode is F_OK (0) or an or of R_OK (4), W_OK (2), X_OK (1). For the caller
// the system's access() decides; for every user the path must exist and
// grant the mode to others (the "other" permission bits; existence alone
// for F_OK). Answers 0 when granted, -1 with errno set (EACCES when the bits
// do not grant it).
int qw_accessx(const char* path, int mode, int who);

// The user's ids; 0, or -1 when the password database has no such user.
int qw_getUserID(const char* name, uid_t* uid, gid_t* gid);

// The user's home directory; false when the password database has no such user.
bool qw_getUserHome(const char* name, std::string* home);
