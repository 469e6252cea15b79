/*
 * Delivers a time-out notice over a new connection and counts it once the peer has closed. The
 * sending_ mutex is held for all of failed(), so notices go one by one. m_ guards the fields and
 * is released during the network work, so the other methods do not wait for a slow master.
 */
#include "peers/CentralManagerTimeout.h"

#include <chrono>

#include "peers/PeerConversation.h"
#include "peers/RawRecord.h"

namespace qwpeers {

namespace {

constexpr int64_t kQuietMs = 1000;
constexpr int kConnectMs = 2000;

int64_t steadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

void CentralManagerTimeout::setMaster(const std::string& host, int port, const std::string& sender,
                                      const std::string& source) {
    std::lock_guard<std::mutex> g(m_);
    host_ = host;
    port_ = port;
    sender_ = sender;
    source_ = source;
}

bool CentralManagerTimeout::configured() const {
    std::lock_guard<std::mutex> g(m_);
    return port_ > 0 && !sender_.empty();
}

bool CentralManagerTimeout::failed(const std::string& name) {
    if (name.empty()) return false;
    std::lock_guard<std::mutex> one(sending_);
    std::string host, sender, source;
    int port;
    {
        std::lock_guard<std::mutex> g(m_);
        if (port_ <= 0 || sender_.empty()) return false;
        const int64_t now = steadyMs();
        if (name == lastName_ && now - lastMs_ < kQuietMs) return false;
        // Name and time are noted before the attempt, so a notice that could not be delivered also
        // holds back the same name for 1000 ms. A different name goes out at once.
        lastName_ = name;
        lastMs_ = now;
        host = host_;
        port = port_;
        sender = sender_;
        source = source_;
    }
    auto c = source.empty() ? PeerConversation::connectTcp(host, port, kConnectMs)
                            : PeerConversation::connectTcpFrom(source, host, port, kConnectMs);
    if (!c || !c->sendHeader(AllCommands::CMtimeout, sender) || !c->sendRecord(xdrString(name)))
        return false;
    // The master answers nothing: it closes once it has read the name.
    c->shutdownWrite();
    if (c->waitEnd(kConnectMs) != PeerConversation::End::Closed) return false;
    // Only a notice the peer ended by closing reaches this count; a refused connection or a
    // timed-out wait has returned false.
    std::lock_guard<std::mutex> g(m_);
    ++sent_;
    return true;
}

int CentralManagerTimeout::sent() const {
    std::lock_guard<std::mutex> g(m_);
    return sent_;
}

}  // namespace qwpeers
