#include "cm/records/JobKeys.h"

#include <algorithm>

JobKeys::JobKeys() : used_(KEYS) {}

JobKeys::~JobKeys() = default;

uint32_t JobKeys::createJobKey() {
    std::lock_guard<std::mutex> g(m_);
    // Keys are handed out round the pool, so a key just given back is not
    // reused at once while a peer may still speak of it.
    for (int n = 0; n < KEYS; ++n) {
        uint32_t key = (next_ + static_cast<uint32_t>(n)) % KEYS;
        if (!used_.test(static_cast<int>(key))) {
            used_.set(static_cast<int>(key));
            next_ = (key + 1) % KEYS;
            return key;
        }
    }
    return NO_KEY;
}

void JobKeys::recordJobKey(cmStep* step, uint32_t key) {
    if (key >= static_cast<uint32_t>(KEYS)) return;
    std::lock_guard<std::mutex> g(m_);
    if (used_.test(static_cast<int>(key)))
        duplicates_.push_back({step, key});
    else
        used_.set(static_cast<int>(key));
}

void JobKeys::returnJobKey(cmStep* step, uint32_t key) {
    if (key >= static_cast<uint32_t>(KEYS)) return;
    std::lock_guard<std::mutex> g(m_);
    auto mine = std::find_if(duplicates_.begin(), duplicates_.end(),
                             [&](const DuplicateKey& d) { return d.step == step && d.key == key; });
    if (mine != duplicates_.end()) {
        duplicates_.erase(mine);
        return;
    }
    // Another step's duplicate now holds the key alone.
    auto other = std::find_if(duplicates_.begin(), duplicates_.end(),
                              [&](const DuplicateKey& d) { return d.key == key; });
    if (other != duplicates_.end()) {
        duplicates_.erase(other);
        return;
    }
    used_.clear(static_cast<int>(key));
}

bool JobKeys::inUse(uint32_t key) const {
    std::lock_guard<std::mutex> g(m_);
    return key < static_cast<uint32_t>(KEYS) && used_.test(static_cast<int>(key));
}

int JobKeys::keysInUse() const {
    std::lock_guard<std::mutex> g(m_);
    return used_.count();
}

int JobKeys::duplicates() const {
    std::lock_guard<std::mutex> g(m_);
    return static_cast<int>(duplicates_.size());
}
