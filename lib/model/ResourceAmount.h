// The ledger entry of one countable resource of one holder (a machine's
// starters, a class's running steps, a consumable resource): the real amount
// (what holds now), one virtual amount per virtual space (what will hold at
// each future instant of the virtual timeline, V0 being now) and a pending
// requirement (what the placement under consideration would take).
//
// The connotation says what the amount counts: AMOUNT_AVAILABLE what is still
// free, AMOUNT_USED what is in use. It decides in which direction a
// requirement moves the amount and how several spaces combine: the worst case
// of an available amount is its smallest value, of a used amount its largest.
//
// Which spaces an operation touches:
// - real changes: the real amount and every space from V0 to the last space
//   of the current range (a step that really starts or ends is charged from
//   now to the end of the span computed for it);
// - virtual changes: only the spaces current..last (the span of the step);
// - the requirement has no per-space values; only the four ...ByRequirements
//   operations move it, bounded, into spaces or the real amount.
// All ranges include both ends and are empty when the first is above the
// second. A space whose slot lies outside the per-space array reads as the
// value in slot 0; writing one extends the array with copies of slot 0.
//
// Arithmetic: ResourceAmount<int> saturates at the ends of int instead of
// overflowing (so an over-charged counter turns negative but never wraps);
// the unsigned 64-bit instances wrap, except that ResourceAmountUnsigned
// never takes its real amount below 0.
//
// Amounts have no lock: their holders' locks guard them.
#pragma once

#include <climits>
#include <cstdint>
#include <type_traits>

#include "base/String.h"
#include "model/VirtualSpaces.h"
#include "util/SimpleVector.h"

enum _amount_connotation : int32_t { AMOUNT_AVAILABLE = 0, AMOUNT_USED = 1 };

namespace resource_amount_detail {

inline int add(int a, int b) {
    int r;
    if (__builtin_add_overflow(a, b, &r)) return b > 0 ? INT_MAX : INT_MIN;
    return r;
}
inline int sub(int a, int b) {
    int r;
    if (__builtin_sub_overflow(a, b, &r)) return b < 0 ? INT_MAX : INT_MIN;
    return r;
}
inline unsigned long add(unsigned long a, unsigned long b) {
    return a + b;
}
inline unsigned long sub(unsigned long a, unsigned long b) {
    return a - b;
}

// The virtual test of one value: an available amount fails when v - a < b, a
// used one when v + a > b, both computed exactly: a difference or sum that
// would leave the value type fails rather than wrap into a pass.
inline bool fails(int v, int a, int b, int connotation) {
    int64_t x = static_cast<int64_t>(v);
    return connotation == AMOUNT_AVAILABLE ? x - a < b : x + a > b;
}
inline bool fails(unsigned long v, unsigned long a, unsigned long b, int connotation) {
    if (connotation == AMOUNT_AVAILABLE) return a > v || v - a < b;
    return v > b || a > b - v;
}

}  // namespace resource_amount_detail

template <class T>
class ResourceAmount {
    static_assert(std::is_same_v<T, int> || std::is_same_v<T, unsigned long>,
                  "amounts are kept as int or unsigned long");

  public:
    explicit ResourceAmount(_amount_connotation connotation = AMOUNT_USED)
        : virtual_space_set(&virtual_spaces()),
          real_amount(0),
          virtual_amounts(2, 3),
          amount_requirement(0),
          amount_connotation(connotation) {
        int n = virtual_space_set->count();
        for (int i = 0; i < n || i == 0; ++i) virtual_amounts[i] = 0;
    }
    ResourceAmount(const ResourceAmount& other)
        : virtual_space_set(other.virtual_space_set),
          real_amount(other.real_amount),
          virtual_amounts(other.virtual_amounts),
          amount_requirement(other.amount_requirement),
          amount_connotation(other.amount_connotation) {}
    virtual ~ResourceAmount() = default;

    // Copies the real amount, the per-space values, the requirement and the
    // connotation.
    virtual ResourceAmount& operator=(const ResourceAmount& other) {
        if (this == &other) return *this;
        virtual_space_set = other.virtual_space_set;
        real_amount = other.real_amount;
        virtual_amounts = other.virtual_amounts;
        amount_requirement = other.amount_requirement;
        amount_connotation = other.amount_connotation;
        return *this;
    }

