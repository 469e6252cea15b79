// The two wire forms of the record list: byte images by peer version, the
// merge modes with the owner and locate settings, lookups of cluster records,
// what a peer's flags may and may not make a list do, and malformed lists
// that must fail without leaking a record.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "stream/QwStream.h"
#include "util/ContextList.h"
#include "util/support/ContextTestSupport.h"

using namespace rectest;

namespace {

// Tagged puts a specification number before each field and is read through Element::route_decode.
// Fast sends bare values in a fixed order and uses routeFastPath for both directions.
enum class Form { Tagged, Fast };

const char* formName(Form f) {
    return f == Form::Tagged ? "tagged" : "fast path";
}

template <class T>
int send(ContextList<T>& list, QwStream& s, Form f) {
    return f == Form::Tagged ? list.route(s) : list.routeFastPath(s);
}

// The fast path reads and writes with the same call, the direction being the stream's. The tagged
// form is decoded into the list that is passed in, so what it already holds takes part in the
// merge.
template <class T>
int receive(ContextList<T>& list, QwStream& s, Form f) {
    if (f == Form::Fast) return list.routeFastPath(s);
    Element* target = &list;
    return Element::route_decode(s, target);
}

// One 32-bit word as eight hex digits. Negative numbers come out in two's complement, so -5 gives
// fffffffb.
std::string word(int v) {
    char buf[16];
    snprintf(buf, sizeof buf, "%08x", static_cast<unsigned>(v));
    return buf;
}

// A one-character string padded with zeros to a whole word, as XDR does: 'a' gives 61000000. The
// helpers built on this can only describe records with one-letter names.
std::string letter(char c) {
    char buf[16];
    snprintf(buf, sizeof buf, "%02x000000", static_cast<unsigned char>(c));
    return buf;
}

// The entry that closes a list, laid out like a key: the same leading word, a length of 0x15 (21)
// and the text, padded with three zero bytes to 24. It stands where the next key would be, so a
// reader tells the two apart by the text alone.
const std::string kEnd = "00000037 00000015 2e656e64 206f6620 636f6e74 65787420 6c697374 2e000000";

// The key goes ahead of its record in both forms, so the receiver can look for an existing record
// before it reads the new one.
std::string key(char name) {
    return "00000037 00000001 " + letter(name);
}

// An item record in its element form, of the given sub-type.
std::string record(char name, int value, int type = Item::kType) {
    // The fields are tagged 901001 (000dbf89) for the name and 901002 (000dbf8a) for the value,
    // and 00000fa1 closes the record. Another type changes the second word only, so the rest of
    // the record stays well formed.
    return "00000011 " + word(type) + " 000dbf89 00000037 00000001 " + letter(name) +
           " 000dbf8a 0000001d " + word(value) + " 00000fa1";
}

// The list's fields in the order they are sent: locate, owner, mode and then 00001389, which is
// 5001, the items specification that the records follow. The locate value is fixed at 0 here.
// Leaving it out drops its tag and type word too, as for peers below version 100.
std::string taggedHeader(int owner, int mode, bool withLocate = true) {
    std::string h = "00000011 00000011 ";
    if (withLocate) h += "0000138c 0000001d 00000000 ";
    return h + "0000138b 0000001d " + word(owner) + " 0000138a 0000001d " + word(mode) +
           " 00001389";
}

// After the key come the sub-type, the name and the value with no tags and no closing word. A
// reader therefore has to know the record class to find where the record ends.
std::string fastItem(char name, int value, int type = Item::kType) {
    return key(name) + " " + word(type) + " 00000001 " + letter(name) + " " + word(value);
}

// What a list holds, as "name=value" texts.
template <class T>
std::vector<std::string> contents(ContextList<T>& list) {
    // Walks the links themselves, so a null entry shows up as "(null)" and does not end the walk.
    std::vector<std::string> out;
    for (auto link = list.list.first(); link; link = link->next) {
        if (!link->element) {
            out.push_back("(null)");
            continue;
        }
        out.push_back(link->element->name.str() + "=" + std::to_string(link->element->value));
    }
    return out;
}

// Appends new records whose only reference is the list's, so clearing or destroying the list
// deletes them and the caller has nothing to release.
void fill(ContextList<Item>& list, std::initializer_list<std::pair<const char*, int>> items) {
    ContextList<Item>::cursor_t cur = nullptr;
    for (auto& [name, value] : items) list.insert_last(new Item(name, value), cur);
}

// Compares the numbers of live records before and after each test, so a record that any test here
// leaks, or deletes once too often, fails that test. Clusters are counted in Item::live as well.
class WireFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        registerFixtures();
        items_ = Item::live;
        others_ = Other::live;
    }
    // The cluster table holds references of its own, so it has to be emptied before the counts are
    // compared.
    void TearDown() override {
        Cluster::clearTable();
        EXPECT_EQ(Item::live, items_) << "records left behind";
        EXPECT_EQ(Other::live, others_) << "records of another class left behind";
    }
    int items_ = 0;
    int others_ = 0;
};

