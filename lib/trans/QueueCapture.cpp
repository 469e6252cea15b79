/*
 * Stores captured attempts and picks the reply to each one, from the script if one is set and
 * otherwise an acknowledgement of 1. One mutex guards the script and the records, and each new
 * record wakes the threads blocked in waitFor.
 */
#include "trans/QueueCapture.h"

#include <chrono>

#include "trans/MachineQueue.h"

QueueCapture::QueueCapture() = default;

void QueueCapture::setScript(Script script) {
    std::lock_guard<std::mutex> g(m_);
    script_ = std::move(script);
}

std::string QueueCapture::ack(int value) {
    // Unsigned, so the shifts below are well defined for negative values; the value goes out high
    // byte first, 1 as 0, 0, 0, 1.
    uint32_t v = static_cast<uint32_t>(value);
    std::string out = {'\x80', '\0', '\0', '\x04'};
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<char>((v >> shift) & 0xFF));
    return out;
}

std::vector<CapturedTransaction> QueueCapture::records() const {
    std::lock_guard<std::mutex> g(m_);
    return records_;
}

size_t QueueCapture::size() const {
    std::lock_guard<std::mutex> g(m_);
    return records_.size();
}

void QueueCapture::clear() {
    std::lock_guard<std::mutex> g(m_);
    records_.clear();
}

bool QueueCapture::waitFor(size_t count, int64_t timeoutMillis) const {
    std::unique_lock<std::mutex> lk(m_);
    return cv_.wait_for(lk, std::chrono::milliseconds(timeoutMillis),
                        [&] { return records_.size() >= count; });
}

QueueCapture::Reply QueueCapture::replyFor(const CapturedTransaction& attempt) const {
    // The script runs on a copy with the mutex released, so it may itself call size() or records()
    // without deadlock.
    Script script;
    {
        std::lock_guard<std::mutex> g(m_);
        script = script_;
    }
    if (script) return script(attempt);
    Reply r;
    r.bytes = ack(1);
    return r;
}

void QueueCapture::record(CapturedTransaction attempt) {
    {
        std::lock_guard<std::mutex> g(m_);
        records_.push_back(std::move(attempt));
    }
    cv_.notify_all();
}
