/*
 * Decides whether the process has more rights than its caller and, if so, swaps its whole
 * environment for a short fixed list; it also checks the form of machine names.
 */
#include "config/SecureEnvironment.h"

#include <stdlib.h>
#include <sys/auxv.h>
#include <unistd.h>

namespace secure_environment {

bool privileged() {
    // AT_SECURE also covers file capabilities, which the comparison of real and effective ids
    // below cannot see.
    if (::getauxval(AT_SECURE) != 0) return true;
    return ::getuid() != ::geteuid() || ::getgid() != ::getegid();
}

std::vector<std::string> fixed() {
    return {
        "PATH=/usr/sbin:/usr/bin:/sbin:/bin",
        // unixODBC reads the system files of ODBCSYSINI and, as the user's
        // own, the file ODBCINI names (else the real user's ~/.odbc.ini).
        "ODBCSYSINI=/etc",
        "ODBCINI=/etc/odbc.ini",
        "HOME=/",
    };
}

void reset() {
    ::clearenv();
    for (const std::string& e : fixed()) {
        // Splits at the first '=', so each entry of fixed() must have one: "HOME=/" gives eq 4,
        // name "HOME", value "/".
        size_t eq = e.find('=');
        ::setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
    }
}

bool resetIfPrivileged() {
    if (!privileged()) return false;
    reset();
    return true;
}

bool validMachineName(const std::string& name) {
    if (name.empty() || name.size() > 255 || name[0] == '-' || name[0] == '.') return false;
    // A '/' fails here, so an accepted name cannot reach into another directory when used in a
    // path.
    for (unsigned char c : name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '.' || c == '-' || c == '_';
        if (!ok) return false;
    }
    return true;
}

}  // namespace secure_environment
