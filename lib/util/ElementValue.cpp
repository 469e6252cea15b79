/*
 * Implements the values that travel as elements: single numbers, texts and arrays. Sending or
 * receiving in place goes through route, which handles the type code and then calls routeValue for
 * the body; a decode that has already read the code calls routeValue directly. An array keeps its
 * items in a vector whose real class follows from elementType_, and the copying and printing
 * helpers pick their template by that code.
 */
#include "util/ElementValue.h"

#include <climits>

#include "log/Log.h"
#include "stream/QwStream.h"

namespace {

// The type code in front of a value: written, or read and checked against
// the element's own type.
int routeTypeCode(QwStream& s, QW_Type own) {
    // A local copy, so that decoding has somewhere to put the received code; encoding sends the
    // element's own.
    int type = own;
    if (!s.route(type)) return 0;
    if (s.decoding() && type != own) {
        dprintfx(dbg::ERROR,
                 "Element: expected an element of type %s (%d), got type %d, fd = %d.\n",
                 Element::type_to_string(own), own, type, s.get_fd());
        return 0;
    }
    return 1;
}

int routeWhole(Element& e, QwStream& s) {
    if (s.direction() == XDR_FREE) return 1;
    // The body is touched only when the type code went through and, on decoding, matched.
    return routeTypeCode(s, e.type()) && e.routeValue(s);
}

template <class T>
std::unique_ptr<GenericVector> makeVector() {
    return std::make_unique<Vector<T>>(0, 5);
}

// The same four types appear in copyValues and ArrayElement::to_string; a new element type has to
// be added to all three.
std::unique_ptr<GenericVector> vectorFor(QW_Type elementType) {
    switch (elementType) {
        case QW_INTEGER:
            return makeVector<int>();
        case QW_INT64:
            return makeVector<int64_t>();
        case QW_FLOAT:
            return makeVector<double>();
        case QW_STRING:
            return makeVector<string>();
        default:
            return nullptr;
    }
}

template <class T>
bool copyInto(const GenericVector& from, GenericVector& to) {
    auto* src = dynamic_cast<const SimpleVector<T>*>(&from);
    auto* dst = dynamic_cast<SimpleVector<T>*>(&to);
    // Both vectors must hold exactly T, as nothing is converted. On a mismatch the destination
    // keeps its contents.
    if (!src || !dst) return false;
    if (src != dst) *dst = *src;
    return true;
}

bool copyValues(QW_Type elementType, const GenericVector& from, GenericVector& to) {
    switch (elementType) {
        case QW_INTEGER:
            return copyInto<int>(from, to);
        case QW_INT64:
            return copyInto<int64_t>(from, to);
        case QW_FLOAT:
            return copyInto<double>(from, to);
        case QW_STRING:
            return copyInto<string>(from, to);
        default:
            return false;
    }
}

template <class T>
void appendTexts(const GenericVector& values, string& out) {
    // The cast is unchecked, so the caller must choose T from the array's element type. Items are
    // joined by single spaces: 1, 2, 3 gives "1 2 3", and the texts "a b" and "c" give "a b c".
    auto& v = static_cast<const SimpleVector<T>&>(values);
    for (int i = 0; i < v.size(); ++i) {
        if (i > 0) out += " ";
        if constexpr (std::is_same_v<T, string>) {
            out += v[i];
        } else if constexpr (std::is_same_v<T, int64_t>) {
            out += string(static_cast<long long>(v[i]));
        } else {
            out += string(v[i]);
        }
    }
}

}  // namespace

// --- the value elements

template <class Self, class T, QW_Type Kind>
int ValueElement<Self, T, Kind>::route(QwStream& s) {
    return routeWhole(*this, s);
}

template <class Self, class T, QW_Type Kind>
int ValueElement<Self, T, Kind>::routeValue(QwStream& s) {
    return s.route(value_);
}

// The member bodies above are visible only in this source file, so each value class needs its
// instantiation here for other files to link.
template class ValueElement<IntElement, int, QW_INTEGER>;
template class ValueElement<Int64Element, int64_t, QW_INT64>;
template class ValueElement<FloatElement, double, QW_FLOAT>;
template class ValueElement<StringElement, string, QW_STRING>;

// --- IntElement

string& IntElement::to_string(string& out) {
    out = string(value_);
    return out;
}

int IntElement::to_int(int& out) {
    out = value_;
    return 1;
}

// --- Int64Element

string& Int64Element::to_string(string& out) {
    out = string(static_cast<long long>(value_));
    return out;
}

int Int64Element::to_int(int& out) {
    // Checked before the cast, which would otherwise change the number: 2147483647 converts,
    // 2147483648 answers 0 and leaves out alone.
    if (value_ < INT_MIN || value_ > INT_MAX) return 0;
    out = static_cast<int>(value_);
    return 1;
}

// --- FloatElement

string& FloatElement::to_string(string& out) {
    out = string(value_);
    return out;
}

int FloatElement::to_float(double& out) {
    out = value_;
    return 1;
}

// --- StringElement

string& StringElement::to_string(string& out) {
    out = value_;
    return out;
}

// --- ArrayElement

ArrayElement* ArrayElement::make(QW_Type elementType) {
    // The vector comes first, so an unknown element type yields null before any array exists.
    std::unique_ptr<GenericVector> values = vectorFor(elementType);
    if (!values) return nullptr;
    return new ArrayElement(elementType, std::move(values));
}

int ArrayElement::assignFrom(const GenericVector& source) {
    return copyValues(elementType_, source, *values_) ? 1 : 0;
}

int ArrayElement::to_vector(GenericVector& out) {
    return copyValues(elementType_, *values_, out) ? 1 : 0;
}

string& ArrayElement::to_string(string& out) {
    out = "";
    switch (elementType_) {
        case QW_INTEGER:
            appendTexts<int>(*values_, out);
            break;
        case QW_INT64:
            appendTexts<int64_t>(*values_, out);
            break;
        case QW_FLOAT:
            appendTexts<double>(*values_, out);
            break;
        case QW_STRING:
            appendTexts<string>(*values_, out);
            break;
        default:
            break;
    }
    return out;
}

Element* ArrayElement::copy() {
    // The twin gets its own vector, so later changes to either array do not show in the other.
    ArrayElement* twin = make(elementType_);
    twin->flag_ = flag_;
    twin->assignFrom(*values_);
    return twin;
}

int ArrayElement::route(QwStream& s) {
    return routeWhole(*this, s);
}

int ArrayElement::routeValue(QwStream& s) {
    if (s.direction() == XDR_FREE) return 1;
    // Read into a local, so elementType_ keeps describing the current vector until a new one is
    // ready.
    int elementType = elementType_;
    if (!s.route(elementType)) return 0;
    // The received type may differ from the array's own, which is why a decode can begin with an
    // integer array: if QW_STRING arrives, the int vector is replaced by a string one.
    if (s.decoding() && elementType != elementType_) {
        std::unique_ptr<GenericVector> values = vectorFor(elementType);
        if (!values) {
            dprintfx(dbg::ERROR, "Element: arrays of element type %d are unknown, fd = %d.\n",
                     elementType, s.get_fd());
            return 0;
        }
        // The vector and its type code change together, because to_string casts the vector by that
        // code.
        values_ = std::move(values);
        elementType_ = elementType;
    }
    // After the element type the body holds the flag and then the values; both directions use this
    // order.
    return s.route(flag_) && values_->route(s);
}
