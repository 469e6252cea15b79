// The base of every record stream: an XDR handle in record marking, its
// direction, and the routines that move one value in that direction. Decoding
// never trusts the peer: every length and count read is checked against the
// stream's limits, and a short or broken message fails the read with a
// logged error.
#pragma once

#include <rpc/types.h>
#include <rpc/xdr.h>

#include <cstdint>
#include <string>

#include "stream/Datum.h"

class string;

class NetStream {
  public:
    // Default limits of a new stream, in bytes and elements.
    static constexpr int kDefaultMaxString = 1 << 20;
    static constexpr int kDefaultMaxBuffer = 64 << 20;
    static constexpr int kDefaultMaxCount = 1 << 20;

    NetStream();
    virtual ~NetStream();
    NetStream(const NetStream&) = delete;
    NetStream& operator=(const NetStream&) = delete;

    // The descriptor the stream talks over, -1 without one.
    virtual int get_fd() const;
    virtual void post_ready();

    // The direction set by the caller before each group of fields: encode
    // (XDR_ENCODE, 0), decode (XDR_DECODE, 1) or free (XDR_FREE, 2).
    xdr_op direction() const { return op_; }
    void setDirection(xdr_op op);
    void encode() { setDirection(XDR_ENCODE); }
    void decode() { setDirection(XDR_DECODE); }
    void setFree() { setDirection(XDR_FREE); }
    bool encoding() const { return op_ == XDR_ENCODE; }
    bool decoding() const { return op_ == XDR_DECODE; }

    // Ends the record being written and sends it at once (whatever sendNow says).
    virtual bool_t endofrecord(bool_t sendNow);
    // Reads past the rest of the record being read; on a stream that has read
    // nothing yet, past its whole first record.
    virtual bool_t skiprecord();

    // Each answers non-zero on success. In the free direction nothing moves;
    // a byte buffer is released there.
    int route(int& value);
    int route(unsigned int& value);
    int route(int64_t& value);   // XDR hyper, 8 bytes
    int route(uint64_t& value);  // XDR unsigned hyper
    int route(bool& value);
    int route(double& value);
    // Texts travel as XDR strings: length, bytes, zero padding to 4.
    int route(string& value);
    int route(std::string& value);
    // A string that a record may end without (a notice whose record is
    // empty from one sender, named from others): where the record ends
    // before the string begins, 0 is answered and logged only as stream
    // detail, not as a fault. Any other failure is logged as route's.
    int routeIfPresent(string& value);
    // The same for an unsigned int (a header field a later release added).
    int routeIfPresent(unsigned int& value);
    // A counted byte buffer (XDR variable-length opaque). Decoding replaces
    // the buffer's bytes with a new malloc() block (null when empty), freeing
    // the old one; the free direction frees them and empties the buffer.
    int route(datum& value);
    int route(datum* value);
    // A count of things that follow: an XDR int that decoding accepts only
    // from 0 to the stream's count limit (or to max when given); a refused
    // count is logged and leaves count as it was.
    int routeCount(int& count);
    int routeCount(int& count, int max);

    // Encoding only: bytes another stream encoded (recordBody of its image)
    // go into the record being written as they stand.
    int putEncoded(const std::string& bytes);
    // The bytes of the records of a memory stream's image (datum), without
    // their record marks; false for an image that is no whole records.
    static bool recordBody(const char* image, size_t size, std::string& out);

    // Whether reading stands at the start of a record: a record was skipped
    // to (or the stream is new) and nothing read of the next yet.
    bool atRecordStart() const { return !primed_ || readInRecord_ == 0; }

    int maxStringLength() const { return maxString_; }
    void setMaxStringLength(int bytes) { maxString_ = bytes < 0 ? 0 : bytes; }
    int maxBufferLength() const { return maxBuffer_; }
    void setMaxBufferLength(int bytes) { maxBuffer_ = bytes < 0 ? 0 : bytes; }
    int maxCount() const { return maxCount_; }
    void setMaxCount(int count) { maxCount_ = count < 0 ? 0 : count; }

  protected:
    using ReadFn = int (*)(void* handle, void* buffer, int length);
    using WriteFn = int (*)(void* handle, void* buffer, int length);

    // Sets up record marking over the given transfer functions.
    void createRecordXdr(void* handle, ReadFn readFn, WriteFn writeFn, xdr_op op);
    void destroyXdr();
    bool hasXdr() const { return haveXdr_; }
    XDR* xdrs() { return &xdr_; }
    // Whether values were written since the last end of record.
    bool pendingOut() const { return pendingOut_; }

    // What ended the last transfer: the read function records it so that a
    // failed route can say why.
    enum class IoEnd { None, Eof, Error, Timeout };
    void noteRead(IoEnd end, int err) {
        lastRead_ = end;
        lastErrno_ = err;
    }

  private:
    int done(int ok, const char* what);
    bool lengthAllowed(u_int length, int limit, const char* what);
    bool readText(std::string& out, u_int length);

    XDR xdr_;
    bool haveXdr_ = false;
    xdr_op op_ = XDR_ENCODE;
    bool primed_ = false;    // record reading has been set up
    long readInRecord_ = 0;  // values read since the last record boundary
    bool pendingOut_ = false;
    IoEnd lastRead_ = IoEnd::None;
    bool endExpected_ = false;  // a record's end is no fault (routeIfPresent)
    int lastErrno_ = 0;
    int maxString_ = kDefaultMaxString;
    int maxBuffer_ = kDefaultMaxBuffer;
    int maxCount_ = kDefaultMaxCount;
};