// A record with a list as one of its fields.
class Bag : public Context {
  public:
    static constexpr QW_Type kType = 904;
    static constexpr QW_Specification kItems = 904001;
    // The nested list starts with locate 1, so a 0 found there after a decode must have come from
    // the sender.
    Bag() { items.setLocate(1); }
    explicit Bag(const char* n) : Bag() { name = n; }
    static Context* create() { return new Bag; }
    QW_Type sub_type() const override { return kType; }
    Element* key() { return Element::allocate_string(name); }
    int matches(Element*) { return 0; }
    int enableRoute() { return 1; }
    // Writes the specification and then the whole tagged form of the nested list. The name is not
    // among the fields here, while routeFastPath does send it.
    int encode(QwStream& s) override {
        int spec = kItems;
        return s.route(spec) && items.route(s);
    }
    // The specification has already been read when this is called. For kItems the nested list is
    // decoded in place, and any other number is left to the base class.
    int decode(QW_Specification spec, QwStream& s) override {
        if (spec != kItems) return Context::decode(spec, s);
        Element* target = &items;
        return Element::route_decode(s, target);
    }
    int routeFastPath(QwStream& s) override { return s.route(name) && items.routeFastPath(s); }
    string name;
    int value = 0;
    ContextList<Item> items;
};

}  // namespace

using ContextListBytes = WireFixture;

// The locate field is sent from version 100 on: 100 has it and 99 does not. Without a peer machine
// the list is written as for a current peer.
TEST_F(ContextListBytes, TaggedFormByPeerVersion) {
    struct Case {
        const char* name;
        int version;  // 0: no peer machine
        bool withLocate;
    };
    const Case cases[] = {
        {"current peer", 212, true},
        {"peer 100", 100, true},
        {"peer 99", 99, false},
        {"no peer machine", 0, true},
    };
    for (const Case& c : cases) {
        // The peer is never passed to the list; it counts for as long as the object lives. Holding
        // it by pointer lets the last row run without one.
        std::unique_ptr<PeerVersion> peer;
        if (c.version) peer = std::make_unique<PeerVersion>(c.version);
        ContextList<Item> empty;
        EXPECT_EQ(hex(encodeBytes([&](QwStream& s) { return empty.route(s); })),
                  taggedHeader(0, 1, c.withLocate) + " " + kEnd + " 00000fa1")
            << c.name;
    }
    ContextList<Item> one;
    fill(one, {{"a", 7}});
    // A key and its record stand between the header and the end entry, and the closing 00000fa1
    // belongs to the list itself.
    EXPECT_EQ(
        hex(encodeBytes([&](QwStream& s) { return one.route(s); })),
        taggedHeader(0, 1) + " " + key('a') + " " + record('a', 7) + " " + kEnd + " 00000fa1");
}

