/*
 * Gives tests a scratch directory and a record of what the default printer writes, each undone by
 * its destructor. The capture puts a sink on the one shared printer, so captures must not overlap.
 * A mutex guards the lines, since printing and reading may happen on different threads.
 */
#include "config/support/ConfigTestSupport.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "log/Log.h"

namespace cfgtest {

TempDir::TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qwcfgXXXXXX").string();
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    // mkdtemp() fills in the X's in place, hence the writable copy. On failure path_ stays empty
    // and the destructor removes nothing.
    if (mkdtemp(buf.data())) path_ = buf.data();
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

LogCapture::LogCapture(uint64_t flags) {
    Printer::defPrinter().setDebugFlags(flags);
    Printer::defPrinter().setSink([this](uint64_t, std::string_view line) {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.emplace_back(line);
    });
    Printer::defPrinter().disablePrint();
}

LogCapture::~LogCapture() {
    Printer::defPrinter().setSink({});
    Printer::defPrinter().enablePrint();
    Printer::defPrinter().setDebugFlags(0);
}

std::vector<std::string> LogCapture::lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
}

int LogCapture::count(const std::string& text) const {
    std::lock_guard<std::mutex> lock(mutex_);
    int n = 0;
    // Counts lines, not occurrences.
    for (const std::string& l : lines_)
        if (l.find(text) != std::string::npos) ++n;
    return n;
}

}  // namespace cfgtest
