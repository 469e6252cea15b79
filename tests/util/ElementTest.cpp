// The element codec: byte images of every element type, round trips through a
// memory stream, reads into a given element, and refusal of what a peer must
// not be able to make us build (unknown types, deep nesting, long texts,
// truncated records), without leaking what was read before the failure.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "stream/QwStream.h"
#include "util/Context.h"
#include "util/ElementValue.h"
#include "util/SimpleVector.h"
#include "util/support/ContextTestSupport.h"

using namespace rectest;

namespace {

// Answers the encoded bytes as hex text, in groups of eight digits separated by spaces. The tests
// compare this text with literals and also cut it or feed it back to the decoder.
std::string image(Element& e) {
    return hex(encodeBytes([&](QwStream& s) { return e.route(s); }));
}

// Decodes bytes into a new element; answers it (null on failure).
Element* decodeNew(const std::string& hexBytes) {
    // Starting from null asks route_decode() for a new element; a pointer that is already set
    // makes it read into that element instead.
    Element* e = nullptr;
    int ok = decodeBytes(unhex(hexBytes), [&](QwStream& s) { return Element::route_decode(s, e); });
    if (!ok) {
        // A failed decode must leave the pointer null. The caller gets null either way, so a
        // half-built element left here would be lost.
        EXPECT_EQ(e, nullptr);
    }
    return ok ? e : nullptr;
}

Element* intArray() {
    SimpleVector<int> v;
    v.insert(1);
    v.insert(2);
    Element* a = Element::allocate_array(QW_INTEGER, v);
    // The flag is set to 1 so that the byte image and the round trip would show it being dropped;
    // the string array keeps 0. The cast holds because allocate_array() makes an ArrayElement for
    // integers.
    static_cast<ArrayElement*>(a)->setFlag(1);
    return a;
}

Element* stringArray() {
    // The 3 given here turns up in this array's byte image, where the vector made with defaults
    // shows a 5, so the setting travels with the array. The empty second text checks that a string
    // of length 0 keeps its place.
    SimpleVector<string> v(0, 3);
    v.insert("n1");
    v.insert("");
    return Element::allocate_array(QW_STRING, v);
}

}  // namespace

class ElementCodec : public ::testing::Test {
  protected:
    // Records are decoded through the allocator registered for their sub-type, so the fixtures
    // have to be registered before a test decodes an Item.
    void SetUp() override { registerFixtures(); }
};

TEST_F(ElementCodec, ByteImagesOfEveryElementType) {
    struct Case {
        const char* name;
        std::function<Element*()> make;
        const char* bytes;
    };
    // Values fill whole four-byte words, high byte first. The int -2 is fffffffe, and as an int64
    // it takes two words. The text "abc" is its length 3, then 616263 and one zero byte of
    // padding, while the empty text is only the length 0.
    const Case cases[] = {
        {"int", [] { return Element::allocate_int(-2); }, "0000001d fffffffe"},
        {"int64", [] { return Element::allocate_int64(-2); }, "0000003a ffffffff fffffffe"},
        {"float", [] { return Element::allocate_float(1.5); }, "0000001b 3ff80000 00000000"},
        {"string", [] { return Element::allocate_string("abc"); }, "00000037 00000003 61626300"},
        {"empty string", [] { return Element::allocate_string(""); }, "00000037 00000000"},
        {"int array with flag", intArray,
         "0000000e 0000001d 00000001 00000002 00000005 00000001 00000002"},
        {"string array", stringArray,
         "0000000e 00000037 00000000 00000002 00000003 00000002 6e310000 00000000"},
        {"plain record", [] { return new Context; }, "00000011 00000011 00000fa1"},
        {"record with fields", [] { return new Item("a", 7); },
         "00000011 00000385 000dbf89 00000037 00000001 61000000 000dbf8a 0000001d 00000007 "
         "00000fa1"},
    };
    for (const Case& c : cases) {
        Element* e = c.make();
        EXPECT_EQ(image(*e), c.bytes) << c.name;
        // The table holds records as well as values, and deallocate() does nothing for a record,
        // so discard() is used to free either kind.
        Element::discard(e);
    }
}

