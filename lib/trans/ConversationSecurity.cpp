#include "trans/ConversationSecurity.h"

#include <mutex>

namespace {
std::mutex g_mutex;
std::shared_ptr<ConversationSecurity> g_installed;
}  // namespace

void ConversationSecurity::install(std::shared_ptr<ConversationSecurity> security) {
    std::lock_guard<std::mutex> g(g_mutex);
    g_installed = std::move(security);
}

std::shared_ptr<ConversationSecurity> ConversationSecurity::installed() {
    std::lock_guard<std::mutex> g(g_mutex);
    return g_installed;
}

bool ConversationSecurity::verifyDatagram(const ConversationHeader&, NetRecordStream&,
                                          const std::string&, const std::string&,
                                          std::string* why) {
    if (why) *why = "datagrams cannot be authenticated here";
    return false;
}
