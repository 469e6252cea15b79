// Defaults and fallbacks: the built-in defaults, $(NAME) expansion, the
// "default" stanzas and substanzas, what the reader resolves across stanzas,
// and the typed reading of stanza values.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "config/Expression.h"
#include "config/QwCluster.h"
#include "config/QwConfig.h"
#include "config/QwMasterConfig.h"
#include "config/support/ConfigTestSupport.h"
#include "util/ElementValue.h"

namespace {

using cfgtest::LogCapture;
using cfgtest::TempDir;

// A configuration read from one text.
class ConfigRead : public ::testing::Test {
  protected:
    // Writes the text to quern.cfg and reads it. A non-empty admin text goes to admin.cfg first,
    // since the reader opens that file while reading the other.
    bool load(const std::string& text, const std::string& admin = "") {
        std::string body = text;
        if (!admin.empty()) {
            dir.write("admin.cfg", admin);
            // Put in front, because after a label line ADMIN_FILE would be taken as a keyword of
            // that stanza. It moves the lines of the text down by one, which matters to a test
            // that checks line numbers.
            body = "ADMIN_FILE = admin.cfg\n" + body;
        }
        return cfg.readFiles(dir.write("quern.cfg", body));
    }
    // The stanza, released at the end of the test.
    template <class S = ConfigStanza>
    S* get(const char* name, int type) {
        // Null when there is no such stanza, and then nothing is held. The cast is not checked:
        // the class named by the caller must fit the type, as UserStanza does for both USER and
        // GROUP here.
        ConfigStanza* s = cfg.stanza(name, type);
        if (s) held.emplace_back(s);
        return static_cast<S*>(s);
    }
    template <class S = ConfigStanza>
    S* sub(ConfigStanza* parent, const char* name) {
        // As get(), for the user substanzas of a class. Calling either twice for one object holds
        // two references, and both are given back.
        ConfigStanza* s = parent->find_substanza(name, config_type::CLASS_USER);
        if (s) held.emplace_back(s);
        return static_cast<S*>(s);
    }
    // Lets unique_ptr give back a reference instead of deleting the object, which may have other
    // holders.
    struct Release {
        void operator()(ConfigStanza* s) const { s->rel_ref("test"); }
    };
    TempDir dir;
    QwConfig cfg;
    // Declared last so that it is destroyed first: the references go back while the configuration
    // is still alive, and the directory goes after both.
    std::vector<std::unique_ptr<ConfigStanza, Release>> held;
};

// Pins the values a site gets without writing anything. A changed default changes the behaviour of
// existing installations, so a failure here should be a deliberate decision.
TEST_F(ConfigRead, EmptyFileGivesTheBuiltInDefaults) {
    ASSERT_TRUE(load("# nothing\n")) << cfg.lastError().text();
    QwCluster* c = cfg.cluster();
    EXPECT_EQ(c->cm_port(), 9614);
    EXPECT_EQ(c->collector_port(), 9612);
    EXPECT_EQ(c->master_stream_port(), 9616);
    EXPECT_EQ(c->master_dgram_port(), 9617);
    EXPECT_EQ(c->master_config_port(), 9601);
    EXPECT_EQ(c->comm_dir(), "/var/quern/comm");
    EXPECT_EQ(c->cm_log(), "/var/quern/log/CMLog");
    EXPECT_EQ(c->history_file(), "/var/quern/spool/history");
    EXPECT_EQ(c->scheduler_type(), 0);
    EXPECT_EQ(c->max_cm_cycle_delay(), 60);
    EXPECT_EQ(c->min_cm_cycle_delay(), 5);
    EXPECT_DOUBLE_EQ(c->loadavg_increment(), 0.5);
    EXPECT_EQ(c->max_cm_log(), 67108864);
    EXPECT_FALSE(c->trunc_cm_log_on_open());
    EXPECT_EQ(c->cm_debug(), 0u);
    EXPECT_TRUE(c->administrators().empty());
    EXPECT_FALSE(c->fair_share_on());
    // No priority expression is made up: the daemon installs its own.
    EXPECT_EQ(c->machprio(), nullptr);
    EXPECT_EQ(c->sysprio(), nullptr);
    // Having no expression and not being specified are checked apart, because a default installed
    // later through set_sysprio, for instance, marks its keyword as specified.
    EXPECT_FALSE(c->keywordSpecified(config_kw::MACHPRIO));
    EXPECT_TRUE(c->specifiedKeywords().isEmpty());
    EXPECT_TRUE(c->central_managers().empty());
    EXPECT_FALSE(c->multicluster());

    // Every type has a "default" stanza, built in and not listed as written.
    for (int type :
         {config_type::CLASS, config_type::USER, config_type::GROUP, config_type::MACHINE,
          config_type::ADAPTER, config_type::REGION, config_type::CLUSTER}) {
        ConfigStanza* d = get(QW_DEFAULT_STANZA, type);
        ASSERT_NE(d, nullptr) << type;
        EXPECT_TRUE(d->isBuiltin());
        // The plain lookup does not fall back, so an unknown name gives null; stanzaOrDefault
        // answers the same name with the default stanza.
        EXPECT_EQ(get("nobody", type), nullptr);
        ConfigStanza* fb = cfg.stanzaOrDefault("nobody", type);
        // The very same object, not a copy of it.
        EXPECT_EQ(fb, d);
        // Released by hand, because this reference did not come through get() and nothing holds it
        // for the end of the test.
        fb->rel_ref("test");
    }
    // Lists what the file wrote, so the built-in default is left out although it can be looked up
    // by name.
    EXPECT_TRUE(cfg.stanzas(config_type::USER).empty());
    // The own cluster record is the cluster stanza "qw_cluster".
    EXPECT_EQ(get(QW_OWN_CLUSTER_NAME, config_type::CLUSTER), c);

    auto* user = get<UserStanza>(QW_DEFAULT_STANZA, config_type::USER);
    EXPECT_EQ(user->maxjobs(), -1);
    EXPECT_EQ(user->maxqueued(), -1);
    EXPECT_EQ(user->max_reservation_expiration(), -1);
    // The limits are unset at -1, but shares start from a plain 0.
    EXPECT_EQ(user->fair_shares(), 0);
    // Even a built-in default class has a "default" user substanza.
    auto* cls = get<ClassStanza>(QW_DEFAULT_STANZA, config_type::CLASS);
    EXPECT_EQ(cls->max_top_dogs(), 1);
    auto* du = sub<ClassUserStanza>(cls, QW_DEFAULT_STANZA);
    ASSERT_NE(du, nullptr);
    EXPECT_TRUE(du->isBuiltin());
    EXPECT_EQ(du->maxqueued(), -1);
    auto* m = get<MachineStanza>(QW_DEFAULT_STANZA, config_type::MACHINE);
    EXPECT_EQ(m->schedd_port(), 9618);
    EXPECT_EQ(m->startd_port(), 9619);
    // The same number as the cluster's master_stream_port above; a machine takes its ports from
    // the cluster unless a stanza says otherwise.
    EXPECT_EQ(m->master_port(), 9616);
    // Starts at 0, so the 1 expected below has to come from the evaluation. The return value is
    // the status, 0 for success, and the truth value arrives through the pointer.
    int start = 0;
    EXPECT_EQ(evaluate_bool(m->start(), &start), 0);
    EXPECT_EQ(start, 1);
}

// LOG and EXECUTE are not written, yet they move along with LOCAL_DIR because the built-in
// defaults are themselves expanded. CM_LOG goes through two levels: $(LOG) becomes /tmp/t1/log and
// $(CM_PORT) becomes 20001, which gives /tmp/t1/log/cm.20001.
TEST_F(ConfigRead, ExpansionFollowsTheDirectoriesItNames) {
    ASSERT_TRUE(
        load("LOCAL_DIR = /tmp/t1\n"
             "SPOOL = $(LOCAL_DIR)/queue\n"
             "CM_PORT = 20001\n"
             "COMM = \"$(LOCAL_DIR)/c d\"\n"
             "CM_LOG = $(LOG)/cm.$(CM_PORT)\n"
             "other: type = cluster\n",
             ""))
        << cfg.lastError().text();
    QwCluster* c = cfg.cluster();
    EXPECT_EQ(c->log_dir(), "/tmp/t1/log");
    EXPECT_EQ(c->execute_dir(), "/tmp/t1/execute");
    EXPECT_EQ(c->spool_dir(), "/tmp/t1/queue");
    EXPECT_EQ(c->history_file(), "/tmp/t1/queue/history");
    // The quotes are taken off and the reference inside them is still expanded; the blank stays
    // part of the value.
    EXPECT_EQ(c->comm_dir(), "/tmp/t1/c d");
    EXPECT_EQ(c->cm_log(), "/tmp/t1/log/cm.20001");
    EXPECT_EQ(c->log_settings("MASTER").file, "/tmp/t1/log/MasterLog");
    // A stanza default may name a global keyword.
    auto* other = get<ClusterStanza>("other", config_type::CLUSTER);
    // The stanza "other" writes no port, so this is the global CM_PORT and not the built-in 9614.
    EXPECT_EQ(other->cm_port(), 20001);
    // The lines as written, kept with and without $(NAME) references.
    EXPECT_EQ(cfg.expandableStrings().count(), 3);
    // LOCAL_DIR and CM_PORT have no reference in them; SPOOL, COMM and CM_LOG make up the other
    // three. The stanza's label line is in neither container.
    EXPECT_EQ(cfg.nonExpandableStrings().count(), 2);
    // Parallel columns with one entry for each line: the keyword, the value as written and the
    // value after expansion. Index 2 is the third expandable line, CM_LOG.
    ConfigStringContainer& e = cfg.expandableStrings();
    EXPECT_EQ(e.strings(0)[2], string("CM_LOG"));
    EXPECT_EQ(e.strings(1)[2], string("$(LOG)/cm.$(CM_PORT)"));
    EXPECT_EQ(e.strings(2)[2], string("/tmp/t1/log/cm.20001"));
    // The line number in the file, counted over all lines and not just the expandable ones.
    EXPECT_EQ(e.ints(0)[2], 5);
    EXPECT_EQ(e.ints(1)[2], 17130);
}

// A value is looked for in the stanza itself, then in the default stanza of the same type, then
// among the built-in defaults. For alice that gives maxqueued 3 from her own stanza, maxjobs 7
// from the default and maxidle -1 built in.
TEST_F(ConfigRead, StanzasFallBackOnTheirDefault) {
    ASSERT_TRUE(
        load("default: type = user\n"
             "    maxjobs = 7\n"
             "    fair_shares = 2\n"
             "alice: type = user\n"
             "    maxqueued = 3\n"
             "    fair_shares = 0\n"
             "physics: type = group\n"
             "    maxidle = 4\n"))
        << cfg.lastError().text();
    auto* alice = get<UserStanza>("alice", config_type::USER);
    ASSERT_NE(alice, nullptr);
    EXPECT_EQ(alice->maxjobs(), 7);
    // An inherited value can be read but does not count as specified.
    EXPECT_FALSE(alice->isSpecified("maxjobs"));
    EXPECT_EQ(alice->maxqueued(), 3);
    EXPECT_TRUE(alice->isSpecified("MAXQUEUED"));
    EXPECT_EQ(alice->maxidle(), -1);
    EXPECT_EQ(alice->fair_shares(), 0);  // written 0 is not replaced by the default's 2
    auto* physics = get<UserStanza>("physics", config_type::GROUP);
    EXPECT_EQ(physics->maxidle(), 4);
    EXPECT_EQ(physics->maxjobs(), -1);  // the group default is built in; users' is not used
    // Users and groups have separate name spaces, so the user alice is not found as a group.
    EXPECT_EQ(get("alice", config_type::GROUP), nullptr);
    // The default stanza is listed this time because the file writes it. The order is that of the
    // file.
    ASSERT_EQ(cfg.stanzas(config_type::USER).size(), 2u);
    EXPECT_EQ(cfg.stanzas(config_type::USER)[0]->name(), string("default"));
}

// A user substanza falls back on its class's default user, then on the default class's default
// user, then on the built-in values. The class's own maxjobs is a different limit and does not
// enter this chain.
TEST_F(ConfigRead, ClassUserSubstanzasFallBackThroughTheClassDefaults) {
    ASSERT_TRUE(
        load("default: type = class\n"
             "    maxjobs = 9\n"
             "    user default { maxqueued = 5; maxidle = 2 }\n"
             "    user dave { maxjobs = 1 }\n"
             "small: type = class\n"
             "    user alice { maxidle = 7 }\n"
             "large: type = class\n"
             "    maxjobs = 4\n"
             "    user default { maxjobs = 3 }\n"
             "    user bob { maxidle = 1 }\n"))
        << cfg.lastError().text();
    auto* def = get<ClassStanza>(QW_DEFAULT_STANZA, config_type::CLASS);
    auto* small = get<ClassStanza>("small", config_type::CLASS);
    auto* large = get<ClassStanza>("large", config_type::CLASS);
    // The class-level keyword: small writes none and takes 9 from the default class, while large
    // keeps its own 4.
    EXPECT_EQ(small->maxjobs(), 9);
    EXPECT_EQ(large->maxjobs(), 4);

    auto* defDefault = sub<ClassUserStanza>(def, QW_DEFAULT_STANZA);
    EXPECT_EQ(defDefault->maxqueued(), 5);
    // The default class's maxjobs = 9 stands right above this substanza in the file and still does
    // not reach it.
    EXPECT_EQ(defDefault->maxjobs(), -1);
    auto* dave = sub<ClassUserStanza>(def, "dave");
    EXPECT_EQ(dave->maxjobs(), 1);
    // Inside the default class, dave falls back on the default user next to him.
    EXPECT_EQ(dave->maxqueued(), 5);

    // A class without its own default user substanza has the default class's.
    EXPECT_EQ(sub(small, QW_DEFAULT_STANZA), defDefault);
    // Class small has no default user, so maxqueued 5 comes straight from the default class's.
    // Nothing in the chain gives maxjobs, so it is -1 and not the 9 that small itself reports.
    auto* alice = sub<ClassUserStanza>(small, "alice");
    EXPECT_EQ(alice->maxidle(), 7);
    EXPECT_EQ(alice->maxqueued(), 5);
    EXPECT_EQ(alice->maxjobs(), -1);
    // A user named only in the default class is not a user of other classes.
    EXPECT_EQ(sub(small, "dave"), nullptr);

    // Writing one keyword makes a substanza of its own for large, but what it leaves out still
    // comes from the default class: maxqueued 5 and maxidle 2.
    auto* largeDefault = sub<ClassUserStanza>(large, QW_DEFAULT_STANZA);
    EXPECT_NE(largeDefault, defDefault);
    EXPECT_EQ(largeDefault->maxjobs(), 3);
    EXPECT_EQ(largeDefault->maxqueued(), 5);
    EXPECT_EQ(largeDefault->maxidle(), 2);
    // All three sources in one object: maxidle 1 is bob's own, maxjobs 3 comes from large's
    // default user and maxqueued 5 from the default class's.
    auto* bob = sub<ClassUserStanza>(large, "bob");
    EXPECT_EQ(bob->maxidle(), 1);
    EXPECT_EQ(bob->maxjobs(), 3);
    EXPECT_EQ(bob->maxqueued(), 5);
    // The installed lookups answer the same (the test keeps its own
    // reference: the object is not the installation's to delete).
    cfg.get_ref("test");
    // The static lookups work on the installed configuration, so the fixture's own is put in place
    // for a moment and the earlier one is kept to be restored.
    QwConfig* old = QwConfig::install(&cfg);
    // get_stanza falls back on the default stanza and find_stanza does not; an unknown class name
    // shows the difference.
    ConfigStanza* viaInstall = QwConfig::get_stanza("nosuchclass", config_type::CLASS);
    EXPECT_EQ(viaInstall, def);
    viaInstall->rel_ref("test");
    EXPECT_EQ(QwConfig::find_stanza("nosuchclass", config_type::CLASS), nullptr);
    // Must happen before the fixture ends, or the installation would go on pointing to a destroyed
    // member.
    QwConfig* mine = QwConfig::install(old);
    EXPECT_EQ(mine, &cfg);
    // Matches the get_ref taken before the installation.
    mine->rel_ref("test");
}

TEST_F(ConfigRead, MachinesTakeTheClusterPortsAndNameTheirManagers) {
    // The default machine names the adapter eth, whose stanza comes last in the file: names are
    // resolved once everything is read, so the order of stanzas does not matter.
    ASSERT_TRUE(
        load("SCHEDD_STREAM_PORT = 20000\n"
             "default: type = machine\n"
             "    startd_port = 20100\n"
             "    adapter_stanzas = eth\n"
             "n1: type = machine\n"
             "    central_manager = alt\n"
             "    schedd_port = 21000\n"
             "    address = 127.0.0.1\n"
             "n2: type = machine\n"
             "    central_manager = TRUE\n"
             "n3: type = machine\n"
             "    central_manager = 2\n"
             "    adapter_stanzas =\n"
             "eth: type = adapter\n"
             "    network_id = 5000000000\n"))
        << cfg.lastError().text();
    auto* n1 = get<MachineStanza>("n1", config_type::MACHINE);
    auto* n2 = get<MachineStanza>("n2", config_type::MACHINE);
    auto* n3 = get<MachineStanza>("n3", config_type::MACHINE);
    // Three sources for a port: 21000 is written in n1, 20100 comes from the default machine, and
    // 9616 from the cluster because no machine stanza writes it. For n2 the cluster's
    // SCHEDD_STREAM_PORT supplies 20000.
    EXPECT_EQ(n1->schedd_port(), 21000);
    EXPECT_EQ(n1->startd_port(), 20100);
    EXPECT_EQ(n1->master_port(), 9616);
    EXPECT_EQ(n2->schedd_port(), 20000);
    // What a stanza reads from its default it did not write; keywords in
    // any case.
    EXPECT_TRUE(n1->isSpecified("SCHEDD_PORT"));
    EXPECT_FALSE(n2->isSpecified("schedd_port"));
    EXPECT_FALSE(n1->isSpecified("startd_port"));
    // Reading by keyword gives the same effective value as the typed accessor, with the fallbacks
    // applied.
    EXPECT_EQ(n1->getInt("Startd_Port"), 20100);
    EXPECT_EQ(n3->getInt("MASTER_PORT"), 9616);
    EXPECT_EQ(n1->value("no_such_keyword"), nullptr);
    EXPECT_EQ(n1->address(), "127.0.0.1");
    // A machine without an address is reached by its stanza name.
    EXPECT_EQ(n2->address(), "n2");
    EXPECT_EQ(n2->adapter_stanzas(), (std::vector<std::string>{"eth"}));
    auto* eth = get<AdapterStanza>("eth", config_type::ADAPTER);
    // Above 4294967295, so the identifier needs 64 bits.
    EXPECT_EQ(eth->network_id(), 5000000000LL);
    QwCluster* c = cfg.cluster();
    // Ordered by rank and not by place in the file: n2 is the primary (TRUE), then come n1 (alt)
    // and n3 (2). The machine list below keeps the order of the file and leaves out the default.
    EXPECT_EQ(c->central_managers(), (std::vector<std::string>{"n2", "n1", "n3"}));
    EXPECT_EQ(c->central_manager(), "n2");
    EXPECT_EQ(c->machines(), (std::vector<std::string>{"n1", "n2", "n3"}));
}

// Rules are parsed into parallel vectors, where entry i of each belongs to the same class name. A
// rule written in a stanza replaces the default class's rule completely; the two are not merged.
TEST_F(ConfigRead, ClassRulesFallBackOnTheDefaultClass) {
    ASSERT_TRUE(
        load("default: type = class\n"
             "    preempt_class = allclasses\n"
             "    start_class = allclasses(8)\n"
             "urgent: type = class\n"
             "    preempt_class = small(ALL, vacate) large(enough, user_hold), data_stage\n"
             "    start_class = urgent(2) allclasses(16) !data_stage !small\n"
             "allclasses: type = class\n"
             "    start_class = allclasses(32)\n"
             "quiet: type = class\n"
             "    preempt_class =\n"))
        << cfg.lastError().text();
    QwCluster* c = cfg.cluster();
    auto p = c->getPreemptclass("urgent");
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->names, (std::vector<std::string>{"small", "large", "data_stage"}));
    // all is 0 and enough is 1. data_stage has no parentheses and gets enough, with method 0;
    // vacate is 1 and user_hold is 4.
    EXPECT_EQ(p->types, (std::vector<int>{0, 1, 1}));
    EXPECT_EQ(p->methods, (std::vector<int>{1, 4, 0}));
    auto s = c->getCMStartclass("urgent");
    ASSERT_NE(s, nullptr);
    // Names with '!' go to a list of their own and take no count, so names and counts stay the
    // same length.
    EXPECT_EQ(s->names, (std::vector<std::string>{"urgent", "allclasses"}));
    EXPECT_EQ(s->counts, (std::vector<int>{2, 16}));
    EXPECT_EQ(s->excluded, (std::vector<std::string>{"data_stage", "small"}));
    // A class without a stanza has the default class's rules.
    auto pd = c->getPreemptclass("other");
    ASSERT_NE(pd, nullptr);
    EXPECT_EQ(pd->names, (std::vector<std::string>{"allclasses"}));
    // An empty rule is no rule.
    EXPECT_EQ(c->getPreemptclass("quiet"), nullptr);
    // A stanza named allclasses is used when it is written: 32 is its own count, not the 8 of the
    // default class.
    auto all = c->getCMStartclass("allclasses");
    ASSERT_NE(all, nullptr);
    EXPECT_EQ(all->counts, (std::vector<int>{32}));
}

