#include "cm/support/ClassUserSupport.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "config/QwConfig.h"
#include "log/Log.h"

namespace cutest {

TempDir::TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qwcutest.XXXXXX").string();
    char* made = mkdtemp(tmpl.data());
    path_ = made ? made : "";
}

TempDir::~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

std::string TempDir::write(const std::string& name, const std::string& text) const {
    std::string p = path_ + "/" + name;
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
    return p;
}

LogCapture::LogCapture(uint64_t flags) : saved_(Printer::defPrinter().debugFlags()) {
    Printer& p = Printer::defPrinter();
    p.setDebugFlags(flags);
    p.disablePrint();
    p.setSink([this](uint64_t, std::string_view line) {
        std::lock_guard<std::mutex> g(mutex_);
        lines_.emplace_back(line);
    });
}

LogCapture::~LogCapture() {
    Printer& p = Printer::defPrinter();
    p.setSink({});
    p.enablePrint();
    p.setDebugFlags(saved_);
}

std::vector<std::string> LogCapture::lines() const {
    std::lock_guard<std::mutex> g(mutex_);
    return lines_;
}

int LogCapture::count(const std::string& text) const {
    std::lock_guard<std::mutex> g(mutex_);
    int n = 0;
    for (const std::string& l : lines_) {
        if (l.find(text) != std::string::npos) ++n;
    }
    return n;
}

void uninstallConfig() {
    if (QwConfig* old = QwConfig::install(nullptr)) old->rel_ref("cutest::uninstallConfig");
}

InstalledConfig::InstalledConfig(const std::string& text) {
    ok_ = reinstall(text);
}

InstalledConfig::~InstalledConfig() {
    uninstallConfig();
}

bool InstalledConfig::reinstall(const std::string& text) {
    static int serial = 0;
    auto* cfg = new QwConfig;
    std::string file = dir_.write("quern" + std::to_string(++serial) + ".cfg", text);
    if (!cfg->readFiles(file)) {
        error_ = cfg->lastError().text();
        delete cfg;
        return false;
    }
    if (QwConfig* old = QwConfig::install(cfg)) old->rel_ref("cutest::InstalledConfig");
    return true;
}

}  // namespace cutest
