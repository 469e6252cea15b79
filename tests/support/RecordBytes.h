// Record bytes for the tests of routed records: memory streams that encode
// or decode one record, byte images as hex text, and the peer version of the
// calling thread.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "stream/Datum.h"
#include "stream/QwStream.h"
#include "thread/Thread.h"

namespace qwtest {

// A memory buffer freed when it goes.
struct Buffer : datum {
    Buffer() = default;
    ~Buffer() { free(data); }
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;
};

// Bytes from hex text (blanks ignored).
inline std::string unhex(const std::string& hexText) {
    std::string bytes;
    for (size_t i = 0; i + 1 < hexText.size();) {
        if (hexText[i] == ' ') {
            ++i;
            continue;
        }
        bytes.push_back(static_cast<char>(std::stoi(hexText.substr(i, 2), nullptr, 16)));
        i += 2;
    }
    return bytes;
}

// Hex text of bytes, a blank every 4 bytes.
inline std::string hex(const std::string& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (i && i % 4 == 0) out.push_back(' ');
        unsigned char b = static_cast<unsigned char>(bytes[i]);
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

// Runs fn on an encoding memory stream and answers the bytes of the record it
// wrote, without the record-marking header. ok gets fn's result.
inline std::string encodeBytes(const std::function<int(QwStream&)>& fn, int* ok = nullptr) {
    Buffer mem;
    {
        QwStream s(&mem, XDR_ENCODE);
        int rc = fn(s);
        if (ok) *ok = rc;
        s.endofrecord(TRUE);
    }
    std::string all(mem.data ? mem.data : "", static_cast<size_t>(mem.size));
    // One fragment: drop its 4-byte header.
    return all.size() >= 4 ? all.substr(4) : std::string();
}

// Runs fn on a decoding memory stream that holds the given bytes as one
// record; answers fn's result.
inline int decodeBytes(const std::string& bytes, const std::function<int(QwStream&)>& fn) {
    Buffer mem;
    uint32_t header = 0x80000000u | static_cast<uint32_t>(bytes.size());
    mem.size = static_cast<int>(bytes.size() + 4);
    mem.data = static_cast<char*>(malloc(static_cast<size_t>(mem.size)));
    for (int i = 0; i < 4; ++i) mem.data[i] = static_cast<char>(header >> (24 - 8 * i));
    memcpy(mem.data + 4, bytes.data(), bytes.size());
    QwStream s(&mem, XDR_DECODE);
    return fn(s);
}

// Encodes with enc, then decodes the same bytes with dec.
inline int roundTrip(const std::function<int(QwStream&)>& enc,
                     const std::function<int(QwStream&)>& dec) {
    int ok = 0;
    std::string bytes = encodeBytes(enc, &ok);
    if (!ok) return 0;
    return decodeBytes(bytes, dec);
}

// The calling thread's peer version while it lives.
class PeerVersion {
  public:
    explicit PeerVersion(int version) { Thread::running()->context().setPeerVersion(version); }
    ~PeerVersion() { Thread::running()->context().clearPeer(); }
    PeerVersion(const PeerVersion&) = delete;
    PeerVersion& operator=(const PeerVersion&) = delete;
};

}  // namespace qwtest
