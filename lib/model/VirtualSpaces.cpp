/*
 * Maintains the order map, the slot times and the current range of the virtual timeline. An
 * insertion lengthens the map if needed, then carries the slot just past the old end down to its
 * place by neighbour swaps; a removal carries a slot the other way and parks it past the count.
 * reset opens a cycle, and endCycle turns the leftover slots into the spares that growOrderMap
 * uses first.
 */
#include "model/VirtualSpaces.h"

#include <algorithm>

VirtualSpaces::VirtualSpaces()
    : times_(2, 5), order_(2, 5), spare_(0, 5), current_(0), range_end_(0), count_(1) {
    order_[0] = 0;
    times_[0] = 0;
}

int VirtualSpaces::slot(int space) const {
    if (space < 0 || space >= count_) return space;
    return order_[space];
}

int64_t VirtualSpaces::instant(int space) const {
    if (space < 0 || space >= count_) return 0;
    int s = order_[space];
    return s < times_.size() ? times_[s] : 0;
}

int64_t& VirtualSpaces::timeOfSlot(int slot) {
    // A slot past the array gets its time in place; times of unused slots
    // are never read before they are set.
    return times_[slot];
}

int VirtualSpaces::slotCount() const {
    int top = 0;
    // Swaps can leave the highest slot at any position, so all are scanned: an order of {0, 3, 1}
    // answers 4 although it has three spaces.
    for (int i = 0; i < count_; ++i) top = std::max(top, order_[i]);
    return top + 1;
}

int VirtualSpaces::computeLastInterferingVirtualSpace(int64_t end) const {
    // With times 0, 100 and 200, an end of 150 stops at position 2 and answers 1, while an end of
    // exactly 100 answers 0.
    for (int i = 0; i < count_; ++i)
        if (instant(i) >= end) return i > 0 ? i - 1 : 0;
    return count_ - 1;
}

void VirtualSpaces::setRange(int current, int last) {
    int top = count_ - 1;
    current = std::clamp(current, 0, top);
    last = std::clamp(last, 0, top);
    current_ = current;
    range_end_ = std::max(current, last);
}

void VirtualSpaces::setCurrentAndRangeEnd(int current, int rangeEnd) {
    current_ = current;
    range_end_ = rangeEnd;
}

int VirtualSpaces::swapPositions(int a, int b) {
    if (a < 0 || b < 0 || a >= order_.size() || b >= order_.size()) return -1;
    std::swap(order_[a], order_[b]);
    return 0;
}

void VirtualSpaces::growOrderMap(int n) {
    while (order_.size() < n) {
        int s;
        if (spare_.size() > 0) {
            s = spare_[spare_.size() - 1];
            spare_.remove(spare_.size() - 1);
        } else {
            s = order_.size();
        }
        order_.insert(s);
    }
}

void VirtualSpaces::setCount(int n) {
    count_ = std::clamp(n, 1, std::max(1, order_.size()));
}

int VirtualSpaces::setInstant(int space, int64_t instant) {
    if (space < 0 || space >= count_) return -1;
    timeOfSlot(order_[space]) = instant;
    return 0;
}

int VirtualSpaces::insertSpace(int at, int64_t instant) {
    if (at <= 0 || at > count_) return -1;
    const int n = count_;
    growOrderMap(n + 1);
    count_ = n + 1;
    // Inserting at 1 into three spaces with the map {0, 1, 2, 3} swaps positions 2 and 3, then 1
    // and 2, which leaves {0, 3, 1, 2}: the others keep their order.
    for (int p = n; p > at; --p) swapPositions(p - 1, p);
    timeOfSlot(order_[at]) = instant;
    if (current_ >= at) ++current_;
    if (range_end_ >= at) ++range_end_;
    return order_[at];
}

int VirtualSpaces::removeSpace(int space) {
    if (space <= 0 || space >= count_) return -1;
    for (int p = space; p + 1 < count_; ++p) swapPositions(p, p + 1);
    --count_;
    // space is at least 1 here, so neither index can fall below 0.
    if (current_ >= space) --current_;
    if (range_end_ >= space) --range_end_;
    return 0;
}

void VirtualSpaces::reset(int64_t now) {
    order_.clear();
    spare_.clear();
    order_[0] = 0;
    order_[1] = 1;
    timeOfSlot(0) = now;
    timeOfSlot(1) = END_OF_TIME;
    count_ = 1;
    current_ = 0;
    range_end_ = 0;
    ++epoch_;
}

void VirtualSpaces::endCycle() {
    for (int i = order_.size() - 1; i >= 1; --i) spare_.insert(order_[i]);
    order_.resize(1);
    count_ = 1;
    current_ = 0;
    range_end_ = 0;
}

VirtualSpaces& virtual_spaces() {
    static VirtualSpaces* set = new VirtualSpaces;  // read by amounts until the end
    return *set;
}