// Other names without a stanza get the default class's rule, as batch does here. For allclasses
// the answer is null unless it has a stanza, so a caller has to expect null.
TEST_F(ConfigRead, AllclassesRulesDoNotFallBack) {
    ASSERT_TRUE(load("default: type = class\n    start_class = allclasses(8)\n"));
    EXPECT_EQ(cfg.cluster()->getCMStartclass("allclasses"), nullptr);
    EXPECT_NE(cfg.cluster()->getCMStartclass("batch"), nullptr);
}

// Cluster stanzas make the configuration a multicluster one. The own record qw_cluster is not in
// the list of names, although it can be looked up as a stanza.
TEST_F(ConfigRead, OtherClusters) {
    ASSERT_TRUE(
        load("main: type = cluster\n"
             "    main_scale_across_cluster = true\n"
             "    cm_hosts = m1 m2\n"
             "here: type = cluster\n"
             "    local = true\n"
             "    allow_scale_across_jobs = true\n"))
        << cfg.lastError().text();
    QwCluster* c = cfg.cluster();
    EXPECT_TRUE(c->multicluster());
    EXPECT_EQ(c->clusters(), (std::vector<std::string>{"main", "here"}));
    EXPECT_EQ(c->local_cluster(), "here");
    EXPECT_EQ(c->main_cluster(), "main");
    auto* m = get<ClusterStanza>("main", config_type::CLUSTER);
    EXPECT_EQ(m->cm_hosts(), (std::vector<std::string>{"m1", "m2"}));
    EXPECT_EQ(m->cm_port(), 9614);
}

