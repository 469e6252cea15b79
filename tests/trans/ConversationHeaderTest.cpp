/*
 * Checks the conversation header's byte form by building records by hand and comparing them with
 * what ConversationHeader writes and reads. encodeToBytes and decodeFrom wrap one encode and one
 * decode over memory streams, and body composes the five leading fields so that a test can append,
 * cut or spoil fields before framing them. The tests go from exact bytes through round trips and
 * the two optional later fields to refusals, and end with the hand-over to the payload record.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "peers/RawRecord.h"
#include "stream/QwStream.h"
#include "trans/AllCommands.h"
#include "trans/ConversationHeader.h"
#include "trans/support/TransSupport.h"

namespace {

// The bytes an encoding memory stream holds after the header.
std::string encodeToBytes(const ConversationHeader& h) {
    // The stream lives in an inner scope so that it is gone before buf is read. The bytes are
    // copied out and the buffer is then released with free, since it belongs to this function.
    datum buf;
    {
        QwStream s(&buf, XDR_ENCODE);
        EXPECT_EQ(1, h.encode(s));
    }
    // A null data pointer is replaced by an empty literal, because std::string must not be built
    // from null.
    std::string out(buf.data ? buf.data : "", static_cast<size_t>(buf.size));
    free(buf.data);
    return out;
}

int decodeFrom(const std::string& framed, ConversationHeader& h, std::string* why) {
    // The reader ends with this call, so what the caller checks afterwards has to live in h
    // itself. The result is 1 for a header taken and 0 for one refused, with the reason in why.
    qwpeers::MemoryReader r(framed);
    return h.decode(r.stream(), why);
}

std::string body(int version, unsigned flag, const std::string& sender, const std::string& target,
                 const std::string& cred) {
    // The cast keeps the bit pattern, so a flag with its top bit set still goes out as the same
    // four bytes.
    return qwpeers::xdrInt(version) + qwpeers::xdrInt(static_cast<int>(flag)) +
           qwpeers::xdrString(sender) + qwpeers::xdrString(target) + qwpeers::xdrString(cred);
}

TEST(ConversationHeader, ByteFormIsVersionFlagNamesCredential) {
    ConversationHeader h;
    // The three parts pack into one word: 3 in the top four bits, 2 in the next four and the
    // number 3 in the low 24, giving 0x32000003.
    h.routeFlag = QwStream::makeRouteFlag(number_of(AllCommands::JobStart), 2, 3);
    h.sender = "cm1";
    h.target = "node07";
    // Version 212 is the default, as the test sets none, and an empty credential is still written,
    // as a string of length 0.
    std::string expect = qwpeers::frame(qwpeers::xdrInt(212) + qwpeers::xdrInt(0x32000003) +
                                        qwpeers::xdrString("cm1") + qwpeers::xdrString("node07") +
                                        qwpeers::xdrString(""));
    EXPECT_EQ(expect, encodeToBytes(h));
}

TEST(ConversationHeader, RoundTrips) {
    struct Case {
        int version;
        uint32_t flag;
        std::string sender, target, credential;
    };
    // The cases sit on the edges of what is accepted: empty target and credential, names of 255
    // characters, a credential of the greatest length and a flag with all bits set. The credential
    // with a zero byte is given an explicit length of 3, since a plain literal would end at that
    // byte.
    const Case cases[] = {
        {212, 7, "sched1.example.org", "", ""},
        {90, QwStream::makeRouteFlag(number_of(AllCommands::RemoteSendAllJobs), 2, 0), "a", "b",
         std::string("\0\x01\xff", 3)},
        {212, 0xFFFFFFFFu, std::string(255, 'x'), std::string(255, 'y'),
         std::string(ConversationHeader::kMaxCredentialLength, 'c')},
        {1, 0, "node-1", "node-2", "cred"},
    };
    for (const Case& c : cases) {
        ConversationHeader in;
        in.version = c.version;
        in.routeFlag = c.flag;
        in.sender = c.sender;
        in.target = c.target;
        in.credential = c.credential;
        ConversationHeader out;
        std::string why;
        ASSERT_EQ(1, decodeFrom(encodeToBytes(in), out, &why)) << why;
        EXPECT_EQ(c.version, out.version);
        EXPECT_EQ(c.flag, out.routeFlag);
        // number() drops the eight variant bits: 0xFFFFFFFF yields 0xFFFFFF, or 16777215, which
        // stays positive in an int.
        EXPECT_EQ(c.flag & 0xFFFFFF, static_cast<uint32_t>(out.number()));
        EXPECT_EQ(c.sender, out.sender);
        EXPECT_EQ(c.target, out.target);
        EXPECT_EQ(c.credential, out.credential);
    }
}

TEST(ConversationHeader, TheRequestLengthIsReadWhenSentAndLaterFieldsAreSkipped) {
    ConversationHeader h;
    std::string why;
    ASSERT_EQ(1, decodeFrom(qwpeers::frame(body(212, 9, "s", "t", "")), h, &why)) << why;
    EXPECT_EQ(-1, h.requestLength) << "none sent";
    // The 77 is the request length. The 5 after it stands where a follow-on offer would and is
    // none, yet the header is still taken.
    std::string framed =
        qwpeers::frame(body(212, 9, "s", "t", "") + qwpeers::xdrInt(77) + qwpeers::xdrInt(5));
    ASSERT_EQ(1, decodeFrom(framed, h, &why)) << why;
    EXPECT_EQ(9, h.number());
    EXPECT_EQ(77, h.requestLength);
    // Written back as field 6.
    EXPECT_EQ(qwpeers::frame(body(212, 9, "s", "t", "") + qwpeers::xdrInt(77)), h.bytes());
    // firstRecordLength measures the leading record whatever follows it, and answers 0 while that
    // record is incomplete, as with the first 10 bytes here.
    EXPECT_EQ(h.bytes().size(), ConversationHeader::firstRecordLength(h.bytes() + "more"));
    EXPECT_EQ(0u, ConversationHeader::firstRecordLength(h.bytes().substr(0, 10)));
}

// The follow-on offer is the field after the request length, the text
// "follow-on"; without a length said the length field holds 0xffffffff. A
// header without the offer, or with another later field, offers none.
TEST(ConversationHeader, TheFollowOnOfferFollowsTheRequestLength) {
    ConversationHeader h;
    h.routeFlag = 3;
    h.sender = "cm1";
    h.followOn = true;
    const std::string unsealed = encodeToBytes(h);
    // The placeholder fills the sixth place, so the offer stays the seventh field whether or not a
    // length is known.
    const std::string none = qwpeers::xdrInt(static_cast<int>(ConversationHeader::kNoRequestLength));
    EXPECT_EQ(qwpeers::frame(body(212, 3, "cm1", "", "") + none + qwpeers::xdrString("follow-on")),
              unsealed);
    h.requestLength = 40;
    const std::string sealed = encodeToBytes(h);
    EXPECT_EQ(qwpeers::frame(body(212, 3, "cm1", "", "") + qwpeers::xdrInt(40) +
                             qwpeers::xdrString("follow-on")),
              sealed);
    struct Case {
        const char* what;
        std::string framed;
        bool followOn;
        int64_t requestLength;
    };
    // In the last case the text takes the sixth place. An XDR string starts with its length, so
    // the 9 of "follow-on" is read as the request length and the letters behind it make no offer.
    const Case cases[] = {
        {"offered, no length said", unsealed, true, -1},
        {"offered after a length", sealed, true, 40},
        {"none", qwpeers::frame(body(212, 3, "cm1", "", "")), false, -1},
        {"a length alone", qwpeers::frame(body(212, 3, "cm1", "", "") + qwpeers::xdrInt(77)), false,
         77},
        {"another text after the length",
         qwpeers::frame(body(212, 3, "cm1", "", "") + qwpeers::xdrInt(8) +
                        qwpeers::xdrString("follow-in")),
         false, 8},
        {"the text in place of the length",
         qwpeers::frame(body(212, 3, "cm1", "", "") + qwpeers::xdrString("follow-on")), false, 9},
    };
    for (const Case& c : cases) {
        ConversationHeader out;
        std::string why;
        ASSERT_EQ(1, decodeFrom(c.framed, out, &why)) << c.what << ": " << why;
        EXPECT_EQ(c.followOn, out.followOn) << c.what;
        EXPECT_EQ(c.requestLength, out.requestLength) << c.what;
        EXPECT_EQ("cm1", out.sender) << c.what;
    }
}

TEST(ConversationHeader, MalformedHeadersAreRefused) {
    TransLogCapture log;
    struct Case {
        const char* what;
        std::string framed;
        const char* why;
    };
    // One more than the 255 characters that RoundTrips shows to be accepted.
    const std::string longName(256, 'n');
    // The last column is the field at which decoding stops. A sender length of 200 with four bytes
    // behind it stops at the sender, and 0x10000001, which is 256 MiB plus one byte, stops at the
    // request length.
    const Case cases[] = {
        {"version 0", qwpeers::frame(body(0, 7, "s", "", "")), "protocol version"},
        {"negative version", qwpeers::frame(body(-5, 7, "s", "", "")), "protocol version"},
        {"empty sender", qwpeers::frame(body(212, 7, "", "", "")), "sender"},
        {"blank in sender", qwpeers::frame(body(212, 7, "a b", "", "")), "sender"},
        {"control character", qwpeers::frame(body(212, 7, "a\nb", "", "")), "sender"},
        {"sender too long", qwpeers::frame(body(212, 7, longName, "", "")), "sender"},
        {"target too long", qwpeers::frame(body(212, 7, "s", longName, "")), "target"},
        {"target not printable", qwpeers::frame(body(212, 7, "s", "t\x01", "")), "target"},
        {"credential too long",
         qwpeers::frame(
             body(212, 7, "s", "", std::string(ConversationHeader::kMaxCredentialLength + 1, 'c'))),
         "credential"},
        {"ends after the version", qwpeers::frame(qwpeers::xdrInt(212)), "route flag"},
        {"string length past the record",
         qwpeers::frame(qwpeers::xdrInt(212) + qwpeers::xdrInt(7) + qwpeers::xdrInt(200) + "abcd"),
         "sender"},
        {"no record at all", "", "protocol version"},
        {"request longer than 256 MiB",
         qwpeers::frame(body(212, 7, "s", "", "c") + qwpeers::xdrInt(0x10000001)), "request"},
        {"huge announced length",
         qwpeers::frame(qwpeers::xdrInt(212) + qwpeers::xdrInt(7) + qwpeers::xdrInt(0x7fffffff)),
         "sender"},
    };
    for (const Case& c : cases) {
        ConversationHeader h;
        // This marker must survive a refusal, even one at the target or credential when the sender
        // "s" has already been read: decode changes h on success or not at all.
        h.sender = "unchanged";
        std::string why;
        EXPECT_EQ(0, decodeFrom(c.framed, h, &why)) << c.what;
        EXPECT_NE(std::string::npos, why.find(c.why)) << c.what << ": " << why;
        EXPECT_EQ("unchanged", h.sender) << c.what;
    }
}

TEST(ConversationHeader, ThePayloadFollowsInTheNextRecord) {
    ConversationHeader h;
    h.sender = "s";
    std::string framed =
        encodeToBytes(h) + qwpeers::frame(qwpeers::xdrString(std::string(1000, 'z')));
    qwpeers::MemoryReader r(framed);
    // Whatever string limit applies to the header must be put back, or a payload longer than a
    // name may be could be refused.
    int before = r.stream().maxStringLength();
    ASSERT_EQ(1, h.decode(r.stream()));
    EXPECT_EQ(before, r.stream().maxStringLength());
    std::string payload;
    EXPECT_TRUE(r.stream().route(payload));
    EXPECT_EQ(1000u, payload.size());
}

}  // namespace
