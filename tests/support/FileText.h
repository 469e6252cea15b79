// The whole text of a file, for tests that read what a program wrote.
#pragma once

#include <fstream>
#include <sstream>
#include <string>

namespace qwtest {

// Empty when the file cannot be read.
inline std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace qwtest
