/*
 * Builds a Credential from the real user and group ids of the calling process and looks up their
 * names.
 */
#include "model/Credential.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <vector>

Credential* Credential::ofProcess() {
    auto* c = new Credential;
    c->uid = getuid();
    c->gid = getgid();
    std::vector<char> buf(16384);
    passwd pw{};
    passwd* pwp = nullptr;
    // A return of 0 with a null result means no entry was found, so both are checked.
    if (getpwuid_r(c->uid, &pw, buf.data(), buf.size(), &pwp) == 0 && pwp) c->uname = pwp->pw_name;
    group gr{};
    group* grp = nullptr;
    if (getgrgid_r(c->gid, &gr, buf.data(), buf.size(), &grp) == 0 && grp) c->gname = grp->gr_name;
    return c;
}
