// A memory buffer for the record tests' streams, and a round trip through
// it: written as one record, read back from the same bytes.
#pragma once

#include <cstdlib>
#include <functional>

#include "stream/Datum.h"

class Element;
class QwStream;

namespace mtest {

struct Memory : datum {
    Memory() = default;
    ~Memory() { free(data); }
    Memory(const Memory&) = delete;
    Memory& operator=(const Memory&) = delete;
};

// Writes with enc as one record, then reads the same bytes with dec.
int roundTrip(const std::function<int(QwStream&)>& enc, const std::function<int(QwStream&)>& dec);

// The element sent, routed as one record and decoded from the same bytes
// into got; false when either fails.
bool routedBack(Element* sent, Element*& got);

}  // namespace mtest
