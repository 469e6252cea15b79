// What every fuzz target shares: a decoding stream over the fuzzer's bytes,
// the record factories a daemon registers, and a quiet printer (the
// decoders' error lines would cost more than the decoding).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "stream/Datum.h"
#include "stream/QwStream.h"

namespace qwfuzz {

// Done once per process: factories of every record the library decodes,
// printing off.
void setUp();

// A decoding stream over bytes. framed = false takes the bytes as a
// connection carries them (record marks included); framed = true makes them
// the body of one record, so that every byte the fuzzer changes is content.
class Input {
  public:
    Input(const uint8_t* data, size_t size, bool framed);
    ~Input();
    Input(const Input&) = delete;
    Input& operator=(const Input&) = delete;
    QwStream& stream() { return *stream_; }

  private:
    datum buffer_;
    std::unique_ptr<QwStream> stream_;
};

// Splits off the first byte as a selector (0 when there is none).
inline uint8_t takeSelector(const uint8_t*& data, size_t& size) {
    if (size == 0) return 0;
    uint8_t s = data[0];
    ++data;
    --size;
    return s;
}

// The peer versions whose layouts differ (below 100, 100 to 199, 200 and up).
int peerVersionFor(uint8_t selector);

// Puts the peer version on the calling thread, where lists read it.
void setPeerVersion(int version);

// The opening of a target whose input starts with a selector that picks the
// peer version: the set-up, the selector split off and its version put on
// the calling thread. Answers the selector.
inline uint8_t beginWithPeerVersion(const uint8_t*& data, size_t& size) {
    setUp();
    const uint8_t selector = takeSelector(data, size);
    setPeerVersion(peerVersionFor(selector));
    return selector;
}

}  // namespace qwfuzz
