/*
 * Gives each test its own directory, configuration and Master. SetUp makes the directory and sets
 * the installed QwConfig aside; configure writes two files, points the environment at them and
 * lets a new Master read them; TearDown drops that master and puts the old configuration back. The
 * installed configuration and the environment belong to the whole process, so these tests cannot
 * share it in parallel. runs needs the master that configure makes.
 */
#include "master/support/MasterConfigFixture.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "config/QwConfig.h"
#include "thread/SemaphoreConfig.h"

namespace mastertest {

std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void writeFile(const std::string& path, const std::string& text, mode_t mode) {
    // The temporary stream closes the file at the end of this statement, so the text is written
    // before the mode changes.
    std::ofstream(path) << text;
    ::chmod(path.c_str(), mode);
}

void MasterConfigTest::SetUp() {
    char t[] = "/tmp/qwmasterXXXXXX";
    dir_ = ::mkdtemp(t);
    ::mkdir((dir_ + "/comm").c_str(), 0777);
    ::chmod((dir_ + "/comm").c_str(), 01777);
    saved_ = QwConfig::install(nullptr);
}

void MasterConfigTest::TearDown() {
    master_.reset();
    SemaphoreConfig::process().p("test");
    // install returns the configuration it displaces, here the one the test read, or null if there
    // was none.
    if (QwConfig* mine = QwConfig::install(saved_)) mine->rel_ref("test");
    SemaphoreConfig::process().v("test");
    unsetenv("QW_CONFIG");
    unsetenv("QW_QUERN_CFG");
    unsetenv("QRYHELPER_ENABLED");
    unsetenv("QRYHELPER");
    std::system(("rm -rf " + dir_).c_str());
}

bool MasterConfigTest::configure(const std::string& globals, const std::string& stanzas) {
    std::string cfg = dir_ + "/quern.cfg";
    // Settings that pass every check of a reconfiguration, which would
    // otherwise shut the test program down; no file-system monitor, whose
    // timers would hold the Configuration lock these tests look at.
    writeFile(dir_ + "/Quern.cfg", "QuernUserid = root\n");
    setenv("QW_QUERN_CFG", (dir_ + "/Quern.cfg").c_str(), 1);
    writeFile(cfg, "LOCAL_DIR = " + dir_ + "\nQUERN_ADMIN = root\nNEGOTIATOR = /bin/true\n"
                       "MASTER = /bin/true\n"
                       "SCHEDD = /bin/true\nSTARTD = /bin/true\nSTARTER = /bin/true\n"
                       "KBDD = /bin/true\nFS_INTERVAL = 0\n" + globals + "\n" + stanzas);
    setenv("QW_CONFIG", cfg.c_str(), 1);
    master_ = std::make_unique<Master>();
    master_->setOwnMachineName("n1");
    master_->mutableOptions().noDaemons = 1;
    SemaphoreConfig::process().p("test");
    std::string why;
    bool ok = master_->readConfiguration(&why);
    SemaphoreConfig::process().v("test");
    // ASSERT_TRUE cannot stand in a function that returns a value, so the caller also gets ok.
    EXPECT_TRUE(ok) << why;
    return ok;
}

std::vector<int> MasterConfigTest::runs() {
    std::vector<int> r;
    master_->runnableDaemons(r);
    return r;
}

}  // namespace mastertest
