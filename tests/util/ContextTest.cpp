// The record base: reference counts (deletion at 0, abort below 0), insert
// consuming the element, fields a record does not know, attributes, and the
// factories that make decoded records of the program's classes.
#include <gtest/gtest.h>

#include <string>

#include "stream/QwStream.h"
#include "util/Context.h"
#include "util/ElementValue.h"
#include "util/support/ContextTestSupport.h"

using namespace rectest;

namespace {

// A value element that counts its deletions.
class Counted : public IntElement {
  public:
    // The counter is held by pointer and raised in the destructor, so the int must outlive the
    // element. The tests therefore declare it before whatever may free the element.
    explicit Counted(int v, int* deaths) : IntElement(v), deaths_(deaths) {}
    ~Counted() override { ++*deaths_; }

  private:
    int* deaths_;
};

// A record whose do_insert answers what it is told.
class Answering : public Context {
  public:
    explicit Answering(int answer) : answer_(answer) {}
    int do_insert(QW_Specification, Element*) override { return answer_; }

  private:
    int answer_;
};

}  // namespace

TEST(ContextRefCount, CountsFromZeroAndTheLastReleaseDeletes) {
    int before = Item::live;
    auto* item = new Item("a");
    EXPECT_EQ(item->display_ref(), 0);
    EXPECT_EQ(item->get_ref("first"), 1);
    EXPECT_EQ(item->get_ref("second"), 2);
    EXPECT_EQ(item->rel_ref("first"), 1);
    EXPECT_EQ(item->display_ref(), 1);
    // The labels must be read before the last release, because that release deletes the item that
    // holds them.
    EXPECT_EQ(item->labels, (std::vector<std::string>{"+first", "+second", "-first"}));
    EXPECT_EQ(Item::live, before + 1);
    EXPECT_EQ(item->rel_ref("second"), 0);
    EXPECT_EQ(Item::live, before);
}

TEST(ContextRefCountDeathTest, ReleaseBelowZeroAborts) {
    // The statement runs in a child process, so the record left behind there does not reach this
    // one. The empty pattern accepts whatever the dying process prints.
    EXPECT_DEATH(
        {
            Context* c = new Context;
            c->rel_ref("unbalanced");
        },
        "");
}

TEST(ContextInsert, InsertConsumesValuesButNotRecords) {
    // Both answers are tried because insert() must free the value whether do_insert() took it or
    // refused it. A caller may therefore not touch the value after the call.
    for (int answer : {0, 1}) {
        int deaths = 0;
        Answering rec(answer);
        EXPECT_EQ(rec.insert(1, new Counted(5, &deaths)), answer);
        EXPECT_EQ(deaths, 1) << "answer " << answer;
    }
    Answering rec(1);
    // This record lives on the stack, so an insert() that deleted it would destroy an object that
    // was never allocated with new.
    Item field("kept");
    EXPECT_EQ(rec.insert(2, &field), 1);
    EXPECT_EQ(field.name, "kept");  // still alive: deallocate of a record does nothing
}

TEST(ContextInsert, PlainRecordReportsAFieldItDoesNotKnow) {
    LogCapture log;
    Context plain;
    EXPECT_EQ(plain.insert(777, Element::allocate_int(1)), 0);
    EXPECT_TRUE(log.contains("7446-592 UNKNOWN_SPECIFICATION (777) not recognized by insert()"));
    EXPECT_EQ(plain.fetch(777), nullptr);
}

TEST(ContextDecode, UnknownFieldsAreReadPastAndReported) {
    registerFixtures();
    // Item "a" = 7 with two fields a newer peer added between: an int and a
    // whole record.
    std::string bytes = unhex(
        "00000011 00000385 000dbf89 00000037 00000001 61000000 "
        "00000309 0000001d 00000005 "
        "0000030a 00000011 00000385 000dbf89 00000037 00000001 62000000 00000fa1 "
        "000dbf8a 0000001d 00000007 00000fa1");
    LogCapture log;
    // The count is taken before target is made, so the expected before + 1 below is target itself
    // and leaves no room for the inner record.
    int before = Item::live;
    Item target;
    ASSERT_EQ(
        decodeBytes(bytes, [&](QwStream& s) { return s.route(static_cast<Element&>(target)); }), 1);
    EXPECT_EQ(target.name, "a");
    EXPECT_EQ(target.value, 7);
    // One report is for the int field and one for the record field. Both are read to their end, or
    // the value field after them would not decode to 7.
    EXPECT_EQ(log.count("not recognized by insert()"), 2);
    EXPECT_EQ(Item::live, before + 1);  // the inner record was not kept
}

