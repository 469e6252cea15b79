#include "cm/support/CmTestSupport.h"

#include <cstdio>
#include <fstream>

#include "log/Log.h"
#include "peers/PrivateMunge.h"

namespace cmtest {

char* programName() {
    // The program name is kept for the life of the process.
    static char name[] = "Quern_negotiator";
    return name;
}

ShellFixture::ShellFixture(const std::string& keywordLines, uint64_t flags)
    : dir_("qwcm"), flags_(flags) {
    rewrite(keywordLines);
    daemon_ = std::make_unique<cm>();
}

ShellFixture::~ShellFixture() {
    daemon_.reset();
    log_.reset();
}

std::string ShellFixture::text(const std::string& keywordLines) const {
    // The daemon's own debug categories are the ones the capture shows, so
    // that a reconfiguration, which applies them again, keeps them.
    char flags[32];
    snprintf(flags, sizeof flags, "0x%llx", static_cast<unsigned long long>(flags_));
    // The daemon authenticates its conversations through the test's service.
    return "LOCAL_DIR = " + dir_.file("local") + "\nCM_DEBUG = " + flags +
           "\nMUNGE_SOCKET = " + qwpeers::PrivateMunge::socket() + "\n" + keywordLines + "\n";
}

void ShellFixture::rewrite(const std::string& keywordLines) {
    std::string tmp = configPath() + ".new";
    {
        std::ofstream out(tmp);
        out << text(keywordLines);
    }
    std::rename(tmp.c_str(), configPath().c_str());
}

int ShellFixture::initialize(std::vector<std::string> extraArgs) {
    std::vector<std::string> args = {"-f", configPath(), "-l", dir_.file("cm.log")};
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    std::vector<char*> argv = {programName()};
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int rc = daemon_->initialize(static_cast<int>(argv.size() - 1), argv.data());
    // The log capture starts after the log was opened, with the flags the test wants.
    log_ = std::make_unique<LogCapture>(flags_);
    return rc;
}

}  // namespace cmtest
