// The local mailer: a mailer program run by an argument vector with the
// message on its input, or a spool file; headers that no value can extend.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mail/LocalMailer.h"
#include "support/FileText.h"

namespace {

using qwtest::readFile;

std::vector<std::string> filesIn(const std::string& dir) {
    std::vector<std::string> out;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* e = ::readdir(d))
            if (e->d_name[0] != '.') out.push_back(dir + "/" + e->d_name);
        ::closedir(d);
    }
    return out;
}

class LocalMailerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char t[] = "/tmp/qwmailXXXXXX";
        dir_ = ::mkdtemp(t);
    }
    void TearDown() override {
        LocalMailer::setDelivery("", "");
        LocalMailer::setMailerTimeout(60000);
        std::system(("rm -rf " + dir_).c_str());
    }
    // A mailer that records its arguments and its input.
    std::string mailer(const std::string& tail = "") {
        std::string path = dir_ + "/mailer";
        std::ofstream f(path);
        f << "#!/bin/sh\nprintf '%s\\n' \"$@\" > " << dir_ << "/argv\ncat > " << dir_
          << "/stdin\n" << tail;
        f.close();
        ::chmod(path.c_str(), 0755);
        return path;
    }
    std::string dir_;
};

}  // namespace

TEST_F(LocalMailerTest, SpoolFileHoldsHeadersAndBody) {
    LocalMailer::setDelivery("", dir_ + "/spool/mail");
    LocalMailer m;
    ASSERT_EQ(m.initialize("alice bob ", "", "Quernwright Problem\n"), 0);
    m.append("%s died\n\n", "Quern_schedd");
    m.appendText("line 1\nline 2\n");
    ASSERT_EQ(m.send(), 0);
    std::vector<std::string> files = filesIn(dir_ + "/spool/mail");
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(readFile(files[0]),
              "To: alice, bob\nSubject: Quernwright Problem\n\nQuern_schedd died\n\nline 1\nline 2\n");
    struct stat st;
    ASSERT_EQ(::stat(files[0].c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // A message goes once; a second mail is a file of its own.
    EXPECT_EQ(m.send(), 0);
    EXPECT_EQ(filesIn(dir_ + "/spool/mail").size(), 1u);
    LocalMailer m2;
    m2.initialize("carol", "dave", "s");
    ASSERT_EQ(m2.send(), 0);
    EXPECT_EQ(filesIn(dir_ + "/spool/mail").size(), 2u);
}

TEST_F(LocalMailerTest, HeaderValuesCannotAddHeaders) {
    struct Case {
        const char* value;
        const char* header;
    } cases[] = {
        {"plain", "plain"},
        {"two\nlines", "two lines"},
        {"crlf\r\nBcc: evil@example", "crlf Bcc: evil@example"},
        {"trailing\n", "trailing"},
        {"\r\r", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(LocalMailer::headerValue(c.value), c.header) << c.value;
    LocalMailer m;
    m.initialize("root", "", "subject\r\nBcc: evil");
    EXPECT_EQ(m.message().find("\nBcc:"), std::string::npos);
}

TEST_F(LocalMailerTest, MailerProgramGetsAFixedArgumentListAndTheMessageOnItsInput) {
    LocalMailer::setDelivery(mailer(), dir_ + "/unused");
    LocalMailer m;
    // Recipient names never reach the mailer's arguments.
    ASSERT_EQ(m.initialize("-oQ/tmp/x root", "", "hello"), 0);
    m.append("body %d\n", 7);
    ASSERT_EQ(m.send(), 0);
    EXPECT_EQ(readFile(dir_ + "/argv"), "-oi\n-t\n");
    EXPECT_EQ(readFile(dir_ + "/stdin"), "To: -oQ/tmp/x, root\nSubject: hello\n\nbody 7\n");
    EXPECT_TRUE(filesIn(dir_ + "/unused").empty());
}

TEST_F(LocalMailerTest, FailuresAreReportedNotHidden) {
    // A mailer that fails, one that hangs, one that does not exist, and a
    // spool directory that cannot be made.
    struct Case {
        std::string program;
        std::string spool;
    };
    std::string failing = mailer("exit 75\n");
    std::vector<Case> cases = {{failing, ""}, {dir_ + "/none", ""}, {"", "/proc/no/such/dir"}};
    for (const Case& c : cases) {
        LocalMailer::setDelivery(c.program, c.spool);
        LocalMailer m;
        m.initialize("root", "", "s");
        EXPECT_EQ(m.send(), -1) << c.program << c.spool;
    }
    // The hung mailer is the process that is killed: a child of its own
    // would live on, holding this test's output open for its 30 seconds.
    LocalMailer::setDelivery(mailer("exec sleep 30\n"), "");
    LocalMailer::setMailerTimeout(300);
    LocalMailer hung;
    hung.initialize("root", "", "s");
    EXPECT_EQ(hung.send(), -1);
    // No recipient, no delivery.
    LocalMailer::setDelivery("", dir_ + "/spool");
    LocalMailer none;
    EXPECT_EQ(none.initialize("  ", "", "s"), -1);
    EXPECT_EQ(none.send(), -1);
    EXPECT_TRUE(filesIn(dir_ + "/spool").empty());
}
