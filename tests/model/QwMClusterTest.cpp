// The multi-cluster record: its flag word, members, the records known by
// name, lists of clusters that read into the known records, and the records
// made from the configuration's cluster stanzas.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "config/QwConfig.h"
#include "model/QwMCluster.h"
#include "model/support/RecordMemory.h"
#include "stream/QwStream.h"
#include "util/ContextList.h"
#include "util/ElementValue.h"

namespace {

using mtest::Memory;
using mtest::roundTrip;

// Forgets the known records around each test.
class MCluster : public ::testing::Test {
  protected:
    // The known records are shared by the whole process. Clearing them before as well as after
    // keeps a test from seeing what another left, and the factory is needed by the tests that
    // decode clusters.
    void SetUp() override {
        QwMCluster::registerFactory();
        QwMCluster::removeAll();
    }
    void TearDown() override { QwMCluster::removeAll(); }
};

TEST_F(MCluster, SettingTheUpBitSaysWhetherItChanged) {
    // The answer is 1 only if the bit flips. Clearing UP from UP and MAIN leaves MAIN, and any
    // nonzero value, such as 7, counts as up.
    struct {
        int before;
        int up;
        int answer;
        int after;
    } cases[] = {
        {0, 1, 1, QwMCluster::UP},
        {QwMCluster::UP, 1, 0, QwMCluster::UP},
        {QwMCluster::UP | QwMCluster::MAIN, 0, 1, QwMCluster::MAIN},
        {QwMCluster::CM_CONTACT, 0, 0, QwMCluster::CM_CONTACT},
        {QwMCluster::LOCAL, 7, 1, QwMCluster::LOCAL | QwMCluster::UP},
    };
    for (auto& c : cases) {
        QwMCluster r(string("c"), c.before);
        EXPECT_EQ(r.set_cluster_up(c.up), c.answer) << c.before << " " << c.up;
        EXPECT_EQ(r.flags(), c.after);
        // The change mark follows the answer, so setting a bit that is already set marks nothing.
        // Flags given to the constructor do not count as a change either.
        EXPECT_EQ(r.isChanged(QwMCluster::kSpecFlags), c.answer == 1);
        EXPECT_FALSE(r.isChanged(QwMCluster::kSpecName));
    }
}

TEST_F(MCluster, FlagsAreTestedAndChangedBitByBit) {
    QwMCluster r(string("c"), QwMCluster::MAIN);
    EXPECT_TRUE(r.flagIsSet(QwMCluster::MAIN));
    EXPECT_FALSE(r.flagIsSet(QwMCluster::UP | QwMCluster::CM_CONTACT));
    r.setFlag(QwMCluster::CM_CONTACT);
    // One matching bit is enough: UP is not set here, CM_CONTACT is. Test the flags singly where
    // all of them are needed.
    EXPECT_TRUE(r.flagIsSet(QwMCluster::UP | QwMCluster::CM_CONTACT));
    // Wipes the mark left by setFlag, so the one seen next can only come from clearFlag.
    r.clearChanged();
    r.clearFlag(QwMCluster::MAIN);
    EXPECT_TRUE(r.isChanged(QwMCluster::kSpecFlags));
    EXPECT_EQ(r.flags(), QwMCluster::CM_CONTACT);
}

TEST_F(MCluster, MembersAreHeldAndFoundByName) {
    auto* own = new QwMCluster(string("here"));
    auto* east = new QwMCluster(string("east"));
    // The test takes a reference of its own on both records, which keeps east alive after own has
    // let go of it.
    own->get_ref("test");
    east->get_ref("test");
    own->addMember(east);
    own->addMember(east);  // once only
    own->addMember(own);   // never itself
    EXPECT_EQ(own->memberCount(), 1);
    // One reference is the test's and one the member list's; the repeated addMember added none.
    // The lookup below adds a third, which its caller has to release.
    EXPECT_EQ(east->display_ref(), 2);
    QwMCluster* found = own->getRemoteCluster("east");
    ASSERT_EQ(found, east);
    EXPECT_EQ(east->display_ref(), 3);
    found->rel_ref("test");
    EXPECT_EQ(own->getRemoteCluster("west"), nullptr);
    EXPECT_EQ(own->getRemoteCluster(nullptr), nullptr);
    own->rel_ref("test");  // releases its members
    EXPECT_EQ(east->display_ref(), 1);
    east->rel_ref("test");
}

TEST_F(MCluster, KnownRecordsAreLocatedWithAReference) {
    auto* east = new QwMCluster(string("east"));
    ASSERT_EQ(QwMCluster::add(east), 1);
    EXPECT_EQ(QwMCluster::add(nullptr), 0);
    // This record lives on the stack, so add() has to refuse it without keeping it.
    QwMCluster unnamed;
    EXPECT_EQ(QwMCluster::add(&unnamed), 0);
    StringElement key{string("east")};
    QwMCluster* got = QwMCluster::locate(&key);
    ASSERT_EQ(got, east);
    // The table of known records holds one reference and locate() took the other for its caller.
    EXPECT_EQ(east->display_ref(), 2);
    got->rel_ref("test");
    // A key that is not a string finds nothing instead of failing.
    IntElement notAName(3);
    EXPECT_EQ(QwMCluster::locate(&notAName), nullptr);
    EXPECT_EQ(QwMCluster::locate("west"), nullptr);
    // A second record of the name takes the first one's place.
    auto* again = new QwMCluster(string("east"));
    QwMCluster::add(again);
    got = QwMCluster::locate("east");
    EXPECT_EQ(got, again);
    got->rel_ref("test");
    EXPECT_EQ(QwMCluster::knownCount(), 1);
}

TEST_F(MCluster, AListOfClustersReadsIntoTheKnownRecords) {
    auto* east = new QwMCluster(string("east"), QwMCluster::UP | QwMCluster::CM_CONTACT);
    QwMCluster::add(east);

    for (bool fast : {false, true}) {
        SCOPED_TRACE(fast ? "fast path" : "tagged form");
        // What the peer sends: its own view of east, and a cluster we do not know.
        ContextList<QwMCluster> sent;
        sent.setLocate(1);
        sent.setOwner(1);
        sent.setRefcount(true);
        ContextList<QwMCluster>::cursor_t cur = nullptr;
        // A separate object with the known record's name but other flags, so the checks can tell
        // which of the two the receiver ends up with.
        auto* peerEast = new QwMCluster(string("east"), QwMCluster::MAIN);
        auto* west = new QwMCluster(string("west"), QwMCluster::LOCAL | QwMCluster::UP);
        sent.insert_last(peerEast, cur);
        sent.insert_last(west, cur);

        ContextList<QwMCluster> got;
        got.setRefcount(true);
        // Taken anew in each round as the base for the count after the decode and after the
        // clearing.
        int before = east->display_ref();
        auto enc = [&](QwStream& s) {
            return fast ? sent.routeFastPath(s) : s.route(static_cast<Element&>(sent));
        };
        auto dec = [&](QwStream& s) {
            if (fast) return got.routeFastPath(s);
            // The target is preset so that the tagged form reads into this list, as the fast path
            // does by itself.
            Element* target = &got;
            return Element::route_decode(s, target);
        };
        ASSERT_TRUE(roundTrip(enc, dec));
        ASSERT_EQ(got.count(), 2);
        EXPECT_EQ(got.list.first()->element, east);  // the known record, not a new one
        EXPECT_EQ(east->display_ref(), before + 1);  // the list's own reference only
        // The peer's flags do not overwrite this program's own state.
        EXPECT_EQ(east->flags(), QwMCluster::UP | QwMCluster::CM_CONTACT);
        // No known record is called west, so a new one is made, and that one does take the peer's
        // flags.
        QwMCluster* made = got.list.first()->next->element;
        EXPECT_NE(made, west);
        EXPECT_EQ(made->name(), "west");
        EXPECT_EQ(made->flags(), QwMCluster::LOCAL | QwMCluster::UP);
        got.clearList();
        EXPECT_EQ(east->display_ref(), before);  // released, never deleted
    }
}

TEST_F(MCluster, InModeTwoAnUnmatchedClusterIsNotLookedUp) {
    auto* east = new QwMCluster(string("east"), QwMCluster::UP);
    QwMCluster::add(east);
    ContextList<QwMCluster> sent;
    sent.setLocate(1);
    // The list must not count references on peerEast, which lives on the stack.
    sent.setRefcount(false);
    ContextList<QwMCluster>::cursor_t cur = nullptr;
    QwMCluster peerEast(string("east"));
    sent.insert_last(&peerEast, cur);
    ContextList<QwMCluster> got;
    ASSERT_TRUE(roundTrip(
        [&](QwStream& s) {
            // The receiving list is empty, so nothing in it matches east, and mode 2 drops what
            // does not match. The count of 1 below is the table's own reference: the record was
            // not even looked up.
            s.setListMode(2);
            return sent.routeFastPath(s);
        },
        [&](QwStream& s) { return got.routeFastPath(s); }));
    EXPECT_EQ(got.count(), 0);
    EXPECT_EQ(east->display_ref(), 1);
    // peerEast is declared after the list and is destroyed before it, so the list lets go of it
    // here while it still exists.
    sent.destroy(cur);
}

// The refusal comes before anything is stored: the peer sends UP, yet the flags stay 0. A record
// without a name is refused as well, even by a receiver that has none.
TEST_F(MCluster, ARecordKeepsItsNameAgainstAPeersOther) {
    QwMCluster east(string("east"));
    QwMCluster peer(string("west"), QwMCluster::UP);
    EXPECT_FALSE(roundTrip([&](QwStream& s) { return peer.routeFastPath(s); },
                           [&](QwStream& s) { return east.routeFastPath(s); }));
    EXPECT_EQ(east.name(), "east");
    EXPECT_EQ(east.flags(), 0);
    QwMCluster nameless;
    QwMCluster fresh;
    EXPECT_FALSE(roundTrip([&](QwStream& s) { return nameless.routeFastPath(s); },
                           [&](QwStream& s) { return fresh.routeFastPath(s); }));
}

// ---- records from the configuration

class ConfigFile {
  public:
    explicit ConfigFile(const std::string& text) {
        std::string tmpl = (std::filesystem::temp_directory_path() / "qwmcluster.XXXXXX").string();
        // mkdtemp writes the directory's final name over the X's, so it needs the string's own
        // writable buffer.
        char* d = mkdtemp(tmpl.data());
        dir_ = d ? d : "";
        path_ = dir_ + "/quern.cfg";
        // The temporary stream closes at the end of this statement, so the text is on disk before
        // the configuration is read.
        std::ofstream(path_) << text;
    }
    ~ConfigFile() {
        // The error code overload reports a failed removal instead of throwing out of the
        // destructor.
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    const std::string& path() const { return path_; }

  private:
    std::string dir_;
    std::string path_;
};

TEST_F(MCluster, TheConfigurationsClusterStanzasBecomeKnownRecords) {
    ConfigFile file(
        "main: type = cluster\n  main_scale_across_cluster = true\n"
        "here: type = cluster\n  local = true\n  allow_scale_across_jobs = true\n"
        "other: type = cluster\n");
    QwConfig cfg;
    ASSERT_TRUE(cfg.readFiles(file.path())) << cfg.lastError().text();
    EXPECT_EQ(QwMCluster::configure(cfg), 3);
    EXPECT_EQ(QwMCluster::knownCount(), 3);

    QwMCluster* own = QwMCluster::getMCluster();
    ASSERT_NE(own, nullptr);
    EXPECT_EQ(own->name(), "here");
    // Exactly LOCAL: the stanza's allow_scale_across_jobs sets no bit in the flag word.
    EXPECT_EQ(own->flags(), QwMCluster::LOCAL);
    // The local cluster gets the other two stanzas as members, not itself.
    EXPECT_EQ(own->memberCount(), 2);
    QwMCluster* main = QwMCluster::getMainCluster();
    ASSERT_NE(main, nullptr);
    EXPECT_EQ(main->name(), "main");
    EXPECT_TRUE(main->flagIsSet(QwMCluster::MAIN));
    QwMCluster* other = QwMCluster::locate("other");
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(other->flags(), 0);

    // A second reading keeps the records and their up and contact state.
    main->set_cluster_up(1);
    main->setFlag(QwMCluster::CM_CONTACT);
    EXPECT_EQ(QwMCluster::configure(cfg), 3);
    QwMCluster* again = QwMCluster::getMainCluster();
    EXPECT_EQ(again, main);
    EXPECT_EQ(again->flags(), QwMCluster::MAIN | QwMCluster::UP | QwMCluster::CM_CONTACT);
    // Each lookup took a reference of its own, so the main cluster is released twice, once for
    // each pointer, though both are the same record.
    again->rel_ref("test");
    main->rel_ref("test");
    other->rel_ref("test");
    own->rel_ref("test");
}

}  // namespace
