// The record stream without threads: byte images, round trips through memory,
// malformed and hostile input, time-outs, closed peers, and the sockets.
#include <gtest/gtest.h>
#include <signal.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <fstream>

#include "base/BitArray.h"
#include "base/String.h"
#include "log/Log.h"
#include "stream/NetRecordStream.h"
#include "stream/QwStream.h"
#include "stream/Socket.h"
#include "stream/support/StreamSupport.h"

namespace {

using Clock = std::chrono::steady_clock;

// Taken from the steady clock, so setting the system time does not disturb the time-out tests. The
// cast drops fractions: 99.9 ms counts as 99.
long long msSince(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

// Two connected sockets in one process. Tests usually move near into the stream they examine,
// after which near is null, and use far as the peer; far.reset() is how the peer goes away.
struct SocketPairFixture {
    SocketPairFixture() {
        std::unique_ptr<FileDesc> a, b;
        EXPECT_TRUE(Socket::pair(a, b));
        near = std::move(a);
        far = std::move(b);
    }
    std::unique_ptr<FileDesc> near, far;
};

// ---------------------------------------------------------------- byte images

struct ImageCase {
    const char* name;
    // Routes the values but leaves the record open, since the tests call endofrecord() themselves.
    std::function<bool(QwStream&)> write;
    // Hex digits, with spaces just for reading. The first word is the record mark: its top bit
    // says this is the last fragment and the other 31 bits count the bytes after it, so 80000008
    // is a last fragment of 8 bytes.
    const char* image;  // the record as it travels, record mark first
};

// Expected encodings in XDR form: big-endian, with each item filling whole 4-byte words. These are
// the bytes a peer sees, so a change to one of these images is a change of the protocol.
std::vector<ImageCase> imageCases() {
    return {
        {"empty record", [](QwStream&) { return true; }, "80000000"},
        {"int 1 (an acknowledgement)",
         [](QwStream& s) {
             int v = 1;
             return s.route(v) != 0;
         },
         "80000004 00000001"},
        {"int -2",
         [](QwStream& s) {
             int v = -2;
             return s.route(v) != 0;
         },
         "80000004 fffffffe"},
        {"unsigned 0x80000000",
         [](QwStream& s) {
             unsigned v = 0x80000000u;
             return s.route(v) != 0;
         },
         "80000004 80000000"},
        {"int64 -2",
         [](QwStream& s) {
             // A 64-bit value goes as two words with the high one first; sign extension makes the
             // high word of -2 ffffffff.
             int64_t v = -2;
             return s.route(v) != 0;
         },
         "80000008 ffffffff fffffffe"},
        {"uint64 0x0102030405060708",
         [](QwStream& s) {
             uint64_t v = 0x0102030405060708ULL;
             return s.route(v) != 0;
         },
         "80000008 01020304 05060708"},
        {"bool true",
         [](QwStream& s) {
             bool v = true;
             return s.route(v) != 0;
         },
         "80000004 00000001"},
        {"string abc",
         [](QwStream& s) {
             // The length 3 is followed by the bytes 616263 and one zero byte of padding. The
             // length word does not count the padding, but the record mark does: 4 + 4 = 8.
             string v("abc");
             return s.route(v) != 0;
         },
         "80000008 00000003 61626300"},
        {"std::string abcd (no padding)",
         [](QwStream& s) {
             std::string v("abcd");
             return s.route(v) != 0;
         },
         "80000008 00000004 61626364"},
        {"empty string",
         [](QwStream& s) {
             string v;
             return s.route(v) != 0;
         },
         "80000004 00000000"},
        {"datum of 5 bytes",
         [](QwStream& s) {
             // The explicit 5 sets the size whatever the bytes are. On the wire it takes 4 bytes
             // of length, 5 of data and 3 of padding, 12 in all, hence the mark 8000000c.
             OwnedDatum d(std::string("\x01\x02\x03\x04\x05", 5));
             return s.route(d) != 0;
         },
         "8000000c 00000005 01020304 05000000"},
        {"route32 of 2^40 saturates",
         [](QwStream& s) {
             // Saturating matters here: the low 32 bits of 2^40 are zero, so plain truncation
             // would send 0 instead of 7fffffff.
             int64_t v = 1LL << 40;
             return s.route32(v) != 0;
         },
         "80000004 7fffffff"},
        {"route32 of -2^40 saturates",
         [](QwStream& s) {
             int64_t v = -(1LL << 40);
             return s.route32(v) != 0;
         },
         "80000004 80000000"},
        {"bit array of 40 bits, 0 and 33 set",
         [](QwStream& s) {
             // The bit count 40 (0x28) goes first, then 32-bit words with bit 0 lowest. Bit 0
             // gives 1 in the first word, and bit 33 is bit 1 of the second, which gives 2.
             BitArray b(40);
             b.set(0);
             b.set(33);
             return s.route(b) != 0;
         },
         "8000000c 00000028 00000001 00000002"},
        {"empty bit array",
         [](QwStream& s) {
             BitArray b;
             return s.route(b) != 0;
         },
         "80000004 00000000"},
        {"bounded count",
         [](QwStream& s) {
             // A count travels like a plain int; the bound itself is not sent.
             int n = 3;
             return s.routeCount(n) != 0;
         },
         "80000004 00000003"},
    };
}

// Runs the same writer against memory and against a socket, so the two transports cannot drift
// apart in what they put on the wire.
TEST(StreamBytes, MemoryImagesMatchTheSocketConversation) {
    for (const ImageCase& c : imageCases()) {
        SCOPED_TRACE(c.name);
        OwnedDatum mem;
        {
            QwStream s(&mem, XDR_ENCODE);
            ASSERT_TRUE(c.write(s));
            ASSERT_TRUE(s.endofrecord(TRUE));
        }
        // Passing the expected text through unhex() and hex() brings both sides to the same
        // spacing, so the table may group its digits freely.
        EXPECT_EQ(hex(mem.bytes()), hex(unhex(c.image)));

        SocketPairFixture sp;
        QwStream s(std::move(sp.near), XDR_ENCODE);
        ASSERT_TRUE(c.write(s));
        ASSERT_TRUE(s.endofrecord(TRUE));
        EXPECT_EQ(hex(readRaw(*sp.far, mem.bytes().size(), 2000)), hex(mem.bytes()));
    }
}

// Bytes encoded once and put into another record go as if encoded there:
// every image case, and a record long enough to take several fragments.
TEST(StreamBytes, EncodedBytesPutIntoAnotherRecordGoAsEncoded) {
    std::vector<ImageCase> cases = imageCases();
    cases.push_back({"several fragments",
                     [](QwStream& s) {
                         // The body is 4 + 70000 + 4 = 70008 bytes. The int after the string
                         // checks that encoding goes on correctly past the fragment borders.
                         std::string big(70000, 'b');
                         int after = 7;
                         return s.route(big) && s.route(after);
                     },
                     ""});
    for (const ImageCase& c : cases) {
        SCOPED_TRACE(c.name);
        OwnedDatum direct;
        {
            QwStream s(&direct, XDR_ENCODE);
            ASSERT_TRUE(c.write(s));
            ASSERT_TRUE(s.endofrecord(TRUE));
        }
        const std::string image = direct.bytes();
        std::string body;
        // Takes the record marks out and joins what lies between them. At least one mark of 4
        // bytes goes, so the body is shorter than the image even for the empty record, where 4
        // bytes become 0.
        ASSERT_TRUE(NetStream::recordBody(image.data(), image.size(), body));
        EXPECT_LT(body.size(), image.size());
        OwnedDatum again;
        {
            QwStream s(&again, XDR_ENCODE);
            // The body goes in without marks and the stream adds its own. The images match only if
            // the fragments are cut at the same places as when the values were routed directly.
            ASSERT_TRUE(s.putEncoded(body));
            ASSERT_TRUE(s.endofrecord(TRUE));
        }
        EXPECT_EQ(hex(again.bytes()), hex(image));
    }
    // Not whole records: refused.
    std::string body;
    // The first mark promises 8 bytes and 4 follow; the second lacks the last-fragment bit and
    // nothing comes after it; the third is itself cut to 3 of its 4 bytes.
    for (const char* bad : {"80000008 00000001", "00000004 00000001", "800000"}) {
        const std::string cut = unhex(bad);
        EXPECT_FALSE(NetStream::recordBody(cut.data(), cut.size(), body)) << bad;
    }
}

TEST(StreamBytes, MemoryStreamEndsItsLastRecordWhenClosed) {
    // Declared outside the block because the stream's destructor still writes to it, and the
    // result can be checked only after that.
    OwnedDatum mem;
    {
        QwStream s(&mem, XDR_ENCODE);
        int v = 9;
        ASSERT_TRUE(s.route(v));
    }
    EXPECT_EQ(hex(mem.bytes()), "80000004 00000009");

    // An end of record is always sent at once, even when asked to wait.
    OwnedDatum held;
    {
        QwStream s(&held, XDR_ENCODE);
        int v = 3;
        ASSERT_TRUE(s.route(v));
        ASSERT_TRUE(s.endofrecord(FALSE));
        // Checked while the stream is still open, which shows that endofrecord(FALSE) itself wrote
        // the record. The same check after the block shows that closing adds no second, empty
        // record.
        EXPECT_EQ(hex(held.bytes()), "80000004 00000003");
    }
    EXPECT_EQ(hex(held.bytes()), "80000004 00000003");

    // A stream switched to freeing after a failed encode writes nothing more,
    // so its owner may already have dropped the buffer.
    OwnedDatum dropped;
    {
        QwStream s(&dropped, XDR_ENCODE);
        int v = 9;
        ASSERT_TRUE(s.route(v));
        s.setFree();
    }
    // The int was routed but its record was not ended, and the destructor, which would otherwise
    // end it, left the buffer at size 0.
    EXPECT_EQ(dropped.size, 0);
}

TEST(StreamBytes, EndOfRecordIsTracedWithTheDescriptor) {
    LogCapture cap(dbg::STREAM);
    OwnedDatum mem;
    QwStream m(&mem, XDR_ENCODE);
    m.endofrecord(TRUE);
    // The whole line is compared, signature and newline included. A memory stream has no
    // descriptor and shows -1.
    EXPECT_TRUE(cap.contains("bool_t NetStream::endofrecord(bool_t), fd = -1.\n"));

    SocketPairFixture sp;
    // Read before the move, because near is null afterwards.
    int fd = sp.near->fd();
    QwStream s(std::move(sp.near), XDR_ENCODE);
    s.endofrecord(TRUE);
    EXPECT_TRUE(
        cap.contains("bool_t NetStream::endofrecord(bool_t), fd = " + std::to_string(fd) + ".\n"));
}

// ---------------------------------------------------------------- round trips

TEST(StreamRoundTrip, EveryRoutedTypeThroughMemory) {
    for (const RoundTripCase& c : roundTripCases(true)) {
        SCOPED_TRACE(c.name);
        OwnedDatum mem;
        {
            QwStream out(&mem, XDR_ENCODE);
            ASSERT_TRUE(c.send(out));
            ASSERT_TRUE(out.endofrecord(TRUE));
        }
        QwStream in(&mem, XDR_DECODE);
        EXPECT_TRUE(c.receive(in));
        // The record holds nothing more.
        int extra = 0;
        LogCapture cap;
        // Catches a receive that takes less than its send wrote: four bytes left over would be
        // read here as an int.
        EXPECT_FALSE(in.route(extra));
    }
}

// A string a record may end without: an empty record answers 0 and is no
// fault (nothing at the ERROR level); a record that holds it gives it.
TEST(StreamRoundTrip, AStringThatMayBeMissingIsReadWithoutAFaultWhereTheRecordEnds) {
    // Holds four records: an empty one, "node01", the int 7, and another empty one. Each read
    // below is followed by skiprecord(), since a failed read does not leave its record.
    OwnedDatum mem;
    {
        QwStream out(&mem, XDR_ENCODE);
        ASSERT_TRUE(out.endofrecord(TRUE));  // an empty record
        string name("node01");
        ASSERT_TRUE(out.route(name));
        ASSERT_TRUE(out.endofrecord(TRUE));
        // Read as a string, the 7 becomes a length with no bytes behind it. The string has then
        // begun, so routeIfPresent() reports an error instead of treating it as missing.
        int v = 7;
        ASSERT_TRUE(out.route(v));  // an int where a string's length would be
        ASSERT_TRUE(out.endofrecord(TRUE));
        ASSERT_TRUE(out.endofrecord(TRUE));  // empty again: route() there is a fault
    }
    LogCapture cap(dbg::ALWAYS | dbg::ERROR | dbg::STREAM);
    QwStream in(&mem, XDR_DECODE);
    string read;
    EXPECT_FALSE(in.routeIfPresent(read));
    EXPECT_TRUE(cap.errors().empty());
    ASSERT_TRUE(in.skiprecord());
    ASSERT_TRUE(in.routeIfPresent(read));
    EXPECT_STREQ(read.c_str(), "node01");
    ASSERT_TRUE(in.skiprecord());
    // A length with no bytes after it is a fault still.
    EXPECT_FALSE(in.routeIfPresent(read));
    ASSERT_EQ(cap.errors().size(), 1u);
    EXPECT_NE(cap.errors()[0].find("the message ended before the bytes of a string"),
              std::string::npos);
    ASSERT_TRUE(in.skiprecord());
    EXPECT_FALSE(in.route(read));
    ASSERT_EQ(cap.errors().size(), 2u) << "the plain read's end is a fault";
    EXPECT_NE(cap.errors()[1].find("the message ended before the length of a string"),
              std::string::npos);
}

TEST(StreamRoundTrip, SkipRecordMovesToTheNextRecord) {
    OwnedDatum mem;
    {
        QwStream out(&mem, XDR_ENCODE);
        // Writes four records: {1, 2}, {3}, {} and {4}. The empty one is there to show that it
        // counts as a record of its own when skipping.
        for (std::vector<int> rec : std::vector<std::vector<int>>{{1, 2}, {3}, {}, {4}}) {
            for (int v : rec) ASSERT_TRUE(out.route(v));
            ASSERT_TRUE(out.endofrecord(TRUE));
        }
    }
    LogCapture cap;
    QwStream in(&mem, XDR_DECODE);
    int v = 0;
    ASSERT_TRUE(in.route(v));
    EXPECT_EQ(v, 1);
    ASSERT_TRUE(in.skiprecord());  // drops the 2
    ASSERT_TRUE(in.route(v));
    EXPECT_EQ(v, 3);
    // Reading on past the end of a record fails: records never run together.
    EXPECT_FALSE(in.route(v));
    // The failed read stays at the end of {3} and takes nothing from the records after it, which
    // is why two skips are needed before the 4 can be read.
    EXPECT_TRUE(cap.contains("the message ended before an int"));
    ASSERT_TRUE(in.skiprecord());  // at the boundary after {3}
    ASSERT_TRUE(in.skiprecord());  // the empty record
    ASSERT_TRUE(in.route(v));
    EXPECT_EQ(v, 4);
    // After the 4 the stream still stands in the last record, so this skip succeeds by leaving it;
    // the next finds no record and fails.
    EXPECT_TRUE(in.skiprecord());
    EXPECT_FALSE(in.skiprecord());  // nothing left
}

TEST(StreamRoundTrip, SkipRecordBeforeAnyReadSkipsTheFirstRecord) {
    OwnedDatum mem(unhex("80000004 00000001 80000004 00000002"));
    QwStream in(&mem, XDR_DECODE);
    // A new stream has no record open yet, and the skip still drops the whole first one: the 1 is
    // lost and the 2 is read.
    ASSERT_TRUE(in.skiprecord());
    int v = 0;
    ASSERT_TRUE(in.route(v));
    EXPECT_EQ(v, 2);
}

TEST(StreamRoundTrip, FreeDirectionReleasesAReceivedBuffer) {
    OwnedDatum mem;
    {
        QwStream out(&mem, XDR_ENCODE);
        OwnedDatum d(std::string(100, 'q'));
        // No endofrecord() is needed here, because the stream ends its record when the block
        // closes it.
        ASSERT_TRUE(out.route(d));
    }
    QwStream in(&mem, XDR_DECODE);
    datum got;
    got.data = static_cast<char*>(malloc(10));  // replaced, not leaked
    got.size = 10;
    ASSERT_TRUE(in.route(got));
    EXPECT_EQ(got.size, 100);
    // From here the same route() call releases memory instead of reading: it succeeds, sets the
    // pointer to null and the size to 0, and takes nothing from the record.
    in.setFree();
    EXPECT_TRUE(in.route(got));
    EXPECT_EQ(got.data, nullptr);
    EXPECT_EQ(got.size, 0);
    // A null datum pointer answers 0 even in the free direction, where there would be nothing to
    // release.
    EXPECT_FALSE(in.route(static_cast<datum*>(nullptr)));
}

TEST(StreamRoundTrip, Route32WidensAndIgnoresTheFreeDirection) {
    struct Case {
        const char* image;
        int64_t expect;
    } cases[] = {
        {"80000004 ffffffff", -1},
        {"80000004 7fffffff", 2147483647},
        {"80000004 80000000", -2147483648LL},
        {"80000004 00000005", 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.image);
        OwnedDatum mem(unhex(c.image));
        QwStream in(&mem, XDR_DECODE);
        // Starts at a value that no row expects, so a route32() that succeeded without storing
        // would be noticed.
        int64_t v = 99;
        ASSERT_TRUE(in.route32(v));
        EXPECT_EQ(v, c.expect);
    }
    // Checks one step beyond each end of the int range: 2147483648 becomes 2147483647 and
    // -2147483649 becomes -2147483648, while a value within the range is unchanged.
    static_assert(i64toi32(1LL << 31) == INT_MAX);
    static_assert(i64toi32(-(1LL << 31) - 1) == INT_MIN);
    static_assert(i64toi32(-7) == -7);
    OwnedDatum none;
    QwStream f(&none, XDR_FREE);
    int64_t v = 1LL << 40;
    // The free direction answers success and leaves the value as it was; it is not even cut down
    // to 32 bits.
    EXPECT_EQ(f.route32(v), 1);
    EXPECT_EQ(v, 1LL << 40);
}

TEST(StreamSettings, NewStreamAndRouteFlag) {
    OwnedDatum mem;
    QwStream s(&mem, XDR_ENCODE);
    EXPECT_EQ(s.listMode(), 1);
    EXPECT_EQ(s.ownerSetting(), 2);
    EXPECT_EQ(s.locateSetting(), 2);
    EXPECT_EQ(s.peerVersion(), 212);
    EXPECT_EQ(s.routeFlag(), 0u);
    EXPECT_EQ(s.get_fd(), -1);
    EXPECT_FALSE(s.hasFileDesc());

    struct Case {
        int number, lower, upper;
        RouteFlag_t flag;
    } cases[] = {
        {0x1f, 1, 3, 0x3100001f},         {25, 2, 3, 0x32000019}, {0, 7, 2, 0x27000000},
        {0xFFFFFF, 0xF, 0xF, 0xFFFFFFFF}, {0x1000003, 0, 0, 3},  // numbers keep their low 24 bits
    };
    for (const Case& c : cases) {
        // The upper variant takes the top 4 bits, the lower variant the next 4 and the number the
        // low 24. With 0x1f, 1 and 3 that is 0x30000000 + 0x01000000 + 0x1f = 0x3100001f. The
        // number has to be masked, or the extra bit of 0x1000003 would land in the lower variant.
        RouteFlag_t f = QwStream::makeRouteFlag(c.number, c.lower, c.upper);
        EXPECT_EQ(f, c.flag);
        s.setRouteFlag(f);
        EXPECT_EQ(s.transactionNumber(), c.number & 0xFFFFFF);
        EXPECT_EQ(s.lowerVariant(), c.lower);
        EXPECT_EQ(s.upperVariant(), c.upper);
    }
}

TEST(StreamSettings, TransfersWithoutADescriptor) {
    OwnedDatum mem;
    QwStream s(&mem, XDR_ENCODE);
    char buf[8] = {};
    EXPECT_EQ(s.read(buf, 8), -1);
    EXPECT_EQ(s.write(buf, 8), -1);
    EXPECT_EQ(s.send(buf, 8), -1);
    EXPECT_EQ(s.recvfrom(buf, 8), -1);
    EXPECT_EQ(s.sendto(buf, 8), -1);
    LogCapture cap;
    EXPECT_EQ(NetRecordStream::FileRecvFrom(&s, buf, 8), -1);

    // A peer's end of file (a read of 0 bytes) is -1 to the record layer.
    SocketPairFixture sp;
    sp.far.reset();
    QwStream c(std::move(sp.near), XDR_DECODE);
    EXPECT_EQ(NetRecordStream::FileRecvFrom(&c, buf, 8), -1);
    EXPECT_TRUE(c.hasFileDesc());
    // Ownership of the descriptor passes to fd; the stream lives on and answers -1 like one made
    // on memory.
    auto fd = c.releaseFileDesc();
    EXPECT_FALSE(c.hasFileDesc());
    EXPECT_EQ(c.get_fd(), -1);
}

// ---------------------------------------------------------- malformed input

struct BadInput {
    const char* name;
    const char* bytes;  // what the peer sends before it stops
    std::function<int(QwStream&)> read;
    const char* logged;  // the error line names this; null: no error line
};

int readInt(QwStream& s) {
    int v = 0;
    return s.route(v);
}
// The second read runs only if the first succeeded, so inputs that hold one good int fail at the
// point under test.
int readTwoInts(QwStream& s) {
    return readInt(s) && readInt(s);
}
int readString(QwStream& s) {
    string v;
    return s.route(v);
}
int readDatum(QwStream& s) {
    OwnedDatum d;
    int ok = s.route(d);
    EXPECT_EQ(d.data, nullptr);  // a failed read leaves nothing behind
    return ok;
}
int readBits(QwStream& s) {
    // Starts with bits in it, so the read has an existing value to deal with.
    BitArray b(3, true);
    return s.route(b);
}
int readCount(QwStream& s) {
    int n = 42;
    int ok = s.routeCount(n);
    EXPECT_EQ(n, 42);  // a refused count is not stored
    return ok;
}

// The expected texts keep two failures apart. With 80000008 00000010 01020304 the 8 promised bytes
// all arrived but the buffer wants 16, so the message "ended". With 80000014 the mark promises 20
// bytes and 8 came, so the connection "closed in the middle". A length over its limit is reported
// as such even though its bytes are absent too; 00100001 is 1048577, one more than allowed.
std::vector<BadInput> badInputs() {
    return {
        {"empty record where an int belongs", "80000000", readInt, "ended before an int"},
        {"record ends inside an int", "80000002 0000", readInt, "ended before an int"},
        {"string longer than its record", "80000008 0000000a 61626364", readString,
         "ended before the bytes of a string"},
        {"string length over the limit", "80000008 00100001 61626364", readString,
         "string of 1048577 bytes is over the limit of 1048576"},
        {"string length of 2^32-1", "80000004 ffffffff", readString, "string of 4294967295 bytes"},
        {"buffer length over the limit", "80000004 7fffffff", readDatum,
         "byte buffer of 2147483647 bytes is over the limit"},
        {"buffer longer than its record", "80000008 00000010 01020304", readDatum,
         "ended before the bytes of a byte buffer"},
        {"peer leaves inside a buffer", "80000014 00000010 01020304", readDatum,
         "closed in the middle of a message while reading the bytes of a byte buffer"},
        {"negative count", "80000004 ffffffff", readCount, "count -1 is outside 0 to 1048576"},
        {"count over the limit", "80000004 00100001", readCount, "count 1048577 is outside"},
        {"bit array of negative length", "80000004 ffffffff", readBits,
         "bit array of -1 bits is outside 0 to 33554432"},
        {"bit array longer than the count limit", "80000004 7fffffff", readBits,
         "bit array of 2147483647 bits is outside"},
        {"bit array with words missing", "80000008 00000040 00000001", readBits,
         "ended before an unsigned int"},
        {"zero fragment header", "00000000 00000001", readInt, "ended before an int"},
        {"peer leaves in the middle of a fragment", "80000008 00000001", readTwoInts,
         "closed in the middle of a message while reading an int"},
        {"peer leaves after a first fragment", "00000004 00000001", readTwoInts,
         "closed in the middle of a message"},
        {"peer leaves inside a long string", "80010000 00008000 61626364", readString,
         "closed in the middle of a message while reading the bytes of a string"},
        {"peer leaves between messages", "", readInt, nullptr},
    };
}

TEST(StreamMalformed, BadInputFailsTheReadWithALoggedError) {
    for (const BadInput& c : badInputs()) {
        for (bool overSocket : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (overSocket ? " (socket)" : " (memory)"));
            LogCapture cap;
            std::string raw = unhex(c.bytes);
            OwnedDatum mem(raw);
            std::unique_ptr<QwStream> in;
            if (overSocket) {
                // Lives just to the end of this branch; the stream keeps its end because near is
                // moved into it.
                SocketPairFixture sp;
                // Written in full before there is a reader, which works because the inputs are a
                // few bytes long and fit the socket buffer.
                ASSERT_EQ(sp.far->write(raw.data(), static_cast<int>(raw.size())),
                          static_cast<int>(raw.size()));
                sp.far.reset();  // the peer goes away
                in = std::make_unique<QwStream>(std::move(sp.near), XDR_DECODE);
            } else {
                in = std::make_unique<QwStream>(&mem, XDR_DECODE);
            }
            EXPECT_FALSE(c.read(*in));
            auto errors = cap.errors();
            // A peer that leaves between messages has broken nothing off: the read still fails,
            // but no error may be logged.
            if (!c.logged) {
                EXPECT_TRUE(errors.empty()) << errors.front();
                continue;
            }
            ASSERT_FALSE(errors.empty());
            bool found = false;
            // One matching line is enough, since a failed read may log more than one error.
            for (const auto& e : errors) found = found || e.find(c.logged) != std::string::npos;
            EXPECT_TRUE(found) << errors.front();
        }
    }
}

TEST(StreamMalformed, LimitsAreSettablePerStream) {
    OwnedDatum mem(unhex("80000018 00000005 68656c6c 6f000000 00000003 00000002 00000001"));
    LogCapture cap;
    QwStream in(&mem, XDR_DECODE);
    // The string in the record is "hello", 5 bytes, so a limit of 4 refuses it although the
    // default would let it through.
    in.setMaxStringLength(4);
    string s;
    EXPECT_FALSE(in.route(s));
    EXPECT_TRUE(cap.contains("string of 5 bytes is over the limit of 4"));

    OwnedDatum mem2(unhex("80000008 00000003 00000002"));
    QwStream in2(&mem2, XDR_DECODE);
    in2.setMaxCount(2);
    int n = 0;
    EXPECT_FALSE(in2.routeCount(n));
    int m = 0;
    // The refused 3 has been consumed, so this call reads the 2 after it. The second argument is
    // the limit for this call, and a count equal to the limit is accepted.
    EXPECT_TRUE(in2.routeCount(m, 2));
    EXPECT_EQ(m, 2);

    OwnedDatum mem3(unhex("80000008 00000005 01020304"));
    QwStream in3(&mem3, XDR_DECODE);
    in3.setMaxBufferLength(4);
    datum d;
    EXPECT_FALSE(in3.route(d));
    // This is a plain datum, not an OwnedDatum, so a buffer left behind by the failed read would
    // have no owner.
    EXPECT_EQ(d.data, nullptr);
}

// --------------------------------------------------- time-outs, closed peers

TEST(StreamPeer, SilentPeerTimesOut) {
    LogCapture cap;
    SocketPairFixture sp;
    QwStream in(std::move(sp.near), XDR_DECODE);
    in.fileDesc()->setTimeout(100);
    auto start = Clock::now();
    int v = 0;
    EXPECT_FALSE(in.route(v));
    long long took = msSince(start);
    // Set a little below the 100 ms time-out to allow for rounding. The upper bound is generous so
    // that a loaded machine does not fail the test, yet a read that hangs is still told apart.
    EXPECT_GE(took, 90);
    EXPECT_LT(took, 10000);
    EXPECT_TRUE(cap.contains("timed out reading an int"));
}

TEST(StreamPeer, PeerThatNeverReadsTimesOutTheWriter) {
    LogCapture cap;
    SocketPairFixture sp;
    QwStream out(std::move(sp.near), XDR_ENCODE);
    out.fileDesc()->setTimeout(100);
    // 8 MiB, meant to be more than the socket buffers take in, so the writer has to wait for a
    // reader that does not come.
    std::string big(8 << 20, 'w');
    auto start = Clock::now();
    // Either call may meet the time-out, depending on when the stream passes its data on, so the
    // two are judged together.
    bool ok = out.route(big) && out.endofrecord(TRUE);
    EXPECT_FALSE(ok);
    EXPECT_LT(msSince(start), 10000);
    EXPECT_TRUE(cap.contains("timed out"));
}

TEST(StreamPeer, WritingToAGoneReaderFailsWithoutSigpipe) {
    // SIGPIPE keeps its default action: were it raised, the test would die.
    ASSERT_EQ(signal(SIGPIPE, SIG_DFL), SIG_DFL);
    LogCapture cap;
    {
        SocketPairFixture sp;
        sp.far.reset();
        QwStream out(std::move(sp.near), XDR_ENCODE);
        int v = 1;
        // The result is not checked, because a single int may just be buffered; the failure has to
        // show when endofrecord() sends it.
        out.route(v);
        EXPECT_FALSE(out.endofrecord(TRUE));
    }
    {
        // A pipe is tested as well as a socket because MSG_NOSIGNAL works for socket sends only;
        // writing to a pipe has to avoid the signal in another way.
        std::unique_ptr<FileDesc> ends[2];
        ASSERT_EQ(FileDesc::pipe(ends), 0);
        ends[0].reset();
        QwStream out(std::move(ends[1]), XDR_ENCODE);
        int v = 1;
        out.route(v);
        EXPECT_FALSE(out.endofrecord(TRUE));
        EXPECT_EQ(errno, EPIPE);
    }
    EXPECT_TRUE(cap.contains("cannot send"));
}

TEST(StreamPeer, PipeCarriesRecords) {
    // As with pipe(2), ends[0] is the reading end and ends[1] the writing end.
    std::unique_ptr<FileDesc> ends[2];
    ASSERT_EQ(FileDesc::pipe(ends), 0);
    QwStream out(std::move(ends[1]), XDR_ENCODE);
    QwStream in(std::move(ends[0]), XDR_DECODE);
    string text("to the parent");
    ASSERT_TRUE(out.route(text));
    ASSERT_TRUE(out.endofrecord(TRUE));
    string got;
    ASSERT_TRUE(in.route(got));
    EXPECT_EQ(got, "to the parent");
}

// ---------------------------------------------------------------- sockets

// A request and its acknowledgement, both ends in one thread (the records
// are small enough for the socket buffers).
void converse(FileDesc& clientEnd, FileDesc& serverEnd) {
    // release() takes the descriptors away from the caller's objects, so the streams own them and
    // close both when the conversation is over.
    QwStream client(std::make_unique<FileDesc>(clientEnd.release()), XDR_ENCODE);
    QwStream server(std::make_unique<FileDesc>(serverEnd.release()), XDR_DECODE);
    int number = 31;
    string name("node07");
    ASSERT_TRUE(client.route(number) && client.route(name) && client.endofrecord(TRUE));

    int gotNumber = 0;
    string gotName;
    ASSERT_TRUE(server.route(gotNumber) && server.route(gotName));
    // The server leaves the request record before it turns round to write; the client does the
    // same after the acknowledgement, so both ends finish at a record boundary.
    ASSERT_TRUE(server.skiprecord());
    EXPECT_EQ(gotNumber, 31);
    EXPECT_EQ(gotName, "node07");
    server.encode();
    int ack = 1;
    ASSERT_TRUE(server.route(ack) && server.endofrecord(TRUE));

    client.decode();
    int gotAck = -1;
    ASSERT_TRUE(client.route(gotAck));
    ASSERT_TRUE(client.skiprecord());
    EXPECT_EQ(gotAck, 1);
}

TEST(StreamSockets, TcpOnLoopbackWithAFreePort) {
    int port = 0;
    // Port 0 lets the system pick a free port, reported through the last argument, so parallel
    // runs do not collide on a fixed number.
    auto listener = Socket::listenTcp("127.0.0.1", 0, &port);
    ASSERT_TRUE(listener) << strerror(errno);
    ASSERT_GT(port, 0);
    EXPECT_EQ(Socket::localPort(*listener), port);
    for (const char* host : {"127.0.0.1", "localhost"}) {
        SCOPED_TRACE(host);
        // Connecting before accept() works in a single thread because the system completes the
        // connection in the listener's queue.
        auto client = Socket::connectTcp(host, port, 2000);
        ASSERT_TRUE(client) << strerror(errno);
        listener->setTimeout(2000);
        auto server = Socket::accept(*listener);
        ASSERT_TRUE(server) << strerror(errno);
        converse(*client, *server);
    }
}

TEST(StreamSockets, ConnectAndAcceptFailCleanly) {
    int port = 0;
    auto listener = Socket::listenTcp("127.0.0.1", 0, &port);
    ASSERT_TRUE(listener);
    listener->setTimeout(50);
    auto start = Clock::now();
    EXPECT_FALSE(Socket::accept(*listener));
    EXPECT_EQ(errno, ETIMEDOUT);
    EXPECT_LT(msSince(start), 10000);
    listener.reset();
    // With the listener closed nothing answers at its former port. The calls after it use port
    // numbers outside the range up to 65535.
    EXPECT_FALSE(Socket::connectTcp("127.0.0.1", port, 2000));
    EXPECT_FALSE(Socket::connectTcp("127.0.0.1", 70000, 2000));
    EXPECT_FALSE(Socket::listenTcp("127.0.0.1", -1));
}

TEST(StreamSockets, UnixDomain) {
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    std::string path = dir.path() + "/cm.sock";
    auto listener = Socket::listenUnix(path.c_str());
    ASSERT_TRUE(listener) << strerror(errno);
    // A Unix-domain socket has no port, which is answered with -1.
    EXPECT_EQ(Socket::localPort(*listener), -1);

    auto client = Socket::connectUnix(path.c_str(), 2000);
    ASSERT_TRUE(client) << strerror(errno);
    auto server = Socket::accept(*listener);
    ASSERT_TRUE(server);
    converse(*client, *server);

    // A second daemon may not take a path that is still answered.
    EXPECT_FALSE(Socket::listenUnix(path.c_str()));
    EXPECT_EQ(errno, EADDRINUSE);
    // A socket left by a daemon that is gone is replaced.
    listener.reset();
    listener = Socket::listenUnix(path.c_str());
    EXPECT_TRUE(listener) << strerror(errno);

    // Anything else at the path is left alone.
    std::string file = dir.path() + "/plain";
    // The temporary stream is closed at the end of this statement, so the 4 bytes of "keep" are in
    // the file before listenUnix() looks at it.
    std::ofstream(file) << "keep";
    EXPECT_FALSE(Socket::listenUnix(file.c_str()));
    struct stat st;
    EXPECT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 4);

