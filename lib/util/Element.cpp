/*
 * Reads and writes elements on a stream and keeps the names of type codes and field numbers. A
 * decode without a target starts in route_decode, which reads the type code, makes a value or a
 * record to match, and lets that object read its own body through routeValue. Nested elements come
 * back through the same function, so a counter per thread bounds the recursion. The field names
 * sit in one table shared by all threads under a mutex.
 */
#include "util/Element.h"

#include <map>
#include <mutex>

#include "log/Log.h"
#include "stream/QwStream.h"
#include "util/Context.h"
#include "util/ElementValue.h"

namespace {

// Per thread, so decodes running at the same time do not use up each other's depth.
thread_local int t_decodeDepth = 0;

struct TypeName {
    QW_Type type;
    const char* name;
};

// Names of the element types and record sub-types that travel.
constexpr TypeName kTypeNames[] = {
    {6, "Machine"},
    {QW_ARRAY, "Array"},
    {QW_CONTEXT, "Context"},
    {QW_FLOAT, "Float"},
    {QW_INTEGER, "Integer"},
    {30, "Job"},
    {50, "Step"},
    {QW_STRING, "String"},
    {QW_INT64, "Integer64"},
    {84, "CkptUpdateData"},
    {100, "Reservation"},
    {123, "CpuManager"},
    {125, "QwMcm"},
    {140, "FairShareData"},
    {153, "PCoreManager"},
    {154, "QwPCore"},
    {156, "TaskAllocation"},
    {157, "TaskNodeAllocation"},
    {158, "MetaResourceAllocation"},
    {160, "MetaData"},
    {161, "MetaOrder"},
    {162, "MetaOrderForScheduling"},
    {163, "MetaOrderUnassignResources"},
    {164, "MetaOrderAssignResources"},
    {165, "MetaOrderStartStep"},
    {166, "MetaOrderScheduleMaxSubStep"},
    {167, "MetaOrderSynchronize"},
    {168, "MetaOrderUnSynchronize"},
    {169, "MetaOrderSchedulingAid"},
    {170, "MetaResponse"},
    {171, "MetaResponseForScheduling"},
    {172, "MetaResponseStepArrived"},
    {173, "MetaResponseMaxSubStep"},
    {174, "MetaResponseSchedulingAid"},
    {175, "MetaResponseSynchronize"},
};

struct SpecNames {
    std::mutex m;
    std::map<QW_Specification, const char*> names{
        {QW_SPEC_END_OF_CONTEXT, "END_OF_CONTEXT"},
        {5001, "CONTEXT_LIST_ITEMS"},
        {5002, "CONTEXT_LIST_MODE"},
        {5003, "CONTEXT_LIST_OWNER"},
        {5004, "CONTEXT_LIST_LOCATE"},
    };
};

// The table is built on the first call and never deleted, so static destruction at exit cannot
// take the map or its mutex away from a thread still looking up a name.
SpecNames& specNames() {
    static SpecNames* names = new SpecNames;  // used by threads until the end
    return *names;
}

// The cases must match isValueType: route_decode uses the result without a null test once that
// function has answered true.
Element* makeValue(QW_Type type) {
    switch (type) {
        case QW_INTEGER:
            return new IntElement;
        case QW_INT64:
            return new Int64Element;
        case QW_FLOAT:
            return new FloatElement;
        case QW_STRING:
            return new StringElement;
        case QW_ARRAY:
            return ArrayElement::make(QW_INTEGER);  // the body names its element type
        default:
            return nullptr;
    }
}

}  // namespace

Element::~Element() = default;

const char* Element::type_name() const {
    return type_to_string(type());
}

string& Element::to_string(string& out) {
    out = "";
    return out;
}

bool Element::isValueType(QW_Type type) {
    return type == QW_INTEGER || type == QW_INT64 || type == QW_FLOAT || type == QW_STRING ||
           type == QW_ARRAY;
}

void Element::discard(Element* e) {
    if (!e) return;
    if (auto* record = dynamic_cast<Context*>(e)) {
        if (record->display_ref() == 0) delete record;
        return;
    }
    e->deallocate();
}