// Three layouts are pinned. From version 200 the items run up to the end entry and no count is
// sent. Version 199 sends a count after the three header words and no end entry. Version 99 does
// the same with one header word fewer, as it knows no locate flag. An empty list still sends its
// header in each of them.
TEST_F(ContextListBytes, FastPathByPeerVersion) {
    struct Case {
        const char* name;
        int version;
        const char* emptyBytes;
        std::string oneBytes;
    };
    const std::string item = fastItem('a', 7);
    const Case cases[] = {
        {"peer 200", 200, "", "00000000 00000000 00000001 " + item + " " + kEnd},
        {"peer 199", 199, "00000000 00000000 00000001 00000000",
         "00000000 00000000 00000001 00000001 " + item},
        {"peer 99", 99, "00000000 00000001 00000000", "00000000 00000001 00000001 " + item},
    };
    for (const Case& c : cases) {
        PeerVersion peer(c.version);
        ContextList<Item> empty;
        std::string expectEmpty =
            c.emptyBytes[0] ? c.emptyBytes : "00000000 00000000 00000001 " + kEnd;
        EXPECT_EQ(hex(encodeBytes([&](QwStream& s) { return empty.routeFastPath(s); })),
                  expectEmpty)
            << c.name;
        ContextList<Item> one;
        fill(one, {{"a", 7}});
        EXPECT_EQ(hex(encodeBytes([&](QwStream& s) { return one.routeFastPath(s); })), c.oneBytes)
            << c.name;
    }
}

TEST_F(ContextListBytes, StreamSettingsForceTheFlagsSent) {
    struct Case {
        // A setting of 2 sends the list's own flag, 0 sends 0, and the other values tried, 1, 5
        // and 7, send 1. In the second row a list with both flags at 1 is therefore sent as 0 and
        // 0.
        int ownerSetting, locateSetting;
        int listOwner, listLocate;
        int sentOwner, sentLocate;
    };
    const Case cases[] = {
        {2, 2, 1, 1, 1, 1},
        {0, 0, 1, 1, 0, 0},
        {1, 1, 0, 0, 1, 1},
        {5, 7, 0, 0, 1, 1},
    };
    for (const Case& c : cases) {
        for (Form f : {Form::Tagged, Form::Fast}) {
            ContextList<Item> list;
            list.setOwner(c.listOwner);
            list.setLocate(c.listLocate);
            std::string bytes = encodeBytes([&](QwStream& s) {
                s.setOwnerSetting(c.ownerSetting);
                s.setLocateSetting(c.locateSetting);
                int ok = send(list, s, f);
                EXPECT_EQ(s.locateSetting(), c.locateSetting) << "locate setting put back";
                return ok;
            });
            ContextList<Item> got;
            // Starts with the opposite of the expected owner flag, so a match can only come from
            // the bytes read.
            got.setOwner(1 - c.sentOwner);
            ASSERT_EQ(decodeBytes(bytes, [&](QwStream& s) { return receive(got, s, f); }), 1);
            EXPECT_EQ(got.owner(), c.sentOwner) << formName(f);
            EXPECT_EQ(got.locate(), c.sentLocate) << formName(f);
        }
    }
}

using ContextListMerge = WireFixture;

TEST_F(ContextListMerge, ModesByFormAndPeerVersion) {
    // The receiver holds a=1 and b=2, and b=20 and c=30 arrive. Mode 0 replaces the contents. Mode
    // 1 updates b and adds c. Mode 2 updates b and drops c, which the receiver does not have. Mode
    // 3 appends both without looking for a match, so b is there twice.
    struct Mode {
        int mode;
        std::vector<std::string> expect;
    };
    const Mode modes[] = {
        {0, {"b=20", "c=30"}},
        {1, {"a=1", "b=20", "c=30"}},
        {2, {"a=1", "b=20"}},
        {3, {"a=1", "b=2", "b=20", "c=30"}},
    };
    for (Form f : {Form::Tagged, Form::Fast}) {
        // One version for each fast path layout: the end entry, a count, and a count without the
        // locate word.
        for (int version : {212, 199, 99}) {
            for (const Mode& m : modes) {
                PeerVersion peer(version);
                ContextList<Item> sender;
                fill(sender, {{"b", 20}, {"c", 30}});
                ContextList<Item> receiver;
                fill(receiver, {{"a", 1}, {"b", 2}});
                int mode = -1;
                ASSERT_EQ(roundTrip(
                              [&](QwStream& s) {
                                  // The mode is set on the sending stream only. It travels in the
                                  // header, and the receiving side acts on what it reads.
                                  s.setListMode(m.mode);
                                  return send(sender, s, f);
                              },
                              [&](QwStream& s) {
                                  int ok = receive(receiver, s, f);
                                  // Read inside the callback, while the receiving stream is at
                                  // hand.
                                  mode = s.listMode();
                                  return ok;
                              }),
                          1)
                    << formName(f) << " " << version << " mode " << m.mode;
                EXPECT_EQ(contents(receiver), m.expect)
                    << formName(f) << " " << version << " mode " << m.mode;
                // The tagged form puts the mode back; the fast path keeps the
                // mode it received.
                EXPECT_EQ(mode, f == Form::Tagged ? 1 : m.mode);
            }
        }
    }
}

