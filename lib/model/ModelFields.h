// Small helpers of the model records' field codecs: reading a received
// element into a field of the right kind (a value of another kind is
// refused, leaving the field alone), and the arrays of names and numbers
// that records carry.
#pragma once

#include <cstdint>
#include <vector>

#include "base/String.h"
#include "util/Element.h"
#include "util/ElementValue.h"
#include "util/Vector.h"

namespace model_fields {

inline bool read(Element* e, int& out) {
    return e && (e->type() == QW_INTEGER || e->type() == QW_INT64) && e->to_int(out);
}
inline bool read(Element* e, int64_t& out) {
    return e && (e->type() == QW_INTEGER || e->type() == QW_INT64) && e->to_int64(out);
}
inline bool read(Element* e, uint64_t& out) {
    int64_t v = 0;
    if (!read(e, v)) return false;
    out = static_cast<uint64_t>(v);
    return true;
}
inline bool read(Element* e, double& out) {
    return e && (e->type() == QW_FLOAT || e->type() == QW_INTEGER || e->type() == QW_INT64) &&
           e->to_float(out);
}
inline bool read(Element* e, float& out) {
    double v = 0;
    if (!read(e, v)) return false;
    out = static_cast<float>(v);
    return true;
}
inline bool read(Element* e, string& out) {
    if (!e || e->type() != QW_STRING) return false;
    e->to_string(out);
    return true;
}
// An array of texts.
inline bool read(Element* e, std::vector<string>& out) {
    auto* a = dynamic_cast<ArrayElement*>(e);
    if (!a || a->elementType() != QW_STRING) return false;
    auto* values = dynamic_cast<const SimpleVector<string>*>(&a->values());
    if (!values) return false;
    out.clear();
    for (int i = 0; i < values->size(); ++i) out.push_back((*values)[i]);
    return true;
}
// An array of integers (32-bit elements).
inline bool read(Element* e, std::vector<int>& out) {
    auto* a = dynamic_cast<ArrayElement*>(e);
    if (!a || a->elementType() != QW_INTEGER) return false;
    auto* values = dynamic_cast<const SimpleVector<int>*>(&a->values());
    if (!values) return false;
    out.clear();
    for (int i = 0; i < values->size(); ++i) out.push_back((*values)[i]);
    return true;
}

inline Element* element(const std::vector<string>& values, int flag = 0) {
    Vector<string> v(0, 5);
    for (const string& s : values) v.insert(s);
    Element* e = Element::allocate_array(QW_STRING, v);
    if (auto* a = dynamic_cast<ArrayElement*>(e)) a->setFlag(flag);
    return e;
}
inline Element* element(const std::vector<int>& values) {
    Vector<int> v(0, 5);
    for (int i : values) v.insert(i);
    return Element::allocate_array(QW_INTEGER, v);
}

// Whether an element is the string key name (list entries match by name).
inline bool keyIs(Element* key, const string& name) {
    string text;
    return key && key->type() == QW_STRING && key->to_string(text) == name;
}

}  // namespace model_fields
