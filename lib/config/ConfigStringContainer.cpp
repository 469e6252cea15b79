/*
 * Keeps keyword lines as six parallel arrays and ties each array to one field number of the
 * record. encode routes the fields in ascending order; fetch and do_insert turn a number back into
 * an array by the same offset, so the three must change together.
 */
#include "config/ConfigStringContainer.h"

#include "log/Log.h"
#include "util/ElementValue.h"

ConfigStringContainer::ConfigStringContainer() = default;

ConfigStringContainer::ConfigStringContainer(const ConfigStringContainer& other) : Context(other) {
    for (int i = 0; i < kStringArrays; ++i) strings_[i] = other.strings_[i];
    for (int i = 0; i < kIntArrays; ++i) ints_[i] = other.ints_[i];
}

ConfigStringContainer& ConfigStringContainer::operator=(const ConfigStringContainer& other) {
    if (this == &other) return *this;
    for (int i = 0; i < kStringArrays; ++i) strings_[i] = other.strings_[i];
    for (int i = 0; i < kIntArrays; ++i) ints_[i] = other.ints_[i];
    return *this;
}

void ConfigStringContainer::add(const string& keyword, const string& written,
                                const string& expanded, const string& file, int line, int number) {
    // Each array grows by one here, which keeps position n of all six the same line; count() reads
    // the first array alone.
    strings_[0].insert(keyword);
    strings_[1].insert(written);
    strings_[2].insert(expanded);
    strings_[3].insert(file);
    ints_[0].insert(line);
    ints_[1].insert(number);
}

void ConfigStringContainer::clear() {
    for (auto& v : strings_) v.clear();
    for (auto& v : ints_) v.clear();
}

int ConfigStringContainer::encode(QwStream& s) {
    for (int i = 0; i < kStringArrays + kIntArrays; ++i)
        if (!route_variable(s, kFirstSpec + i)) return 0;
    return 1;
}

Element* ConfigStringContainer::fetch(QW_Specification spec) {
    // The strings come first, then the integers: 16003 gives i = 2, strings_[2]; 16005 gives i =
    // 4, ints_[0].
    int i = spec - kFirstSpec;
    if (i >= 0 && i < kStringArrays) return Element::allocate_array(QW_STRING, strings_[i]);
    if (i >= kStringArrays && i < kStringArrays + kIntArrays)
        return Element::allocate_array(QW_INTEGER, ints_[i - kStringArrays]);
    return nullptr;
}

int ConfigStringContainer::do_insert(QW_Specification spec, Element* e) {
    int i = spec - kFirstSpec;
    // A null or non-array element is refused for every field number, before the base class is
    // asked.
    if (e == nullptr || e->type() != QW_ARRAY) return 0;
    auto* a = static_cast<ArrayElement*>(e);
    if (i >= 0 && i < kStringArrays) {
        if (a->elementType() != QW_STRING) return 0;
        return a->to_vector(strings_[i]);
    }
    if (i >= kStringArrays && i < kStringArrays + kIntArrays) {
        if (a->elementType() != QW_INTEGER) return 0;
        return a->to_vector(ints_[i - kStringArrays]);
    }
    return Context::do_insert(spec, e);
}
