#include "trans/RefusalLog.h"

#include <algorithm>
#include <utility>

#include "log/Log.h"
#include "thread/Clock.h"

namespace {

const char kOthers[] = "";

}  // namespace

RefusalLog::RefusalLog()
    : RefusalLog(Limits{}, [](const std::string& line) { dprintfx(dbg::ALWAYS, "%s", line.c_str()); }) {}

RefusalLog::RefusalLog(Limits limits, Sink sink) : limits_(limits), sink_(std::move(sink)) {}

std::string RefusalLog::senderOf(const std::string& peer) {
    if (!peer.empty() && peer[0] == '[') {
        const size_t close = peer.find(']');
        return close == std::string::npos ? peer : peer.substr(1, close - 1);
    }
    const size_t colon = peer.rfind(':');
    if (colon == std::string::npos || peer.find(':') != colon) return peer;
    return peer.substr(0, colon);
}

void RefusalLog::note(const std::string& sender, const std::string& line) {
    std::lock_guard<std::mutex> g(m_);
    const int64_t now = Clock::nowMillis();
    rollLocked(now);
    auto it = windows_.find(sender);
    if (it == windows_.end()) {
        // Past the bound of senders kept apart, the others share one window.
        const std::string& key = windows_.size() < limits_.senders ? sender : kOthers;
        it = windows_.try_emplace(key).first;
        if (it->second.start == 0) {
            it->second.start = now;
            firstEnd_ = std::min(firstEnd_, now + limits_.windowMillis);
        }
    }
    Window& w = it->second;
    if (w.logged < limits_.lines) {
        ++w.logged;
        sink_(line);
        return;
    }
    if (w.dropped++ == 0) nextDue_ = std::min(nextDue_, w.start + limits_.windowMillis);
}

void RefusalLog::roll() {
    std::lock_guard<std::mutex> g(m_);
    rollLocked(Clock::nowMillis());
}

int64_t RefusalLog::nextDue() {
    std::lock_guard<std::mutex> g(m_);
    return nextDue_ == INT64_MAX ? Clock::FOREVER : nextDue_;
}

void RefusalLog::rollLocked(int64_t now) {
    if (now < firstEnd_) return;
    // Windows without a count end quietly.
    firstEnd_ = INT64_MAX;
    for (auto it = windows_.begin(); it != windows_.end();) {
        Window& w = it->second;
        if (now - w.start < limits_.windowMillis) {
            firstEnd_ = std::min(firstEnd_, w.start + limits_.windowMillis);
            ++it;
            continue;
        }
        if (w.dropped > 0)
            sink_("NetProcess: " + std::to_string(w.dropped) + " more refusals from " +
                  (it->first.empty() ? std::string("other senders") : it->first) +
                  " were not logged in the last " + std::to_string(limits_.windowMillis / 1000) +
                  " seconds.\n");
        it = windows_.erase(it);
    }
    nextDue_ = INT64_MAX;
    for (const auto& [sender, w] : windows_)
        if (w.dropped > 0) nextDue_ = std::min(nextDue_, w.start + limits_.windowMillis);
}
