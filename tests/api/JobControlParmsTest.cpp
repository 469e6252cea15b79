// The job-control parameter records travel as one encoding that the
// commands and the central manager share: every record read back from its
// bytes is of its own class and writes the very same bytes again, so no
// field is lost or changed on the way; a record of another class is not
// taken for it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

#include "api/JobControlParms.h"
#include "stream/QwStream.h"
#include "util/Element.h"

namespace {

// Owns the buffer that the stream leaves in data and gives it back with free. Copying is deleted
// because two copies would free the same buffer twice.
struct Memory : datum {
    Memory() = default;
    ~Memory() { free(data); }
    Memory(const Memory&) = delete;
    Memory& operator=(const Memory&) = delete;
};

// The stream lives in an inner scope, so it is finished and destroyed before the buffer is read. A
// failed route is reported as a test failure, but the bytes written so far are still returned.
std::string bytesOf(Element& e) {
    Memory mem;
    {
        QwStream s(&mem, XDR_ENCODE);
        EXPECT_TRUE(e.route(s));
        s.endofrecord(TRUE);
    }
    // The length is passed explicitly because the encoding is full of zero bytes; taken as a C
    // string it would end at the first of them.
    return std::string(mem.data, static_cast<size_t>(mem.size));
}

// The record read from the bytes of e, or null.
Element* readBack(Element& e) {
    // The buffer is freed when this function returns, so the record handed out must hold its own
    // copies of all texts and lists. The caller owns that record and gives it back with
    // Element::discard.
    Memory mem;
    {
        QwStream s(&mem, XDR_ENCODE);
        e.route(s);
        s.endofrecord(TRUE);
    }
    // Declared after mem, so it is destroyed first and never outlives the buffer it reads from.
    QwStream s(&mem, XDR_DECODE);
    Element* out = nullptr;
    if (!Element::route_decode(s, out)) return nullptr;
    return out;
}

// Fills the selection part that several of the records share. Two users show that more than one
// entry travels, and the empty job name shows that an entry without characters still counts as an
// entry.
void selection(StepSelectionParms& p) {
    p.setRequester("bin");
    p.setOrigin(2);
    p.users().insert("bin");
    p.users().insert("nobody");
    p.hosts().insert("node01");
    p.steps().insert("node01.1.0");
    p.jobs().insert("node01.2");
    p.jobs().insert("");
}

// make returns a new object that the caller must delete. Handing it out as a Context lets one loop
// treat all the record classes alike.
struct Case {
    const char* name;
    std::function<Context*()> make;
};

TEST(JobControlParms, EveryRecordReadsBackAsItsClassWithTheSameBytes) {
    const Case cases[] = {
        {"hold",
         [] {
             auto* p = new QwHoldParms;
             selection(*p);
             p->setHoldType(QwHoldParms::RELEASE_MOVE);
             return p;
         }},
        {"prio",
         [] {
             auto* p = new QwPrioParms;
             selection(*p);
             p->setPrioType(QwPrioParms::RELATIVE);
             // A negative value, so that the sign has to survive the trip as well.
             p->setPrioValue(-30);
             return p;
         }},
        {"cancel",
         [] {
             auto* p = new QwCancelParms;
             selection(*p);
             p->setMessage("not run by the external scheduler");
             return p;
         }},
        {"favor job",
         [] {
             auto* p = new QwFavorjobParms;
             selection(*p);
             p->setFlag(QwFavorParms::UNFAVOR);
             return p;
         }},
        {"favor user",
         [] {
             auto* p = new QwFavoruserParms;
             p->users().insert("bin");
             return p;
         }},
        {"preempt",
         [] {
             auto* p = new QwPreemptParms;
             selection(*p);
             p->setStepId("node01.3.0");
             p->setSingleStep(1);
             p->setPreemptType(QwPreemptParms::PREEMPT_FOR_SCHEDULER);
             p->setMethod(QwPreemptParms::USER_HOLD);
             return p;
         }},
        {"move",
         [] {
             auto* p = new QwMoveJobParms;
             p->setJobId("node01.4");
             p->setTargetCluster("west");
             p->setOriginCluster("east");
             return p;
         }},
        {"start",
         [] {
             auto* p = new StartParms;
             p->setStepId("node01.5.0");
             p->machines().insert("node02");
             p->machines().insert("node03");
             p->protocols().insert("MPI");
             p->subsystems().insert("US");
             p->devices().insert("sw0");
             // This is 1099511627776, which needs more than 32 bits. Its low 32 bits are all zero,
             // so a reader that kept only those would hold 0 and write different bytes.
             p->networkIds().insert(int64_t{1} << 40);
             p->networkTypes().insert("switch");
             p->windowsPerInstance().insert(2);
             p->instancesPerTask().insert(1);
             p->exclusive().insert(1);
             return p;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<Context> sent(c.make());
        Element* got = readBack(*sent);
        ASSERT_NE(got, nullptr);
        // A record of an unexpected kind gives null here and ends the test before its type or
        // bytes are asked for.
        auto* record = dynamic_cast<Context*>(got);
        ASSERT_NE(record, nullptr);
        EXPECT_EQ(sent->sub_type(), record->sub_type());
        EXPECT_STREQ(sent->type_name(), record->type_name());
        // Encoding both objects afresh compares their written fields in one step, with no getter
        // needed for each class. It also covers the order of list entries.
        EXPECT_EQ(bytesOf(*sent), bytesOf(*record));
        Element::discard(got);
    }
}

TEST(JobControlParms, AnArrayOfTheWrongTypeIsNotTakenForAList) {
    QwHoldParms p;
    Element* ints = Element::allocate_int(3);
    // A single integer is offered where a list of step names belongs. The answer is 0, and the
    // size check below shows that nothing was stored. The element still belongs to the test, which
    // discards it itself.
    EXPECT_EQ(0, p.do_insert(jobcontrol_spec::STEPS, ints));
    EXPECT_EQ(0, p.steps().size());
    Element::discard(ints);
    StartParms s;
    Vector<string> texts;
    texts.insert("1");
    // The text "1" reads like a number, yet a list of strings is not converted into network ids.
    Element* strings = Element::allocate_array(QW_STRING, texts);
    EXPECT_EQ(0, s.do_insert(jobcontrol_spec::START_NETWORK_IDS, strings));
    EXPECT_EQ(0, s.networkIds().size());
    Element::discard(strings);
}

}  // namespace

namespace {

std::string hex(const std::string& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    // The loop variable is unsigned because a plain char may be signed, and a byte such as 0xde
    // would then give a negative index. Here 0xde gives 13 and 14, written as "de".
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// The example of docs/wire.md, "Job-control requests", after the record mark.
TEST(JobControlParms, AHoldRecordHasTheDocumentedBytes) {
    QwHoldParms p;
    p.setHoldType(QwHoldParms::RELEASE);
    p.steps().insert("node01.1.0");
    // The adjacent literals join into one string of big-endian four-byte units. The step name
    // shows how a text is laid out: 0000000a is its length of 10, then come its 10 characters,
    // then two zero bytes that fill it up to a multiple of four.
    const std::string want =
        "00000011000000de"
        "00015f910000001d0000019a"
        "00015f920000001d00000000"
        "00015f930000001d00000000"
        "00015f940000003700000000"
        "000167610000000e000000370000000000000000" "00000005"
        "000167620000000e000000370000000000000000" "00000005"
        "000167630000000e00000037000000000000000100000005"
        "0000000a6e6f646530312e312e300000"
        "000167640000000e000000370000000000000000" "00000005"
        "000167c50000001d00000002"
        "00000fa1";
    // Two hex digits stand for one byte, so dropping 8 digits removes the four bytes of the record
    // mark.
    EXPECT_EQ(want, hex(bytesOf(p)).substr(8));
}

}  // namespace
