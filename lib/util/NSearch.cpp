#include "util/NSearch.h"

int n_search(int begin, int end, int n, nSearchSpace& space) {
    if (n < 1) n = 1;
    int found = -1;
    int lo = begin;
    int hi = end;
    while (lo <= hi) {
        const long long len = static_cast<long long>(hi) - lo + 1;
        std::vector<int> probes;
        if (len <= n) {
            for (int i = lo; i <= hi; ++i) probes.push_back(i);
        } else {
            // Evenly spread, the last the range's end.
            for (int k = 1; k <= n; ++k) {
                const int at = static_cast<int>(lo + (k * len) / n - 1);
                if (probes.empty() || at > probes.back()) probes.push_back(at);
            }
        }
        const int p = space.lowestCandidate(probes);
        if (p < 0 || p >= static_cast<int>(probes.size())) break;  // none feasible up to hi
        found = probes[p];
        hi = found - 1;
        lo = p > 0 ? probes[p - 1] + 1 : lo;
        if (len <= n) break;  // every index of the range was asked
    }
    return found;
}
