// The typed value of the record model. Every value and every record that the
// system stores, sends or evaluates is an Element; records (Context) are
// Elements whose fields are addressed by field numbers.
//
// On a stream every element is its type code (XDR int) followed by its body;
// records add their sub-type and their fields (see docs/wire.md, "Elements").
#pragma once

#include <cstdint>

#include "base/String.h"

class QwStream;
class GenericVector;
class Context;
class NameRef;
struct ELEM;
template <class T>
class Vector;

// Type codes of elements (and, for records, of their sub-types).
using QW_Type = int;
// Numbers that name the fields of records.
using QW_Specification = int;

// Operators of the expression layer; values that support none answer null.
enum Operator : int;

// Element type codes of the values this layer makes.
constexpr QW_Type QW_CONTEXT = 17;  // a plain record; the type of every record
constexpr QW_Type QW_INTEGER = 29;  // 32-bit int (also the end marker of element sequences)
constexpr QW_Type QW_STRING = 55;   // text
constexpr QW_Type QW_INT64 = 58;    // 64-bit int
constexpr QW_Type QW_FLOAT = 27;    // double
constexpr QW_Type QW_ARRAY = 14;    // array of one element type, with a flag word

// The field number that closes the fields of a record on the wire.
constexpr QW_Specification QW_SPEC_END_OF_CONTEXT = 4001;

class Element {
  public:
    Element() = default;
    Element(const Element&) = default;
    Element& operator=(const Element&) = default;
    virtual ~Element();

    virtual QW_Type type() const = 0;
    virtual QW_Type sub_type() const { return type(); }
    virtual const char* type_name() const;
    // Sets out to the value's text (empty by default) and answers it.
    virtual string& to_string(string& out);
    // Conversions answer 1 and set the output, or 0 leaving it alone.
    virtual int to_int(int&) { return 0; }
    virtual int to_int64(int64_t&) { return 0; }
    virtual int to_float(double&) { return 0; }
    virtual int to_vector(GenericVector&) { return 0; }
    virtual int to_ELEM(ELEM*&) { return 0; }
    // Gives the element back: values delete themselves, records stay.
    virtual void deallocate() { delete this; }
    // Sends the element (type code and body) or receives it in place: a
    // receipt succeeds only when the type on the wire is this element's own.
    virtual int route(QwStream& s) = 0;
    virtual Element* arithmetic(Element*, Operator) { return nullptr; }
    virtual Element* logical(Element*, Operator) { return nullptr; }
    virtual Element* unary_plus() { return nullptr; }
    virtual Element* unary_minus() { return nullptr; }
    virtual Element* unary_not() { return nullptr; }
    virtual Element* eval(Vector<Context*>&) { return nullptr; }
    // A copy, or the element itself when it makes none: never delete both.
    virtual Element* copy() { return this; }
    virtual void clear() {}

    // The body that follows the type code (and, for records, the sub-type) on
    // the wire, in the stream's direction.
    virtual int routeValue(QwStream&) { return 0; }

    // Reads one element. With a target, into it (the wire must carry the
    // target's type); without one, a new element, or a new record made by the
    // factory registered for the record's sub-type, is stored in target.
    // Answers 1, or 0 with a logged error (target unchanged when it was
    // null); a new element whose read failed is freed.
    static int route_decode(QwStream& s, Element*& target);
    static int route_decode(QwStream& s, Element** target) {
        return target ? route_decode(s, *target) : 0;
    }

    // Factories of the value elements.
    static Element* allocate_int(int value);
    static Element* allocate_int64(int64_t value);
    static Element* allocate_float(double value);
    static Element* allocate_string(const string& value);
    static Element* allocate_string(const char* value);
    // An array of elementType (QW_INTEGER, QW_INT64, QW_FLOAT or QW_STRING)
    // holding a copy of values, a SimpleVector of int, int64_t, double or
    // string; null when the vector does not hold that type.
    static Element* allocate_array(QW_Type elementType, const GenericVector& values);

    static const char* type_to_string(QW_Type type);
    static const char* specification_name(QW_Specification spec);
    // Names that later layers give their field numbers; the name is
    // kept by pointer and must outlive the program (a literal).
    static void add_specification_name(QW_Specification spec, const char* name);

    // Whether type is one of the value types above (not a record).
    static bool isValueType(QW_Type type);

    // Frees an element that a decode read and does not keep: values are
    // deallocated; a record is deleted when nobody holds a reference to it
    // (a record read from the wire belongs to nobody else).
    static void discard(Element* e);

    // How deep decoding may nest elements and records inside one another.
    static constexpr int kMaxDecodeDepth = 64;
};

// Counts the nesting of decodes on this thread; a decode deeper than
// Element::kMaxDecodeDepth is refused.
class DecodeDepth {
  public:
    DecodeDepth();
    ~DecodeDepth();
    DecodeDepth(const DecodeDepth&) = delete;
    DecodeDepth& operator=(const DecodeDepth&) = delete;
    // False (with a logged error) when the limit is passed.
    bool ok() const { return ok_; }

  private:
    bool ok_;
};
