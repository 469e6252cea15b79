// The daemons' record stream: a record stream that also carries what the
// encoders of records and lists read from it (the route flag word, the
// peer's protocol version, the list settings).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_set>

#include "stream/NetRecordStream.h"

class BitArray;
class Element;

// The protocol version this release speaks.
constexpr int QW_PROTOCOL_VERSION = 212;

// Bits 0-23 the transaction number, 24-27 the lower and 28-31 the upper variant.
using RouteFlag_t = uint32_t;

// A 64-bit value narrowed to 32 bits, saturating at the ends of the range.
constexpr int i64toi32(int64_t value) {
    return value > INT32_MAX ? INT32_MAX : value < INT32_MIN ? INT32_MIN : static_cast<int>(value);
}

// The 8-byte XDR form of a 64-bit integer.
bool_t qw_linux_xdr_int64_t(XDR* xdrs, int64_t* value);

class QwStream : public NetRecordStream {
  public:
    explicit QwStream(std::unique_ptr<FileDesc> fd, xdr_op op = XDR_ENCODE);
    QwStream(datum* buffer, xdr_op op);
    ~QwStream() override;

    using NetStream::route;
    // A 64-bit value carried as one 32-bit XDR int: narrowed by i64toi32 when
    // encoding, sign-extended when decoding; the free direction answers 1.
    int route32(int64_t& value);

    // A bit array: its length in bits (XDR int), then its bits in 32-bit words
    // (XDR unsigned int; bit i is bit i % 32 of word i / 32), as many words as
    // the length needs. Decoding accepts at most the count limit of words.
    int route(BitArray& bits);

    // Records and elements; the record model supplies these.
    int route(Element& element);
    int route(Element* const& element);

    RouteFlag_t routeFlag() const { return routeFlag_; }
    void setRouteFlag(RouteFlag_t flag) { routeFlag_ = flag; }
    int transactionNumber() const { return static_cast<int>(routeFlag_ & 0xFFFFFF); }
    int lowerVariant() const { return static_cast<int>((routeFlag_ >> 24) & 0xF); }
    int upperVariant() const { return static_cast<int>((routeFlag_ >> 28) & 0xF); }
    static constexpr RouteFlag_t makeRouteFlag(int number, int lower = 0, int upper = 0) {
        return (static_cast<RouteFlag_t>(number) & 0xFFFFFF) |
               ((static_cast<RouteFlag_t>(lower) & 0xF) << 24) |
               ((static_cast<RouteFlag_t>(upper) & 0xF) << 28);
    }

    // The peer's protocol version (this release's until a header tells otherwise).
    int peerVersion() const { return peerVersion_; }
    void setPeerVersion(int version) { peerVersion_ = version; }

    // How a receiving list merges what arrives (0 clear first, 1 update and
    // append, 2 update and drop the rest), and what lists send as their owner
    // and locate flags (2 their own, 0 or 1 that value).
    int listMode() const { return listMode_; }
    void setListMode(int mode) { listMode_ = mode; }
    int ownerSetting() const { return ownerSetting_; }
    void setOwnerSetting(int setting) { ownerSetting_ = setting; }
    int locateSetting() const { return locateSetting_; }
    void setLocateSetting(int setting) { locateSetting_ = setting; }

    // Asked by the record encoders before each record they hold and would
    // send (a job its steps): false leaves that record out. None: every one.
    using RouteFilter = std::function<bool(Element&)>;
    void setRouteFilter(RouteFilter filter) { routeFilter_ = std::move(filter); }
    bool mayRoute(Element& e) const { return !routeFilter_ || routeFilter_(e); }

    // The fields the peer asked for, by field number: the record encoders
    // write the others not at all. None: every field.
    using FieldSet = std::shared_ptr<const std::unordered_set<int>>;
    void setFields(FieldSet fields) { fields_ = std::move(fields); }
    bool wants(int spec) const { return !fields_ || fields_->count(spec) > 0; }

    // Every field while it lives: for a record that goes whole as one wanted
    // field (the field list names the fields of the records around it).
    class AllFields {
      public:
        explicit AllFields(QwStream& s) : s_(s), saved_(s.fields_) { s.fields_.reset(); }
        ~AllFields() { s_.fields_ = std::move(saved_); }
        AllFields(const AllFields&) = delete;
        AllFields& operator=(const AllFields&) = delete;

      private:
        QwStream& s_;
        FieldSet saved_;
    };

  private:
    RouteFilter routeFilter_;
    FieldSet fields_;
    RouteFlag_t routeFlag_ = 0;
    int peerVersion_ = QW_PROTOCOL_VERSION;
    int listMode_ = 1;
    int ownerSetting_ = 2;
    int locateSetting_ = 2;
};