int Element::route_decode(QwStream& s, Element*& target) {
    if (s.direction() == XDR_FREE) return 1;
    if (!s.decoding()) return target ? target->route(s) : 0;
    if (target) return target->route(s);
    // Lives until this function returns, so elements decoded from inside routeValue count one
    // level deeper. With the limit of 64, the 65th nested level is refused before its type code is
    // read.
    DecodeDepth depth;
    if (!depth.ok()) return 0;

    int type = 0;
    if (!s.route(type)) return 0;
    // Values carry no sub-type: the codes 29, 7 are an IntElement holding 7, while after 17 the
    // next int is a sub-type.
    if (isValueType(type)) {
        Element* e = makeValue(type);
        if (!e->routeValue(s)) {
            delete e;
            return 0;
        }
        // Stored only after the body was read, so a failure leaves the caller's pointer null.
        target = e;
        return 1;
    }
    int subType = 0;
    if (!s.route(subType)) return 0;
    Context* record = Context::allocate_context(subType);
    if (!record) {
        dprintfx(dbg::ERROR,
                 "Element: unknown element type %d (sub-type %d) on the wire, fd = %d.\n", type,
                 subType, s.get_fd());
        return 0;
    }
    // The factory is chosen by sub-type alone, so the type code can be compared only once the
    // record exists. This happens before any field is read into it.
    if (record->type() != type) {
        dprintfx(dbg::ERROR,
                 "Element: element type %d does not fit a record of sub-type %d (type %d), "
                 "fd = %d.\n",
                 type, subType, record->type(), s.get_fd());
        discard(record);
        return 0;
    }
    if (!record->routeValue(s)) {
        dprintfx(dbg::ERROR, "Element: cannot read a record of type %s (%d), fd = %d.\n",
                 type_to_string(subType), subType, s.get_fd());
        discard(record);
        return 0;
    }
    target = record;
    return 1;
}

Element* Element::allocate_int(int value) {
    return new IntElement(value);
}

Element* Element::allocate_int64(int64_t value) {
    return new Int64Element(value);
}

Element* Element::allocate_float(double value) {
    return new FloatElement(value);
}

Element* Element::allocate_string(const string& value) {
    return new StringElement(value);
}

Element* Element::allocate_string(const char* value) {
    return new StringElement(string(value));
}

// Null comes from two places: make refuses an element type such as QW_CONTEXT, and assignFrom
// refuses a vector of double given for QW_INTEGER.
Element* Element::allocate_array(QW_Type elementType, const GenericVector& values) {
    ArrayElement* array = ArrayElement::make(elementType);
    if (!array) return nullptr;
    if (!array->assignFrom(values)) {
        delete array;
        return nullptr;
    }
    return array;
}

const char* Element::type_to_string(QW_Type type) {
    for (const TypeName& t : kTypeNames) {
        if (t.type == type) return t.name;
    }
    // Never null, so callers can pass the result straight to a %s.
    return "UnknownType";
}

const char* Element::specification_name(QW_Specification spec) {
    SpecNames& names = specNames();
    // The lock covers only the lookup. The returned pointer stays good afterwards because the map
    // holds pointers, not text.
    std::lock_guard<std::mutex> lock(names.m);
    auto it = names.names.find(spec);
    return it == names.names.end() ? "UNKNOWN_SPECIFICATION" : it->second;
}

void Element::add_specification_name(QW_Specification spec, const char* name) {
    if (!name) return;
    SpecNames& names = specNames();
    std::lock_guard<std::mutex> lock(names.m);
    // A number named twice keeps the last name.
    names.names[spec] = name;
}

// Counts up even when the level is refused, because the destructor counts down in either case.
DecodeDepth::DecodeDepth() : ok_(++t_decodeDepth <= Element::kMaxDecodeDepth) {
    if (!ok_) {
        dprintfx(dbg::ERROR, "Element: elements nested more than %d deep are refused.\n",
                 Element::kMaxDecodeDepth);
    }
}

DecodeDepth::~DecodeDepth() {
    --t_decodeDepth;
}

// The record model's half of the stream: an element (or record) in the
// stream's direction; decoding reads into the element given.
int QwStream::route(Element& element) {
    switch (direction()) {
        case XDR_ENCODE:
            return element.route(*this);
        case XDR_DECODE: {
            // The target is never null here, so route_decode reads into this element and leaves
            // the local pointer as it is.
            Element* target = &element;
            return Element::route_decode(*this, target);
        }
        default:
            return 1;
    }
}

int QwStream::route(Element* const& element) {
    // Tested before the null check, so freeing succeeds without an element.
    if (direction() == XDR_FREE) return 1;
    if (!element) {
        dprintfx(dbg::ERROR, "QwStream: no element to route, fd = %d.\n", get_fd());
        return 0;
    }
    return route(*element);
}
