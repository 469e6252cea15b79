// A set of small non-negative integers (machine numbers, CPU numbers) kept as
// bits. The length grows when a bit past it is set, so a vector sized for
// the machines known at one time still takes a machine numbered later.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

class string;

class BitVector {
  public:
    static constexpr int kWordBits = 32;

    BitVector() = default;
    // nbits bits, all clear (or all set when initial is true).
    explicit BitVector(int nbits, bool initial = false);
    BitVector(const BitVector&) = default;
    BitVector(BitVector&&) noexcept = default;
    BitVector& operator=(const BitVector&) = default;
    BitVector& operator=(BitVector&&) noexcept = default;
    virtual ~BitVector() = default;

    // The length in bits.
    int size() const { return nbits_; }
    // New bits are clear; shrinking drops the bits past the new length.
    void resize(int nbits);

    // Bit i outside [0, size()) reads as clear.
    bool test(int i) const { return i >= 0 && i < nbits_ && (words_[wordOf(i)] & maskOf(i)) != 0; }
    bool operator[](int i) const { return test(i); }
    // Setting a bit past the length first grows the vector to i + 1 bits.
    // A negative index names no bit and is ignored.
    void set(int i);
    void set(int i, bool on) { on ? set(i) : clear(i); }
    // Clearing a bit past the length changes nothing.
    void clear(int i);
    void setAll();
    void clearAll();
    // Flips every bit within the length.
    void flip();

    // Number of set bits.
    int count() const;
    bool isEmpty() const;
    bool any() const { return !isEmpty(); }
    // Lowest set bit at or after from, or -1.
    int firstSet(int from = 0) const;
    // Highest set bit, or -1.
    int lastSet() const;
    // Whether every bit set in other is set here.
    bool contains(const BitVector& other) const;
    bool intersects(const BitVector& other) const;

    // Set operations. |= grows to the longer length; &= and -= keep this
    // vector's length.
    BitVector& operator|=(const BitVector& other);
    BitVector& operator&=(const BitVector& other);
    BitVector& operator^=(const BitVector& other);
    // Clears the bits that are set in other.
    BitVector& operator-=(const BitVector& other);

    // Vectors are equal when the same bits are set, whatever their lengths.
    bool operator==(const BitVector& other) const;
    bool operator!=(const BitVector& other) const { return !(*this == other); }

    // The text form of the set bits, appended to out: runs as "a-b", single
    // bits as "a", comma separated, in brackets ("[0-3,8]", "[]" when empty).
    void output_vector(string& out) const;
    string to_string() const;

    // Raw 32-bit words, bit i in word i / 32 at position i % 32, for the
    // stream routines that carry a vector.
    int wordCount() const { return static_cast<int>(words_.size()); }
    uint32_t word(int w) const { return words_[static_cast<size_t>(w)]; }
    // Replaces the contents by nbits bits from the given words; bits past
    // nbits in the last word are dropped.
    void assignWords(int nbits, const std::vector<uint32_t>& words);

  private:
    static size_t wordOf(int i) { return static_cast<size_t>(i) / kWordBits; }
    static uint32_t maskOf(int i) { return uint32_t{1} << (static_cast<unsigned>(i) % kWordBits); }
    static size_t wordsFor(int nbits) {
        return (static_cast<size_t>(nbits) + kWordBits - 1) / kWordBits;
    }
    // Keeps the bits past the length in the last word clear.
    void trimTail();

    int nbits_ = 0;
    std::vector<uint32_t> words_;
};

BitVector operator|(const BitVector& a, const BitVector& b);
BitVector operator&(const BitVector& a, const BitVector& b);
BitVector operator^(const BitVector& a, const BitVector& b);
BitVector operator-(const BitVector& a, const BitVector& b);
BitVector operator~(const BitVector& a);
