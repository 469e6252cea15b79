/*
 * Moves between records on a connection and plain bytes in memory. Reading walks a descriptor
 * fragment by fragment and joins the pieces into one body. Building goes by hand, from XDR values
 * joined and then framed, or through the library's encoder into a memory buffer. MemoryReader goes
 * the other way, giving the library's decoder a private copy of framed bytes.
 */
#include "peers/RawRecord.h"

#include <cstdlib>
#include <cstring>

#include "util/Element.h"
#include "util/SimpleVector.h"

namespace qwpeers {

namespace {
// A read may give fewer bytes than asked, so this loops until n are in. sawNothing becomes true
// only for an end of stream before the first byte, not for an error.
bool readExactly(FileDesc& fd, char* out, size_t n, bool* sawNothing) {
    size_t got = 0;
    while (got < n) {
        int r = fd.read(out + got, static_cast<int>(n - got));
        if (r <= 0) {
            if (sawNothing) *sawNothing = (r == 0 && got == 0);
            return false;
        }
        got += static_cast<size_t>(r);
    }
    return true;
}
}  // namespace

int readRecord(FileDesc& fd, std::string& body, size_t maxBytes) {
    body.clear();
    bool first = true;
    for (;;) {
        unsigned char mark[4];
        bool nothing = false;
        if (!readExactly(fd, reinterpret_cast<char*>(mark), 4, first ? &nothing : nullptr))
            return first && nothing ? 0 : -1;
        first = false;
        // The marker is big-endian: 80 00 00 05 gives last = true and len = 5, while 00 00 00 05
        // means that another fragment follows.
        uint32_t word = (uint32_t{mark[0]} << 24) | (uint32_t{mark[1]} << 16) |
                        (uint32_t{mark[2]} << 8) | uint32_t{mark[3]};
        bool last = word & 0x80000000u;
        size_t len = word & 0x7fffffffu;
        // Checked before the resize, so a marker announcing almost 2 GiB allocates nothing.
        if (body.size() + len > maxBytes) return -1;
        size_t at = body.size();
        body.resize(at + len);
        if (len && !readExactly(fd, body.data() + at, len, nullptr)) return -1;
        if (last) return 1;
    }
}

std::string frame(const std::string& body) {
    uint32_t word = 0x80000000u | static_cast<uint32_t>(body.size());
    std::string out;
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(word >> shift));
    return out + body;
}

std::string xdrInt(int value) {
    uint32_t v = static_cast<uint32_t>(value);
    std::string out;
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(v >> shift));
    return out;
}

// The length counts the text without its padding: "abc" gives 4 + 3 = 7 bytes, padded to 8, with
// the length still 3.
std::string xdrString(const std::string& text) {
    std::string out = xdrInt(static_cast<int>(text.size())) + text;
    while (out.size() % 4) out.push_back('\0');
    return out;
}

std::string elementRecord(Element* element) {
    datum buffer{};
    {
        QwStream s(&buffer, XDR_ENCODE);
        s.route(element);
        s.endofrecord(1);
    }
    std::string bytes(static_cast<const char*>(buffer.data), static_cast<size_t>(buffer.size));
    std::free(buffer.data);
    element->deallocate();
    return bytes;
}

std::string namesRecord(const std::vector<std::string>& names) {
    SimpleVector<string> v(0, 5);
    for (const std::string& n : names) v.insert(string(n.c_str()));
    return elementRecord(Element::allocate_array(QW_STRING, v));
}

MemoryReader::MemoryReader(const std::string& framedBytes) {
    buffer_.size = static_cast<int>(framedBytes.size());
    // At least one byte is asked for, since malloc(0) may return null.
    buffer_.data = static_cast<char*>(malloc(framedBytes.size() ? framedBytes.size() : 1));
    if (!framedBytes.empty()) memcpy(buffer_.data, framedBytes.data(), framedBytes.size());
    stream_ = std::make_unique<QwStream>(&buffer_, XDR_DECODE);
}

MemoryReader::~MemoryReader() {
    // The stream was built over buffer_, so it goes before the memory is freed.
    stream_.reset();
    free(buffer_.data);
}

}  // namespace qwpeers
