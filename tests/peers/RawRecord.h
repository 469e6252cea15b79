// Record-level access to a conversation for the simulated peers: reading
// whole records as bytes, framing bytes as a record, and decoding bytes
// with the library's own stream.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "stream/Datum.h"
#include "stream/FileDesc.h"
#include "stream/QwStream.h"

class Element;

namespace qwpeers {

// Reads one whole record (every fragment) from fd into body. Answers 1 for a
// record, 0 when the peer closed before the record began, -1 on an error, a
// time-out, a record over maxBytes or a close inside the record.
int readRecord(FileDesc& fd, std::string& body, size_t maxBytes = 64u << 20);

// body as one record: the 4-byte last-fragment marker, then the bytes.
std::string frame(const std::string& body);

// The bytes of XDR values, for building payloads by hand.
std::string xdrInt(int value);
std::string xdrString(const std::string& text);

// One element in its encoding as one record (the element is deallocated).
std::string elementRecord(Element* element);
// The record of a machine clean command: one element, the list of the names.
std::string namesRecord(const std::vector<std::string>& names);

// A decoding stream over bytes that carry record markers (as a connection
// or a capture holds them).
class MemoryReader {
  public:
    explicit MemoryReader(const std::string& framedBytes);
    ~MemoryReader();
    MemoryReader(const MemoryReader&) = delete;
    MemoryReader& operator=(const MemoryReader&) = delete;
    QwStream& stream() { return *stream_; }

  private:
    datum buffer_;
    std::unique_ptr<QwStream> stream_;
};

}  // namespace qwpeers
