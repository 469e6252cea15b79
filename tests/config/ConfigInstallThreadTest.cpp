// Installing configurations while other threads look stanzas up: every
// lookup hands out a stanza that stays whole until released, whichever
// configuration it came from.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "config/ConfigStanza.h"
#include "config/QwCluster.h"
#include "config/QwConfig.h"
#include "config/support/ConfigTestSupport.h"

namespace {

// The index marks each configuration twice: number 7 has CM_PORT 20007 and maxjobs 7. A value
// outside those ranges would mean a stanza read after it was freed or before it was complete.
TEST(ConfigInstallThreads, LookupsDuringInstallationsSeeWholeStanzas) {
    cfgtest::TempDir dir;
    constexpr int kConfigs = 40;
    std::vector<QwConfig*> configs;
    for (int i = 0; i < kConfigs; ++i) {
        std::string text = "CM_PORT = " + std::to_string(20000 + i) +
                           "\nalice: type = user\n    maxjobs = " + std::to_string(i) + "\n";
        auto* c = new QwConfig;
        ASSERT_TRUE(c->readFiles(dir.write("q" + std::to_string(i) + ".cfg", text)));
        configs.push_back(c);
    }
    // Takes out whatever was installed, to be put back at the end. Readers therefore start with no
    // configuration and must cope with null.
    QwConfig* saved = QwConfig::install(nullptr);

    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    std::atomic<long> seen{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t) {
        readers.emplace_back([&] {
            while (!stop.load()) {
                if (ConfigStanza* s = QwConfig::find_stanza("alice", config_type::USER)) {
                    int v = static_cast<UserStanza*>(s)->maxjobs();
                    if (v < 0 || v >= kConfigs) ++bad;
                    s->rel_ref("reader");
                    ++seen;
                }
                // May already be a later configuration than the one alice came from, so port and
                // maxjobs are checked separately and not against each other.
                if (QwConfig* c = QwConfig::current()) {
                    int port = c->cluster()->cm_port();
                    if (port < 20000 || port >= 20000 + kConfigs) ++bad;
                    ConfigStanza* d = c->stanzaOrDefault("bob", config_type::USER);
                    if (d == nullptr || !d->isDefault()) ++bad;
                    if (d) d->rel_ref("reader");
                    c->rel_ref("reader");
                }
            }
        });
    }
    for (QwConfig* c : configs) {
        const long before = seen.load();
        // The replaced configuration comes back with the installation's reference, which is
        // released here; readers still using it hold their own.
        QwConfig* old = QwConfig::install(c);
        if (old) old->rel_ref("installation");
        // A reader looks at each configuration before the next replaces it,
        // so the lookups overlap the installations however busy the machine.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        // The deadline keeps a stalled reader from hanging the test.
        while (seen.load() == before && std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
    }
    // Must come before the joins, as the readers loop until they see it.
    stop = true;
    for (auto& r : readers) r.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_GT(seen.load(), 0);
    QwConfig* last = QwConfig::install(saved);
    EXPECT_EQ(last, configs.back());
    last->rel_ref("installation");
}

}  // namespace
