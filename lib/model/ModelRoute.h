// Small helpers that the job and step records use to write and read their
// fields: one field is its field number and one element (see
// docs/wire.md, "Jobs and steps"). Records that hold other records (a job its
// steps, a step its nodes) write each held record as a field of its own, so
// that the holder, not the peer, decides who owns what was read.
#pragma once

#include <cstdint>

#include "base/String.h"
#include "stream/QwStream.h"
#include "util/Context.h"
#include "util/ElementValue.h"

namespace model_route {

// Writes spec and the element, then gives the element back. A null element
// fails the write; a field the stream does not want (QwStream::wants) is
// left out and counts as written.
int field(QwStream& s, QW_Specification spec, Element* e);
int intField(QwStream& s, QW_Specification spec, int value);
int int64Field(QwStream& s, QW_Specification spec, int64_t value);
int stringField(QwStream& s, QW_Specification spec, const string& value);
// A string array element of the list.
int stringsField(QwStream& s, QW_Specification spec, Vector<string>& list);
// Writes spec and the record, routed between its read lock and unlock
// (nothing when the stream does not want spec).
int recordField(QwStream& s, QW_Specification spec, Context& record);

// The record routine of a record that checks what it read: the fields
// (Context::routeValue), then, when decoding, verify_content(); a record that
// fails the check fails the read.
inline int checkedRouteValue(Context& c, QwStream& s) {
    int ok = c.Context::routeValue(s);
    if (ok && s.decoding() && !c.verify_content()) return 0;
    return ok;
}

// A record whose record routine is checkedRouteValue: what it reads it checks.
class CheckedRecord : public Context {
  public:
    int routeValue(QwStream& s) override { return checkedRouteValue(*this, s); }
};

// Values of received elements: 1 with the value set, 0 for an element of
// another kind (the value is left alone).
int toInt(Element* e, int& out);
int toUnsigned(Element* e, uint32_t& out);
int toInt64(Element* e, int64_t& out);
int toString(Element* e, string& out);
// The texts of a string array element.
int toStrings(Element* e, Vector<string>& out);
// The values of a 64-bit (or 32-bit) integer array element.
int toInt64s(Element* e, SimpleVector<int64_t>& out);

// Reads one record element that must be of class T. Answers the new record
// (nobody holds a reference yet), or null with a logged error when the
// stream fails or the record is of another class (the record is freed).
template <class T>
T* decodeRecord(QwStream& s, QW_Specification spec, const char* where) {
    Element* e = nullptr;
    if (!Element::route_decode(s, e)) return nullptr;
    auto* rec = dynamic_cast<T*>(e);
    if (!rec) {
        dprintfx(dbg::ERROR,
                 "%s: field %s (%d) does not hold a record of the right kind.\n", where,
                 Element::specification_name(spec), spec);
        Element::discard(e);
        return nullptr;
    }
    return rec;
}

}  // namespace model_route