TEST_F(ContextListMerge, RecordsThatAreNotRoutedAreLeftOut) {
    for (Form f : {Form::Tagged, Form::Fast}) {
        for (int version : {212, 199}) {
            PeerVersion peer(version);
            ContextList<Item> sender;
            fill(sender, {{"a", 1}, {"b", 2}, {"c", 3}});
            // Takes b, the middle record, out of the routing, so the sender has to go on to c
            // after it.
            sender.list.first()->next->element->routed = 0;
            ContextList<Item> got;
            ASSERT_EQ(roundTrip([&](QwStream& s) { return send(sender, s, f); },
                                [&](QwStream& s) { return receive(got, s, f); }),
                      1);
            EXPECT_EQ(contents(got), (std::vector<std::string>{"a=1", "c=3"})) << formName(f);
        }
    }
    PeerVersion peer(199);
    ContextList<Item> sender;
    fill(sender, {{"a", 1}, {"b", 2}, {"c", 3}});
    sender.list.first()->element->routed = 0;
    std::string bytes = hex(encodeBytes([&](QwStream& s) { return sender.routeFastPath(s); }));
    // Thirty-five characters are four words and the spaces between them. The last word is the
    // count, which must be 2 and not 3: it tells the reader how many records follow, so one left
    // out may not be counted.
    EXPECT_EQ(bytes.substr(0, 35), "00000000 00000000 00000001 00000002");
}

// The second record's name is the end marker text, so its key reads as the end entry. The receiver
// stops after a, and c is never taken into the list.
TEST_F(ContextListMerge, AnItemKeyedLikeTheEndMarkerEndsTheList) {
    LogCapture log;
    for (Form f : {Form::Tagged, Form::Fast}) {
        ContextList<Item> sender;
        fill(sender, {{"a", 1}, {kContextListEndMarker, 2}, {"c", 3}});
        ContextList<Item> got;
        int ok = roundTrip([&](QwStream& s) { return send(sender, s, f); },
                           [&](QwStream& s) { return receive(got, s, f); });
        // The list ends early; what follows is read as more of the message,
        // which a record around the list would notice.
        EXPECT_EQ(contents(got), std::vector<std::string>{"a=1"}) << formName(f);
        // In the fast path nothing comes after the end entry, so the reader has no sign of the
        // leftover bytes and reports success. The tagged form still expects its closing word
        // there, and its result is not pinned.
        if (f == Form::Fast) {
            EXPECT_EQ(ok, 1);
        }
    }
}

TEST_F(ContextListMerge, AListInsideARecordKeepsTheEnclosingMode) {
    // The receiver makes records from their sub-type, so Bag has to be known to the factory before
    // the first decode.
    ContextFactory::add_context_allocator(Bag::kType, &Bag::create);
    ContextList<Bag> sender;
    sender.setLocate(0);
    ContextList<Bag>::cursor_t cur = nullptr;
    auto* bag = new Bag("x");
    // Differs both from the 1 that a new Bag starts with and from the 1 forced on the outer list,
    // so the 0 checked below can only be the nested list's own flag.
    bag->items.setLocate(0);
    fill(bag->items, {{"a", 1}});
    sender.insert_last(bag, cur);
    for (Form f : {Form::Tagged, Form::Fast}) {
        ContextList<Bag> got;
        got.setOwner(1);
        ASSERT_EQ(roundTrip(
                      [&](QwStream& s) {
                          s.setLocateSetting(1);  // forces the outer flag only
                          return send(sender, s, f);
                      },
                      [&](QwStream& s) {
                          // The list arrives with mode 1, which applies while it is read. The
                          // tagged form then has to put this 3 back, even though a nested list was
                          // decoded in between.
                          s.setListMode(3);
                          int ok = receive(got, s, f);
                          // The fast path leaves the received mode on the stream, so there is no
                          // earlier value to look for.
                          if (f == Form::Tagged) {
                              EXPECT_EQ(s.listMode(), 3);
                          }
                          return ok;
                      }),
                  1)
            << formName(f);
        ASSERT_EQ(got.count(), 1);
        Bag* b = got.list.firstElement();
        EXPECT_EQ(got.locate(), 1);
        EXPECT_EQ(b->items.locate(), 0) << "the nested list sends its own flag";
        EXPECT_EQ(contents(b->items), std::vector<std::string>{"a=1"});
    }
}

