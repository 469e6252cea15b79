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
    datum buf;
    {
        QwStream s(&buf, XDR_ENCODE);
        EXPECT_EQ(1, h.encode(s));
    }
    std::string out(buf.data ? buf.data : "", static_cast<size_t>(buf.size));
    free(buf.data);
    return out;
}

int decodeFrom(const std::string& framed, ConversationHeader& h, std::string* why) {
    qwpeers::MemoryReader r(framed);
    return h.decode(r.stream(), why);
}

std::string body(int version, unsigned flag, const std::string& sender, const std::string& target,
                 const std::string& cred) {
    return qwpeers::xdrInt(version) + qwpeers::xdrInt(static_cast<int>(flag)) +
           qwpeers::xdrString(sender) + qwpeers::xdrString(target) + qwpeers::xdrString(cred);
}

TEST(ConversationHeader, ByteFormIsVersionFlagNamesCredential) {
    ConversationHeader h;
    h.routeFlag = QwStream::makeRouteFlag(number_of(AllCommands::JobStart), 2, 3);
    h.sender = "cm1";
    h.target = "node07";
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
        EXPECT_EQ(c.flag & 0xFFFFFF, static_cast<uint32_t>(out.number()));
        EXPECT_EQ(c.sender, out.sender);
        EXPECT_EQ(c.target, out.target);
        EXPECT_EQ(c.credential, out.credential);
    }
}

TEST(ConversationHeader, LaterFieldsAreSkipped) {
    ConversationHeader h;
    std::string why;
    std::string framed = qwpeers::frame(body(212, 9, "s", "t", "") + qwpeers::xdrInt(77));
    ASSERT_EQ(1, decodeFrom(framed, h, &why)) << why;
    EXPECT_EQ(9, h.number());
}

// The follow-on offer is a sixth field, the text "follow-on"; a header
// without it, or with another later field, offers none.
TEST(ConversationHeader, TheFollowOnOfferIsASixthField) {
    ConversationHeader h;
    h.routeFlag = 3;
    h.sender = "cm1";
    h.followOn = true;
    const std::string offered = encodeToBytes(h);
    EXPECT_EQ(qwpeers::frame(body(212, 3, "cm1", "", "") + qwpeers::xdrString("follow-on")),
              offered);
    struct Case {
        const char* what;
        std::string framed;
        bool followOn;
    };
    const Case cases[] = {
        {"offered", offered, true},
        {"none", qwpeers::frame(body(212, 3, "cm1", "", "")), false},
        {"another text", qwpeers::frame(body(212, 3, "cm1", "", "") + qwpeers::xdrString("follow-in")),
         false},
        {"a later int", qwpeers::frame(body(212, 3, "cm1", "", "") + qwpeers::xdrInt(77)), false},
    };
    for (const Case& c : cases) {
        ConversationHeader out;
        std::string why;
        ASSERT_EQ(1, decodeFrom(c.framed, out, &why)) << c.what << ": " << why;
        EXPECT_EQ(c.followOn, out.followOn) << c.what;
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
    const std::string longName(256, 'n');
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
        {"huge announced length",
         qwpeers::frame(qwpeers::xdrInt(212) + qwpeers::xdrInt(7) + qwpeers::xdrInt(0x7fffffff)),
         "sender"},
    };
    for (const Case& c : cases) {
        ConversationHeader h;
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
    int before = r.stream().maxStringLength();
    ASSERT_EQ(1, h.decode(r.stream()));
    EXPECT_EQ(before, r.stream().maxStringLength());
    std::string payload;
    EXPECT_TRUE(r.stream().route(payload));
    EXPECT_EQ(1000u, payload.size());
}

}  // namespace
