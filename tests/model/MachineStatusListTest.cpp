// The machine status list of a step on the wire: its byte images by form and
// peer version, round trips in the three layouts, the update modes of a
// receiving list, and lookups that find no machine.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "model/MachineStatusList.h"
#include "stream/QwStream.h"
#include "support/RecordBytes.h"
#include "thread/Thread.h"

namespace {

using qwtest::decodeBytes;
using qwtest::encodeBytes;
using qwtest::hex;
using Peer = qwtest::PeerVersion;

// The closing bytes shared by the expected images: every tagged form has them before its last
// word, and the fast form ends with them from peer version 200 on.
const std::string kEnd =
    "00000037 00000018 2e656e64 206f6620 61747472 69627574 6564206c 6973742e";

enum class Form { Tagged, Fast };

// Both branches only write if the stream is encoding; the stream, not the call, sets the
// direction.
int send(MachineStatusList& list, QwStream& s, Form f) {
    return f == Form::Tagged ? list.route(s) : list.routeFastPath(s);
}

int receive(MachineStatusList& list, QwStream& s, Form f) {
    if (f == Form::Fast) return list.routeFastPath(s);
    // Presetting the target makes the tagged decode fill this list instead of making a new one,
    // which the update modes depend on. The fast path is a method of the list and needs no such
    // step.
    Element* target = &list;
    return Element::route_decode(s, target);
}

void add(MachineStatusList& list, const char* name, int state, int64_t userSeconds = 0) {
    auto* m = new QwMachine;
    m->setName(string(name));
    MachineStatusList::cursor_t cur;
    // The list makes the status for the new entry and hands it back. State, first usage slot and
    // first message are set so that each can be checked after a round trip.
    Status* st = list.insert_last(m, cur);
    st->setState(state);
    st->stepRusage()[0] = userSeconds;
    st->messages()[0] = string(std::string("on ") + name);
}

// "name=STATE/seconds" per entry.
std::vector<std::string> contents(MachineStatusList& list) {
    std::vector<std::string> out;
    for (auto& a : list.entries()) {
        out.push_back(a.object->name().str() + "=" + a.attribute->stateName() + "/" +
                      std::to_string(a.attribute->stepRusage()[0]));
    }
    return out;
}

TEST(MachineStatusList, EmptyListBytesByFormAndPeerVersion) {
    // The versions sit on both sides of the changes. The fast form closes with a single zero word
    // at 199 but with the full ending at 200, and at 99 it also lacks the leading word. The tagged
    // form at 99 lacks the field numbered 7d3.
    struct Case {
        int version;
        Form form;
        std::string bytes;
    } cases[] = {
        {212, Form::Tagged,
         "00000011 0000003c 000007d3 0000001d 00000000 000007d2 0000001d 00000001 000007d1 " +
             kEnd + " 00000fa1"},
        {99, Form::Tagged,
         "00000011 0000003c 000007d2 0000001d 00000001 000007d1 " + kEnd + " 00000fa1"},
        {212, Form::Fast, "00000000 00000001 " + kEnd},
        {200, Form::Fast, "00000000 00000001 " + kEnd},
        {199, Form::Fast, "00000000 00000001 00000000"},
        {99, Form::Fast, "00000001 00000000"},
    };
    for (const Case& c : cases) {
        // Declared inside the loop, ahead of the encoding, so each case is written for its own
        // peer version.
        Peer peer(c.version);
        MachineStatusList list;
        EXPECT_EQ(hex(encodeBytes([&](QwStream& s) {
                      s.setLocateSetting(0);
                      return send(list, s, c.form);
                  })),
                  c.bytes)
            << "peer " << c.version;
    }
}

TEST(MachineStatusList, MachinesAndTheirStatusRoundTripInEveryLayout) {
    for (Form form : {Form::Tagged, Form::Fast}) {
        // One version for each of the three fast images in the test above.
        for (int version : {212, 199, 99}) {
            Peer peer(version);
            MachineStatusList sent;
            add(sent, "m1", Status::RUNNING, 11);
            add(sent, "m2", Status::PENDING, 22);
            // encodeBytes returns the bytes, so its success comes back separately and is checked
            // before they are decoded.
            int ok = 0;
            std::string bytes = encodeBytes(
                [&](QwStream& s) {
                    s.setLocateSetting(0);
                    return send(sent, s, form);
                },
                &ok);
            ASSERT_TRUE(ok);
            MachineStatusList got;
            ASSERT_TRUE(decodeBytes(bytes, [&](QwStream& s) { return receive(got, s, form); }))
                << "peer " << version;
            // The seconds differ, 11 and 22, so a status attached to the wrong machine would show.
            EXPECT_EQ(contents(got), (std::vector<std::string>{"m1=RUNNING/11", "m2=PENDING/22"}))
                << "peer " << version;
            ASSERT_EQ(got.count(), 2);
            EXPECT_EQ(got.entries().front().attribute->messages()[0].str(), "on m1");
        }
    }
}

TEST(MachineStatusList, UpdateModesMergeIntoTheReceivingList) {
    // m1 is on both sides, m2 only in the receiving list and m3 only in the sent one, which covers
    // an entry matched, kept and new.
    struct Case {
        int mode;
        std::vector<std::string> after;
    } cases[] = {
        // 0 empties the list first; 1 updates m1 and appends m3; 2 updates m1 and drops m3.
        {0, {"m1=RUNNING/5", "m3=RUNNING/7"}},
        {1, {"m1=RUNNING/5", "m2=IDLE/0", "m3=RUNNING/7"}},
        {2, {"m1=RUNNING/5", "m2=IDLE/0"}},
    };
    for (Form form : {Form::Tagged, Form::Fast}) {
        for (const Case& c : cases) {
            MachineStatusList sent;
            add(sent, "m1", Status::RUNNING, 5);
            add(sent, "m3", Status::RUNNING, 7);
            // A known value written right after the list. It reads back whole only if the receiver
            // consumed exactly the list's bytes.
            int trailer = 0x5151;
            std::string bytes = encodeBytes([&](QwStream& s) {
                s.setLocateSetting(0);
                // The mode is set on the sending stream only; the receiver learns it from the
                // bytes.
                s.setListMode(c.mode);
                return send(sent, s, form) && s.route(trailer);
            });
            MachineStatusList got;
            add(got, "m1", Status::IDLE);
            add(got, "m2", Status::IDLE);
            int after = 0;
            ASSERT_TRUE(decodeBytes(
                bytes, [&](QwStream& s) { return receive(got, s, form) && s.route(after); }))
                << "mode " << c.mode;
            EXPECT_EQ(contents(got), c.after) << "mode " << c.mode;
            // A dropped machine's data is still read past.
            EXPECT_EQ(after, trailer) << "mode " << c.mode;
        }
    }
}

TEST(MachineStatusList, ALookupThatFindsNoMachineFailsKeepingWhatCameBefore) {
    QwMachine::register_factories();
    // Only this name is made known beforehand, so the second machine sent below cannot be found.
    // The pointer is kept to prove that the decoded entry is this very record and not the one
    // add() makes for sending.
    Machine* known = Machine::get_machine("msl-known");
    ASSERT_NE(known, nullptr);
    for (Form form : {Form::Tagged, Form::Fast}) {
        MachineStatusList sent;
        sent.setLookup(1);
        // The known machine goes first. The failure on the second one must leave this entry in
        // place, though the decode as a whole answers false.
        add(sent, "msl-known", Status::RUNNING, 3);
        add(sent, "msl-nobody", Status::RUNNING, 4);
        std::string bytes = encodeBytes([&](QwStream& s) {
            s.setLocateSetting(2);
            return send(sent, s, form);
        });
        MachineStatusList got;
        EXPECT_FALSE(decodeBytes(bytes, [&](QwStream& s) { return receive(got, s, form); }));
        ASSERT_EQ(got.count(), 1);
        EXPECT_EQ(got.entries().front().object, known);
        EXPECT_EQ(contents(got), (std::vector<std::string>{"msl-known=RUNNING/3"}));
    }
    // Gives back the reference from get_machine and takes the name out again, so later tests in
    // the process do not find it.
    known->rel_ref("test");
    Machine::remove_machine("msl-known");
}

TEST(MachineStatusList, OnlyTheLookupFlagIsAField) {
    MachineStatusList list;
    list.setLookup(1);
    Element* e = list.fetch(attributed_spec::LOOKUP);
    ASSERT_NE(e, nullptr);
    int v = 0;
    EXPECT_TRUE(e->to_int(v));
    EXPECT_EQ(v, 1);
    Element::discard(e);
    // Update mode has a field number but cannot be fetched, so null is the right answer here.
    EXPECT_EQ(list.fetch(attributed_spec::UPDATE_MODE), nullptr);
    EXPECT_EQ(list.insert(attributed_spec::LOOKUP, Element::allocate_int(0)), 1);
    EXPECT_EQ(list.lookup(), 0);
}

}  // namespace
