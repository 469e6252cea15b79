// Where a fair-share save may write: a file right in the request's own
// directory, named by an absolute path without "." or ".." parts.
#include <gtest/gtest.h>

#include "cm/commands/FairShareCommands.h"

namespace {

TEST(FairShareSaveFile, OnlyAFileOfTheNamedDirectory) {
    struct {
        const char* dir;
        const char* file;
        bool ok;
    } cases[] = {
        {"/var/qw", "/var/qw/fair_share.1", true},
        {"/var/qw/", "/var/qw/fair_share.1", true},
        {"/", "/fair_share.1", true},
        {"/var/qw", "/var/qw", false},
        {"/var/qw", "/var/qw/", false},
        {"/var/qw", "/var/qwx/fair_share.1", false},
        {"/var/qw", "/var/qw/sub/fair_share.1", false},
        {"/var/qw", "/var/qw/../etc/passwd", false},
        {"/var/qw", "/var/qw/..", false},
        {"/var/qw/../etc", "/var/qw/../etc/shadow", false},
        {"/var/./qw", "/var/./qw/f", false},
        {"var/qw", "var/qw/f", false},
        {"", "/f", false},
        {"/var/qw", "/etc/passwd", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(FairShareOrderInboundTransaction::fileInDirectory(string(c.dir), string(c.file)),
                  c.ok)
            << c.dir << " " << c.file;
}

}  // namespace
