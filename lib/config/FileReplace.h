// Replacing a file whole: the new text goes to a temporary file in the same
// directory, which is synced and renamed over the old one, so that a reader
// sees the old file or the new one and never a part, and a link planted in
// the file's place is replaced, not followed.
#pragma once

#include <sys/types.h>

#include <string>

// Answers false with *why (the file as it was) when it cannot be replaced.
bool replace_file(const std::string& path, const std::string& text, mode_t mode,
                  std::string* why);
// The file's whole text; false when it cannot be read.
bool read_whole_file(const std::string& path, std::string& text);
