/*
 * Keeps the process's one hook behind a mutex and supplies the behaviour of a hook that defines
 * only seal and verify. With these defaults sealsRequests says no, so headers are sealed without
 * their request; request and answer checks accept, no proof precedes an answer, and datagrams are
 * refused.
 */
#include "trans/ConversationSecurity.h"

#include <mutex>

namespace {
std::mutex g_mutex;
std::shared_ptr<ConversationSecurity> g_installed;
}  // namespace

void ConversationSecurity::install(std::shared_ptr<ConversationSecurity> security) {
    std::lock_guard<std::mutex> g(g_mutex);
    // The replaced hook may be destroyed here with g_mutex held, so its destructor must not call
    // install or installed.
    g_installed = std::move(security);
}

std::shared_ptr<ConversationSecurity> ConversationSecurity::installed() {
    std::lock_guard<std::mutex> g(g_mutex);
    // The caller gets its own reference, which keeps the hook alive across a later install.
    return g_installed;
}

bool ConversationSecurity::verifyDatagram(const ConversationHeader&, NetRecordStream&,
                                          const std::string&, const std::string&,
                                          const std::string&, std::string* why) {
    if (why) *why = "datagrams cannot be authenticated here";
    return false;
}

bool ConversationSecurity::sealsRequests(int) {
    return false;
}

bool ConversationSecurity::sealRequest(ConversationHeader& header, int fd, const std::string&,
                                       std::string* why) {
    return seal(header, fd, why);
}

bool ConversationSecurity::verifyRequest(const ConversationHeader&, NetRecordStream&,
                                         const std::string&, std::string*) {
    return true;
}

bool ConversationSecurity::proveAnswer(const ConversationHeader&, int, std::string& record,
                                       std::string*) {
    // Cleared so that nothing the caller left in record is sent as a proof.
    record.clear();
    return true;
}

bool ConversationSecurity::checkAnswer(const ConversationHeader&, int, const std::string&,
                                       std::string*) {
    return true;
}