using ContextListLocate = WireFixture;

TEST_F(ContextListLocate, KnownClustersAreFoundInsteadOfMade) {
    for (Form f : {Form::Tagged, Form::Fast}) {
        auto* east = new Cluster("e", 1);
        Cluster::add(east);
        ContextList<Cluster> sender;
        // Only the sender sets the flag. It travels with the list and makes the receiver look
        // clusters up.
        sender.setLocate(1);
        ContextList<Cluster>::cursor_t cur = nullptr;
        auto* incoming = new Cluster("e", 5);
        sender.insert_last(incoming, cur);
        sender.insert_last(new Cluster("w", 6), cur);

        ContextList<Cluster> receiver;
        // Counted after the sender's two records and the table's one exist, so the rise of 1 below
        // is what the decode alone made.
        int before = Item::live;
        ASSERT_EQ(roundTrip([&](QwStream& s) { return send(sender, s, f); },
                            [&](QwStream& s) { return receive(receiver, s, f); }),
                  1)
            << formName(f);
        ASSERT_EQ(receiver.count(), 2);
        EXPECT_EQ(receiver.list.firstElement(), east) << "updated in place";
        EXPECT_EQ(east->value, 5);
        EXPECT_EQ(east->display_ref(), 2);  // the table's and the list's
        EXPECT_EQ(Item::live, before + 1);  // only "w" was made
        // One lookup for each key: "e" is found and "w" is not.
        EXPECT_EQ(Cluster::lookups, 2);
        // The lookup's own reference must be given back once the list has taken its own. The label
        // of that release names the function that made it, which differs between the two forms.
        const char* where = f == Form::Tagged ? "::decode(" : "::decodeFastPath(";
        bool released = false;
        for (const std::string& l : east->labels)
            released |= l[0] == '-' && l.find(where) != l.npos;
        EXPECT_TRUE(released) << formName(f);
        // Clearing gives back the list's reference, from 2 to 1, and the table still holds the
        // cluster.
        receiver.clearList();
        EXPECT_EQ(east->display_ref(), 1);
        // Empties the table so that the next form starts again with a single "e".
        Cluster::clearTable();
    }
}

// Mode 2 only updates records the list already holds, and this one is empty. The incoming record
// still has to be read to get past its bytes, but it goes into a temporary one. The cluster in the
// table is neither looked up nor changed: its value stays 1 and not 5.
TEST_F(ContextListLocate, ModeTwoReadsIntoAScratchRecordAndDropsIt) {
    for (Form f : {Form::Tagged, Form::Fast}) {
        auto* east = new Cluster("e", 1);
        Cluster::add(east);
        ContextList<Cluster> sender;
        sender.setLocate(1);
        ContextList<Cluster>::cursor_t cur = nullptr;
        sender.insert_last(new Cluster("e", 5), cur);
        ContextList<Cluster> receiver;
        ASSERT_EQ(roundTrip(
                      [&](QwStream& s) {
                          s.setListMode(2);
                          return send(sender, s, f);
                      },
                      [&](QwStream& s) { return receive(receiver, s, f); }),
                  1);
        EXPECT_EQ(receiver.count(), 0);
        EXPECT_EQ(east->value, 1);
        EXPECT_EQ(Cluster::lookups, 0);
        Cluster::clearTable();
    }
}

