// The value elements: 32-bit and 64-bit integers, doubles, texts and arrays.
// Made through the factories of Element (allocate_int and the others);
// numbers convert to one another, texts convert to nothing but text.
#pragma once

#include <memory>

#include "util/Element.h"
#include "util/Vector.h"

class IntElement : public Element {
  public:
    explicit IntElement(int value = 0) : value_(value) {}
    QW_Type type() const override { return QW_INTEGER; }
    string& to_string(string& out) override;
    int to_int(int& out) override;
    int to_int64(int64_t& out) override;
    int to_float(double& out) override;
    int route(QwStream& s) override;
    int routeValue(QwStream& s) override;
    Element* copy() override { return new IntElement(value_); }
    int value() const { return value_; }

  private:
    int value_;
};

class Int64Element : public Element {
  public:
    explicit Int64Element(int64_t value = 0) : value_(value) {}
    QW_Type type() const override { return QW_INT64; }
    string& to_string(string& out) override;
    // Only a value that fits 32 bits converts to int.
    int to_int(int& out) override;
    int to_int64(int64_t& out) override;
    int to_float(double& out) override;
    int route(QwStream& s) override;
    int routeValue(QwStream& s) override;
    Element* copy() override { return new Int64Element(value_); }
    int64_t value() const { return value_; }

  private:
    int64_t value_;
};

class FloatElement : public Element {
  public:
    explicit FloatElement(double value = 0) : value_(value) {}
    QW_Type type() const override { return QW_FLOAT; }
    string& to_string(string& out) override;
    int to_float(double& out) override;
    int route(QwStream& s) override;
    int routeValue(QwStream& s) override;
    Element* copy() override { return new FloatElement(value_); }
    double value() const { return value_; }

  private:
    double value_;
};

class StringElement : public Element {
  public:
    explicit StringElement(const string& value = string()) : value_(value) {}
    QW_Type type() const override { return QW_STRING; }
    string& to_string(string& out) override;
    int route(QwStream& s) override;
    int routeValue(QwStream& s) override;
    Element* copy() override { return new StringElement(value_); }
    const string& value() const { return value_; }

  private:
    string value_;
};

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
