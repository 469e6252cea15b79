/*
 * Limits how many refusal lines reach the sink within a time window. Each line is charged to its
 * sender's share, a network or single address, and lines over the limits are only counted. When
 * the window has passed, the next note() or roll() writes summaries of those counts and starts
 * afresh. The sink is called with the mutex held, so it must not call back into the same object.
 */
#include "trans/RefusalLog.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "log/Log.h"
#include "thread/Clock.h"

namespace {

const char kOthers[] = "";

}  // namespace

RefusalLog::RefusalLog()
    : RefusalLog(Limits{}, [](const std::string& line) { dprintfx(dbg::ALWAYS, "%s", line.c_str()); }) {}

RefusalLog::RefusalLog(Limits limits, Sink sink) : limits_(limits), sink_(std::move(sink)) {}

// Strips the port: "host:80" gives "host", and a bracketed address loses its brackets too. Text
// with several colons and no brackets is taken as a bare IPv6 address and kept whole.
std::string RefusalLog::senderOf(const std::string& peer) {
    if (!peer.empty() && peer[0] == '[') {
        const size_t close = peer.find(']');
        return close == std::string::npos ? peer : peer.substr(1, close - 1);
    }
    const size_t colon = peer.rfind(':');
    if (colon == std::string::npos || peer.find(':') != colon) return peer;
    return peer.substr(0, colon);
}

// Senders that can easily change address are counted together: all of IPv4 loopback is one share,
// and so is each IPv6 /64. An IPv4-mapped address counts as its IPv4 form, and text that is no
// address stands for itself.
std::string RefusalLog::shareOf(const std::string& sender) {
    in_addr v4{};
    if (inet_pton(AF_INET, sender.c_str(), &v4) == 1)
        return (ntohl(v4.s_addr) >> 24) == 127 ? "127.0.0.0/8" : sender;
    in6_addr v6{};
    if (inet_pton(AF_INET6, sender.c_str(), &v6) != 1) return sender;
    if (IN6_IS_ADDR_V4MAPPED(&v6)) {
        memcpy(&v4.s_addr, v6.s6_addr + 12, 4);
        return (ntohl(v4.s_addr) >> 24) == 127 ? "127.0.0.0/8" : inet_ntoa(v4);
    }
    // Must come before the masking, which would clear the only bit set in the loopback address.
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return sender;
    memset(v6.s6_addr + 8, 0, 8);
    char text[INET6_ADDRSTRLEN] = {0};
    inet_ntop(AF_INET6, &v6, text, sizeof text);
    return std::string(text) + "/64";
}

void RefusalLog::note(const std::string& sender, const std::string& line) {
    std::lock_guard<std::mutex> g(m_);
    const int64_t now = Clock::nowMillis();
    rollLocked(now);
    // INT64_MAX means no window is open; the first refusal after a roll opens one.
    if (windowEnd_ == INT64_MAX) windowEnd_ = now + limits_.windowMillis;
    const std::string share = shareOf(sender);
    // Looked up before the bound is applied, so a share already counted keeps its own entry when
    // the map is full.
    auto it = shares_.find(share);
    if (it == shares_.end()) {
        // Past the bound of senders kept apart, the others share one count.
        it = shares_.try_emplace(shares_.size() < limits_.senders ? share : kOthers).first;
    }
    Share& s = it->second;
    if (s.logged < limits_.lines && (s.logged < limits_.firstLines || totalUsed_ < limits_.total)) {
        if (s.logged >= limits_.firstLines) ++totalUsed_;
        ++s.logged;
        sink_(line);
        return;
    }
    ++s.dropped;
    dropped_ = true;
}

void RefusalLog::roll() {
    std::lock_guard<std::mutex> g(m_);
    rollLocked(Clock::nowMillis());
}

int64_t RefusalLog::nextDue() {
    std::lock_guard<std::mutex> g(m_);
    // Only dropped lines make a summary due; a window without them can wait for the next note().
    return dropped_ ? windowEnd_ : Clock::FOREVER;
}

void RefusalLog::rollLocked(int64_t now) {
    if (now < windowEnd_) return;
    // A window without a count ends quietly; one with counts says the
    // largest by name and the rest in one line.
    std::vector<std::pair<long long, std::string>> counts;
    for (const auto& [share, s] : shares_)
        if (s.dropped > 0) counts.emplace_back(s.dropped, share);
    std::sort(counts.begin(), counts.end(),
              [](const auto& a, const auto& b) { return a.first > b.first; });
    const std::string seconds = std::to_string(limits_.windowMillis / 1000);
    long long restCount = 0;
    size_t restSenders = 0;
    for (size_t i = 0; i < counts.size(); ++i) {
        // With summaries 3 and counts 9, 7, 4, 2 and 1, three shares get a line each and the last
        // line reports 3 refusals from 2 senders.
        if (i < limits_.summaries) {
            sink_("NetProcess: " + std::to_string(counts[i].first) + " more refusals from " +
                  (counts[i].second.empty() ? std::string("other senders") : counts[i].second) +
                  " were not logged in the last " + seconds + " seconds.\n");
        } else {
            restCount += counts[i].first;
            ++restSenders;
        }
    }
    if (restSenders > 0)
        sink_("NetProcess: " + std::to_string(restCount) + " more refusals from " +
              std::to_string(restSenders) + " more senders were not logged in the last " +
              seconds + " seconds.\n");
    shares_.clear();
    windowEnd_ = INT64_MAX;
    totalUsed_ = 0;
    dropped_ = false;
}
