/*
 * Writes record fields as a number followed by an element, and reads received elements back into
 * plain values. The typed writers build an element and hand it to field, which also frees it;
 * recordField instead routes a record that stays with its holder. The readers answer 0 for a null
 * element.
 */
#include "model/ModelRoute.h"

#include "log/Log.h"

namespace model_route {

// Takes over e: it is deallocated whether the field is written, left out or fails, so callers must
// not use it afterwards.
int field(QwStream& s, QW_Specification spec, Element* e) {
    if (!e) return 0;
    if (!s.wants(spec)) {
        e->deallocate();
        return 1;
    }
    int number = spec;
    // The element is not routed when its number fails.
    int ok = s.route(number) && e->route(s);
    e->deallocate();
    return ok;
}

int intField(QwStream& s, QW_Specification spec, int value) {
    return field(s, spec, Element::allocate_int(value));
}

int int64Field(QwStream& s, QW_Specification spec, int64_t value) {
    return field(s, spec, Element::allocate_int64(value));
}

int stringField(QwStream& s, QW_Specification spec, const string& value) {
    return field(s, spec, Element::allocate_string(value));
}

int stringsField(QwStream& s, QW_Specification spec, Vector<string>& list) {
    return field(s, spec, Element::allocate_array(QW_STRING, list));
}

int recordField(QwStream& s, QW_Specification spec, Context& record) {
    if (!s.wants(spec)) return 1;
    int number = spec;
    if (!s.route(number)) return 0;
    // The lock spans the whole route, and the unlock runs before a failure is returned.
    record.contextReadLock(&s);
    int ok = record.route(s);
    record.contextUnLock(&s);
    return ok;
}

int toInt(Element* e, int& out) {
    return e ? e->to_int(out) : 0;
}

// A word of 4294967295 that arrives as -1 becomes 4294967295 again through the cast.
int toUnsigned(Element* e, uint32_t& out) {
    int64_t v = 0;
    if (!e || !e->to_int64(v)) return 0;
    // Unsigned words travel as XDR ints; take the bits back.
    out = static_cast<uint32_t>(v);
    return 1;
}

int toInt64(Element* e, int64_t& out) {
    return e ? e->to_int64(out) : 0;
}

int toString(Element* e, string& out) {
    if (!e || e->type() != QW_STRING) return 0;
    e->to_string(out);
    return 1;
}

int toStrings(Element* e, Vector<string>& out) {
    auto* a = dynamic_cast<ArrayElement*>(e);
    if (!a || a->elementType() != QW_STRING) return 0;
    out.clear();
    return a->to_vector(out);
}

int toInt64s(Element* e, SimpleVector<int64_t>& out) {
    auto* a = dynamic_cast<ArrayElement*>(e);
    if (!a) return 0;
    if (a->elementType() == QW_INT64) {
        out.clear();
        return a->to_vector(out);
    }
    if (a->elementType() == QW_INTEGER) {
        // The 32-bit values go through a list of their own and are widened one by one; out is
        // cleared only after that read succeeds.
        SimpleVector<int> ints;
        if (!a->to_vector(ints)) return 0;
        out.clear();
        for (int i = 0; i < ints.size(); ++i) out.insert(ints[i]);
        return 1;
    }
    return 0;
}

}  // namespace model_route
