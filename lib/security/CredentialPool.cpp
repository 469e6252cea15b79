/*
 * Keeps a stock of MUNGE credentials for payloads asked for repeatedly, so that a caller can often
 * skip the round trip to the service. take() records the demand and hands out stock, while the
 * maker threads find that demand through nextToMake() and refill. The map, the counters and the
 * stop flag are shared under one mutex, released around each encode so that a slow service does
 * not block other callers.
 */
#include "security/CredentialPool.h"

#include <algorithm>
#include <utility>

CredentialPool::CredentialPool(MungeService munge) : CredentialPool(std::move(munge), Limits{}) {}

CredentialPool::CredentialPool(MungeService munge, Limits limits)
    : munge_(std::move(munge)), limits_(limits) {
    for (int i = 0; i < limits_.makers; ++i) makers_.emplace_back([this] { makerLoop(); });
}

CredentialPool::~CredentialPool() {
    {
        // Set under the mutex, so that a maker between testing stopping_ and starting its wait
        // cannot miss the wake-up. A maker inside encode finishes that call before join() returns.
        std::lock_guard<std::mutex> g(m_);
        stopping_ = true;
    }
    cv_.notify_all();
    for (std::thread& t : makers_) t.join();
}

bool CredentialPool::take(const std::string& payload, std::string& credential,
                          std::string* why) {
    {
        std::lock_guard<std::mutex> g(m_);
        const auto now = SteadyClock::now();
        auto it = payloads_.find(payload);
        if (it == payloads_.end() && static_cast<int>(payloads_.size()) >= limits_.payloads)
            dropStale(now);
        // When the map is full even after dropping stale entries, a new payload is not recorded:
        // it is served on demand and gets no stock.
        if (it != payloads_.end() || static_cast<int>(payloads_.size()) < limits_.payloads) {
            Payload& p = it != payloads_.end() ? it->second : payloads_[payload];
            p.wanted = now;
            ++p.uses;
            // Credentials are appended as they are finished, so the front is the oldest and the
            // loop can stop at the first fresh one.
            while (!p.ready.empty() && now - p.ready.front().made > limits_.freshFor)
                p.ready.pop_front();
            if (!p.ready.empty()) {
                credential = std::move(p.ready.front().credential);
                p.ready.pop_front();
                ++handedReady_;
                cv_.notify_one();
                return true;
            }
            cv_.notify_one();
        }
        ++madeOnDemand_;
    }
    return munge_.encode(payload, credential, why);
}

size_t CredentialPool::ready(const std::string& payload) const {
    std::lock_guard<std::mutex> g(m_);
    auto it = payloads_.find(payload);
    return it == payloads_.end() ? 0 : it->second.ready.size();
}

uint64_t CredentialPool::handedReady() const {
    std::lock_guard<std::mutex> g(m_);
    return handedReady_;
}

uint64_t CredentialPool::madeOnDemand() const {
    std::lock_guard<std::mutex> g(m_);
    return madeOnDemand_;
}

void CredentialPool::dropStale(SteadyClock::time_point now) {
    for (auto it = payloads_.begin(); it != payloads_.end();) {
        // An entry being made for must stay, because its maker works unlocked and comes back to
        // lower the count and store the credential.
        if (now - it->second.wanted > limits_.keepWanted && it->second.making == 0)
            it = payloads_.erase(it);
        else
            ++it;
    }
}

const std::string* CredentialPool::nextToMake(SteadyClock::time_point now) {
    dropStale(now);
    const std::string* best = nullptr;
    size_t fewest = 0;
    for (auto& [payload, p] : payloads_) {
        const size_t have = p.ready.size() + static_cast<size_t>(p.making);
        // One take gives a target of 0, four takes give 3, and a hundred are capped at 64 by the
        // default limit. Credentials in the making count as stock, so several makers do not
        // overshoot together.
        const int64_t target = std::min<int64_t>(limits_.readyPerPayload, p.uses - 1);
        if (static_cast<int64_t>(have) >= target) continue;
        if (!best || have < fewest) {
            best = &payload;
            fewest = have;
        }
    }
    return best;
}

void CredentialPool::makerLoop() {
    std::unique_lock<std::mutex> lk(m_);
    while (!stopping_) {
        const std::string* next = nextToMake(SteadyClock::now());
        if (!next) {
            // Wake at the latest when wanted payloads may have gone stale.
            cv_.wait_for(lk, limits_.keepWanted);
            continue;
        }
        // Copied, since the pointer leads into the map, which may change once the mutex is
        // released.
        const std::string payload = *next;
        ++payloads_[payload].making;
        lk.unlock();
        std::string credential;
        const bool made = munge_.encode(payload, credential, nullptr);
        lk.lock();
        auto it = payloads_.find(payload);
        if (it == payloads_.end()) continue;
        --it->second.making;
        if (made) {
            it->second.ready.push_back({std::move(credential), SteadyClock::now()});
        } else {
            // The service is away: try again in a moment, never in a loop.
            cv_.wait_for(lk, std::chrono::milliseconds(100));
        }
    }
}