    // The path has to fit into sockaddr_un, which holds about a hundred bytes, so 200 characters
    // must be refused rather than cut short to some other path.
    std::string tooLong = dir.path() + "/" + std::string(200, 'p');
    EXPECT_FALSE(Socket::listenUnix(tooLong.c_str()));
    EXPECT_FALSE(Socket::connectUnix((dir.path() + "/none").c_str(), 500));
}

}  // namespace

namespace {

// The address the accepted end of a connection sees its peer at.
std::string peerAddress(FileDesc& fd) {
    sockaddr_in from{};
    socklen_t len = sizeof from;
    // The answer "?" matches no expected address, so a failed lookup shows up as a mismatch in the
    // test.
    if (getpeername(fd.fd(), reinterpret_cast<sockaddr*>(&from), &len) != 0) return "?";
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
    return text;
}

TEST(SocketSource, AConnectionLeavesFromTheSourceAddressWhereItCanBeBound) {
    int port = 0;
    auto listener = Socket::listenTcp("127.0.0.1", 0, &port);
    ASSERT_TRUE(listener);
    listener->setTimeout(5000);
    struct Row {
        const char* source;
        const char* seen;
    } rows[] = {
        {"127.0.0.7", "127.0.0.7"},
        {nullptr, "127.0.0.1"},
        // The wildcard, or the destination itself: nothing to bind.
        {"0.0.0.0", "127.0.0.1"},
        {"127.0.0.1", "127.0.0.1"},
        // No address, or none of this machine: the system chooses.
        {"not-an-address", "127.0.0.1"},
        {"192.0.2.1", "127.0.0.1"},
    };
    for (const Row& r : rows) {
        auto out = Socket::connectTcp("127.0.0.1", port, 5000, r.source);
        // A source that cannot be bound must not cost the connection: it is still made, just from
        // the address the system picks.
        ASSERT_TRUE(out) << (r.source ? r.source : "none");
        // Each row accepts its own connection before the next is made; one left in the queue would
        // be compared with the wrong row.
        auto in = Socket::accept(*listener);
        ASSERT_TRUE(in);
        EXPECT_EQ(peerAddress(*in), r.seen) << (r.source ? r.source : "none");
    }
}

}  // namespace