TEST(ContextDecode, RouteVariableWritesAndReadsOneField) {
    Item sent("x", 11);
    Item got("y", 0);
    ASSERT_EQ(roundTrip([&](QwStream& s) { return sent.route_variable(s, Item::kValue); },
                        [&](QwStream& s) { return got.route_variable(s, Item::kValue); }),
              1);
    EXPECT_EQ(got.value, 11);
    LogCapture log;
    // The writer sends one field and the reader asks for another, so the read must fail rather
    // than put a number into the name.
    EXPECT_EQ(roundTrip([&](QwStream& s) { return sent.route_variable(s, Item::kValue); },
                        [&](QwStream& s) { return got.route_variable(s, Item::kName); }),
              0);
    // A field the record cannot fetch is not written.
    int ok = 1;
    EXPECT_EQ(encodeBytes([&](QwStream& s) { return sent.route_variable(s, 4242); }, &ok), "");
    EXPECT_EQ(ok, 0);
}

TEST(ContextAttributes, NamedValuesAreFetchedAsCopies) {
    Context job;
    job.addAttribute("machine.step1", Element::allocate_string("node01"));
    job.addAttribute("step1", Element::allocate_int(3));
    EXPECT_EQ(job.attributeCount(), 2);
    // fetch() hands out a copy that the caller must deallocate, while attribute() answers the
    // stored element, which stays with the record.
    Element* v = job.fetch("step1");
    ASSERT_NE(v, nullptr);
    EXPECT_NE(v, job.attribute("step1"));
    int rc = 0;
    // The conversion answers 1 for success and puts the value, 3, into its argument.
    EXPECT_EQ(v->to_int(rc), 1);
    EXPECT_EQ(rc, 3);
    v->deallocate();

    int deaths = 0;
    job.addAttribute("step1", new Counted(4, &deaths));
    job.addAttribute("step1", Element::allocate_int(5));  // replaces and frees the old value
    EXPECT_EQ(deaths, 1);
    EXPECT_EQ(job.attributeCount(), 2);
    EXPECT_EQ(job.fetch("nothing"), nullptr);

    Context twin(job);
    EXPECT_EQ(twin.display_ref(), 0);
    // The copy needs attribute elements of its own: replacing an attribute frees the old value,
    // which would leave a shared pointer dangling in the other record.
    EXPECT_NE(twin.attribute("machine.step1"), job.attribute("machine.step1"));
    string text;
    EXPECT_EQ(twin.attribute("machine.step1")->to_string(text), "node01");
}

TEST(ContextFactoryTest, RegisteredTypesMakeTheProgramsClasses) {
    registerFixtures();
    Context* item = Context::allocate_context(Item::kType);
    ASSERT_NE(dynamic_cast<Item*>(item), nullptr);
    delete item;
    Context* plain = Context::allocate_context(QW_CONTEXT);
    ASSERT_NE(plain, nullptr);
    EXPECT_EQ(plain->sub_type(), QW_CONTEXT);
    delete plain;
    EXPECT_EQ(Context::allocate_context(31337), nullptr);

    ContextFactory::add_context_allocator(31337, &Other::create);
    Context* other = Context::allocate_context(31337);
    EXPECT_NE(dynamic_cast<Other*>(other), nullptr);
    delete other;
    // Registering null takes the allocator away again, so the number is unknown to code that runs
    // later in the same process.
    ContextFactory::add_context_allocator(31337, nullptr);
    EXPECT_EQ(Context::allocate_context(31337), nullptr);
}
