/*
 * Keeps its counts as independent relaxed atomics, so a copy or sum taken while other threads
 * count is no single snapshot: it may pair a new OUTBOUND with an older FAILED_OUTBOUND.
 */
#include "trans/TransActionCounter.h"

TransActionCounter::TransActionCounter(const TransActionCounter& other) {
    *this = other;
}

TransActionCounter& TransActionCounter::operator=(const TransActionCounter& other) {
    if (this != &other)
        for (int k = 0; k < KINDS; ++k)
            data_[k].store(other.data_[k].load(std::memory_order_relaxed),
                           std::memory_order_relaxed);
    return *this;
}

void TransActionCounter::incrData(int kind) {
    if (kind >= 0 && kind < KINDS) data_[kind].fetch_add(1, std::memory_order_relaxed);
}

int TransActionCounter::getData(int kind) const {
    return kind >= 0 && kind < KINDS ? data_[kind].load(std::memory_order_relaxed) : 0;
}

void TransActionCounter::accumData(const TransActionCounter& other) {
    for (int k = 0; k < KINDS; ++k)
        data_[k].fetch_add(other.data_[k].load(std::memory_order_relaxed),
                           std::memory_order_relaxed);
}

// An increment that lands between a caller's getData and this store is wiped without having been
// read.
void TransActionCounter::clear() {
    for (auto& d : data_) d.store(0, std::memory_order_relaxed);
}