    // "cVS:<current> Real:<real> Req:<requirement>", then " V<slot>:<value>"
    // for every space in order: an int amount with one space, real 4 and
    // requirement 1 reads "cVS:0 Real:4 Req:1 V0:4".
    virtual operator string() const {
        string out("cVS:");
        out += string(virtual_space_set->current());
        out += " Real:";
        out += string(real_amount);
        out += " Req:";
        out += string(amount_requirement);
        int n = virtual_space_set->count();
        for (int i = 0; i < n; ++i) {
            int slot = virtual_space_set->slot(i);
            out += " V";
            out += string(slot);
            out += ":";
            out += string(slotValue(slot));
        }
        return out;
    }

    virtual int testVirtual(const T& wanted, const T& limit) const {
        int failing = -1;
        return testVirtual(wanted, limit, failing);
    }
    // 1 when the amount can take wanted units over the spaces current..last
    // within limit (the floor that must remain for an available amount, the
    // capacity for a used one); else 0 with failing set to the first space
    // whose own value fails. failing is -1 after a pass.
    virtual int testVirtual(const T& wanted, const T& limit, int& failing) const {
        failing = -1;
        int cur = virtual_space_set->current();
        int last = virtual_space_set->last();
        T v = getVirtual(cur);
        if (resource_amount_detail::fails(v, wanted, limit, amount_connotation)) {
            failing = cur;
            return 0;
        }
        for (int i = cur + 1; i <= last; ++i) {
            v = boundByAmountConnotation(v, getVirtual(i));
            if (resource_amount_detail::fails(v, wanted, limit, amount_connotation)) {
                failing = i;
                return 0;
            }
        }
        return 1;
    }

    virtual T getReal() const { return real_amount; }
    // The value of the current space when the range is one space, else the
    // bound over current..last.
    virtual T getVirtual() const {
        int cur = virtual_space_set->current();
        int last = virtual_space_set->last();
        return cur == last ? getVirtual(cur) : getVirtual(cur, last);
    }
    virtual T getVirtual(const int& space) const { return slotValue(slotOf(space)); }
    // The bound over first..last: the first space's value combined with each
    // later one (the value of first when the range is empty).
    virtual T getVirtual(const int& first, const int& last) const {
        T v = getVirtual(first);
        for (int i = first + 1; i <= last; ++i) v = boundByAmountConnotation(v, getVirtual(i));
        return v;
    }

    // The requirement made fit for charging: for int the requirement when
    // positive, else 0; for the unsigned instance the requirement itself.
    virtual T getBoundedAmountRequirement() {
        if constexpr (std::is_same_v<T, int>) {
            return amount_requirement > 0 ? amount_requirement : 0;
        } else {
            return amount_requirement;
        }
    }
    virtual T getAmountRequirement() { return amount_requirement; }

    virtual void increaseReal(const T& amount) { increaseReal(amount, virtual_space_set->last()); }
    // real += amount and spaces 0..upTo += amount (none when upTo < 0).
    virtual void increaseReal(const T& amount, const int& upTo) {
        real_amount = resource_amount_detail::add(real_amount, amount);
        for (int i = 0; i <= upTo; ++i) addTo(i, amount);
    }
    virtual void decreaseReal(const T& amount) { decreaseReal(amount, virtual_space_set->last()); }
    virtual void decreaseReal(const T& amount, const int& upTo) {
        real_amount = resource_amount_detail::sub(real_amount, amount);
        for (int i = 0; i <= upTo; ++i) subFrom(i, amount);
    }
    virtual void setReal(const T& amount) { setReal(amount, virtual_space_set->last()); }
    virtual void setReal(const T& amount, const int& upTo) {
        real_amount = amount;
        for (int i = 0; i <= upTo; ++i) slotRef(slotOf(i)) = amount;
    }

    virtual void increaseVirtual(const T& amount) {
        increaseVirtual(amount, virtual_space_set->current(), virtual_space_set->last());
    }
    virtual void increaseVirtual(const T& amount, const int& first, const int& last) {
        for (int i = first; i <= last; ++i) addTo(i, amount);
    }
    virtual void decreaseVirtual(const T& amount) {
        decreaseVirtual(amount, virtual_space_set->current(), virtual_space_set->last());
    }
    virtual void decreaseVirtual(const T& amount, const int& first, const int& last) {
        for (int i = first; i <= last; ++i) subFrom(i, amount);
    }
    // A newly made space starts as a copy of the one before it (V0 as a copy
    // of the real amount).
    virtual void resetVirtual(const int& space) {
        T value = space <= 0 ? real_amount : getVirtual(space - 1);
        if (space >= 0) slotRef(slotOf(space)) = value;
    }

