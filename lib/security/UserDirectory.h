// The users of this machine by user id: name and groups, from the password
// and group databases. Entries are kept for a minute, so that a busy
// listener does not read the databases for every conversation.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace user_directory {

struct User {
    std::string name;
    gid_t gid = static_cast<gid_t>(-1);
    std::vector<gid_t> groups;  // every group of the user, the primary one first
};

// False when this machine knows no user of that id.
bool lookup(uid_t uid, User& out);
// The id of a user name; false when there is none.
bool uidOf(const std::string& name, uid_t& out);
// Forgets what was kept (after the databases changed).
void clear();

}  // namespace user_directory
