/*
 * Reads a list such as "cpu(2), mem(10)" from left to right into entries.
 * ParseConsumableResourceNameCount finds the brackets of each entry, then validName judges the
 * name and readAmount the number. Broken bracket structure ends the parse with 1, while a bad name
 * or amount only sets flags on its entry and reading goes on. Entries gather in a local vector
 * that reaches the caller only after the whole text has been read.
 */
#include "api/ResourceText.h"

#include <cctype>
#include <string>

namespace {

bool separator(char c) {
    return c == ' ' || c == '\t' || c == ',' || c == '\n';
}

bool validName(const std::string& n) {
    if (n.empty() || !(std::isalpha(static_cast<unsigned char>(n[0])) || n[0] == '_'))
        return false;
    for (char c : n)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '.' && c != '-')
            return false;
    return true;
}

// Blanks around the digits are dropped, so "( 5 )" gives 5. A sign counts as a non-digit, so "-5"
// and "+5" are not valid and leave amount at 0.
void readAmount(std::string a, ResourceTextEntry& e) {
    const size_t first = a.find_first_not_of(" \t");
    const size_t last = a.find_last_not_of(" \t");
    a = first == std::string::npos ? std::string() : a.substr(first, last - first + 1);
    if (a.empty()) {
        e.amountFlags |= ResourceTextEntry::AMOUNT_NOT_VALID;
        return;
    }
    uint64_t v = 0;
    for (char c : a) {
        if (!std::isdigit(static_cast<unsigned char>(c))) {
            e.amountFlags |= ResourceTextEntry::AMOUNT_NOT_VALID;
            return;
        }
        const uint64_t digit = static_cast<uint64_t>(c - '0');
        // Tested before multiplying, so v never overflows: with v at 922337203685477580 a next
        // digit 7 still fits, while 8 lowers the bound to 922337203685477579 and is too large.
        if (v > (static_cast<uint64_t>(INT64_MAX) - digit) / 10) {
            e.amountFlags |= ResourceTextEntry::AMOUNT_TOO_LARGE;
            e.amount = INT64_MAX;
            return;
        }
        v = v * 10 + digit;
    }
    e.amount = static_cast<int64_t>(v);
}

}  // namespace

int ParseConsumableResourceNameCount(const string& text, std::vector<ResourceTextEntry>& out) {
    out.clear();
    const std::string t = text.c_str();
    size_t i = 0;
    std::vector<ResourceTextEntry> entries;
    while (true) {
        while (i < t.size() && separator(t[i])) ++i;
        if (i >= t.size()) break;
        const size_t open = t.find('(', i);
        const size_t close = open == std::string::npos ? open : t.find(')', open);
        // A separator or ')' ahead of the '(' means a word without an amount, as in "a b(3)".
        if (close == std::string::npos || t.find_first_of(" \t,\n)", i) < open) return 1;
        ResourceTextEntry e;
        const std::string name = t.substr(i, open - i);
        e.name = name.c_str();
        if (!validName(name)) e.nameFlags |= ResourceTextEntry::NAME_NOT_VALID;
        // Only the later of two equal names is flagged: in "cpu(1) CPU(2)" that is the second.
        for (const ResourceTextEntry& before : entries)
            if (before.name.compareNoCase(e.name) == 0)
                e.nameFlags |= ResourceTextEntry::NAME_REPEATED;
        readAmount(t.substr(open + 1, close - open - 1), e);
        entries.push_back(std::move(e));
        i = close + 1;
    }
    out = std::move(entries);
    return 0;
}