TEST_F(ContextListLocate, APeersOwnerFlagNeverDeletesWhatTheListDidNotMake) {
    for (Form f : {Form::Tagged, Form::Fast}) {
        // Located records survive a list the peer made owning.
        auto* east = new Cluster("e", 1);
        Cluster::add(east);
        ContextList<Cluster> sender;
        sender.setLocate(1);
        // The owner flag travels too, so the receiver ends up owning although its holder never
        // asked for that.
        sender.setOwner(1);
        ContextList<Cluster>::cursor_t cur = nullptr;
        sender.insert_last(new Cluster("e", 5), cur);
        sender.insert_last(new Cluster("n", 7), cur);
        ContextList<Cluster> receiver;
        ASSERT_EQ(roundTrip([&](QwStream& s) { return send(sender, s, f); },
                            [&](QwStream& s) { return receive(receiver, s, f); }),
                  1);
        EXPECT_EQ(receiver.owner(), 1);
        int before = Item::live;
        // east was found in the table, so it is only released, from 2 to 1. "n" was made by the
        // decode and is deleted, which is the single record the live count loses.
        receiver.clearList();
        EXPECT_EQ(Item::live, before - 1) << "the list's own record is deleted";
        EXPECT_EQ(east->display_ref(), 1) << formName(f);
        EXPECT_EQ(east->value, 5);
        Cluster::clearTable();

        // Records the holder put in stay the holder's.
        ContextList<Item> owning;
        owning.setOwner(1);
        fill(owning, {{"c", 3}});
        ContextList<Item> holder;
        auto* mine = new Item("a", 1);
        // The holder's reference and the list's make 2. If the received owner flag were applied to
        // this record, clearing would delete it under the holder; it must go back to 1 instead.
        mine->get_ref("holder");
        ContextList<Item>::cursor_t hc = nullptr;
        holder.insert_last(mine, hc);
        ASSERT_EQ(roundTrip([&](QwStream& s) { return send(owning, s, f); },
                            [&](QwStream& s) { return receive(holder, s, f); }),
                  1);
        EXPECT_EQ(holder.owner(), 1);
        EXPECT_EQ(contents(holder), (std::vector<std::string>{"a=1", "c=3"}));
        // "c" came in with the decode and goes away here. The fixture's count at the end of the
        // test would show it if it stayed.
        holder.clearList();
        EXPECT_EQ(mine->display_ref(), 1) << formName(f);
        mine->rel_ref("holder");
    }
}

using ContextListMalformed = WireFixture;

TEST_F(ContextListMalformed, BadListsFailTheDecodeAndLeakNothing) {
    // Each row is a message that goes wrong at one point. Records completed before that point stay
    // in the list, and the one being read must be freed. In the last row the third item has
    // sub-type 000003e7, which is 999, so a and b are kept and the well-formed d and e are never
    // reached.
    struct Case {
        const char* name;
        Form form;
        // Picks the layout the bytes are read in. The rows about counts need 199, as a current
        // peer's fast path sends none.
        int version;
        std::string bytes;
        std::vector<std::string> kept;  // what the list holds afterwards
        // Part of the expected error text; one logged line that contains it is enough.
        const char* logged;
    };
    // Both flags 0 and mode 1, so whatever was read before the failure is merged in and kept.
    const std::string fastHdr = "00000000 00000000 00000001 ";
    const std::string okItem = fastItem('a', 1);
    const Case cases[] = {
        {"fast: unknown type",
         Form::Fast,
         212,
         fastHdr + okItem + " " + fastItem('b', 2, 999),
         {"a=1"},
         "no record class for type 999"},
        {"fast: type of another class",
         Form::Fast,
         212,
         fastHdr + key('b') + " " + word(Other::kType) + " 00000000",
         {},
         "cannot join the list"},
        {"fast: count larger than what follows",
         Form::Fast,
         199,
         fastHdr + "00000003 " + okItem,
         {"a=1"},
         "the message ended"},
        {"fast: count over the limit",
         Form::Fast,
         199,
         fastHdr + "7fffffff " + okItem,
         {},
         "over the limit"},
        {"fast: truncated record",
         Form::Fast,
         212,
         fastHdr + okItem + " " + key('b') + " " + word(Item::kType) + " 00000001",
         {"a=1"},
         "the message ended"},
        {"fast: header cut short", Form::Fast, 212, "00000000", {}, "the message ended"},
        {"tagged: unknown type",
         Form::Tagged,
         212,
         taggedHeader(0, 1) + " " + key('a') + " " + record('a', 1, 999),
         {},
         "unknown element type 17 (sub-type 999)"},
        {"tagged: type of another class",
         Form::Tagged,
         212,
         taggedHeader(0, 1) + " " + key('a') + " 00000011 00000386 00000fa1",
         {},
         "cannot join the list"},
        {"tagged: truncated record",
         Form::Tagged,
         212,
         taggedHeader(0, 1) + " " + key('a') + " " + record('a', 1) + " " + key('b') +
             " 00000011 00000385 000dbf89 00000037",
         {"a=1"},
         "cannot read a record"},
        {"tagged: key over the string limit",
         Form::Tagged,
         212,
         taggedHeader(0, 1) + " 00000037 7fffffff",
         {},
         "over the limit"},
        {"tagged: third of five items fails",
         Form::Tagged,
         212,
         taggedHeader(0, 1) + " " + key('a') + " " + record('a', 1) + " " + key('b') + " " +
             record('b', 2) + " " + key('c') + " 00000011 000003e7 00000fa1 " + key('d') + " " +
             record('d', 4) + " " + key('e') + " " + record('e', 5) + " " + kEnd + " 00000fa1",
         {"a=1", "b=2"},
         "sub-type 999"},
    };
    for (const Case& c : cases) {
        LogCapture log;
        PeerVersion peer(c.version);
        ContextList<Item> list;
        EXPECT_EQ(
            decodeBytes(unhex(c.bytes), [&](QwStream& s) { return receive(list, s, c.form); }), 0)
            << c.name;
        EXPECT_EQ(contents(list), c.kept) << c.name;
        // Checked for each row and not only at the end, so that a leaked record of the other class
        // is reported with the name of its row.
        EXPECT_EQ(Other::live, others_) << c.name;
        bool found = false;
        for (const std::string& line : log.errors()) found |= line.find(c.logged) != line.npos;
        EXPECT_TRUE(found) << c.name;
    }
}

