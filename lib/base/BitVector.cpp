/*
 * Stores bit i in word i / 32 and does set arithmetic a whole word at a time. The methods share
 * one invariant: bits of the last word beyond nbits_ are zero. Operations that could switch such
 * bits on, or that change the length, finish with trimTail. Counting, searching and comparing rely
 * on this and look at full words without checking the length.
 */
#include "base/BitVector.h"

#include <algorithm>
#include <bit>

#include "base/String.h"

// With 35 bits set initially there are two words, and trimTail cuts the second down to 0x7. A
// negative length gives an empty vector.
BitVector::BitVector(int nbits, bool initial)
    : nbits_(nbits > 0 ? nbits : 0), words_(wordsFor(nbits_), initial ? ~uint32_t{0} : 0) {
    trimTail();
}

void BitVector::trimTail() {
    int rest = nbits_ % kWordBits;
    // When rest is 0 the last word is fully used, and the mask would come out as 0 and wipe it,
    // hence the test.
    if (rest != 0 && !words_.empty()) words_.back() &= (uint32_t{1} << rest) - 1;
}

// Growing relies on the old tail being clear already, since bits in the former last word become
// part of the vector without being written.
void BitVector::resize(int nbits) {
    if (nbits < 0) nbits = 0;
    nbits_ = nbits;
    words_.resize(wordsFor(nbits), 0);
    trimTail();
}

void BitVector::set(int i) {
    if (i < 0) return;
    // Must come before the write, as the word for bit i may not exist yet.
    if (i >= nbits_) resize(i + 1);
    words_[wordOf(i)] |= maskOf(i);
}

void BitVector::clear(int i) {
    if (i < 0 || i >= nbits_) return;
    words_[wordOf(i)] &= ~maskOf(i);
}

void BitVector::setAll() {
    std::fill(words_.begin(), words_.end(), ~uint32_t{0});
    trimTail();
}

void BitVector::clearAll() {
    std::fill(words_.begin(), words_.end(), 0);
}

void BitVector::flip() {
    for (uint32_t& w : words_) w = ~w;
    // Inverting whole words also turned on the bits past the length; without the trim, count and
    // isEmpty would see them.
    trimTail();
}

int BitVector::count() const {
    int n = 0;
    for (uint32_t w : words_) n += std::popcount(w);
    return n;
}

bool BitVector::isEmpty() const {
    return std::all_of(words_.begin(), words_.end(), [](uint32_t w) { return w == 0; });
}

int BitVector::firstSet(int from) const {
    if (from < 0) from = 0;
    if (from >= nbits_) return -1;
    size_t w = wordOf(from);
    // Masks off the bits below from in the first word only: for from = 5 the mask clears bits 0 to
    // 4. Later words are taken whole.
    uint32_t bits = words_[w] & ~(maskOf(from) - 1);
    while (true) {
        if (bits != 0) return static_cast<int>(w * kWordBits) + std::countr_zero(bits);
        if (++w >= words_.size()) return -1;
        bits = words_[w];
    }
}

int BitVector::lastSet() const {
    for (size_t w = words_.size(); w-- > 0;) {
        if (words_[w] != 0) {
            // Counts down from the top bit of the word: if word 1 holds 0x5, there are 29 leading
            // zeros and the result is 32 + 31 - 29 = 34.
            return static_cast<int>(w * kWordBits) + kWordBits - 1 - std::countl_zero(words_[w]);
        }
    }
    return -1;
}

bool BitVector::contains(const BitVector& other) const {
    for (size_t w = 0; w < other.words_.size(); ++w) {
        // Words this vector lacks read as zero, so a longer other is still contained if its extra
        // bits are clear.
        uint32_t mine = w < words_.size() ? words_[w] : 0;
        if ((other.words_[w] & ~mine) != 0) return false;
    }
    return true;
}

bool BitVector::intersects(const BitVector& other) const {
    size_t n = std::min(words_.size(), other.words_.size());
    for (size_t w = 0; w < n; ++w) {
        if ((words_[w] & other.words_[w]) != 0) return true;
    }
    return false;
}

BitVector& BitVector::operator|=(const BitVector& other) {
    // Growing first guarantees a word here for each word of other in the loop below.
    if (other.nbits_ > nbits_) resize(other.nbits_);
    for (size_t w = 0; w < other.words_.size(); ++w) words_[w] |= other.words_[w];
    return *this;
}

BitVector& BitVector::operator&=(const BitVector& other) {
    for (size_t w = 0; w < words_.size(); ++w) {
        // Where other is shorter its missing words count as zero, so the bits here are cleared
        // while the length stays.
        words_[w] &= w < other.words_.size() ? other.words_[w] : 0;
    }
    return *this;
}

BitVector& BitVector::operator^=(const BitVector& other) {
    if (other.nbits_ > nbits_) resize(other.nbits_);
    for (size_t w = 0; w < other.words_.size(); ++w) words_[w] ^= other.words_[w];
    return *this;
}

BitVector& BitVector::operator-=(const BitVector& other) {
    size_t n = std::min(words_.size(), other.words_.size());
    for (size_t w = 0; w < n; ++w) words_[w] &= ~other.words_[w];
    return *this;
}

bool BitVector::operator==(const BitVector& other) const {
    size_t n = std::max(words_.size(), other.words_.size());
    for (size_t w = 0; w < n; ++w) {
        uint32_t a = w < words_.size() ? words_[w] : 0;
        uint32_t b = w < other.words_.size() ? other.words_[w] : 0;
        if (a != b) return false;
    }
    return true;
}

void BitVector::output_vector(string& out) const {
    out += '[';
    bool first = true;
    // For bits 0 to 3 and 8, the first pass extends end from 0 to 3 and writes "0-3", then
    // firstSet(4) finds 8. The run stops at the end of the vector because test reads false there.
    for (int i = firstSet(0); i >= 0;) {
        int end = i;
        while (test(end + 1)) ++end;
        if (!first) out += ',';
        first = false;
        out += string(i);
        if (end > i) {
            out += '-';
            out += string(end);
        }
        i = firstSet(end + 1);
    }
    out += ']';
}

string BitVector::to_string() const {
    string s;
    output_vector(s);
    return s;
}

// Too few words leave the remaining bits clear, and surplus words are ignored.
void BitVector::assignWords(int nbits, const std::vector<uint32_t>& words) {
    if (nbits < 0) nbits = 0;
    nbits_ = nbits;
    words_.assign(wordsFor(nbits), 0);
    size_t n = std::min(words_.size(), words.size());
    for (size_t w = 0; w < n; ++w) words_[w] = words[w];
    trimTail();
}

// The result has the longer of the two lengths, as it does for ^; & and - keep the length of a.
BitVector operator|(const BitVector& a, const BitVector& b) {
    BitVector r(a);
    r |= b;
    return r;
}

BitVector operator&(const BitVector& a, const BitVector& b) {
    BitVector r(a);
    r &= b;
    return r;
}

BitVector operator^(const BitVector& a, const BitVector& b) {
    BitVector r(a);
    r ^= b;
    return r;
}

BitVector operator-(const BitVector& a, const BitVector& b) {
    BitVector r(a);
    r -= b;
    return r;
}

BitVector operator~(const BitVector& a) {
    BitVector r(a);
    r.flip();
    return r;
}
