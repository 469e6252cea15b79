/*
 * Counts the places ordinary speakers hold, by key in held_ and in total in ordinary_, both under
 * one mutex. A caller tests privileged, makes a key with keyOf, and pairs each successful take
 * with one give of the same key. The limits come with every take, so changed figures apply to the
 * next one and places already held stay.
 */
#include "trans/ConversationShares.h"

#include <algorithm>

#include "stream/ConnectionIdentity.h"

// A bound of 128 with a reserve of 32 keeps 32; a bound of 16 keeps only 15, and a bound of 1 or
// less keeps none.
int ConversationShares::Limits::keptEffective() const {
    return std::clamp(reserve, 0, std::max(bound - 1, 0));
}

// The inner max keeps the upper end at 1 or more, as clamp needs its low end not above its high
// end. With bound 16 and reserve 32, one place is open and a share of 16 becomes 1.
int ConversationShares::Limits::shareEffective() const {
    return std::clamp(share, 1, std::max(bound - keptEffective(), 1));
}

bool ConversationShares::privileged(const ConnectionIdentity& id) {
    return id.verified() && (id.daemon || id.administrator);
}

std::string ConversationShares::keyOf(const ConnectionIdentity& id, const std::string& peer) {
    if (id.verified()) return "uid " + std::to_string(id.uid);
    // Nothing verified: the address, whichever port it came from.
    std::string address = peer;
    if (!address.empty() && address.front() == '[') {
        address = address.substr(0, address.find(']') + 1);
    } else if (std::count(address.begin(), address.end(), ':') == 1) {
        address = address.substr(0, address.find(':'));
    }
    return "address " + address;
}

bool ConversationShares::take(const std::string& key, const std::string& who,
                              const std::string& listener, const Limits& limits,
                              std::string* why) {
    const int open = std::max(limits.bound - limits.keptEffective(), 1);
    const int share = limits.shareEffective();
    std::lock_guard<std::mutex> g(m_);
    // The lookup makes an entry of 0 for a new key; a refusal erases it again, so the map holds
    // only speakers with places.
    int& mine = held_[key];
    if (mine >= share) {
        if (why)
            *why = who + " holds " + std::to_string(mine) + " conversations of the " + listener +
                   " already, as many as one speaker may";
        if (mine == 0) held_.erase(key);
        return false;
    }
    if (ordinary_ >= open) {
        if (why)
            *why = "users hold " + std::to_string(ordinary_) + " conversations of the " +
                   listener + ", all of its " + std::to_string(limits.bound) +
                   " that are not kept for the daemons and administrators";
        if (mine == 0) held_.erase(key);
        return false;
    }
    ++mine;
    ++ordinary_;
    return true;
}

void ConversationShares::give(const std::string& key) {
    std::lock_guard<std::mutex> g(m_);
    auto it = held_.find(key);
    // A key without places changes nothing, which keeps ordinary_ equal to the sum of held_.
    if (it == held_.end()) return;
    --ordinary_;
    if (--it->second <= 0) held_.erase(it);
}

int ConversationShares::held(const std::string& key) const {
    std::lock_guard<std::mutex> g(m_);
    auto it = held_.find(key);
    return it == held_.end() ? 0 : it->second;
}

int ConversationShares::ordinary() const {
    std::lock_guard<std::mutex> g(m_);
    return ordinary_;
}