TEST_F(ElementCodec, EveryTypeRoundTripsIntoANewElement) {
    struct Case {
        const char* name;
        std::function<Element*()> make;
        QW_Type type;
        const char* text;
    };
    // The int64 case uses 1 shifted by 40, which would be lost if only 32 bits were sent. Array
    // texts join the items with a space, so "n1" followed by an empty text gives "n1 " with the
    // space at the end.
    const Case cases[] = {
        {"int", [] { return Element::allocate_int(-7); }, QW_INTEGER, "-7"},
        {"int64", [] { return Element::allocate_int64(1LL << 40); }, QW_INT64, "1099511627776"},
        {"float", [] { return Element::allocate_float(0.25); }, QW_FLOAT, "0.25"},
        {"string", [] { return Element::allocate_string("node01"); }, QW_STRING, "node01"},
        {"int array", intArray, QW_ARRAY, "1 2"},
        {"string array", stringArray, QW_ARRAY, "n1 "},
    };
    for (const Case& c : cases) {
        Element* sent = c.make();
        Element* got = decodeNew(image(*sent));
        ASSERT_NE(got, nullptr) << c.name;
        EXPECT_EQ(got->type(), c.type) << c.name;
        string text;
        EXPECT_EQ(got->to_string(text), c.text) << c.name;
        // The text shows only the items, so the element type and the flag have to be compared
        // separately.
        if (c.type == QW_ARRAY) {
            auto* a = static_cast<ArrayElement*>(got);
            EXPECT_EQ(a->elementType(), static_cast<ArrayElement*>(sent)->elementType());
            EXPECT_EQ(a->flag(), static_cast<ArrayElement*>(sent)->flag());
        }
        // deallocate() is enough here because this table holds no records.
        got->deallocate();
        sent->deallocate();
    }
}

TEST_F(ElementCodec, RecordsAreMadeByTheFactoryOfTheirSubType) {
    Item sent("alpha", 42);
    Element* got = decodeNew(image(sent));
    ASSERT_NE(got, nullptr);
    // The cast fails if the decoder built a plain Context, so it shows that the allocator of the
    // sub-type was used.
    auto* item = dynamic_cast<Item*>(got);
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->type(), QW_CONTEXT);
    EXPECT_EQ(item->sub_type(), Item::kType);
    EXPECT_EQ(item->name, "alpha");
    EXPECT_EQ(item->value, 42);
    // A decoded record is deleted directly, since deallocate() would leave it alive.
    delete item;

    Element* plain = decodeNew("00000011 00000011 00000fa1");
    ASSERT_NE(plain, nullptr);
    EXPECT_STREQ(plain->type_name(), "Context");
    delete plain;
}

TEST_F(ElementCodec, ReadsIntoAGivenElementOnlyOfTheSameType) {
    Item target("old", 1);
    Item sent("new", 2);
    std::string bytes = unhex(image(sent));
    EXPECT_EQ(
        decodeBytes(bytes, [&](QwStream& s) { return s.route(static_cast<Element&>(target)); }), 1);
    EXPECT_EQ(target.name, "new");
    EXPECT_EQ(target.value, 2);

    // A string element on the wire does not go into a record, nor a record of
    // another sub-type.
    LogCapture log;
    Element* strayString = Element::allocate_string("x");
    // route_decode() takes the pointer by reference, so it needs a variable. Being already set to
    // target, it asks for a read into that record, and the string on the wire must then be
    // refused.
    EXPECT_EQ(decodeBytes(unhex(image(*strayString)),
                          [&](QwStream& s) {
                              Element* t = &target;
                              return Element::route_decode(s, t);
                          }),
              0);
    strayString->deallocate();
    Other other;
    EXPECT_EQ(decodeBytes(unhex(image(other)),
                          [&](QwStream& s) { return s.route(static_cast<Element&>(target)); }),
              0);
    // The name from the earlier good read is still there, so neither refused input changed it.
    EXPECT_EQ(target.name, "new");
    EXPECT_FALSE(log.errors().empty());

    IntElement number(5);
    EXPECT_EQ(decodeBytes(unhex("0000001d 00000009"),
                          [&](QwStream& s) {
                              // A const pointer cannot bind to a non-const reference to a pointer,
                              // so this call goes to an overload of route() that cannot replace
                              // the pointer. The 9 must arrive in the existing element.
                              Element* const p = &number;
                              return s.route(p);
                          }),
              1);
    EXPECT_EQ(number.value(), 9);
    // The value 9 would fit an int, yet the read is refused because the type on the wire is int64;
    // decoding does not convert between types.
    EXPECT_EQ(decodeBytes(unhex("0000003a 00000000 00000009"),
                          [&](QwStream& s) { return s.route(static_cast<Element&>(number)); }),
              0);
}

