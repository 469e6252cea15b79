// The core library's fair-share record and table: keys, decay, merging
// arithmetic, references, and the byte forms with their refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>
#include <memory>
#include <string>

#include "model/FairShare.h"
#include "model/FairShareData.h"
#include "model/FairShareHashtable.h"
#include "model/support/RecordMemory.h"
#include "stream/QwStream.h"
#include "thread/Clock.h"
#include "util/ElementValue.h"

namespace {

// In seconds, like the stamps of the records; the byte test below spells the same number as
// 0x6553f100.
constexpr int64_t kStart = 1700000000;

using mtest::Memory;
using mtest::roundTrip;

// The fair-share settings are static, so each test sets them and TearDown returns them to an
// interval of 168 with no shares, which means off. An interval of 10 gives a tau of 10 * 1200 =
// 12000 s. The clock is held at kStart, so that "now" is a known time.
class FairShareRecord : public ::testing::Test {
  protected:
    void SetUp() override { FairShare::set(10, 100); }  // tau = 12000 s
    void TearDown() override { FairShare::set(168, 0); }
    Clock::ManualScope clock{kStart * 1000};
};

// Type 0 alone gives the USER_ prefix; the other types tried, even the undefined 5, give GROUP_.
// An empty name leaves the bare prefix. The static formKey and the key a record builds for itself
// have to agree, or a lookup by formKey would miss the record.
TEST_F(FairShareRecord, KeysCarryTheTypesPrefix) {
    struct {
        const char* name;
        int type;
        const char* key;
    } cases[] = {
        {"alice", 0, "USER_alice"},
        {"staff", 1, "GROUP_staff"},
        {"", 0, "USER_"},
        {"odd", 5, "GROUP_odd"},
    };
    for (auto& c : cases) {
        EXPECT_EQ(FairShare::formKey(string(c.name), c.type), c.key);
        FairShareData d(string(c.name), 0, 0, c.type, -1, 0);
        EXPECT_EQ(d.fsKey(), c.key);
    }
}

TEST_F(FairShareRecord, SettingsFollowTheTotalOfShares) {
    FairShare::set(24, 0);
    EXPECT_FALSE(FairShare::isOn);
    FairShare::set(24, 7);
    EXPECT_TRUE(FairShare::isOn);
    EXPECT_EQ(FairShare::fair_share_interval, 24);
    EXPECT_DOUBLE_EQ(FairShare::decaySeconds(), 24 * 1200.0);
    // With no configuration to read, the interval falls back to 168 and the total of shares to
    // none.
    FairShare::configure(nullptr);
    EXPECT_FALSE(FairShare::isOn);
    EXPECT_EQ(FairShare::fair_share_interval, 168);
}

TEST_F(FairShareRecord, DecayIsExponentialInTheTimePassed) {
    const double tau = 12000;
    struct {
        int64_t to;  // seconds after the stamp
        double factor;
    } cases[] = {
        {0, 1.0},
        {-100, 1.0},  // a time before the stamp changes nothing
        {static_cast<int64_t>(tau), std::exp(-1.0)},
        {static_cast<int64_t>(3 * tau), std::exp(-3.0)},
        {600, std::exp(-600 / tau)},
    };
    for (auto& c : cases) {
        // After one tau, 12000 s, 1000 falls to about 367.9 and 50 to about 18.4: both usages
        // decay by the same factor.
        FairShareData d(string("u"), 1000, kStart, 0, -1, 50);
        d.update(kStart + c.to);
        EXPECT_NEAR(d.cpu(), 1000 * c.factor, 1e-9) << c.to;
        EXPECT_NEAR(d.ksu(), 50 * c.factor, 1e-9) << c.to;
        // The stamp only moves forward. If a time before it moved it back, the next update would
        // decay the same stretch twice.
        EXPECT_EQ(d.timeStamp(), c.to > 0 ? kStart + c.to : kStart);
    }
    // 0 means now.
    FairShareData d(string("u"), 1000, kStart - 600, 0, -1, 0);
    // The held clock reads kStart, 600 s after the stamp, so the factor is exp(-0.05) and about
    // 951.2 is left.
    d.update(0);
    EXPECT_EQ(d.timeStamp(), kStart);
    EXPECT_NEAR(d.cpu(), 1000 * std::exp(-600 / tau), 1e-9);
    // Decaying in two steps is decaying once.
    FairShareData a(string("a"), 1000, kStart, 0, -1, 0);
    // This holds because the first update moves the stamp to kStart + 100, so the second counts
    // 600 s and not 700.
    a.update(kStart + 100);
    a.update(kStart + 700);
    EXPECT_NEAR(a.cpu(), 1000 * std::exp(-700 / tau), 1e-9);
}

TEST_F(FairShareRecord, PlusAndMinusMeetAtTheLaterTimeAndNeverGoBelowZero) {
    const double tau = 12000;
    FairShareData sum(string("u"), 100, kStart, 0, -1, 10);
    FairShareData later(string("u"), 40, kStart + 1200, 0, -1, 4);
    // sum is first decayed over the 1200 s to later's stamp: 100 becomes about 90.48, and adding
    // 40 gives about 130.48.
    sum.plus(later);
    EXPECT_EQ(sum.timeStamp(), kStart + 1200);
    EXPECT_NEAR(sum.cpu(), 100 * std::exp(-1200 / tau) + 40, 1e-9);
    EXPECT_NEAR(sum.ksu(), 10 * std::exp(-1200 / tau) + 4, 1e-9);
    // The other record is left as it was.
    EXPECT_EQ(later.cpu(), 40);

    FairShareData earlier(string("u"), 100, kStart, 0, -1, 0);
    // earlier is 1200 s older than sum, so its 100 counts as 90.48 when it is subtracted and
    // exactly later's 40 remains. Taking off the raw 100 would leave about 30.48.
    sum.minus(earlier);  // taken at sum's time
    EXPECT_NEAR(sum.cpu(), 40, 1e-9);
    FairShareData big(string("u"), 1e9, kStart + 1200, 0, -1, 1e9);
    // Both usages stop at exactly zero, so the checks need no tolerance.
    sum.minus(big);
    EXPECT_EQ(sum.cpu(), 0);
    EXPECT_EQ(sum.ksu(), 0);
}

TEST_F(FairShareRecord, ACopyHasTheValuesAndAFreshCount) {
    auto* d = new FairShareData(string("bob"), 3.5, kStart, 1, 7, 2.5);
    d->get_ref("test");
    FairShareData copy(*d);
    // This drops the only reference, so the checks below also show that the copy shares no memory
    // with the original. Its own count starts at 0, whatever the original's was.
    d->rel_ref("test");  // deletes the original
    EXPECT_EQ(copy.name(), "bob");
    EXPECT_EQ(copy.fsKey(), "GROUP_bob");
    EXPECT_EQ(copy.fsType(), 1);
    EXPECT_EQ(copy.tag(), 7);
    EXPECT_EQ(copy.cpu(), 3.5);
    EXPECT_EQ(copy.ksu(), 2.5);
    EXPECT_EQ(copy.timeStamp(), kStart);
    EXPECT_EQ(copy.display_ref(), 0);
}

TEST(FairShareRecordList, KeyMatchAndRoute) {
    FairShareData d(string("bob"), 1, kStart, 0, -1, 0);
    // The caller owns the element that key returns and gives it back with deallocate. It holds the
    // plain name, without the prefix that fsKey adds.
    std::unique_ptr<Element, void (*)(Element*)> key(d.key(), [](Element* e) { e->deallocate(); });
    string text;
    EXPECT_EQ(key->to_string(text), "bob");
    StringElement same{string("bob")};
    // A match is reported as 0, in the manner of strcmp.
    EXPECT_EQ(d.matches(&same), 0);
    EXPECT_EQ(d.enableRoute(), 1);
    EXPECT_EQ(d.sub_type(), 140);
}

TEST(FairShareRecordWire, BothFormsCarryEveryField) {
    FairShareData::registerFactory();
    FairShareData d(string("carol"), 1234.5, kStart, 1, -1, 0.25);

    // A null pointer makes route_decode create the record itself, which the factory registered
    // above allows; the test then has to delete it.
    Element* got = nullptr;
    ASSERT_TRUE(roundTrip([&](QwStream& s) { return s.route(static_cast<Element&>(d)); },
                          [&](QwStream& s) { return Element::route_decode(s, got); }));
    auto* back = dynamic_cast<FairShareData*>(got);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->name(), "carol");
    EXPECT_EQ(back->fsKey(), "GROUP_carol");
    EXPECT_EQ(back->cpu(), 1234.5);
    EXPECT_EQ(back->ksu(), 0.25);
    EXPECT_EQ(back->timeStamp(), kStart);
    delete back;

