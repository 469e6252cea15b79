/*
 * Routes values that need more than one plain XDR call, with the same method serving both ways:
 * the stream's direction decides whether the argument is sent or filled in. Failure answers 0, and
 * a decode that fails leaves the argument as it was.
 */
#include "stream/QwStream.h"

#include <algorithm>
#include <vector>

#include "base/BitArray.h"
#include "log/Log.h"

bool_t qw_linux_xdr_int64_t(XDR* xdrs, int64_t* value) {
    return xdr_int64_t(xdrs, value);
}

QwStream::QwStream(std::unique_ptr<FileDesc> fd, xdr_op op) : NetRecordStream(std::move(fd), op) {}

QwStream::QwStream(datum* buffer, xdr_op op) : NetRecordStream(buffer, op) {}

QwStream::~QwStream() = default;

int QwStream::route32(int64_t& value) {
    switch (direction()) {
        case XDR_ENCODE: {
            // Clamped, not wrapped: 5000000000 is sent as 2147483647.
            int narrow = i64toi32(value);
            return route(narrow);
        }
        case XDR_DECODE: {
            int wide = 0;
            if (!route(wide)) return 0;
            value = wide;
            return 1;
        }
        default:
            return 1;
    }
}

int QwStream::route(BitArray& bits) {
    switch (direction()) {
        case XDR_ENCODE: {
            int nbits = bits.size();
            if (!route(nbits)) return 0;
            // Rounds up: 33 bits need (33 + 31) / 32 = 2 words. The wider type keeps the sum from
            // overflowing near INT_MAX.
            int words = static_cast<int>((static_cast<long long>(nbits) + 31) / 32);
            for (int w = 0; w < words; ++w) {
                // The peer reads as many words as the length implies, so words the array lacks are
                // sent as zero.
                unsigned word = w < bits.wordCount() ? bits.word(w) : 0;
                if (!route(word)) return 0;
            }
            return 1;
        }
        case XDR_DECODE: {
            int nbits = 0;
            if (!route(nbits)) return 0;
            long long words = (static_cast<long long>(nbits) + 31) / 32;
            // The sign needs its own test, since -5 bits would round to 0 words and pass the
            // limit.
            if (nbits < 0 || words > maxCount()) {
                dprintfx(dbg::ERROR,
                         "NetStream: bit array of %d bits is outside 0 to %lld, fd = %d.\n", nbits,
                         std::min<long long>(INT32_MAX, 32LL * maxCount()), get_fd());
                return 0;
            }
            std::vector<uint32_t> received;
            // The length is only the peer's claim; beyond 4096 words, memory grows as words really
            // arrive.
            received.reserve(static_cast<size_t>(std::min<long long>(words, 4096)));
            for (long long w = 0; w < words; ++w) {
                unsigned word = 0;
                if (!route(word)) return 0;
                received.push_back(word);
            }
            bits.assignWords(nbits, received);
            return 1;
        }
        default:
            return 1;
    }
}
