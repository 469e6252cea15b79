// The configurator's options and the key line it writes into the master
// configuration file.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "configurator/Configurator.h"
#include "configurator/QwConfigToShm.h"

namespace {

struct Parsed {
    int rc;
    int mode;
    int action;
};

Parsed parse(std::vector<std::string> words) {
    words.insert(words.begin(), "/usr/bin/Quern_configurator");
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    Configurator c;
    int rc = c.initialize(static_cast<int>(words.size()), argv.data());
    return {rc, c.mode(), c.action()};
}

}  // namespace

TEST(ConfiguratorOptions, ModeWordAndAction) {
    struct Case {
        std::vector<std::string> words;
        int rc, mode, action;
    } cases[] = {
        {{}, -1, 1, -1},
        {{"-p", "-s"}, -1, 1 | 16 | 8, -1},
        // -u replaces the word: what came before is dropped, what follows is added.
        {{"-d", "-u", "stop"}, -1, 32, 1},
        {{"-u", "stop", "-d"}, -1, 36, 1},
        {{"-u", "recycle"}, -1, 32, 2},
        {{"-u", "reconfig"}, -1, 32, 3},
        {{"-u", "sideways"}, -1, 32, -1},
        {{"-u"}, 2, 1, -1},
        {{"-x"}, 2, 1, -1},
    };
    for (const Case& c : cases) {
        Parsed p = parse(c.words);
        std::string name = c.words.empty() ? "(none)" : c.words[0] + (c.words.size() > 1 ? " " + c.words[1] : "");
        EXPECT_EQ(p.rc, c.rc) << name;
        if (p.rc < 0) {
            EXPECT_EQ(p.mode, c.mode) << name;
            EXPECT_EQ(p.action, c.action) << name;
        }
    }
}

TEST(ConfiguratorOptions, KeyLineReplacesTheOldOneAtTheEnd) {
    struct Case {
        std::string before, after;
    } cases[] = {
        {"QuernUserid = root\n", "QuernUserid = root\nQuernConfigShmKey = 7\n"},
        {"QuernUserid = root", "QuernUserid = root\nQuernConfigShmKey = 7\n"},
        {"", "QuernConfigShmKey = 7\n"},
        {"A = 1\nQuernConfigShmKey = 99\nB = 2\n", "A = 1\nB = 2\nQuernConfigShmKey = 7\n"},
        {"A = 1\nQuernConfigShmKey = 99", "A = 1\nQuernConfigShmKey = 7\n"},
    };
    for (const Case& c : cases) EXPECT_EQ(QwConfigToShm::withShmKey(c.before, 7), c.after) << c.before;
}