    FairShareData fast;
    ASSERT_TRUE(roundTrip([&](QwStream& s) { return d.routeFastPath(s); },
                          [&](QwStream& s) { return fast.routeFastPath(s); }));
    // The fast form sends no key, so the reader has to form it again from the name and the type.
    EXPECT_EQ(fast.fsKey(), "GROUP_carol");
    EXPECT_EQ(fast.cpu(), 1234.5);
    EXPECT_EQ(fast.timeStamp(), kStart);
}

TEST(FairShareRecordWire, TheFastFormIsNameTypeUsagesAndStamp) {
    FairShareData d(string("ab"), 1.5, 0x6553f100, 0, -1, 0);
    Memory mem;
    {
        QwStream s(&mem, XDR_ENCODE);
        ASSERT_TRUE(d.routeFastPath(s));
        s.endofrecord(TRUE);
    }
    // The 36 bytes are the name's length (4), "ab" padded to 4, the type (4), two doubles of 8 and
    // a stamp of 8. The 4 bytes in front of them are counted but not compared.
    ASSERT_EQ(mem.size, 4 + 36);
    const unsigned char want[] = {0,    0,    0, 2, 'a', 'b', 0, 0, 0,    0,    0,    0,
                                  0x3f, 0xf8, 0, 0, 0,   0,   0, 0, 0,    0,    0,    0,
                                  0,    0,    0, 0, 0,   0,   0, 0, 0x65, 0x53, 0xf1, 0};
    EXPECT_EQ(std::string(mem.data + 4, 36),
              std::string(reinterpret_cast<const char*>(want), sizeof want));
}

