// The consumable-resource lists that users write, "NAME(AMOUNT) NAME(AMOUNT)
// ...": the modify command's resources values and a class's limits. Each entry
// is read on its own, so that a caller can say which one is wrong.
#pragma once

#include <cstdint>
#include <vector>

#include "base/String.h"

struct ResourceTextEntry {
    // Flags of the name: not a resource name; named before in the list.
    static constexpr int NAME_NOT_VALID = 0x1;
    static constexpr int NAME_REPEATED = 0x2;
    // Flags of the amount: not a whole number of 0 or more; above INT64_MAX
    // (taken as INT64_MAX).
    static constexpr int AMOUNT_NOT_VALID = 0x1;
    static constexpr int AMOUNT_TOO_LARGE = 0x2;

    string name;
    int64_t amount = 0;
    int nameFlags = 0;
    int amountFlags = 0;
};

// Splits text into its entries, separated by blanks or commas. 0 when the
// text is a list of NAME(AMOUNT) (an empty text is an empty list); 1, with
// nothing in out, when it is not.
int ParseConsumableResourceNameCount(const string& text, std::vector<ResourceTextEntry>& out);