// Each global keyword has a number, and its bit is that number minus the base 17000. Three
// keywords are written, so three bits are set.
TEST_F(ConfigRead, SpecifiedKeywordBits) {
    ASSERT_TRUE(load("MACHPRIO = 0 - (LoadAvg)\nSCHEDULER_TYPE = API\nCM_PORT = 9614\n"));
    QwCluster* c = cfg.cluster();
    // A reference, so the counts further down see the bits set in between.
    const BitVector& bits = c->specifiedKeywords();
    EXPECT_EQ(c->specifiedBase(), 17000);
    EXPECT_TRUE(bits.test(17023 - 17000));
    EXPECT_TRUE(c->keywordSpecified(config_kw::SCHEDULER_TYPE));
    EXPECT_TRUE(c->keywordSpecified(17011));  // written, though equal to the default
    EXPECT_FALSE(c->keywordSpecified(config_kw::SYSPRIO));
    EXPECT_EQ(bits.count(), 3);
    // The name is read in any case. The numbers follow the order in which the refusal lists them:
    // hold_and_defer is 0 and api is 2.
    EXPECT_EQ(c->scheduler_type(), 2);
    ASSERT_NE(c->machprio(), nullptr);
    EXPECT_EQ(c->machprio()->name(), "MACHPRIO");
    // The text is rebuilt from the parsed expression and keeps the parentheses. The name is stored
    // apart from it.
    EXPECT_EQ(FormatExpression2(c->machprio()), "0 - (LoadAvg)");

    // Installing a default expression marks its keyword; numbers outside the
    // vector mark nothing.
    c->set_sysprio(scan("SYSPRIO = 0"));
    // The setter marks the keyword just as a line in the file would. Its argument is a whole
    // statement, the form that the file refuses as a value.
    EXPECT_TRUE(c->keywordSpecified(config_kw::SYSPRIO));
    ASSERT_NE(c->sysprio(), nullptr);
    c->set_sysprio(scan("SYSPRIO = 1"));  // the replaced one is freed (checked by the sanitizers)
    EXPECT_EQ(FormatExpression2(c->sysprio()), "1");
    // One below the first number and, on the next line, one past the last. Neither may write
    // outside the vector; the count of 4 is the three written keywords and SYSPRIO, which counts
    // once though it was set twice.
    c->markSpecified(16999);
    c->markSpecified(17000 + config_kw::BITS);
    EXPECT_EQ(bits.count(), 4);
    EXPECT_EQ(bits.size(), config_kw::BITS);
}