TEST_F(ElementCodec, NullElementIsNotSent) {
    LogCapture log;
    int ok = 1;
    encodeBytes(
        [](QwStream& s) {
            Element* const none = nullptr;
            return s.route(none);
        },
        &ok);
    // Sending a null element is reported as a failure of the encoding, not skipped as if there
    // were nothing to send.
    EXPECT_EQ(ok, 0);
}

TEST_F(ElementCodec, UnknownAndMalformedInputFailsWithoutLeaks) {
    struct Case {
        const char* name;
        std::string bytes;
        const char* logged;
    };
    Item whole("abc", 3);
    std::string itemBytes = image(whole);
    // Each word takes nine characters of the hex text, counting its space. Cutting 18 from the end
    // therefore removes the item's value and the closing number, while cutting 9 removes only the
    // closing number and leaves all fields complete.
    const Case cases[] = {
        {"unknown type code", "00000063 00000063 00000fa1", "unknown element type 99"},
        {"record of a sub-type nobody registered", "00000011 000003e7 00000fa1",
         "unknown element type 17 (sub-type 999)"},
        {"type code that does not fit the record class", "00000064 00000385 00000fa1",
         "does not fit a record"},
        {"array of an unknown element type", "0000000e 00000063 00000000 00000000 00000005",
         "arrays of element type 99"},
        {"array count over the limit", "0000000e 0000001d 00000000 7fffffff 00000005",
         "count 2147483647"},
        {"string over the limit", "00000037 7fffffff 61626364", "over the limit"},
        {"truncated record", itemBytes.substr(0, itemBytes.size() - 18), "cannot read a record"},
        {"record without its closing number", itemBytes.substr(0, itemBytes.size() - 9),
         "cannot read a record"},
    };
    for (const Case& c : cases) {
        LogCapture log;
        // The item made above is alive throughout, so leaks show as a difference from this count
        // and not from zero.
        int before = Item::live;
        EXPECT_EQ(decodeNew(c.bytes), nullptr) << c.name;
        EXPECT_EQ(Item::live, before) << c.name;
        bool found = false;
        // A failure may log more than one line, so the expected text may stand in any of them.
        for (const std::string& line : log.errors())
            found |= line.find(c.logged) != std::string::npos;
        EXPECT_TRUE(found) << c.name;
    }
}

TEST_F(ElementCodec, NestingDeeperThanTheLimitIsRefused) {
    // Each level is a plain record whose one (unknown) field holds the next.
    auto nested = [](int depth) {
        // For depth 2 this gives two record openings with one field number between them, then two
        // closing numbers. The space at the end of the opening part is dropped because each
        // closing number brings its own.
        std::string open, close;
        for (int i = 0; i < depth; ++i) {
            open += "00000011 00000011 ";
            // The innermost record gets no field, since there is no further record to fill it.
            if (i + 1 < depth) open += "00000001 ";
            close += " 00000fa1";
        }
        return open.substr(0, open.size() - 1) + close;
    };
    {
        LogCapture log;
        Element* ok = decodeNew(nested(Element::kMaxDecodeDepth));
        ASSERT_NE(ok, nullptr);
        delete ok;
        // Every record but the outermost is the value of an unknown field and is reported once.
        // With the limit of 64 that makes 63 reports.
        EXPECT_EQ(log.count("not recognized by insert()"), Element::kMaxDecodeDepth - 1);
    }
    LogCapture log;
    // One level too many fails the whole decode; the outer records are not returned without their
    // innermost one.
    EXPECT_EQ(decodeNew(nested(Element::kMaxDecodeDepth + 1)), nullptr);
    EXPECT_TRUE(log.contains("nested more than 64 deep"));
}

