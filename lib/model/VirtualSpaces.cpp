#include "model/VirtualSpaces.h"

#include <algorithm>

VirtualSpaces::VirtualSpaces() : order_{0}, instants_{0}, current_(0), last_(0) {}

int VirtualSpaces::slot(int space) const {
    if (space < 0 || space >= count()) return space;
    return order_[static_cast<size_t>(space)];
}

int64_t VirtualSpaces::instant(int space) const {
    if (space < 0 || space >= count()) return 0;
    return instants_[static_cast<size_t>(space)];
}

int VirtualSpaces::slotCount() const {
    return *std::max_element(order_.begin(), order_.end()) + 1;
}

void VirtualSpaces::setRange(int current, int last) {
    int top = count() - 1;
    current = std::clamp(current, 0, top);
    last = std::clamp(last, 0, top);
    current_ = current;
    last_ = std::max(current, last);
}

int VirtualSpaces::insertSpace(int at, int64_t instant) {
    if (at <= 0 || at > count()) return -1;
    int free = 0;
    while (std::find(order_.begin(), order_.end(), free) != order_.end()) ++free;
    order_.insert(order_.begin() + at, free);
    instants_.insert(instants_.begin() + at, instant);
    if (current_ >= at) ++current_;
    if (last_ >= at) ++last_;
    return free;
}

int VirtualSpaces::removeSpace(int space) {
    if (space <= 0 || space >= count()) return -1;
    order_.erase(order_.begin() + space);
    instants_.erase(instants_.begin() + space);
    if (current_ >= space) --current_;
    if (last_ >= space) --last_;
    return 0;
}

int VirtualSpaces::setInstant(int space, int64_t instant) {
    if (space < 0 || space >= count()) return -1;
    instants_[static_cast<size_t>(space)] = instant;
    return 0;
}

void VirtualSpaces::reset(int64_t now) {
    order_.assign(1, 0);
    instants_.assign(1, now);
    current_ = 0;
    last_ = 0;
}

VirtualSpaces& virtual_spaces() {
    static VirtualSpaces* set = new VirtualSpaces;  // read by amounts until the end
    return *set;
}