TEST(FairShareRecordWire, ARecordAPeerCannotMeanIsRefused) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // Each row breaks one rule only, so a refusal points to that rule. NaN needs a check of its
    // own kind, since nan < 0 is false and a test for negative values lets it pass.
    struct {
        const char* what;
        const char* name;
        int type;
        double cpu;
        double ksu;
    } cases[] = {
        {"type 2", "u", 2, 1, 1},         {"type -1", "u", -1, 1, 1},
        {"negative cpu", "u", 0, -1, 0},  {"nan cpu", "u", 0, nan, 0},
        {"infinite ksu", "u", 1, 0, inf}, {"negative ksu", "u", 1, 0, -3},
        {"no name", "", 0, 1, 1},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        FairShareData bad(string(c.name), c.cpu, kStart, c.type, -1, c.ksu);
        FairShareData into;
        EXPECT_FALSE(roundTrip([&](QwStream& s) { return bad.routeFastPath(s); },
                               [&](QwStream& s) { return into.routeFastPath(s); }));
        FairShareData tagged;
        // Here route_decode is given an existing record to fill, unlike the null pointer of the
        // earlier test.
        Element* target = &tagged;
        EXPECT_FALSE(roundTrip([&](QwStream& s) { return s.route(static_cast<Element&>(bad)); },
                               [&](QwStream& s) { return Element::route_decode(s, target); }));
    }
}

