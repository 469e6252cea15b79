// qwconfig's words and master configuration file lines.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include <string>
#include <vector>

#include "commands/lib/control/Qwconfig.h"

// A word that holds '=' or stands before a lone '=' opens a new item, and other words join the
// current one, each followed by a space. So B takes (x, <= and 1), and in a=1 b the b belongs to
// the value. Refused are a word before the first keyword, an empty keyword, and != or == in place
// of =.
TEST(QwconfigWords, KeywordValueItems) {
    struct Case {
        std::vector<std::string> words;
        bool ok;
        std::vector<std::string> items;
    } cases[] = {
        {{"A", "=", "5", "B", "=", "(x", "<=", "1)"}, true, {"A = 5 ", "B = (x <= 1) "}},
        {{"a=1", "b", "=", "2"}, true, {"a=1 ", "b = 2 "}},
        {{"a=1", "b"}, true, {"a=1 b "}},
        {{"b", "a=1"}, false, {}},
        {{"c!=3"}, false, {}},
        {{"=3"}, false, {}},
        {{"a", "==", "3"}, false, {}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> items;
        bool ok = qwconfig::strings_convert(c.words, items);
        EXPECT_EQ(ok, c.ok) << c.words[0];
        if (ok) {
            EXPECT_EQ(items, c.items) << c.words[0];
        }
    }
}

TEST(QwconfigMasterFile, CommentingLines) {
    // Case does not matter, so querndb is commented out too; the new line goes at the end.
    EXPECT_EQ(qwconfig::withQuernDB("# QuernDB = x\nQuernDB = old\n\nquerndb = Other\nA = 1\n", "new"),
              "# QuernDB = x\n#QuernDB = old\n\n#querndb = Other\nA = 1\nQuernDB = new\n");
    // The keyword must match whole, which leaves QuernConfigShmKey alone.
    EXPECT_EQ(qwconfig::withoutQuernConfig("QuernConfig = /a\nQuernConfigShmKey = 3\n#QuernConfig = /b\n"),
              "#QuernConfig = /a\nQuernConfigShmKey = 3\n#QuernConfig = /b\n");
    // The last active line wins, and its indentation and trailing comment are not part of the
    // value.
    EXPECT_EQ(qwconfig::masterValue("QuernDB = a\n#QuernDB = b\n  querndb = c # why\n", "QuernDB"), "c");
}

namespace {

std::string slurpFile(const std::string& path) {
    FILE* f = fopen(path.c_str(), "r");
    if (!f) return "";
    std::string s;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
    fclose(f);
    return s;
}

struct TopologyDir {
    std::string dir;
    TopologyDir() {
        // mkdtemp writes the chosen name over the X's, so this must be a writable array; on
        // failure dir stays empty, which the tests assert against.
        char tmpl[] = "/tmp/qwtopo.XXXXXX";
        dir = mkdtemp(tmpl) ? tmpl : "";
    }
    ~TopologyDir() {
        // rmdir removes only an empty directory, so a test that writes another file must add its
        // name here.
        for (const char* n : {"/topo", "/cfg", "/admin"}) unlink((dir + n).c_str());
        rmdir(dir.c_str());
    }
    std::string write(const std::string& text) {
        FILE* f = fopen((dir + "/topo").c_str(), "w");
        fputs(text.c_str(), f);
        fclose(f);
        return dir + "/topo";
    }
};

}  // namespace

TEST(QwconfigTopology, SplitsTheStanzasBetweenTheTwoFiles) {
    TopologyDir d;
    ASSERT_FALSE(d.dir.empty());
    std::string topo = d.write(
        "# a comment: not a label\n"
        "cluster: name = c1\n"
        "    skipped = 1\n"
        "qw-config: MAX_CM_CYCLE_DELAY = 30\n"
        "    MIN_CM_CYCLE_DELAY = 2\n"
        "QW-SETUP:\n"
        "    CM_PORT = 9614\n"
        "qw-regions: r1\n"
        "    machines = n1 n2\n");
    // The result counts the files filled, not the stanzas: three stanzas are used here and the
    // result is 2. qw-config and QW-SETUP go to the first file with their labels commented out,
    // qw-regions goes to the second with its label kept, and the cluster stanza goes to neither.
    EXPECT_EQ(qwconfig::gen_tmp_configs(topo, d.dir + "/cfg", d.dir + "/admin"), 2);
    EXPECT_EQ(slurpFile(d.dir + "/cfg"),
              "# Automatically generated from stanza qw-config of file " + topo + ".\n"
              "# qw-config:\n"
              " MAX_CM_CYCLE_DELAY = 30\n"
              "    MIN_CM_CYCLE_DELAY = 2\n"
              "# Automatically generated from stanza QW-SETUP of file " + topo + ".\n"
              "# QW-SETUP:\n"
              "    CM_PORT = 9614\n"
              "ADMIN_FILE = " + d.dir + "/admin\n");
    EXPECT_EQ(slurpFile(d.dir + "/admin"),
              "\n# Automatically generated from stanza qw-regions of file " + topo + ".\n"
              "qw-regions:  r1\n"
              "    machines = n1 n2\n");
}

TEST(QwconfigTopology, OneStanzaNamesNoAdministrationFile) {
    TopologyDir d;
    ASSERT_FALSE(d.dir.empty());
    std::string topo = d.write("qw-config:\n    MAX_CM_CYCLE_DELAY = 30\n");
    EXPECT_EQ(qwconfig::gen_tmp_configs(topo, d.dir + "/cfg", d.dir + "/admin"), 1);
    EXPECT_EQ(slurpFile(d.dir + "/cfg").find("ADMIN_FILE"), std::string::npos);
    // A topology file that does not exist gives 0.
    EXPECT_EQ(qwconfig::gen_tmp_configs(d.dir + "/absent", d.dir + "/cfg", d.dir + "/admin"), 0);
}
