#include "commands/lib/frame/CmFile.h"

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <string>

FILE* OpenCmFile(const char* log_directory, const char* mode) {
    if (!log_directory) return nullptr;
    std::string path = std::string(log_directory) + "/" + "Quern_CM";
    mode_t old = umask(022);
    FILE* f = fopen(path.c_str(), mode);
    umask(old);
    return f;
}

char* ReadCmRec(const char* log_directory) {
    FILE* f = OpenCmFile(log_directory, "rb");
    if (!f) return nullptr;
    char buffer[257];
    size_t n = fread(buffer, 1, 256, f);
    fclose(f);
    buffer[n] = '\0';
    char* out = static_cast<char*>(malloc(n + 1));
    if (out) memcpy(out, buffer, n + 1);
    return out;
}
