// The example configuration of examples/ reads, and says what its comments say.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "config/ContextVariables.h"
#include "config/QwCluster.h"
#include "config/QwConfig.h"

namespace {

TEST(ExampleConfiguration, LoadsTheLocalCluster) {
    QwConfig cfg;
    ASSERT_TRUE(cfg.readFiles(std::string(QW_SOURCE_DIR) + "/examples/quern.cfg"))
        << cfg.lastError().text();
    QwCluster* c = cfg.cluster();
    EXPECT_EQ(c->central_manager(), "node01");
    EXPECT_EQ(c->machines().size(), 8u);
    EXPECT_EQ(c->scheduler_type(), 1);
    EXPECT_EQ(c->cm_port(), 19614);
    EXPECT_EQ(c->comm_dir(), "/tmp/quern-example/comm");
    EXPECT_EQ(c->master_program(), "/tmp/quern-example/bin/Quern_master");
    EXPECT_NE(c->machprio(), nullptr);
    EXPECT_NE(c->sysprio(), nullptr);
    EXPECT_LE(c->min_cm_cycle_delay(), c->rescan_queue_interval());
    EXPECT_TRUE(c->fair_share_on());
    EXPECT_EQ(c->administrators(), (std::vector<std::string>{"quern", "root"}));

    // Every machine is on the loopback address with ports of its own.
    std::set<int> ports;
    int schedds = 0, startds = 0;
    for (const std::string& name : c->machines()) {
        auto* m = static_cast<MachineStanza*>(cfg.stanza(name.c_str(), config_type::MACHINE));
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->address(), "127.0.0.1") << name;
        if (m->run_schedd()) {
            ++schedds;
            EXPECT_TRUE(ports.insert(m->schedd_port()).second) << name;
        }
        if (m->run_startd()) {
            ++startds;
            EXPECT_TRUE(ports.insert(m->startd_port()).second) << name;
        }
        EXPECT_TRUE(ports.insert(m->master_port()).second) << name;
        m->rel_ref("test");
    }
    EXPECT_EQ(schedds, 1);
    EXPECT_EQ(startds, 8);  // node01's master starts the startd that plays them all
    EXPECT_EQ(ports.count(c->cm_port()), 0u);

    for (const char* cls : {"small", "large", "urgent"}) {
        ConfigStanza* s = cfg.stanza(cls, config_type::CLASS);
        ASSERT_NE(s, nullptr) << cls;
        ConfigStanza* u = s->find_substanza(QW_DEFAULT_STANZA, config_type::CLASS_USER);
        ASSERT_NE(u, nullptr) << cls;
        EXPECT_EQ(static_cast<ClassUserStanza*>(u)->maxqueued(), 20) << cls;
        u->rel_ref("test");
        s->rel_ref("test");
    }
    EXPECT_NE(c->getPreemptclass("urgent"), nullptr);
    for (const char* u : {"alice", "bob"}) {
        ConfigStanza* s = cfg.stanza(u, config_type::USER);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(static_cast<UserStanza*>(s)->maxqueued(), 50);
        s->rel_ref("test");
    }
    ConfigStanza* g = cfg.stanzaOrDefault("biology", config_type::GROUP);
    EXPECT_EQ(static_cast<UserStanza*>(g)->maxqueued(), 100);
    g->rel_ref("test");
}

}  // namespace
