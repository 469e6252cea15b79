// The bit array of processor and core sets and of machine memberships: a
// BitVector whose set operations answer bit arrays.
#pragma once

#include "base/BitVector.h"

// Adds no data to BitVector, only set operations whose result type is BitArray. The compound
// operators hide the inherited ones, let them do the work and cast the returned reference back,
// which is valid because it refers to this very object.
class BitArray : public BitVector {
  public:
    BitArray() = default;
    explicit BitArray(int nbits, bool initial = false) : BitVector(nbits, initial) {}
    // Explicit, so a BitVector does not turn into a BitArray unasked; mixing the two in a | b
    // therefore selects the BitVector operator and yields a BitVector.
    explicit BitArray(const BitVector& bits) : BitVector(bits) {}
    BitArray(const BitArray&) = default;
    BitArray(BitArray&&) noexcept = default;
    BitArray& operator=(const BitArray&) = default;
    BitArray& operator=(BitArray&&) noexcept = default;
    ~BitArray() override = default;

    BitArray& operator|=(const BitVector& o) {
        return static_cast<BitArray&>(BitVector::operator|=(o));
    }
    BitArray& operator&=(const BitVector& o) {
        return static_cast<BitArray&>(BitVector::operator&=(o));
    }
    BitArray& operator^=(const BitVector& o) {
        return static_cast<BitArray&>(BitVector::operator^=(o));
    }
    BitArray& operator-=(const BitVector& o) {
        return static_cast<BitArray&>(BitVector::operator-=(o));
    }
};

// Like the operators below, works on a copy, so both operands stay unchanged.
inline BitArray operator|(const BitArray& a, const BitArray& b) {
    BitArray r(a);
    r |= b;
    return r;
}
inline BitArray operator&(const BitArray& a, const BitArray& b) {
    BitArray r(a);
    r &= b;
    return r;
}
inline BitArray operator^(const BitArray& a, const BitArray& b) {
    BitArray r(a);
    r ^= b;
    return r;
}
inline BitArray operator-(const BitArray& a, const BitArray& b) {
    BitArray r(a);
    r -= b;
    return r;
}
inline BitArray operator~(const BitArray& a) {
    BitArray r(a);
    r.flip();
    return r;
}
