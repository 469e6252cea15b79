// The configuration record bases and the configuration object: inline
// defaults, the current-count test with its lock traces, use counts, what the
// destructor releases, the strings record on the wire, and installing a new
// configuration while the old one keeps its values when a re-read fails.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "config/ConfigStringContainer.h"
#include "config/QwCluster.h"
#include "config/QwConfig.h"
#include "config/support/ConfigTestSupport.h"
#include "log/Log.h"
#include "stream/QwStream.h"
#include "util/ElementValue.h"

namespace {

using cfgtest::LogCapture;
using cfgtest::TempDir;

// An element that counts its deletions.
class Probe : public Element {
  public:
    // Shared by every test that makes a Probe, so each of them sets it back to 0 before it counts.
    static int deleted;
    ~Probe() override { ++deleted; }
    QW_Type type() const override { return QW_INTEGER; }
    int route(QwStream&) override { return 1; }
};
int Probe::deleted = 0;

// Its do_insert() answers 0 and leaves the element alone, so whatever becomes of the element
// afterwards is the work of insert().
class RefusingConfig : public QwConfig {
  public:
    int do_insert(QW_Specification, Element*) override { return 0; }
};

TEST(ConfigContextBase, InlineDefaults) {
    ConfigContext c;
    c.init("default");
    EXPECT_EQ(c.getMyName(), string("default"));
    Element* k = c.key();
    ASSERT_NE(k, nullptr);
    EXPECT_EQ(k->type(), QW_STRING);
    string text;
    EXPECT_EQ(k->to_string(text).str(), "default");
    // key() handed out an element that is the caller's to give back, and this is done with
    // deallocate(), not delete.
    k->deallocate();
    EXPECT_EQ(c.verify(), 0);
    EXPECT_EQ(c.default_is_initialized(), 0);
    EXPECT_EQ(c.matches(nullptr), 0);
    EXPECT_EQ(c.enableRoute(), 1);
    EXPECT_EQ(c.append(1, nullptr), 0);
    EXPECT_EQ(c.fetch(QW_Specification{25}), nullptr);
    EXPECT_EQ(c.do_insert(1, nullptr), 1);
    EXPECT_EQ(c.fetch_reference(nullptr), nullptr);
}

TEST(ConfigContextBase, InsertLeavesTheElementWithTheCaller) {
    Probe::deleted = 0;
    ConfigContext c;
    auto* p = new Probe;
    // The base insert() answers 0 and does not delete the element, which is why the test deletes p
    // itself.
    EXPECT_EQ(c.insert(7, p), 0);
    EXPECT_EQ(Probe::deleted, 0);
    delete p;
}

TEST(ConfigContextBase, QwConfigInsertGivesTheElementBackWhateverWasStored) {
    Probe::deleted = 0;
    QwConfig plain;
    // Here insert() passes on the answer of do_insert(), 1 for plain and 0 for refusing, and
    // deletes the element in both cases. The count therefore goes to 1 and then to 2, and a caller
    // must not touch the element afterwards.
    EXPECT_EQ(plain.insert(7, new Probe), 1);
    EXPECT_EQ(Probe::deleted, 1);
    RefusingConfig refusing;
    EXPECT_EQ(refusing.insert(7, new Probe), 0);
    EXPECT_EQ(Probe::deleted, 2);
}

TEST(ConfigContextBaseDeathTest, InitDefaultIsAProgramError) {
    // The statement runs in a child process, whose error output must match the pattern. The
    // signature, file name and line number are literal text here, so a change to that message has
    // to be made in both places.
    EXPECT_DEATH(
        {
            ConfigContext c;
            c.init_default();
        },
        "virtual void ConfigContext::init_default\\(\\).*file lib/config/QwConfig, line 1057");
}

TEST(QwConfigBase, VirtualDefaults) {
    QwConfig c;
    EXPECT_EQ(c.reInit(), 1);
    EXPECT_EQ(c.merge(nullptr), 1);
    EXPECT_EQ(c.isUptoDate(), 0);
    EXPECT_EQ(c.select_substanza_list(2), nullptr);
    EXPECT_EQ(c.getMClusterVector().size(), 0);
    EXPECT_EQ(c.fetch(QW_Specification{1}), nullptr);
    string why;
    EXPECT_EQ(c.runConfigurator(why), -1);
    EXPECT_FALSE(why.empty());
    // Nothing named: read() reports it and reads nothing.
    LogCapture log;
    EXPECT_EQ(c.read(), 0);
    EXPECT_FALSE(c.isRead());
    EXPECT_EQ(c.stanzaOrDefault("x", config_type::CLASS), nullptr);
}

TEST(QwConfigBase, InUseCountsOtherHolders) {
    // On the heap because the last rel_ref() deletes it. With one holder inUse() is false, with
    // two it is true, and with one again it is false.
    auto* c = new QwConfig;
    c->get_ref("keeper");
    EXPECT_FALSE(c->inUse());
    c->get_ref("other");
    EXPECT_TRUE(c->inUse());
    c->rel_ref("other");
    EXPECT_FALSE(c->inUse());
    c->rel_ref("keeper");  // deletes it
}

TEST(QwConfigBase, IsCurrentFollowsTheGlobalCount) {
    QwConfig c;
    c.setConfigCount(QwConfig::global_config_count.load());
    EXPECT_TRUE(c.isCurrent());
    // The object keeps the count n it was given while the global one becomes n + 1, so it is out
    // of date until refresh() brings the two together. The global count stays raised after the
    // test, so no test may rely on a fixed value of it.
    QwConfig::global_config_count.fetch_add(1);
    EXPECT_FALSE(c.isCurrent());
    EXPECT_EQ(c.refresh(nullptr), 1);
    EXPECT_TRUE(c.isCurrent());
}

TEST(QwConfigBase, IsCurrentTracesItsLockWhenLockingIsOn) {
    QwConfig c;
    {
        // The inner block ends this capture before the next one begins, as both listen to the same
        // default printer.
        LogCapture quiet;
        c.isCurrent();
        EXPECT_EQ(quiet.count("config_count_lock"), 0);
    }
    LogCapture log(dbg::LOCKING);
    c.isCurrent();
    std::vector<std::string> lines = log.lines();
    // An ASSERT, because the lines are indexed right after it: one for the attempt, one for the
    // lock obtained and one for the release.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0],
              "LOCK: (virtual bool_t QwConfig::isCurrent()) Attempting to lock config_count_lock "
              "for read.  Current state is Unlocked, 0 shared locks\n");
    EXPECT_EQ(lines[1],
              "virtual bool_t QwConfig::isCurrent() : Got config_count_lock read lock.  state = "
              "Locked Shared, 1 shared locks\n");
    // rfind() with position 0 can match only at the start of the line, so this is a prefix test,
    // and the rest of the release message is left open.
    EXPECT_EQ(lines[2].rfind("LOCK: (virtual bool_t QwConfig::isCurrent()) Releasing lock on "
                             "config_count_lock.",
                             0),
              0u)
        << lines[2];
}

