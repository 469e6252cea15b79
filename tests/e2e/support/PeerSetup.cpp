/*
 * Builds the simulated peers' reset answers and edits administration text with regular
 * expressions, handing back a new string each time.
 */
#include "e2e/support/PeerSetup.h"

#include <regex>

#include "peers/RawRecord.h"

namespace e2e {

// Only send-all-jobs gets a raw frame; other commands get the Answer as it is constructed.
qwpeers::SimMaster::Script answerReset() {
    return [](const qwpeers::ReceivedConversation& c) {
        qwpeers::SimMaster::Answer a;
        if (c.number() == AllCommands::SendAllJobs)
            a.raw = qwpeers::frame(qwpeers::xdrInt(29) + qwpeers::xdrInt(-1));
        return a;
    };
}

std::string withPeerPorts(const std::string& admin, int scheddPort, int startdPort,
                          bool scheddAddress) {
    std::string text = admin;
    // Zero still replaces; only a negative port skips, and then the address is not added either.
    // The address line follows each schedd_port found.
    if (scheddPort >= 0)
        text = std::regex_replace(text, std::regex(R"(schedd_port\s*=\s*[0-9]+)"),
                                  "schedd_port = " + std::to_string(scheddPort) +
                                      (scheddAddress ? "\n    address = 127.0.0.1" : ""));
    if (startdPort >= 0)
        text = std::regex_replace(text, std::regex(R"(startd_port\s*=\s*[0-9]+)"),
                                  "startd_port = " + std::to_string(startdPort));
    return text;
}

std::string withUnreachableCluster(const std::string& admin, int scheddPort, int startdPort) {
    // The leading newline keeps c1 off the last line of a text that ends without one.
    return withPeerPorts(admin, scheddPort, startdPort, true) +
           "\nc1: type = cluster\n    local = true\n"
           "c2: type = cluster\n    cm_hosts = 127.0.0.1\n    cm_port = 1\n"
           "    inbound_hosts = 127.0.0.1\n    outbound_hosts = 127.0.0.1\n";
}

}  // namespace e2e
