// The file that a job read from standard input is kept in: made for its
// owner alone whatever the mask, in $TMPDIR, holding the input as it came,
// and removed again.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "api/QwApi.h"
#include "peers/ChildProcess.h"

namespace {

// Runs write_stdin with standard input reading the text.
char* saveInput(const std::string& text) {
    int p[2];
    if (pipe(p) != 0) return nullptr;
    int saved = dup(0);
    dup2(p[0], 0);
    close(p[0]);
    // Small enough for the pipe's buffer.
    if (write(p[1], text.data(), text.size()) != static_cast<ssize_t>(text.size())) return nullptr;
    close(p[1]);
    char* name = write_stdin();
    dup2(saved, 0);
    close(saved);
    return name;
}

TEST(StdinFile, TheCopyIsTheOwnersAloneAndHoldsTheInput) {
    qwpeers::PrivateDir dir("qwstdin");
    setenv("TMPDIR", dir.path().c_str(), 1);
    mode_t old = umask(0);
    const std::string text = "executable = /bin/true\n# a job from standard input\n";
    char* name = saveInput(text);
    umask(old);
    ASSERT_NE(name, nullptr);
    EXPECT_EQ(std::string(name).rfind(dir.path() + "/qwsubmit.", 0), 0u) << name;
    struct stat st;
    ASSERT_EQ(lstat(name, &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_uid, getuid());
    std::ifstream in(name);
    std::stringstream ss;
    ss << in.rdbuf();
    EXPECT_EQ(ss.str(), text);
    // Two copies never share a name.
    char* other = saveInput("x");
    ASSERT_NE(other, nullptr);
    EXPECT_STRNE(name, other);
    EXPECT_EQ(rm_temp_file(name), 0);
    EXPECT_NE(access(name, F_OK), 0);
    rm_temp_file(other);
    free(name);
    free(other);
    unsetenv("TMPDIR");
}

TEST(StdinFile, NoFileIsLeftWhenItCannotBeMade) {
    setenv("TMPDIR", "/nonexistent/dir", 1);
    EXPECT_EQ(saveInput("x"), nullptr);
    unsetenv("TMPDIR");
}

}  // namespace
