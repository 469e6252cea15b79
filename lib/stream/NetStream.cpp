/*
 * Moves single values through an XDR handle in record marking, in whichever direction is set. A
 * derived class supplies the transfer functions through createRecordXdr, and its read function
 * leaves the cause of a failure with noteRead. The route overloads pass their XDR results to done,
 * which tracks the position in the record and turns that cause into a log line. Reading has to
 * start at a record boundary: setDirection makes the first move there, skiprecord the later ones.
 * Announced lengths are checked against the stream's limits before their bytes are read.
 */
#include "stream/NetStream.h"

#include <arpa/inet.h>

#include <climits>
#include <cstdlib>
#include <cstring>

#include "base/String.h"
#include "log/Log.h"

namespace {
// Long texts and buffers are read a piece at a time, so memory follows the
// bytes that really arrive, not the length a peer announces. A multiple of 4,
// so that only the last piece carries padding.
constexpr u_int kChunk = 64 * 1024;

// xdr_opaque reads the padding of a decoded buffer into one static scratch area
// shared by every thread, a data race between concurrent conversations; this
// reads it into the caller's stack instead. The bytes and layout are the same.
bool getOpaque(XDR* xdr, char* bytes, u_int length) {
    if (length == 0) return true;
    if (!XDR_GETBYTES(xdr, bytes, length)) return false;
    // XDR fills up to a multiple of 4: length 5 gives (4 - 1) % 4 = 3 padding bytes, and length 8
    // gives 4 % 4 = 0. The padding is read to keep the position right, and its content is ignored.
    u_int pad = (BYTES_PER_XDR_UNIT - length % BYTES_PER_XDR_UNIT) % BYTES_PER_XDR_UNIT;
    char crud[BYTES_PER_XDR_UNIT];
    return pad == 0 || XDR_GETBYTES(xdr, crud, pad);
}
}  // namespace

NetStream::NetStream() {
    memset(&xdr_, 0, sizeof(xdr_));
}

NetStream::~NetStream() {
    destroyXdr();
}

int NetStream::get_fd() const {
    return -1;
}

void NetStream::post_ready() {}

// May be called again: the old handle is destroyed first and the record state starts afresh, while
// the limits stay. The two zeros let the XDR library choose its buffer sizes. setDirection comes
// last because it acts on the handle only once haveXdr_ is set.
void NetStream::createRecordXdr(void* handle, ReadFn readFn, WriteFn writeFn, xdr_op op) {
    destroyXdr();
    xdrrec_create(&xdr_, 0, 0, handle, readFn, writeFn);
    haveXdr_ = true;
    primed_ = false;
    readInRecord_ = 0;
    pendingOut_ = false;
    setDirection(op);
}

void NetStream::destroyXdr() {
    if (!haveXdr_) return;
    xdr_destroy(&xdr_);
    haveXdr_ = false;
}

// Without a handle only the direction is remembered. A stream may switch back and forth; primed_
// keeps the first move from being repeated, since a second one would swallow the rest of a record
// or a whole one.
void NetStream::setDirection(xdr_op op) {
    op_ = op;
    if (!haveXdr_) return;
    xdr_.x_op = op;
    // A fresh record stream refuses to read until it has been moved to a
    // record boundary; at the start that move reads nothing.
    if (op == XDR_DECODE && !primed_) {
        xdrrec_skiprecord(&xdr_);
        primed_ = true;
        readInRecord_ = 0;
    }
}

// A record without values is still sent, as a bare mark of length 0.
bool_t NetStream::endofrecord(bool_t) {
    // Always sent at once: every message is one record, and a record held
    // back in the buffer would leave the peer waiting for it.
    bool_t rc = haveXdr_ ? xdrrec_endofrecord(&xdr_, TRUE) : FALSE;
    // Cleared even when the send failed, so the destructor of a memory stream does not end the
    // same record again.
    pendingOut_ = false;
    dprintfx(dbg::STREAM, "%s, fd = %d.\n", "bool_t NetStream::endofrecord(bool_t)", get_fd());
    return rc;
}

bool_t NetStream::skiprecord() {
    if (!haveXdr_) return FALSE;
    // The first skip only moves to the start of the first record; the one below then passes over
    // that record.
    if (!primed_) {
        xdrrec_skiprecord(&xdr_);
        primed_ = true;
    }
    lastRead_ = IoEnd::None;
    bool_t rc = xdrrec_skiprecord(&xdr_);
    // Reset before done, so that a connection ending here counts as a close between messages and
    // not as one in the middle.
    readInRecord_ = 0;
    if (!rc) done(0, "the end of the record");
    return rc;
}

