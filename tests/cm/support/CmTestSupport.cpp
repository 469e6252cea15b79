#include "cm/support/CmTestSupport.h"

#include <cstdio>
#include <fstream>

#include "log/Log.h"
#include "peers/PrivateMunge.h"

namespace cmtest {

LogCapture::LogCapture(uint64_t flags) {
    Printer::defPrinter().setDebugFlags(flags);
    Printer::defPrinter().setSink([this](uint64_t, std::string_view line) {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.emplace_back(line);
    });
}

LogCapture::~LogCapture() {
    Printer::defPrinter().setSink({});
    Printer::defPrinter().useStream(stderr);
    Printer::defPrinter().setDebugFlags(0);
}

std::vector<std::string> LogCapture::lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
}

int LogCapture::count(const std::string& text) const {
    std::lock_guard<std::mutex> lock(mutex_);
    int n = 0;
    for (const std::string& l : lines_)
        if (l.find(text) != std::string::npos) ++n;
    return n;
}

int LogCapture::find(const std::string& text) const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (size_t i = 0; i < lines_.size(); ++i)
        if (lines_[i].find(text) != std::string::npos) return static_cast<int>(i);
    return -1;
}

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
