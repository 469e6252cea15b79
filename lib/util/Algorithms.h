// Small free algorithms shared by the daemon's subsystems: the prime table
// behind every hash table, a k-combination stepper, and two vector helpers.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "base/String.h"
#include "util/SimpleVector.h"

// The 27 bucket counts of the hash tables, ascending, from 17 to 3246913403.
extern const uint64_t kPrimeTable[];
extern const int kPrimeTableSize;

// The smallest table prime not below n; the largest prime for any n above it.
uint64_t next_prime(unsigned long n);

// Advances a k-combination of the sequence [first, last) to the next one in
// lexicographic order of positions. The combination is held as its k chosen
// values, in sequence order, starting at chosenFirst (chosenLast is not
// used); values are found in the sequence by equality, so they must be
// distinct. Answers 1 when it advanced, 0 when the combination was the last
// (the combination is then unchanged). A chosen value that does not occur in
// the sequence, or a k below 1 or above the sequence length, answers 0 and
// changes nothing.
template <class It>
int next_combination(const It& first, const It& last, const It& chosenFirst, const It& chosenLast,
                     int k) {
    if (k < 1 || std::distance(first, last) < k) return 0;
    It p = std::find(first, last, *chosenFirst);
    if (p == last) return 0;
    if (std::distance(p, last) <= k) return 0;  // p + k is the end: as far right as it goes
    if (k == 1) {
        *chosenFirst = *std::next(p);
        return 1;
    }
    It restFirst = std::next(p);
    It chosenRest = std::next(chosenFirst);
    if (next_combination(restFirst, last, chosenRest, chosenLast, k - 1)) return 1;
    // Only when every chosen value past the first occurs after p did the rest
    // really run out; anything else is a caller's malformed combination.
    for (It c = chosenRest; c != std::next(chosenFirst, k); ++c) {
        if (std::find(restFirst, last, *c) == last) return 0;
    }
    It from = std::next(p);
    It to = chosenFirst;
    for (int i = 0; i < k; ++i) *to++ = *from++;
    return 1;
}

// Appends v unless vec already holds it.
void insert_unique(const int& v, std::vector<int>& vec);

// Replaces dst's contents by copies of src's strings, in order.
void convertToStdVector(const SimpleVector<string>& src, std::vector<string>& dst);
