// qwconfig's words and master configuration file lines.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Qwconfig.h"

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
    EXPECT_EQ(qwconfig::withQuernDB("# QuernDB = x\nQuernDB = old\n\nquerndb = Other\nA = 1\n", "new"),
              "# QuernDB = x\n#QuernDB = old\n\n#querndb = Other\nA = 1\nQuernDB = new\n");
    EXPECT_EQ(qwconfig::withoutQuernConfig("QuernConfig = /a\nQuernConfigShmKey = 3\n#QuernConfig = /b\n"),
              "#QuernConfig = /a\nQuernConfigShmKey = 3\n#QuernConfig = /b\n");
    EXPECT_EQ(qwconfig::masterValue("QuernDB = a\n#QuernDB = b\n  querndb = c # why\n", "QuernDB"), "c");
}
