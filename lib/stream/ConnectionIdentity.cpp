/*
 * Puts a peer into one line of text for logs, calling it a user only when something about it was
 * verified.
 */
#include "stream/ConnectionIdentity.h"

std::string ConnectionIdentity::describe() const {
    if (!verified()) return "an unverified peer at " + (address.empty() ? "?" : address);
    std::string s = "user " + userName + " (uid " + std::to_string(uid) + ") from " + address;
    s += source == Source::LocalPeer ? ", by its socket" : ", by credential";
    if (!machine.empty()) s += ", for machine " + machine;
    return s;
}
