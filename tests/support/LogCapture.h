// What the default printer writes while a capture lives, for the tests of
// every room. The tests differ in what the printer does meanwhile and after:
// the options say it, each test's own fixture picks them.
#pragma once

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "log/Log.h"

namespace qwtest {

class LogCapture {
  public:
    struct Options {
        bool quiet = true;          // nothing reaches the terminal while it lives
        bool restoreFlags = false;  // the debug flags of before come back (else none)
        bool toStderr = false;      // the printer writes to stderr afterwards
    };

    explicit LogCapture(uint64_t flags = 0) : LogCapture(flags, Options{}) {}
    LogCapture(uint64_t flags, Options options)
        : options_(options), saved_(Printer::defPrinter().debugFlags()) {
        Printer& p = Printer::defPrinter();
        p.setDebugFlags(flags);
        p.setSink([this](uint64_t mask, std::string_view line) {
            std::lock_guard<std::mutex> g(mutex_);
            lines_.emplace_back(mask, std::string(line));
        });
        if (options_.quiet) p.disablePrint();
    }
    ~LogCapture() {
        Printer& p = Printer::defPrinter();
        p.setSink({});
        if (options_.quiet) p.enablePrint();
        if (options_.toStderr) p.useStream(stderr);
        p.setDebugFlags(options_.restoreFlags ? saved_ : 0);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> lines() const {
        return select([](const Line&) { return true; });
    }
    // Lines that contain text.
    std::vector<std::string> matching(std::string_view text) const {
        return select([text](const Line& l) { return l.second.find(text) != std::string::npos; });
    }
    // Lines whose mask includes ERROR.
    std::vector<std::string> errors() const {
        return select([](const Line& l) { return (l.first & dbg::ERROR) != 0; });
    }
    int count(std::string_view text) const { return static_cast<int>(matching(text).size()); }
    bool contains(std::string_view text) const { return count(text) > 0; }
    // The index of the first line holding text, -1 when none does.
    int find(std::string_view text) const {
        std::lock_guard<std::mutex> g(mutex_);
        for (size_t i = 0; i < lines_.size(); ++i)
            if (lines_[i].second.find(text) != std::string::npos) return static_cast<int>(i);
        return -1;
    }
    void clear() {
        std::lock_guard<std::mutex> g(mutex_);
        lines_.clear();
    }

  private:
    using Line = std::pair<uint64_t, std::string>;
    template <typename Pred>
    std::vector<std::string> select(Pred pred) const {
        std::lock_guard<std::mutex> g(mutex_);
        std::vector<std::string> out;
        for (const Line& l : lines_)
            if (pred(l)) out.push_back(l.second);
        return out;
    }

    Options options_;
    uint64_t saved_;
    mutable std::mutex mutex_;
    std::vector<Line> lines_;
};

}  // namespace qwtest
