// The routable array: its byte image, what a receipt does to capacity, count
// and increment, and refusal of counts and element kinds it must not take.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "base/BitArray.h"
#include "base/String.h"
#include "log/Log.h"
#include "stream/QwStream.h"
#include "support/RecordBytes.h"
#include "util/Vector.h"

namespace {

struct Buffer : datum {
    Buffer() = default;
    explicit Buffer(const std::string& hexText) {
        std::string bytes = qwtest::unhex(hexText);
        size = static_cast<int>(bytes.size());
        data = static_cast<char*>(malloc(bytes.size() + 1));
        memcpy(data, bytes.data(), bytes.size());
    }
    ~Buffer() { free(data); }
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;
    std::string hex() const {
        static const char* d = "0123456789abcdef";
        std::string out;
        for (int i = 0; i < size; ++i) {
            if (i && i % 4 == 0) out.push_back(' ');
            unsigned char b = static_cast<unsigned char>(data[i]);
            out.push_back(d[b >> 4]);
            out.push_back(d[b & 15]);
        }
        return out;
    }
};

// Collects error lines while it lives.
class ErrorCapture {
  public:
    ErrorCapture() {
        Printer::defPrinter().setSink([this](uint64_t mask, std::string_view line) {
            if (mask & dbg::ERROR) lines.emplace_back(line);
        });
        Printer::defPrinter().disablePrint();
    }
    ~ErrorCapture() {
        Printer::defPrinter().setSink({});
        Printer::defPrinter().enablePrint();
    }
    bool contains(const std::string& text) const {
        for (const auto& l : lines)
            if (l.find(text) != std::string::npos) return true;
        return false;
    }
    std::vector<std::string> lines;
};

// The array's bytes inside one record (the record mark left out).
template <class T>
std::string image(Vector<T>& v) {
    Buffer mem;
    {
        QwStream s(&mem, XDR_ENCODE);
        EXPECT_EQ(v.route(s), 1);
        s.endofrecord(TRUE);
    }
    std::string h = mem.hex();
    return h.size() > 9 ? h.substr(9) : std::string();
}

// Decodes one record of the given words (record mark added) into v.
template <class T>
int receive(Vector<T>& v, const std::string& words, int maxCount = -1) {
    std::string body;
    for (char c : words)
        if (c != ' ') body.push_back(c);
    char mark[16];
    snprintf(mark, sizeof(mark), "%08x", static_cast<unsigned>(body.size() / 2) | 0x80000000u);
    Buffer mem(std::string(mark) + body);
    QwStream s(&mem, XDR_DECODE);
    if (maxCount >= 0) s.setMaxCount(maxCount);
    return v.route(s);
}

enum Color { Red = 1, Blue = 7 };

TEST(VectorWire, ByteImages) {
    struct Case {
        const char* name;
        std::function<std::string()> encode;
        const char* expect;
    } cases[] = {
        {"ints 7, 8, 9 with increment 5",
         [] {
             Vector<int> v;
             v.insert(7);
             v.insert(8);
             v.insert(9);
             return image(v);
         },
         "00000003 00000005 00000007 00000008 00000009"},
        {"empty array, increment 5",
         [] {
             Vector<int> v;
             return image(v);
         },
         "00000000 00000005"},
        {"fixed-size unsigned ints",
         [] {
             Vector<unsigned> v(2, 0);
             v[0] = 0xffffffffu;
             v[1] = 1;
             return image(v);
         },
         "00000002 00000000 ffffffff 00000001"},
        {"unsigned long as 64 bits",
         [] {
             Vector<unsigned long> v;
             v.insert(0x100000002UL);
             return image(v);
         },
         "00000001 00000005 00000001 00000002"},
        {"long as 64 bits",
         [] {
             Vector<long> v;
             v.insert(-1);
             return image(v);
         },
         "00000001 00000005 ffffffff ffffffff"},
        {"strings",
         [] {
             Vector<string> v;
             v.insert(string("ab"));
             v.insert(string(""));
             return image(v);
         },
         "00000002 00000005 00000002 61620000 00000000"},
        {"bit arrays",
         [] {
             Vector<BitArray> v;
             BitArray b(3);
             b.set(1);
             v.insert(b);
             return image(v);
         },
         "00000001 00000005 00000003 00000002"},
        {"enumeration as int",
         [] {
             Vector<Color> v;
             v.insert(Blue);
             return image(v);
         },
         "00000001 00000005 00000007"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.encode(), c.expect) << c.name;
}

TEST(VectorWire, RoundTripKeepsElementsAndIncrement) {
    Vector<string> names(0, 3);
    for (const char* n : {"node01", "a-much-longer-machine-name.example.org", ""}) names.insert(n);
    Buffer mem;
    {
        QwStream s(&mem, XDR_ENCODE);
        ASSERT_EQ(names.route(s), 1);
    }
    Vector<string> got;
    {
        QwStream s(&mem, XDR_DECODE);
        ASSERT_EQ(got.route(s), 1);
    }
    ASSERT_EQ(got.size(), 3);
    EXPECT_EQ(got.capacity(), 3);
    EXPECT_EQ(got.increment(), 3);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(got[i], names[i]);

    Vector<Color> colors;
    EXPECT_EQ(receive(colors, "00000002 00000005 00000001 00000007"), 1);
    ASSERT_EQ(colors.size(), 2);
    EXPECT_EQ(colors[0], Red);
    EXPECT_EQ(colors[1], Blue);
}

TEST(VectorReceipt, CapacityFollowsTheReceivedCount) {
    struct Case {
        int increment;
        int capacityAfterAppend;
        int countAfterAppend;
        int last;  // the last element after appending 99
    } cases[] = {
        {5, 4, 3, 99},  // growable: doubles to 4 and appends
        {0, 2, 2, 99},  // fixed size: the append overwrites the last element
        {-1, 2, 2, 99},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.increment);
        Vector<int> v(10, 5);
        v.insert(1);
        char words[64];
        snprintf(words, sizeof(words), "00000002 %08x 0000000b 00000016",
                 static_cast<unsigned>(c.increment));
        ASSERT_EQ(receive(v, words), 1);
        EXPECT_EQ(v.capacity(), 2);
        EXPECT_EQ(v.size(), 2);
        EXPECT_EQ(v.increment(), c.increment);
        EXPECT_EQ(v[0], 11);
        EXPECT_EQ(v[1], 22);
        v.insert(99);
        EXPECT_EQ(v.capacity(), c.capacityAfterAppend);
        EXPECT_EQ(v.size(), c.countAfterAppend);
        EXPECT_EQ(v[v.size() - 1], c.last);
    }
}

TEST(VectorReceipt, CountZeroEmptiesAnArrayOfStrings) {
    Vector<string> v;
    for (const char* n : {"one", "two", "a string long enough to live on the heap"}) v.insert(n);
    ASSERT_EQ(receive(v, "00000000 00000005"), 1);
    EXPECT_EQ(v.size(), 0);
    EXPECT_EQ(v.capacity(), 0);
    v.insert(string("again"));
    EXPECT_EQ(v.size(), 1);
}

TEST(VectorReceipt, RefusedReceiptsLeaveTheArrayEmpty) {
    struct Case {
        const char* name;
        const char* words;
        int maxCount;
        const char* logged;  // null: the stream's own short-message line
    } cases[] = {
        {"negative count", "ffffffff 00000005", -1, "count -1 is outside"},
        {"count over the stream's limit", "00000005 00000005", 4, "count 5 is outside 0 to 4"},
        {"count of 2^31-1", "7fffffff 00000005", -1, "count 2147483647 is outside"},
        {"increment missing", "00000001", -1, "ended before an int"},
        {"elements missing", "00000003 00000005 00000001 00000002", -1, "ended before an int"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ErrorCapture cap;
        Vector<int> v;
        v.insert(5);
        EXPECT_EQ(receive(v, c.words, c.maxCount), 0);
        EXPECT_EQ(v.size(), 0);
        EXPECT_GE(v.capacity(), 0);
        EXPECT_TRUE(cap.contains(c.logged)) << (cap.lines.empty() ? "" : cap.lines.front());
    }

    ErrorCapture cap;
    Vector<string> names;
    names.insert(string("kept until the receipt"));
    EXPECT_EQ(receive(names, "00000002 00000005 00000001 61000000 00000004 6263"), 0);
    EXPECT_EQ(names.size(), 0);
}

// An element type that counts how many of it were ever made.
struct Tally {
    static int made;
    int value = 0;
    Tally() { ++made; }
    Tally(const Tally& o) : value(o.value) { ++made; }
    Tally(Tally&& o) noexcept : value(o.value) { ++made; }
    Tally& operator=(const Tally&) = default;
    Tally& operator=(Tally&&) = default;
    int route(QwStream& s) { return s.route(value); }
};
int Tally::made = 0;

TEST(VectorReceipt, MemoryFollowsTheElementsThatArriveNotTheAnnouncedCount) {
    // A million announced, two sent: the receipt fails having made room for
    // what arrived, not for a million elements.
    ErrorCapture cap;
    Tally::made = 0;
    Vector<Tally> v;
    EXPECT_EQ(receive(v, "000f4240 00000005 00000001 00000002"), 0);
    EXPECT_EQ(v.size(), 0);
    EXPECT_LT(Tally::made, 4096);

    // A full receipt still ends with exactly count elements.
    Vector<int> ints;
    EXPECT_EQ(receive(ints, "00000003 00000000 00000007 00000008 00000009"), 1);
    EXPECT_EQ(ints.size(), 3);
    EXPECT_EQ(ints.capacity(), 3);
    EXPECT_EQ(ints[2], 9);
}

TEST(VectorReceipt, ArraysOfRecordPointersAreNotReceived) {
    ErrorCapture cap;
    Vector<int*> v;
    int x = 0;
    v.insert(&x);
    EXPECT_EQ(receive(v, "00000001 00000005 00000000"), 0);
    EXPECT_TRUE(cap.contains("an array of record pointers cannot be received"));
    EXPECT_EQ(v.size(), 1);  // left as it was: nothing was read
    EXPECT_EQ(v[0], &x);
}

TEST(VectorReceipt, FreeingStreamChangesNothing) {
    Vector<string> v;
    v.insert(string("stay"));
    Buffer none;
    QwStream s(&none, XDR_FREE);
    EXPECT_EQ(v.route(s), 1);
    ASSERT_EQ(v.size(), 1);
    EXPECT_EQ(v[0], "stay");
    int* p = nullptr;
    Vector<int*> pointers;
    pointers.insert(p);
    EXPECT_EQ(pointers.route(s), 1);
}

}  // namespace
