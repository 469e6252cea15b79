// What the central manager's queries share: reading the request's
// QueryParms record and ending the answer with the ending integer.
#pragma once

#include "util/Element.h"

class QueryParms;
class QwStream;

namespace query_answer {

// Frees a decoded request record.
struct Discard {
    void operator()(Element* e) const { Element::discard(e); }
};

// The request's QueryParms, or null (logged by the decoder) when the
// record does not read or holds something else.
QueryParms* decodeQueryParms(QwStream& s);

// The ending integer, an integer element, then the end of the record: 1 when
// the verified requester is an administrator, else 0. Answers 1, or 0 when
// either write failed (each failure logged).
int sendEndingInteger(QwStream& s);
// The same with the value given.
int sendEndingInteger(QwStream& s, int value);

}  // namespace query_answer