// Callers that know a keyword by its name alone get an element of the keyword's own type: lists as
// arrays, truth values as integers, and sizes that may pass 32 bits as QW_INT64.
TEST_F(ConfigRead, FetchByNameGivesTypedElements) {
    ASSERT_TRUE(
        load("CM_LOADAVG_INCREMENT = 1.25\n"
             "MAX_CM_LOG = 5000000000\n"
             "n1: type = machine\n"
             "    feature = gpu bigmem\n"
             "    pool_list = 3 4\n"
             "    max_jobs_scheduled = 12\n"
             "    start = LoadAvg<2\n"))
        << cfg.lastError().text();
    auto* n1 = get("n1", config_type::MACHINE);
    // Each fetch hands over a new element, so the check frees it when done. A failed ASSERT leaves
    // the lambda and not the test, and the remaining keywords are still checked.
    auto check = [](Element* e, QW_Type type, const char* text) {
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->type(), type);
        string s;
        e->to_string(s);
        EXPECT_EQ(s.str(), text);
        e->deallocate();
    };
    check(n1->fetch("MAX_JOBS_SCHEDULED"), QW_INTEGER, "12");
    check(n1->fetch("feature"), QW_ARRAY, "gpu bigmem");
    check(n1->fetch("pool_list"), QW_ARRAY, "3 4");
    // Written as LoadAvg<2; the blanks show that the text comes from the parsed expression and not
    // from the line.
    check(n1->fetch("start"), QW_STRING, "LoadAvg < 2");
    check(n1->fetch("run_startd"), QW_INTEGER, "1");
    EXPECT_EQ(n1->fetch("nosuch"), nullptr);
    check(cfg.cluster()->fetch("cm_loadavg_increment"), QW_FLOAT, "1.25");
    check(cfg.cluster()->fetch("MAX_CM_LOG"), QW_INT64, "5000000000");
    check(cfg.cluster()->fetch("LOG"), QW_STRING, "/var/quern/log");
}