TEST_F(ContextListMalformed, OldPeersFastPathHasNoLocateValue) {
    // What a peer of version 99 sends: owner 1, mode 1, one record.
    PeerVersion peer(99);
    ContextList<Item> list;
    // Set beforehand so that a locate flag changed by the decode would show.
    list.setLocate(1);
    // The three words are owner, mode and count. A reader that expected a locate word first would
    // take the third for the mode and the 00000037 that starts the key for a count of 55.
    ASSERT_EQ(decodeBytes(unhex("00000001 00000001 00000001 " + fastItem('a', 9)),
                          [&](QwStream& s) { return list.routeFastPath(s); }),
              1);
    EXPECT_EQ(contents(list), std::vector<std::string>{"a=9"});
    EXPECT_EQ(list.owner(), 1);
    EXPECT_EQ(list.locate(), 1) << "no locate value came";
}

// A count of 0 or below means that no items follow, and the decode succeeds. What becomes of the
// old contents depends on the mode alone: in mode 1 the record stays, and in mode 0 the list is
// emptied.
TEST_F(ContextListMalformed, EmptyOlderLayoutAndModeZeroClear) {
    for (int count : {0, -5}) {
        PeerVersion peer(199);
        ContextList<Item> list;
        fill(list, {{"a", 1}});
        ASSERT_EQ(decodeBytes(unhex("00000000 00000000 00000001 " + word(count)),
                              [&](QwStream& s) { return list.routeFastPath(s); }),
                  1);
        EXPECT_EQ(list.count(), 1);
        // Runs on the same list, which still holds its record after the mode 1 message, so the 0
        // below is the work of this message.
        ASSERT_EQ(decodeBytes(unhex("00000000 00000000 00000000 " + word(count)),
                              [&](QwStream& s) { return list.routeFastPath(s); }),
                  1);
        EXPECT_EQ(list.count(), 0);
    }
    // The tagged form: an empty list in mode 1 changes nothing, in mode 0 empties.
    for (int mode : {1, 0}) {
        // A new list with one record for each mode, so neither result depends on the other.
        ContextList<Item> list;
        fill(list, {{"a", 1}});
        ASSERT_EQ(decodeBytes(unhex(taggedHeader(0, mode) + " " + kEnd + " 00000fa1"),
                              [&](QwStream& s) { return receive(list, s, Form::Tagged); }),
                  1);
        EXPECT_EQ(list.count(), mode == 1 ? 1 : 0);
    }
}
