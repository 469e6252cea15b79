// The value elements: 32-bit and 64-bit integers, doubles, texts and arrays.
// Made through the factories of Element (allocate_int and the others);
// numbers convert to one another, texts convert to nothing but text.
#pragma once

#include <memory>

#include "util/Element.h"
#include "util/Vector.h"

// What every value element has: its value, its type code, its copy and its
// routing (the whole element, or the value alone). Self is the element class.
template <class Self, class T, QW_Type Kind>
class ValueElement : public Element {
  public:
    explicit ValueElement(T value = T()) : value_(value) {}
    QW_Type type() const override { return Kind; }
    int route(QwStream& s) override;
    int routeValue(QwStream& s) override;
    Element* copy() override { return new Self(value_); }
    const T& value() const { return value_; }

  protected:
    T value_;
};

// The integer elements: each converts to a 64-bit integer and to a double.
template <class Self, class T, QW_Type Kind>
class IntegerElement : public ValueElement<Self, T, Kind> {
  public:
    using ValueElement<Self, T, Kind>::ValueElement;
    int to_int64(int64_t& out) override {
        out = this->value_;
        return 1;
    }
    int to_float(double& out) override {
        out = static_cast<double>(this->value_);
        return 1;
    }
};

class IntElement : public IntegerElement<IntElement, int, QW_INTEGER> {
  public:
    using IntegerElement::IntegerElement;
    string& to_string(string& out) override;
    int to_int(int& out) override;
};

class Int64Element : public IntegerElement<Int64Element, int64_t, QW_INT64> {
  public:
    using IntegerElement::IntegerElement;
    string& to_string(string& out) override;
    // Only a value that fits 32 bits converts to int.
    int to_int(int& out) override;
};

class FloatElement : public ValueElement<FloatElement, double, QW_FLOAT> {
  public:
    using ValueElement::ValueElement;
    string& to_string(string& out) override;
    int to_float(double& out) override;
};

class StringElement : public ValueElement<StringElement, string, QW_STRING> {
  public:
    using ValueElement::ValueElement;
    string& to_string(string& out) override;
};

// Made once, in ElementValue.cpp.
extern template class ValueElement<IntElement, int, QW_INTEGER>;
extern template class ValueElement<Int64Element, int64_t, QW_INT64>;
extern template class ValueElement<FloatElement, double, QW_FLOAT>;
extern template class ValueElement<StringElement, string, QW_STRING>;

// An array of one element type (QW_INTEGER, QW_INT64, QW_FLOAT or QW_STRING)
// with a flag word that travels with it.
class ArrayElement : public Element {
  public:
    // An empty array of elementType; null for a type arrays cannot hold.
    static ArrayElement* make(QW_Type elementType);

    QW_Type type() const override { return QW_ARRAY; }
    QW_Type elementType() const { return elementType_; }
    int flag() const { return flag_; }
    void setFlag(int flag) { flag_ = flag; }
    int size() const { return values_->size(); }
    // The values, a Vector of int, int64_t, double or string by elementType.
    GenericVector& values() { return *values_; }
    const GenericVector& values() const { return *values_; }

    // Copies the values into out, a SimpleVector of the same element type.
    int to_vector(GenericVector& out) override;
    // The values' texts, separated by blanks.
    string& to_string(string& out) override;
    int route(QwStream& s) override;
    int routeValue(QwStream& s) override;
    Element* copy() override;

    // Replaces the values by a copy of source when it holds the array's
    // element type; answers 1, or 0 leaving them alone.
    int assignFrom(const GenericVector& source);

  private:
    ArrayElement(QW_Type elementType, std::unique_ptr<GenericVector> values)
        : elementType_(elementType), values_(std::move(values)) {}

    QW_Type elementType_;
    int flag_ = 0;
    std::unique_ptr<GenericVector> values_;
};
