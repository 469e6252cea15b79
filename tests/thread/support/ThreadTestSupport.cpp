#include "thread/support/ThreadTestSupport.h"

#include <condition_variable>
#include <thread>

bool pollUntil(const std::function<bool()>& pred, int timeoutMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= deadline) return pred();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

LogCapture::LogCapture(uint64_t flags) {
    Printer::defPrinter().setDebugFlags(flags);
    Printer::defPrinter().setSink([this](uint64_t, std::string_view line) {
        std::lock_guard<std::mutex> g(m_);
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
    std::lock_guard<std::mutex> g(m_);
    return lines_;
}

std::vector<std::string> LogCapture::matching(std::string_view text) const {
    std::lock_guard<std::mutex> g(m_);
    std::vector<std::string> out;
    for (const std::string& l : lines_)
        if (l.find(text) != std::string::npos) out.push_back(l);
    return out;
}

void LogCapture::clear() {
    std::lock_guard<std::mutex> g(m_);
    lines_.clear();
}

void Gate::open() {
    {
        std::lock_guard<std::mutex> g(m_);
        open_ = true;
    }
    cv_.notify_all();
}

void Gate::wait() {
    std::unique_lock<std::mutex> lk(m_);
    cv_.wait(lk, [this] { return open_; });
}

bool Gate::isOpen() const {
    std::lock_guard<std::mutex> g(m_);
    return open_;
}