// Turns an XDR result into 1 or 0 and keeps the books: a successful write marks the record as
// pending, a successful read counts towards readInRecord_. A string or buffer counts more than
// once, so only zero against non-zero has a meaning.
int NetStream::done(int ok, const char* what) {
    if (op_ == XDR_ENCODE) {
        if (ok) pendingOut_ = true;
    } else if (op_ == XDR_DECODE) {
        if (ok) {
            ++readInRecord_;
        } else {
            int fd = get_fd();
            switch (lastRead_) {
                case IoEnd::Eof:
                    // With nothing read of the record, an end of file is the ordinary end of a
                    // conversation; after a value it means a truncated message.
                    if (readInRecord_ == 0)
                        dprintfx(dbg::STREAM,
                                 "NetStream: connection closed by the peer, fd = %d.\n", fd);
                    else
                        dprintfx(dbg::ERROR,
                                 "NetStream: connection closed in the middle of a message while "
                                 "reading %s, fd = %d.\n",
                                 what, fd);
                    break;
                case IoEnd::Timeout:
                    dprintfx(dbg::ERROR, "NetStream: timed out reading %s, fd = %d.\n", what, fd);
                    break;
                case IoEnd::Error:
                    dprintfx(dbg::ERROR, "NetStream: cannot read %s, fd = %d: %s.\n", what, fd,
                             strerror(lastErrno_));
                    break;
                // The read function reported no trouble, so the descriptor or buffer is not to
                // blame; usually the record holds fewer values than were asked for.
                case IoEnd::None:
                    dprintfx(endExpected_ ? dbg::STREAM : dbg::ERROR,
                             "NetStream: the message ended before %s, fd = %d.\n", what, fd);
                    break;
            }
        }
    }
    // Cleared so that a later failure is not explained with this one's cause.
    lastRead_ = IoEnd::None;
    return ok ? 1 : 0;
}

// The cast is sound because the setters keep limits from going negative. A length equal to the
// limit passes. After a refusal the announced bytes are still unread, so the record has to be
// skipped before the stream is used for the next one.
bool NetStream::lengthAllowed(u_int length, int limit, const char* what) {
    if (length <= static_cast<u_int>(limit)) return true;
    dprintfx(dbg::ERROR, "NetStream: %s of %u bytes is over the limit of %d, fd = %d.\n", what,
             length, limit, get_fd());
    return false;
}

// Adds neither a length nor padding, so bytes must be whole XDR units, a multiple of 4, if values
// are to follow them. Empty input succeeds and leaves pendingOut_ alone.
int NetStream::putEncoded(const std::string& bytes) {
    if (!haveXdr_ || op_ != XDR_ENCODE || bytes.size() > static_cast<size_t>(INT_MAX)) return 0;
    if (bytes.empty()) return 1;
    return done(XDR_PUTBYTES(&xdr_, const_cast<char*>(bytes.data()),
                             static_cast<u_int>(bytes.size())),
                "encoded bytes");
}

// Joins the fragments and loses the borders between records. An image of mark 00000008, 8 bytes,
// mark 80000004 and 4 bytes is 20 bytes long and gives 12. An empty image answers true; after
// false, out may hold a part.
bool NetStream::recordBody(const char* image, size_t size, std::string& out) {
    out.clear();
    size_t at = 0;
    bool last = true;
    while (at < size) {
        if (size - at < 4) return false;
        uint32_t mark;
        // Copied because a mark can stand at any offset, where reading it through a uint32_t
        // pointer could be misaligned.
        memcpy(&mark, image + at, 4);
        mark = ntohl(mark);
        at += 4;
        const size_t length = mark & 0x7FFFFFFFu;
        last = (mark & 0x80000000u) != 0;
        // Measured against what is left, so no sum can overflow.
        if (length > size - at) return false;
        out.append(image + at, length);
        at += length;
    }
    // False when the final fragment was not flagged as the last of its record.
    return last;
}

int NetStream::route(int& value) {
    return haveXdr_ ? done(xdr_int(&xdr_, &value), "an int") : 0;
}

int NetStream::route(unsigned int& value) {
    return haveXdr_ ? done(xdr_u_int(&xdr_, &value), "an unsigned int") : 0;
}

int NetStream::route(int64_t& value) {
    return haveXdr_ ? done(xdr_int64_t(&xdr_, &value), "a 64-bit int") : 0;
}

int NetStream::route(uint64_t& value) {
    return haveXdr_ ? done(xdr_uint64_t(&xdr_, &value), "a 64-bit unsigned int") : 0;
}

int NetStream::route(bool& value) {
    if (!haveXdr_) return 0;
    // XDR works on a bool_t, which is an int; given the address of a bool it would write past it.
    bool_t b = value ? TRUE : FALSE;
    int ok = done(xdr_bool(&xdr_, &b), "a bool");
    if (ok && op_ == XDR_DECODE) value = b != FALSE;
    return ok;
}

int NetStream::route(double& value) {
    return haveXdr_ ? done(xdr_double(&xdr_, &value), "a double") : 0;
}

// Grows by at most one piece ahead of the data: 150000 bytes come as 65536, 65536 and 18928. A
// failure leaves out empty.
bool NetStream::readText(std::string& out, u_int length) {
    out.clear();
    while (length > 0) {
        u_int n = length < kChunk ? length : kChunk;
        size_t old = out.size();
        out.resize(old + n);
        if (!getOpaque(&xdr_, out.data() + old, n)) {
            out.clear();
            return false;
        }
        length -= n;
    }
    return true;
}