    // Gives the requirement back to the spaces current..last.
    virtual void increaseVirtualResourcesByRequirements() {
        T r = getBoundedAmountRequirement();
        if (amount_connotation == AMOUNT_AVAILABLE)
            increaseVirtual(r);
        else
            decreaseVirtual(r);
    }
    // Takes the requirement from the spaces current..last.
    virtual void decreaseVirtualResourcesByRequirements() {
        T r = getBoundedAmountRequirement();
        if (amount_connotation == AMOUNT_AVAILABLE)
            decreaseVirtual(r);
        else
            increaseVirtual(r);
    }
    // Gives the requirement back to the real amount and spaces 0..last.
    virtual void increaseRealResourcesByRequirements() {
        T r = getBoundedAmountRequirement();
        if (amount_connotation == AMOUNT_AVAILABLE)
            increaseReal(r);
        else
            decreaseReal(r);
    }
    // Takes the requirement from the real amount and spaces 0..last.
    virtual void decreaseRealResourcesByRequirements() {
        T r = getBoundedAmountRequirement();
        if (amount_connotation == AMOUNT_AVAILABLE)
            decreaseReal(r);
        else
            increaseReal(r);
    }

    virtual void resetRequirement() { amount_requirement = 0; }
    virtual void increaseRequirement(const T& amount) {
        amount_requirement = resource_amount_detail::add(amount_requirement, amount);
    }
    virtual void decreaseRequirement(const T& amount) {
        amount_requirement = resource_amount_detail::sub(amount_requirement, amount);
    }
    virtual void setAmountConnotation(_amount_connotation connotation) {
        amount_connotation = connotation;
    }
    // The worse of two values: the smaller for an available amount, the
    // larger for a used one.
    virtual T boundByAmountConnotation(const T& a, const T& b) const {
        if (amount_connotation == AMOUNT_AVAILABLE) return b < a ? b : a;
        return b > a ? b : a;
    }

    _amount_connotation getAmountConnotation() const { return amount_connotation; }
    VirtualSpaces* virtualSpaceSet() const { return virtual_space_set; }

  protected:
    int slotOf(int space) const { return virtual_space_set->slot(space); }
    T slotValue(int slot) const {
        if (slot < 0 || slot >= virtual_amounts.size()) return virtual_amounts[0];
        return virtual_amounts[slot];
    }
    // A slot past the end extends the array; the new slots take the value of
    // slot 0, which they read as before, so extending changes no reading.
    T& slotRef(int slot) {
        if (slot < 0) slot = 0;
        int n = virtual_amounts.size();
        if (slot >= n) {
            T fill = virtual_amounts[0];
            for (int i = n; i <= slot; ++i) virtual_amounts[i] = fill;
        }
        return virtual_amounts[slot];
    }
    void addTo(int space, const T& amount) {
        T& v = slotRef(slotOf(space));
        v = resource_amount_detail::add(v, amount);
    }
    void subFrom(int space, const T& amount) {
        T& v = slotRef(slotOf(space));
        v = resource_amount_detail::sub(v, amount);
    }

    VirtualSpaces* virtual_space_set;  // not owned
    T real_amount;
    SimpleVector<T> virtual_amounts;  // by storage slot
    T amount_requirement;
    _amount_connotation amount_connotation;
};

// The amount of a consumable resource: unsigned 64-bit, always a used amount.
// Its requirement counts as a signed number (a negative one charges nothing),
// and a real decrease is cut to the real amount, so that the real amount
// never wraps below 0; the same cut value is taken from each space.
template <class U, class S>
class ResourceAmountUnsigned : public ResourceAmount<U> {
    static_assert(std::is_unsigned_v<U> && std::is_signed_v<S> && sizeof(U) == sizeof(S),
                  "an unsigned amount reads its requirement as the signed type of its width");

  public:
    using ResourceAmount<U>::decreaseReal;

    ResourceAmountUnsigned() : ResourceAmount<U>(AMOUNT_USED) {}
    ResourceAmountUnsigned(const ResourceAmountUnsigned& other) = default;
    ResourceAmountUnsigned& operator=(const ResourceAmountUnsigned& other) {
        ResourceAmount<U>::operator=(other);
        return *this;
    }
    ResourceAmount<U>& operator=(const ResourceAmount<U>& other) override {
        return ResourceAmount<U>::operator=(other);
    }

    U getBoundedAmountRequirement() override {
        return static_cast<S>(this->amount_requirement) < 0 ? U(0) : this->amount_requirement;
    }
    void decreaseReal(const U& amount, const int& upTo) override {
        U cut = amount >= this->real_amount ? this->real_amount : amount;
        ResourceAmount<U>::decreaseReal(cut, upTo);
    }
};