// ---- the table

TEST(FairShareTableBase, TheTableHoldsOneReferencePerRecord) {
    auto* t = new FairShareHashtable(string());
    EXPECT_EQ(t->name(), "NewTable");
    auto* a = new FairShareData(string("a"), 1, kStart, 0, -1, 0);
    auto* b = new FairShareData(string("a"), 2, kStart, 0, -1, 0);
    // The test's own reference keeps a alive once the table lets go of it; without it the count
    // below would be read from a deleted record.
    a->get_ref("test");
    t->do_insert(a->fsKey(), a, "test");
    EXPECT_EQ(a->display_ref(), 2);
    t->do_insert(b->fsKey(), b, "test");  // replaces a and gives its reference back
    EXPECT_EQ(a->display_ref(), 1);
    EXPECT_EQ(t->do_find(string("USER_a")), b);
    EXPECT_EQ(t->count(), 1u);
    // Releasing the old entry before taking the new one would delete b here, as the table holds
    // its only reference.
    t->do_insert(b->fsKey(), b, "test");  // the same record again changes nothing
    EXPECT_EQ(b->display_ref(), 1);
    b->get_ref("test");
    t->clear("test");
    EXPECT_EQ(t->count(), 0u);
    EXPECT_EQ(b->display_ref(), 1);
    // The table takes a second reference to b, and the drop back to 1 shows that the destructor
    // released it.
    t->do_insert(b->fsKey(), b, "test");
    delete t;  // the destructor clears
    EXPECT_EQ(b->display_ref(), 1);
    a->rel_ref("test");
    b->rel_ref("test");
}

TEST(FairShareTableBase, UpdateAllDecaysEveryRecord) {
    // This test does not use the fixture, so it sets the interval and puts it back itself.
    FairShare::set(10, 100);
    FairShareHashtable t(string("t"));
    for (const char* n : {"a", "b", "c"}) {
        auto* d = new FairShareData(string(n), 100, kStart, 0, -1, 0);
        t.do_insert(d->fsKey(), d, "test");
    }
    t.update_all("test", kStart + 12000);
    for (auto it = t.table().begin(); it != t.table().end(); ++it) {
        EXPECT_NEAR(it.value()->cpu(), 100 * std::exp(-1.0), 1e-9);
    }
    FairShare::set(168, 0);
}

TEST(FairShareTableBase, TheFastPathCarriesTheTableAndRefusesTooManyRecords) {
    FairShareHashtable from(string("from"));
    for (int i = 0; i < 5; ++i) {
        auto* d =
            new FairShareData(string("n" + std::to_string(i)), i * 1.5, kStart + i, i % 2, -1, i);
        from.do_insert(d->fsKey(), d, "test");
    }
    FairShareHashtable to(string("to"));
    ASSERT_TRUE(roundTrip([&](QwStream& s) { return from.routeFastPath(s, "test"); },
                          [&](QwStream& s) { return to.routeFastPath(s, "test"); }));
    ASSERT_EQ(to.count(), 5u);
    FairShareData* d = to.do_find(string("GROUP_n3"));
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->cpu(), 4.5);
    EXPECT_EQ(d->timeStamp(), kStart + 3);

    FairShareHashtable limited(string("limited"));
    EXPECT_FALSE(roundTrip([&](QwStream& s) { return from.routeFastPath(s, "test"); },
                           [&](QwStream& s) {
                               // The limit is set on the reading stream only: five records against
                               // four allowed. The table must stay empty, not keep the first four.
                               s.setMaxCount(4);
                               return limited.routeFastPath(s, "test");
                           }));
    EXPECT_EQ(limited.count(), 0u);
}

}  // namespace