TEST(ElementValues, ConversionsAnswerZeroAndLeaveTheOutputAlone) {
    StringElement text("12");
    // The outputs start with different values, so a failed conversion that wrote to its argument
    // would show.
    int i = 5;
    int64_t l = 6;
    double d = 7;
    EXPECT_EQ(text.to_int(i), 0);
    EXPECT_EQ(text.to_int64(l), 0);
    EXPECT_EQ(text.to_float(d), 0);
    EXPECT_EQ(i, 5);
    EXPECT_EQ(l, 6);
    EXPECT_EQ(d, 7);

    Int64Element big(int64_t(1) << 40);
    // Two to the power 40 does not fit an int, so the conversion fails and i keeps its 5. A double
    // holds that number exactly, so the same element converts to float.
    EXPECT_EQ(big.to_int(i), 0);
    EXPECT_EQ(i, 5);
    EXPECT_EQ(big.to_float(d), 1);
    EXPECT_EQ(d, 1099511627776.0);

    IntElement small(3);
    EXPECT_EQ(small.to_int64(l), 1);
    EXPECT_EQ(l, 3);
    FloatElement f(2.5);
    // A float does not convert to int at all, so 2.5 is not cut to 2.
    EXPECT_EQ(f.to_int(i), 0);

    // A record converts to nothing and its text is empty.
    Context plain;
    // The text starts as junk to show that to_string() empties it for a record instead of leaving
    // it alone, as the number conversions do.
    string out = "junk";
    EXPECT_EQ(plain.to_string(out), "");
    EXPECT_EQ(plain.to_int(i), 0);
    EXPECT_EQ(plain.arithmetic(&small, Operator(0)), nullptr);
    EXPECT_EQ(plain.unary_minus(), nullptr);
}

TEST(ElementValues, CopiesAreNewExceptForRecords) {
    IntElement n(4);
    Element* c = n.copy();
    ASSERT_NE(c, &n);
    int v = 0;
    EXPECT_EQ(c->to_int(v), 1);
    EXPECT_EQ(v, 4);
    c->deallocate();

    Context plain;
    // A record's copy() answers the record itself, so the caller holds a second pointer to one
    // object and must not free it as a separate copy.
    EXPECT_EQ(plain.copy(), &plain);
    EXPECT_EQ(plain.type(), 17);
    EXPECT_EQ(plain.sub_type(), 17);
    EXPECT_STREQ(plain.type_name(), "Context");
    EXPECT_STREQ(n.type_name(), "Integer");
}

TEST(ElementValues, ArraysCopyInAndOutOnlyTheirOwnElementType) {
    SimpleVector<int> ints;
    ints.insert(3);
    // The vector's item type must match the type asked for. Ints are refused for an array of
    // strings and for an array of records, and null is the answer.
    EXPECT_EQ(Element::allocate_array(QW_STRING, ints), nullptr);
    EXPECT_EQ(Element::allocate_array(QW_CONTEXT, ints), nullptr);

    Element* a = Element::allocate_array(QW_INTEGER, ints);
    ASSERT_NE(a, nullptr);
    ints.insert(4);  // the array holds a copy
    SimpleVector<int> back;
    EXPECT_EQ(a->to_vector(back), 1);
    ASSERT_EQ(back.size(), 1);
    EXPECT_EQ(back[0], 3);
    SimpleVector<string> wrong;
    EXPECT_EQ(a->to_vector(wrong), 0);
    a->deallocate();
}

TEST(ElementNames, TypesAndSpecificationsHaveNames) {
    EXPECT_STREQ(Element::type_to_string(QW_STRING), "String");
    EXPECT_STREQ(Element::type_to_string(157), "TaskNodeAllocation");
    EXPECT_STREQ(Element::type_to_string(12345), "UnknownType");
    EXPECT_STREQ(Element::specification_name(5003), "CONTEXT_LIST_OWNER");
    EXPECT_STREQ(Element::specification_name(424242), "UNKNOWN_SPECIFICATION");
    // A different number from the one checked as unknown is registered, so the added name cannot
    // upset that check if the test runs again in the same process.
    Element::add_specification_name(424243, "TEST_FIELD");
    EXPECT_STREQ(Element::specification_name(424243), "TEST_FIELD");
}
