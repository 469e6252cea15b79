/*
 * Picks hash table sizes from a constant prime table and fills vectors for callers, keeping no
 * state between calls.
 */
#include "util/Algorithms.h"

// Must stay ascending, as next_prime searches it by halving.
const uint64_t kPrimeTable[] = {
    17ULL,        47ULL,         113ULL,        383ULL,       743ULL,       1583ULL,
    3191ULL,      6113ULL,       12281ULL,      24499ULL,     49019ULL,     98507ULL,
    190063ULL,    394981ULL,     787333ULL,     1574393ULL,   3148697ULL,   6291431ULL,
    12382907ULL,  26165849ULL,   50131667ULL,   101131577ULL, 203007929ULL, 406572913ULL,
    811482053ULL, 1624299623ULL, 3246913403ULL,
};
const int kPrimeTableSize = static_cast<int>(sizeof kPrimeTable / sizeof kPrimeTable[0]);

uint64_t next_prime(unsigned long n) {
    const uint64_t* end = kPrimeTable + kPrimeTableSize;
    // The first prime not below n: 47 gives 47, 48 gives 113. Past the last prime the search
    // answers end, which must not be read.
    const uint64_t* p = std::lower_bound(kPrimeTable, end, static_cast<uint64_t>(n));
    return p == end ? end[-1] : *p;
}

// Scans the whole vector on each call, so building a large set this way takes quadratic time.
void insert_unique(const int& v, std::vector<int>& vec) {
    if (std::find(vec.begin(), vec.end(), v) == vec.end()) vec.push_back(v);
}

void convertToStdVector(const SimpleVector<string>& src, std::vector<string>& dst) {
    dst.clear();
    dst.reserve(static_cast<size_t>(src.size()));
    for (int i = 0; i < src.size(); ++i) dst.push_back(src[i]);
}