int NetStream::route(std::string& value) {
    if (!haveXdr_) return 0;
    switch (op_) {
        case XDR_ENCODE: {
            if (value.size() > static_cast<size_t>(INT_MAX)) return 0;
            u_int len = static_cast<u_int>(value.size());
            return done(xdr_u_int(&xdr_, &len) && xdr_opaque(&xdr_, value.data(), len), "a string");
        }
        case XDR_DECODE: {
            u_int len = 0;
            if (!done(xdr_u_int(&xdr_, &len), "the length of a string")) return 0;
            if (!lengthAllowed(len, maxString_, "string")) return 0;
            // Read into a local, so value keeps its old content unless the whole string arrives.
            std::string text;
            if (!done(readText(text, len), "the bytes of a string")) return 0;
            value = std::move(text);
            return 1;
        }
        default:
            return 1;
    }
}

int NetStream::routeIfPresent(string& value) {
    if (!haveXdr_ || op_ != XDR_DECODE) return route(value);
    // Only the record's end where the length would begin is expected.
    endExpected_ = true;
    u_int len = 0;
    const int present = done(xdr_u_int(&xdr_, &len), "the length of a string");
    // Lowered again before the bytes are read: once a length has come, a missing rest is a fault.
    // An answer of 0 leaves value unchanged.
    endExpected_ = false;
    if (!present || !lengthAllowed(len, maxString_, "string")) return 0;
    std::string text;
    if (!done(readText(text, len), "the bytes of a string")) return 0;
    value = string(text.data(), static_cast<int>(text.size()));
    return 1;
}

// Decodes into a local, so a default the caller put in value survives when the record ends before
// the field.
int NetStream::routeIfPresent(unsigned int& value) {
    if (!haveXdr_ || op_ != XDR_DECODE) return route(value);
    endExpected_ = true;
    u_int v = 0;
    const int present = done(xdr_u_int(&xdr_, &v), "an unsigned int");
    endExpected_ = false;
    if (present) value = v;
    return present;
}

int NetStream::route(string& value) {
    if (!haveXdr_) return 0;
    switch (op_) {
        case XDR_ENCODE: {
            u_int len = static_cast<u_int>(value.length());
            return done(
                xdr_u_int(&xdr_, &len) && xdr_opaque(&xdr_, const_cast<char*>(value.c_str()), len),
                "a string");
        }
        case XDR_DECODE: {
            // Goes through the std::string overload and so shares its limit and piecewise reading;
            // the limit is an int, so the size fits the cast below.
            std::string text;
            if (!route(text)) return 0;
            value = string(text.data(), static_cast<int>(text.size()));
            return 1;
        }
        default:
            return 1;
    }
}

int NetStream::route(datum& value) {
    if (!haveXdr_) return 0;
    switch (op_) {
        case XDR_ENCODE: {
            // A null pointer is accepted only together with size 0.
            if (value.size < 0 || (value.size > 0 && !value.data)) return 0;
            u_int len = static_cast<u_int>(value.size);
            return done(xdr_u_int(&xdr_, &len) && xdr_opaque(&xdr_, value.data, len),
                        "a byte buffer");
        }
        case XDR_DECODE: {
            u_int len = 0;
            if (!done(xdr_u_int(&xdr_, &len), "the length of a byte buffer")) return 0;
            if (!lengthAllowed(len, maxBuffer_, "byte buffer")) return 0;
            char* bytes = nullptr;
            u_int have = 0;
            while (have < len) {
                u_int n = len - have < kChunk ? len - have : kChunk;
                char* grown = static_cast<char*>(realloc(bytes, have + n));
                if (!grown || !getOpaque(&xdr_, grown + have, n)) {
                    // Exactly one block is live here: if realloc failed, bytes still owns the old
                    // one; if the read failed, grown has already replaced it.
                    free(grown ? grown : bytes);
                    done(0, "the bytes of a byte buffer");
                    return 0;
                }
                bytes = grown;
                have += n;
            }
            // The old block goes only after all the new bytes are in, so a failed read leaves
            // value as it was. value.data must therefore be null or a malloc() block before
            // decoding.
            free(value.data);
            value.data = bytes;
            value.size = static_cast<int>(len);
            return done(1, "a byte buffer");
        }
        default:
            free(value.data);
            value.data = nullptr;
            value.size = 0;
            return 1;
    }
}

int NetStream::route(datum* value) {
    return value ? route(*value) : 0;
}

int NetStream::routeCount(int& count) {
    return routeCount(count, maxCount_);
}

int NetStream::routeCount(int& count, int max) {
    // Only decoding checks the range; an encoded count goes out as it is.
    if (op_ != XDR_DECODE) return route(count);
    int received = 0;
    if (!route(received)) return 0;
    // Both ends are allowed: with the default limit 1048576 passes and 1048577 is refused.
    if (received < 0 || received > max) {
        dprintfx(dbg::ERROR, "NetStream: count %d is outside 0 to %d, fd = %d.\n", received, max,
                 get_fd());
        return 0;
    }
    count = received;
    return 1;
}