TEST(QwConfigBase, DestructorReleasesItsRecordOnceAndKeepsTheClusters) {
    TempDir dir;
    auto* cfg = new QwConfig;
    ASSERT_TRUE(cfg->readFiles(dir.write("q.cfg", "CM_PORT = 20000\n")));
    QwCluster* cluster = cfg->cluster();
    int before = cluster->display_ref();  // the configuration's and its table's
    // A reference of the test's own, without which the cluster could not be looked at after cfg is
    // deleted.
    cluster->get_ref("test");
    struct Alive {
        bool alive = true;
    } mc;
    // The pointer leads to a local that is no QwMCluster, so the destructor must neither call
    // through it nor delete it.
    cfg->getMClusterVector().insert(reinterpret_cast<QwMCluster*>(&mc));
    delete cfg;
    // The one reference left is the test's. A release too few would leave 2 or more, and one too
    // many would leave none.
    EXPECT_EQ(cluster->display_ref(), 1) << "held " << before << " before";
    EXPECT_EQ(cluster->cm_port(), 20000);
    EXPECT_TRUE(mc.alive);
    cluster->rel_ref("test");  // the last reference: deleted now
}

// ---- the strings record ------------------------------------------------------

struct Mem : datum {
    // The encoded bytes outlive the encoding stream and are read by the decoding one, so they are
    // freed only when mem goes.
    ~Mem() { free(data); }
};

TEST(ConfigStringContainerWire, RoundTripsAsARecordAndInArrays) {
    ConfigStringContainer a;
    a.add("CM_PORT", "9614", "9614", "/etc/q.cfg", 3, 17011);
    a.add("LOG", "$(LOCAL_DIR)/log", "/var/quern/log", "/etc/q.cfg", 4, 17004);
    Vector<ConfigStringContainer> list;
    list.insert(a);
    // An empty container in second place checks that a record without entries survives inside an
    // array.
    list.insert(ConfigStringContainer());
    Mem mem;
    {
        QwStream s(&mem, XDR_ENCODE);
        ASSERT_EQ(a.route(s), 1);
        ASSERT_EQ(list.route(s), 1);
        s.endofrecord(TRUE);
    }
    ConfigStringContainer b;
    Vector<ConfigStringContainer> back;
    {
        QwStream s(&mem, XDR_DECODE);
        // Values must be taken out in the order they were put in, the single container first and
        // then the list.
        ASSERT_EQ(b.route(s), 1);
        ASSERT_EQ(back.route(s), 1);
    }
    for (const ConfigStringContainer* got : {&b, &back[0]}) {
        ASSERT_EQ(got->count(), 2);
        for (int i = 0; i < ConfigStringContainer::kStringArrays; ++i)
            for (int j = 0; j < 2; ++j) EXPECT_EQ(got->strings(i)[j], a.strings(i)[j]);
        // ints(0) holds the fifth argument of add() and ints(1) the sixth, indexed by entry: the
        // second entry gives 4, the first 17011.
        EXPECT_EQ(got->ints(0)[1], 4);
        EXPECT_EQ(got->ints(1)[0], 17011);
    }
    ASSERT_EQ(back.size(), 2);
    EXPECT_EQ(back[1].count(), 0);
}

