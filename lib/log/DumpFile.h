// Debug dump files: written only by the program's user, never through a link
// planted where the dump goes.
#pragma once

#include <cstdio>
#include <string>

// Opens path for writing, truncated, made with mode 0600 when it is new; a
// link at path, or anything but a regular file, is refused. Null (errno
// says why) when it cannot be opened.
FILE* open_dump_file(const std::string& path);
