// The active central manager file: read raw, at most 256 bytes, and made
// under the mask 022 whatever the caller's mask.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "commands/lib/frame/CmFile.h"
#include "peers/ChildProcess.h"

namespace {

std::string readRec(const std::string& dir) {
    char* text = ReadCmRec(dir.c_str());
    if (!text) return "<null>";
    std::string s(text);
    free(text);
    return s;
}

TEST(CmFile, ReadCmRecGivesTheFirst256BytesAsWritten) {
    struct Case {
        const char* what;
        std::string content;
        std::string expected;
    } cases[] = {
        {"a name and a line feed keep the line feed", "cm1.example.com\n", "cm1.example.com\n"},
        {"an empty file gives an empty text", "", ""},
        {"blanks stay", " cm2 ", " cm2 "},
        {"300 bytes give the first 256", std::string(300, 'x'), std::string(256, 'x')},
    };
    for (const Case& c : cases) {
        qwpeers::PrivateDir dir("qwcm");
        std::ofstream(dir.file("Quern_CM"), std::ios::binary) << c.content;
        EXPECT_EQ(readRec(dir.path()), c.expected) << c.what;
    }
}

TEST(CmFile, AMissingFileOrDirectoryGivesNull) {
    qwpeers::PrivateDir dir("qwcm");
    EXPECT_EQ(readRec(dir.path()), "<null>");
    EXPECT_EQ(ReadCmRec(nullptr), nullptr);
    EXPECT_EQ(OpenCmFile(nullptr, "r"), nullptr);
}

TEST(CmFile, OpenCmFileCreatesUnderMask022AndRestoresTheMask) {
    qwpeers::PrivateDir dir("qwcm");
    mode_t before = umask(0);
    FILE* f = OpenCmFile(dir.path().c_str(), "w");
    mode_t during = umask(before);
    ASSERT_NE(f, nullptr);
    fclose(f);
    EXPECT_EQ(during, 0u) << "the caller's mask is back";
    struct stat st;
    ASSERT_EQ(stat(dir.file("Quern_CM").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
}

}  // namespace