// ---- reading again -----------------------------------------------------------

class ConfigReload : public ::testing::Test {
  protected:
    // Takes out whatever was installed, so each test starts with no configuration, and TearDown()
    // puts it back.
    void SetUp() override { saved = QwConfig::install(nullptr); }
    void TearDown() override {
        // install() returns the configuration the test left behind along with the reference held
        // on it, which must be released here.
        QwConfig* ours = QwConfig::install(saved);
        if (ours) ours->rel_ref("test");
    }
    // Returns null when the text is refused. Otherwise the caller owns the object, on which no
    // reference has been taken yet: it is either installed or deleted. Each call overwrites the
    // same q.cfg.
    QwConfig* readNew(const std::string& text) {
        auto* c = new QwConfig;
        if (!c->readFiles(dir.write("q.cfg", text))) {
            delete c;
            return nullptr;
        }
        return c;
    }
    TempDir dir;
    QwConfig* saved = nullptr;
};

TEST_F(ConfigReload, AFaultyFileLeavesTheInstalledConfigurationAlone) {
    QwConfig* first = readNew("CM_PORT = 20001\nalice: type = user\n    maxjobs = 3\n");
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(QwConfig::install(first), nullptr);
    EXPECT_TRUE(first->isCurrent());
    EXPECT_EQ(QwConfig::this_cluster, first->cluster());

    LogCapture log;
    // maxjobs stands on the third line of the text, hence the "q.cfg:3" in the message expected
    // next.
    EXPECT_EQ(readNew("CM_PORT = 20002\nalice: type = user\n    maxjobs = lots\n"), nullptr);
    EXPECT_EQ(log.count("q.cfg:3: maxjobs: \"lots\" is not a whole number"), 1);
    EXPECT_EQ(QwConfig::this_cluster, first->cluster());
    EXPECT_EQ(QwConfig::this_cluster->cm_port(), 20001);
    ConfigStanza* alice = QwConfig::find_stanza("alice", config_type::USER);
    ASSERT_NE(alice, nullptr);
    EXPECT_EQ(static_cast<UserStanza*>(alice)->maxjobs(), 3);
    EXPECT_TRUE(first->isCurrent());

    // Reading the faulty file into the object itself changes nothing either.
    std::string good = first->configFile().str();
    // q.cfg still holds the text with "lots", written by the last readNew().
    EXPECT_FALSE(first->readFiles(dir.path() + "/q.cfg"));
    EXPECT_EQ(first->cluster()->cm_port(), 20001);
    ConfigStanza* again = first->stanza("alice", config_type::USER);
    EXPECT_EQ(again, alice);
    // stanza() returned the same object as find_stanza() but with another reference, so both are
    // released separately.
    again->rel_ref("test");
    EXPECT_EQ(first->configFile().str(), good);

    // A good file makes a new current configuration; the old one is no
    // longer current, and is deleted once its last holder lets go, while a
    // stanza taken from it stays readable.
    QwConfig* second = readNew("CM_PORT = 20003\n");
    ASSERT_NE(second, nullptr);
    first->get_ref("a reader");
    QwConfig* old = QwConfig::install(second);
    EXPECT_EQ(old, first);
    EXPECT_FALSE(first->isCurrent());
    EXPECT_TRUE(second->isCurrent());
    // Two holders remain: the reference install() handed back and that of the reader. Releasing
    // the first leaves one, and releasing the second deletes the object.
    EXPECT_TRUE(old->inUse());
    old->rel_ref("installation");
    EXPECT_FALSE(first->inUse());
    first->rel_ref("a reader");  // deleted
    // The reference from find_stanza() keeps the stanza alive though its configuration is gone.
    EXPECT_EQ(static_cast<UserStanza*>(alice)->maxjobs(), 3);
    alice->rel_ref("test");
    EXPECT_EQ(QwConfig::this_cluster->cm_port(), 20003);
    EXPECT_EQ(QwConfig::find_stanza("alice", config_type::USER), nullptr);
}

TEST_F(ConfigReload, ReadRereadsTheFilesItWasReadFrom) {
    QwConfig* c = readNew("CM_PORT = 20010\n");
    ASSERT_NE(c, nullptr);
    dir.write("q.cfg", "CM_PORT = 20011\n");
    // read() is given no path and goes back to q.cfg, whose text has changed on disk since.
    EXPECT_EQ(c->read(), 1);
    EXPECT_EQ(c->cluster()->cm_port(), 20011);
    ASSERT_NE(c->description(), nullptr);
    ASSERT_EQ(c->description()->files.size(), 1u);
    // "CM_PORT = 20011" is 15 characters and the newline makes 16. Both file lists still have one
    // entry, so a second read replaces the first instead of adding to it.
    EXPECT_EQ(c->description()->files[0]->size, 16);
    EXPECT_EQ(c->files().size(), 1);
    // Never installed and never referenced, so a plain delete is right.
    delete c;
}

}  // namespace
