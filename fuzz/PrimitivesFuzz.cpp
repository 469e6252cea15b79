// The values a stream routes, alone and in arrays: the leading bytes choose
// a sequence of reads (and small limits), the rest is the record they read.
#include <cstdlib>
#include <string>

#include "FuzzInput.h"
#include "base/BitArray.h"
#include "base/String.h"
#include "util/Vector.h"

namespace {

// One read; false when the stream failed (the sequence ends there).
bool readOne(QwStream& s, uint8_t op) {
    switch (op % 20) {
        case 0: {
            int v = 0;
            return s.route(v);
        }
        case 1: {
            unsigned v = 0;
            return s.route(v);
        }
        case 2: {
            int64_t v = 0;
            return s.route(v);
        }
        case 3: {
            uint64_t v = 0;
            return s.route(v);
        }
        case 4: {
            bool v = false;
            return s.route(v);
        }
        case 5: {
            double v = 0;
            return s.route(v);
        }
        case 6: {
            int64_t v = 0;
            return s.route32(v);
        }
        case 7: {
            string v;
            return s.route(v);
        }
        case 8: {
            std::string v;
            return s.route(v);
        }
        case 9: {
            datum v;
            int ok = s.route(v);
            free(v.data);
            return ok;
        }
        case 10: {
            BitArray v;
            return s.route(v);
        }
        case 11: {
            int c = 0;
            return s.routeCount(c);
        }
        case 12: {
            Vector<int> v;
            return v.route(s);
        }
        case 13: {
            Vector<string> v;
            return v.route(s);
        }
        case 14: {
            Vector<int64_t> v;
            return v.route(s);
        }
        case 15: {
            Vector<unsigned> v;
            return v.route(s);
        }
        case 16: {
            Vector<BitArray> v;
            return v.route(s);
        }
        case 17:
            // Small limits, so that the refusals are reached with small inputs.
            s.setMaxStringLength(op & 0xe0);
            s.setMaxBufferLength(op & 0xe0);
            s.setMaxCount((op >> 5) * 4);
            return true;
        case 18:
            s.skiprecord();
            return true;
        default: {
            Vector<uint64_t> v;
            return v.route(s);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    qwfuzz::setUp();
    size_t ops = (qwfuzz::takeSelector(data, size) & 15) + 1;
    if (ops > size) ops = size;
    const uint8_t* program = data;
    data += ops;
    size -= ops;
    qwfuzz::Input in(data, size, true);
    for (size_t i = 0; i < ops; ++i)
        if (!readOne(in.stream(), program[i])) break;
    return 0;
}