// ---- the master configuration file -----------------------------------------

TEST(MasterConfigFile, ASegmentKeyIsDecimalOrHexadecimal) {
    // Decimal stops at 2147483647, the largest signed 32-bit value, while hexadecimal may use all
    // 32 bits: 0xffffffff is accepted and stored as -1. Nine digits, no digits after 0x, a minus
    // sign and trailing letters are refused, and blanks around the key are allowed.
    struct Case {
        const char* text;
        bool ok;
        int key;
    } cases[] = {
        {"4660", true, 4660},          {"0x1234", true, 0x1234},     {" 0X5157cf01 ", true, 0x5157cf01},
        {"0xffffffff", true, -1},      {"2147483647", true, 0x7fffffff},
        {"2147483648", false, 0},      {"0x100000000", false, 0},   {"-3", false, 0},
        {"0x", false, 0},              {"12ab", false, 0},           {"", false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // A value that no case expects, so a parse that reports success without storing a key is
        // noticed.
        int key = 7;
        EXPECT_EQ(c.ok, QwMasterConfig::parseShmKey(c.text, &key));
        if (c.ok) {
            EXPECT_EQ(c.key, key);
        }
    }
}

TEST(MasterConfigFile, ReadsItsKeywordsAndSources) {
    TempDir dir;
    QwMasterConfig m;
    // Keywords are read in any case, and NONE means no database, so the name comes back empty and
    // the files remain the source. The group is not written and keeps its default.
    ASSERT_TRUE(m.read(
        dir.write("Quern.cfg", "QuernUserid = qadmin\nquerndb = NONE\nQuernConfig = /etc/q.cfg\n")))
        << m.lastError().text();
    EXPECT_EQ(m.userid(), "qadmin");
    EXPECT_EQ(m.groupid(), "quern");
    EXPECT_EQ(m.database(), "");
    EXPECT_EQ(m.configFile(), "/etc/q.cfg");
    EXPECT_EQ(m.sources(), QwMasterConfig::FROM_FILES);

    // The same object reads a second file. The flags are compared exactly, so FROM_FILES must be
    // gone once a database is named.
    ASSERT_TRUE(m.read(dir.write("Quern.cfg", "QuernDB = qwdsn\nQuernConfigShmKey = 4711\n")));
    EXPECT_EQ(m.database(), "qwdsn");
    EXPECT_EQ(m.shmKey(), 4711);
    EXPECT_EQ(m.sources(), QwMasterConfig::FROM_DATABASE | QwMasterConfig::SHM_KEY_SET);

    EXPECT_FALSE(m.read(dir.write("Quern.cfg", "QuernDB = x\nQuernHost = y\n")));
    EXPECT_EQ(m.lastError().line, 2);
    EXPECT_EQ(m.lastError().reason, "unknown keyword \"QuernHost\"");
    EXPECT_EQ(m.database(), "qwdsn");  // a refused file changes nothing
    EXPECT_FALSE(m.read(dir.write("Quern.cfg", "QuernConfigShmKey = -3\n")));
    EXPECT_EQ(m.lastError().reason, "QuernConfigShmKey: -3 is out of range (0 to 2147483647)");
    // A key as ipcs shows it.
    ASSERT_TRUE(m.read(dir.write("Quern.cfg", "QuernDB = qwdsn\nQuernConfigShmKey = 0x1234\n")))
        << m.lastError().text();
    EXPECT_EQ(m.shmKey(), 0x1234);
    EXPECT_EQ(m.segmentKey(), 0x1234);
    // A value that starts with 0x is judged as hexadecimal and gets its own message instead of the
    // range given for decimal numbers.
    EXPECT_FALSE(m.read(dir.write("Quern.cfg", "QuernConfigShmKey = 0x1g\n")));
    EXPECT_EQ(m.lastError().line, 1);
    EXPECT_EQ(m.lastError().reason,
              "QuernConfigShmKey: \"0x1g\" is not a key (0x and at most 8 hexadecimal digits)");
    // The configuration hosts make the source a configuration server.
    ASSERT_TRUE(m.read(dir.write("Quern.cfg", "QuernConfigServer = cfg1 cfg2:9700\n")));
    // Blanks separate the hosts, and a port stays part of the host's text.
    EXPECT_EQ(m.configHosts(), (std::vector<std::string>{"cfg1", "cfg2:9700"}));
    EXPECT_EQ(m.sources(), QwMasterConfig::FROM_SERVER);
    EXPECT_FALSE(m.read(dir.write("Quern.cfg", "a: type = machine\n")));
    EXPECT_EQ(m.lastError().reason, "the master configuration file has no stanzas");

    // The getter answers with the path when the file is there, and with an empty text when it is
    // not.
    set_quern_cfg(dir.path() + "/Quern.cfg");
    EXPECT_EQ(get_quern_cfg(), dir.path() + "/Quern.cfg");
    set_quern_cfg(dir.path() + "/absent.cfg");
    EXPECT_EQ(get_quern_cfg(), "");
    // The path outlives this test, so it must not be left pointing into the temporary directory.
    set_quern_cfg("/etc/Quern.cfg");
}

}  // namespace
